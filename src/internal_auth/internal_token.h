// Bearer tokens for staff runs, from the internal token tool "nvtool". Nothing is kept between
// calls: every token request runs the tool again. Used at start-up to obtain the first token of an
// internal session and by the credential renewal after the server rejects a token.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane {

// How long the tool may take to print a token before it is killed.
inline constexpr std::chrono::seconds INTERNAL_TOKEN_TIMEOUT{30};

// The tool's name, run through the normal program search when its path is not known.
inline constexpr std::string_view INTERNAL_TOOL_NAME = "nvtool";

struct InternalAuthSettings {
  // Passed to the tool unchanged, even when empty.
  std::string audience;
  // Callers pass the configured datacenter, or DEFAULT_INTERNAL_DATACENTER when none is set.
  std::string datacenter;
  // Path found by find_internal_tool; when absent the tool is run by its bare name.
  std::optional<std::string> tool_path;
};

// Asks "which nvtool" where the tool is. Never fails: a "which" that cannot be started (logged
// at ERROR), that fails (logged at WARN) or that prints bytes that are not UTF-8 gives nullopt.
// The printed path is returned without surrounding white space, even when nothing is left.
std::optional<std::string> find_internal_tool();

// Runs "<tool> auth token <audience> --datacenter <datacenter> --issuer classic" with VAULT_ADDR
// set to "https://vault.<datacenter>" for the tool only, and returns its standard output as the
// token, less one final line break (CR LF or LF); nothing else is trimmed. Fails with "token
// retrieval timed out" after INTERNAL_TOKEN_TIMEOUT (the tool is killed first), with "nvtool token
// retrieval failed for bin '<tool>': <reason>" when the tool cannot be started, with "nvtool
// command failed, code: exit code: <n>, stderr: <text>" when it exits non-zero, and with the UTF-8
// decoding error when its output is not UTF-8.
Result<std::string> get_internal_token(const InternalAuthSettings& settings);

// The same with another time limit, for the tests.
Result<std::string> get_internal_token(const InternalAuthSettings& settings,
                                       std::chrono::milliseconds timeout);

}  // namespace norvane

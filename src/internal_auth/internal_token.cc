// The internal token tool: finding it with "which" and running it for a token. Both children get
// the null device as stdin, because this program's stdin is the MCP protocol channel and a child
// reading it would take the client's messages. The tool runs under a time limit and is killed,
// with whatever it started, when the limit runs out, so a hung tool leaves nothing behind.
#include "internal_auth/internal_token.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/utf8.h"
#include "internal_auth/log_target.h"
#include "logging/log.h"
#include "platform/process.h"

namespace norvane {
namespace {

constexpr const char* WHICH_PROGRAM = "which";

// The text without one trailing "\r\n" or "\n". A second line break, a lone "\r" and line breaks
// inside stay: they are not the tool's closing line feed, and an invalid token should fail loudly.
std::string without_final_line_break(std::string text) {
  if (!text.ends_with('\n')) return text;
  text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

// "exit code: N", or the code in hexadecimal when its highest bit is set: Windows reports
// crashes as NTSTATUS values such as 0xc0000005, unreadable in decimal.
std::string exit_status_text(int exit_code) {
  auto code = static_cast<std::uint32_t>(exit_code);
  if ((code & 0x80000000u) != 0) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

// The bytes as text, or the decoding error naming where the first bad sequence starts.
Result<std::string> decode_utf8(std::string bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto sequence = utf8::decode_sequence(std::string_view(bytes).substr(at));
    if (sequence.length == 0) {
      if (sequence.truncated) {
        return fail(fmt::format("incomplete utf-8 byte sequence from index {}", at));
      }
      return fail(
          fmt::format("invalid utf-8 sequence of {} bytes from index {}", sequence.bad, at));
    }
    at += sequence.length;
  }
  return bytes;
}

struct Escape {
  char byte;
  const char* text;
};
constexpr Escape ESCAPES[] = {
    {'\t', "\\t"}, {'\r', "\\r"}, {'\n', "\\n"}, {'\0', "\\0"}, {'"', "\\\""}, {'\\', "\\\\"},
};

// Some("...") with quotes, backslashes and control characters escaped, or None when the bytes are
// not UTF-8: stderr of "which" shown on one log line whatever it holds.
std::string debug_form(const std::string& bytes) {
  if (!utf8::is_valid(bytes)) return "None";
  std::string out = "Some(\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    const Escape* escape = nullptr;
    for (const auto& candidate : ESCAPES) {
      if (candidate.byte == bytes[i]) escape = &candidate;
    }
    if (escape != nullptr) {
      out += escape->text;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < bytes.size() &&
               static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) {
      // The C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(bytes[++i]));
    } else {
      out += bytes[i];
    }
  }
  return out + "\")";
}

// The OS reason of a failed start: run_process puts it as the one cause under "cannot start ...".
std::string start_failure_reason(const Error& error) {
  return error.causes().empty() ? error.message() : error.causes().back();
}

}  // namespace

std::optional<std::string> find_internal_tool() {
  // "which" is expected to answer at once; no time limit is set for it.
  auto run = platform::run_process(WHICH_PROGRAM, {std::string(INTERNAL_TOOL_NAME)}, std::nullopt,
                                   platform::NO_TIMEOUT);
  if (!run) {
    NV_ERROR("which check could not exec: {}", start_failure_reason(run.error()));
    return std::nullopt;
  }
  if (run->exit_code != 0) {
    NV_WARN("which command failed, code: {}, stderr: {}", exit_status_text(run->exit_code),
            debug_form(run->stderr_bytes));
    return std::nullopt;
  }
  if (!utf8::is_valid(run->stdout_bytes)) return std::nullopt;
  return std::string(utf8::trim(run->stdout_bytes));
}

Result<std::string> get_internal_token(const InternalAuthSettings& settings) {
  return get_internal_token(settings, INTERNAL_TOKEN_TIMEOUT);
}

Result<std::string> get_internal_token(const InternalAuthSettings& settings,
                                       std::chrono::milliseconds timeout) {
  const std::string program = settings.tool_path.value_or(std::string(INTERNAL_TOOL_NAME));
  NV_INFO("using nvtool bin: {}", program);

  const std::vector<std::string> args = {
      "auth",     "token",   settings.audience, "--datacenter", settings.datacenter,
      "--issuer", "classic",
  };
  auto run = platform::run_process(
      program, args, std::pair{std::string("VAULT_ADDR"), "https://vault." + settings.datacenter},
      timeout);
  if (!run) {
    if (run.error().kind() == ErrorKind::TimedOut) {
      return fail("token retrieval timed out", ErrorKind::TimedOut);
    }
    std::string text = fmt::format("nvtool token retrieval failed for bin '{}': {}", program,
                                   start_failure_reason(run.error()));
    NV_ERROR("{}", text);
    return fail(std::move(text));
  }
  if (run->exit_code != 0) {
    auto stderr_text = decode_utf8(std::move(run->stderr_bytes));
    if (!stderr_text) return fail(std::move(stderr_text.error()));
    std::string text = fmt::format("nvtool command failed, code: {}, stderr: {}",
                                   exit_status_text(run->exit_code), *stderr_text);
    NV_ERROR("{}", text);
    return fail(std::move(text));
  }
  // The output is the token, less the one line break that command-line tools print after their
  // output: kept, it would make the Authorization header invalid and fail every run.
  auto token = decode_utf8(std::move(run->stdout_bytes));
  if (token) *token = without_final_line_break(std::move(*token));
  return token;
}

}  // namespace norvane

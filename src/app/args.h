// The command line: options, subcommands, help and version.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/version.h"

namespace norvane {

inline constexpr std::string_view PROGRAM_NAME = "norvane_mcp_cli";
inline constexpr std::string_view PROGRAM_ABOUT = "Norvane MCP Proxy (stdio -> Streamable HTTP)";

enum class Command { ShowLogsPath, ShowConfigPath, Logout, Login };

struct Args {
  std::optional<std::string> site;
  std::optional<std::string> custom_domain;
  std::optional<std::string> endpoint_path;
  bool local = false;
  bool force_oauth = false;
  bool force_refresh = false;
  std::optional<std::string> test_drive;
  std::optional<std::string> internal_auth_audience;
  std::optional<std::string> internal_auth_datacenter;
  std::optional<Command> command;  // absent: proxy mode
};

// The process must end with this status: help or version printed on stdout (0), or a
// command-line error printed with the usage on stderr (2).
struct ParseExit {
  int status;
};

// Parses the arguments after the program name.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& arguments);

}  // namespace norvane

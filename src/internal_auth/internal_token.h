// Bearer tokens for staff runs, from the internal token tool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.h"

namespace norvane {

struct InternalAuthSettings {
  std::string audience;
  std::string datacenter;
  std::optional<std::filesystem::path> tool_path;
};

// Where the token tool is, if it can be found.
std::optional<std::filesystem::path> find_internal_tool();

// Runs the token tool and returns its token.
Result<std::string> get_internal_token(const InternalAuthSettings& settings);

}  // namespace norvane

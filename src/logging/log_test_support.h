// Helpers shared by the logging tests, beside the common ones (temporary folder, file reads).
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "support/test_support.h"

namespace norvane::testing {

// The names of the entries of a folder.
inline std::set<std::string> entry_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace norvane::testing

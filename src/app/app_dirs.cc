// The per-user application folder under which the configuration, the logs and the credential
// files live.
#include "app/app_dirs.h"

#include "platform/system.h"

namespace norvane {

std::filesystem::path app_data_dir() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (auto value = platform::env_var(name)) {
      return platform::path_from_utf8(*value) / "Norvane";
    }
  }
  return platform::fallback_data_base() / "Norvane";
}

std::filesystem::path logs_dir() { return app_data_dir() / "logs"; }

std::filesystem::path config_file_path() { return app_data_dir() / "norvane_mcp_cli.json"; }

}  // namespace norvane

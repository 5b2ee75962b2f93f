// The subcommands and the dispatch to proxy mode.
#include "app/commands.h"

#include <iostream>

#include "app/app_dirs.h"
#include "app/login.h"
#include "app/proxy_mode.h"
#include "logging/log.h"
#include "platform/system.h"

namespace norvane {
namespace {

Result<void> print_path(const std::filesystem::path& path) {
  std::cout << platform::path_to_utf8(path) << "\n" << std::flush;
  // Checked after the flush, so a closed or failing stdout becomes an error instead of a silent
  // success.
  if (!std::cout) return fail("Failed to write to stdout");
  return {};
}

}  // namespace

Result<void> run_command(const Args& args) {
  if (!args.command) return run_proxy(args);
  switch (*args.command) {
    case Command::ShowLogsPath:
      // absolute() resolves against the working directory, which matters when app_data_dir() is
      // relative, as with an empty LOCALAPPDATA.
      return print_path(std::filesystem::absolute(logs_dir()));
    case Command::ShowConfigPath:
      return print_path(std::filesystem::absolute(config_file_path()));
    case Command::Logout:
      return run_logout();
    case Command::Login:
      return run_login();
  }
  // Reached only for a value outside the four enumerators.
  return fail("Unknown command");
}

}  // namespace norvane

// Entry point of norvane_mcp_cli: process set-up, logging, the command line, then one subcommand
// or proxy mode. The process always ends through exit_process, because the stdin reader thread
// may still be blocked in a read that no destructor could interrupt.
#include <chrono>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "app/app_dirs.h"
#include "app/args.h"
#include "app/commands.h"
#include "app/log_target.h"
#include "logging/log.h"
#include "oauth2/credential_files.h"
#include "platform/system.h"
#include "support/control_escape.h"

namespace {

// Errors may carry text from the network (a server's reply body), which must not reach the
// terminal as control sequences.
void print_error(const norvane::Error& error) {
  std::cerr << "Error: " << norvane::escape_controls(error).report() << std::endl;
}

int run(int argc, char** argv) {
  using namespace norvane;
  if (auto logging = logging::init_logging(logs_dir()); !logging) {
    print_error(logging.error());
    return 1;
  }
  oauth2::set_credentials_dir(app_data_dir());
  NV_INFO("Starting Norvane MCP Proxy v{}", PROGRAM_VERSION);

  // Arguments as UTF-8 on every system, also names and paths outside the Windows code page.
  auto parsed = parse_args(platform::program_arguments(argc, argv));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;

  if (auto result = run_command(std::get<Args>(parsed)); !result) {
    print_error(result.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is written: raw bytes on the standard streams, UTF-8 on a console.
  norvane::platform::prepare_process();
  norvane::logging::register_thread("main");
  int status = run(argc, argv);
  norvane::logging::flush(std::chrono::milliseconds(500));
  norvane::platform::exit_process(status);
}

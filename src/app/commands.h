// Dispatch of the parsed command line: a subcommand, or proxy mode.
#pragma once

#include "app/args.h"
#include "base/error.h"

namespace norvane {

Result<void> run_command(const Args& args);

}  // namespace norvane

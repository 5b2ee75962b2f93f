// The target of this module's log records (see logging/log.h).
// The start-up module (src/app and main.cc) logs under the program's own name.
#pragma once

#define NV_LOG_TARGET "norvane_mcp_cli"

// The target of this module's log records (see logging/log.h).
// Named after the folder this module had first; users filter by this name.
#pragma once

#define NV_LOG_TARGET "norvane_mcp_cli::constants"

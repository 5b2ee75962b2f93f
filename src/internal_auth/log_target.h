// The target of this module's log records (see logging/log.h).
#pragma once

#define NV_LOG_TARGET "norvane_mcp_cli::internal_auth"

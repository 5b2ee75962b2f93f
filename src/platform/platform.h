// All of the platform layer, the only door to the operating system, in one include: the
// functions live in one header per concern (system.h, files.h, process.h, tcp.h, terminal.h),
// each implemented by a _posix.cc and a _win32.cc file of which the build picks one. New code
// includes the header of the concern it uses; this one serves code that uses several.
#pragma once

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tcp.h"
#include "platform/terminal.h"

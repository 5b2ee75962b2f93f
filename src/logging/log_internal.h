// Internals of the logging facility that its tests look at.
#pragma once

#include "logging/log_format.h"

namespace norvane::logging {

// The calling thread's name (empty when it never registered) and number (given on first use).
ThreadLabel current_thread_label();

}  // namespace norvane::logging

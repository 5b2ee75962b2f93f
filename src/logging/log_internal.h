// Internals of the logging facility that its tests look at.
#pragma once

#include <cstdint>
#include <string_view>

#include "logging/log_format.h"

namespace norvane::logging {

// The calling thread's name (empty when it never registered) and number (given on first use).
ThreadLabel current_thread_label();

// Takes the next thread number for a thread about to be started, so that numbers follow the
// order in which threads are started without waiting for each to run.
std::uint64_t reserve_thread_number();

// register_thread for a thread whose number was reserved by the thread that started it.
void register_thread_numbered(std::string_view name, std::uint64_t number);

}  // namespace norvane::logging

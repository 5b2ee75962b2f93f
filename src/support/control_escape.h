// Escaping of control characters in text that came from outside the program (a server's reply,
// a message body) before it goes into a log line or onto the user's terminal. A raw line feed
// there would forge a whole log record, and an escape byte would drive the terminal. This is not
// a reversible encoding: a backslash stays as it is, only the controls are rewritten.
//
//   LF -> "\n", CR -> "\r", tab unchanged, the other C0 controls, DEL and the C1 controls
//   (U+0080..U+009F, as their two-byte UTF-8 form) -> "\u00XX" in lower-case hex, as JSON writes.
//
// Text without any of these bytes, the usual case, is only scanned, never copied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane {

// The position of the first byte that escaping changes, or std::string_view::npos.
std::size_t find_control(std::string_view text);

// Appends `text` to `out` with its control characters escaped.
void append_escaping_controls(std::string& out, std::string_view text);

// `text` with its control characters escaped.
std::string escape_controls(std::string_view text);

// Text from outside made fit for the user's terminal: ill-formed UTF-8 replaced by U+FFFD, then
// the controls escaped.
std::string terminal_text(std::string_view text);

// The same error with its message and every cause made terminal text, for printing on a
// terminal; the report's own line breaks between the causes stay.
Error escape_controls(const Error& error);

}  // namespace norvane

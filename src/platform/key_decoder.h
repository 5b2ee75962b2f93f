// Decoding the bytes a terminal in raw mode sends into key presses: arrow keys as escape
// sequences, Enter, Backspace, Escape, Ctrl+C and UTF-8 characters. Pure logic, shared by every
// terminal that sends bytes; the caller reads the bytes and decides how long to wait for more.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/terminal.h"

namespace norvane::platform {

struct DecodedKey {
  Key key;
  // How many of the bytes make up the key; the rest belong to the keys after it.
  std::size_t length;
  // Ctrl+C, which the caller answers as an interrupt would be answered (`key` is Other).
  bool interrupt = false;
};

// The first key of `bytes`. nullopt when `bytes` is empty, or when it is the start of a longer
// key (an Escape that may begin a sequence, an unfinished sequence or UTF-8 character) and more
// bytes may still come. With `input_paused` (nothing more arrived within the short time a
// terminal takes to send one key's bytes), such a start is decoded as it stands: a lone Escape
// byte is the Escape key, an unfinished sequence or character is Other. An Escape followed by a
// byte that starts no sequence is the Escape key alone, the byte being the next key. Bytes that
// are not well-formed UTF-8 give Other, never text.
std::optional<DecodedKey> decode_key(std::string_view bytes, bool input_paused);

}  // namespace norvane::platform

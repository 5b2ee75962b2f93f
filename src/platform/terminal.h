// The platform layer's terminal functions: whether the standard streams are terminals and show
// colours, and raw key input for the interactive prompts. terminal_posix.cc implements them on
// termios, terminal_win32.cc on the console API; key_decoder.cc turns the bytes a POSIX terminal
// sends into keys.
#pragma once

#include <string>

#include "base/error.h"

namespace norvane::platform {

bool stdin_is_terminal();
bool stderr_is_terminal();

enum class StdStream { Stdout, Stderr };

// Whether text written to the stream reaches a terminal that shows ANSI colours: a terminal, and
// on POSIX $TERM set and not "dumb"; on Windows a console that accepts virtual-terminal sequences
// (they are switched on here when the console allows it).
bool shows_colors(StdStream stream);

enum class KeyKind { Text, Up, Down, Left, Right, Enter, Backspace, Escape, Other };

// One key press. `text` holds the typed character (UTF-8) for KeyKind::Text and is empty otherwise.
struct Key {
  KeyKind kind;
  std::string text;

  bool operator==(const Key&) const = default;
};

// Raw key input on the terminal behind stdin, for the interactive prompts. While an object lives,
// keys arrive one by one without echo or line editing. The terminal's previous settings come back
// when the object is destroyed, when SIGINT or SIGTERM arrive (the signal then ends the process as
// it would have), and when Ctrl+C is pressed: in raw mode Ctrl+C is a key, and read_key answers it
// by restoring the terminal and ending the process as an interrupt does (status 130 in a shell).
// Only one object may exist at a time.
class RawTerminal {
 public:
  // Fails when stdin is not a terminal or its settings cannot be changed.
  static Result<RawTerminal> enter();

  RawTerminal(RawTerminal&& other) noexcept;
  RawTerminal& operator=(RawTerminal&&) = delete;
  ~RawTerminal();

  // Blocks until the next key. Arrow keys arrive as escape sequences; an Escape followed by
  // nothing within a short time is the Escape key itself, and a key that follows it is kept for the
  // next call, never swallowed. Enter is CR or LF, Backspace DEL or BS. Fails at the end of input.
  Result<Key> read_key();

 private:
  RawTerminal() = default;
  bool active_ = false;
  std::string pending_;  // bytes read ahead, decoded by the next read_key
};

}  // namespace norvane::platform

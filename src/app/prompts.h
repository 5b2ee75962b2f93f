// The interactive prompts of the `login` command: a selection list, a text input and a yes/no
// question, drawn on stderr so that stdout keeps only the command's messages, and answered with
// single keys read in raw mode. Each prompt is a small state machine fed one key at a time (tested
// on key sequences) plus a loop that reads keys from the terminal and redraws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/terminal.h"

namespace norvane {

// The selection list: the current item moves with Up/Down and k/j and wraps at both ends; Enter
// confirms. Every other key, Escape and q included, does nothing: the list ends only with a choice.
class SelectionState {
 public:
  // `count` must be at least 1. The first item starts selected.
  explicit SelectionState(std::size_t count) : count_(count) {}

  // Applies one key; true when it confirmed the current item.
  bool apply(const platform::Key& key);
  std::size_t selected() const { return selected_; }

 private:
  std::size_t count_;
  std::size_t selected_ = 0;
};

// The text input: typed characters are appended, Backspace removes the last character (a whole
// UTF-8 sequence), Enter ends the input (also when empty). Arrows and Escape are ignored.
class TextInputState {
 public:
  // Applies one key; true when it ended the input.
  bool apply(const platform::Key& key);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The yes/no question with the default answer No: Enter answers No, y/Y Yes and n/N No at once;
// every other key does nothing.
class ConfirmState {
 public:
  // The answer, once a key gave one.
  std::optional<bool> apply(const platform::Key& key);
};

// The interactive prompts. Each draws on stderr, reads keys from stdin in raw mode, echoes the
// answer after the prompt when done and leaves the terminal as it found it. They fail when stdin
// or stderr is not a terminal ("Cannot show the prompt: stderr is not a terminal") and when the
// terminal ends. Ctrl+C ends the process (see platform::RawTerminal).
Result<std::size_t> select_item(std::string_view prompt, const std::vector<std::string>& items);
Result<std::string> input_text(std::string_view prompt);
Result<bool> confirm(std::string_view prompt);

}  // namespace norvane

// The interactive prompts. Drawing uses a few ANSI sequences: carriage return and "erase line" to
// redraw a one-line prompt, "cursor up" and "erase below" to redraw the list. Colours are added
// only when stderr shows them.
#include "app/prompts.h"

#include <fmt/format.h>

#include "platform/system.h"

namespace norvane {
namespace {

using platform::Key;
using platform::KeyKind;

// ANSI colour and weight codes for Painter. Each painted span ends with RESET so that the colour
// does not run on into the text that follows.
constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view CYAN = "\x1b[36m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view RESET = "\x1b[0m";
// Carriage return, then erase the whole line. A one-line prompt is redrawn over itself, so a
// shorter text after Backspace leaves no old characters behind.
constexpr const char* ERASE_LINE = "\r\x1b[2K";

// Paints text when the terminal shows colours.
class Painter {
 public:
  // Checked once, when the painter is built. Each prompt builds its own Painter, so the check is
  // made once per prompt.
  Painter() : colors_(platform::shows_colors(platform::StdStream::Stderr)) {}
  std::string operator()(std::string_view color, std::string_view text) const {
    if (!colors_) return std::string(text);
    return fmt::format("{}{}{}", color, text, RESET);
  }

 private:
  bool colors_;
};

// The terminal of one prompt: raw mode for as long as the prompt lasts.
Result<platform::RawTerminal> open_prompt_terminal() {
  // Both checks come before raw mode is entered, so a failed check returns without touching the
  // terminal mode.
  if (!platform::stdin_is_terminal())
    return fail("Cannot show the prompt: stdin is not a terminal");
  if (!platform::stderr_is_terminal()) {
    return fail("Cannot show the prompt: stderr is not a terminal");
  }
  // The caller keeps the returned RawTerminal for its whole read loop, so raw mode lasts as long
  // as the prompt does.
  auto terminal = platform::RawTerminal::enter();
  if (!terminal) return fail(std::move(terminal.error()).context("Cannot show the prompt"));
  return terminal;
}

// Gives "? prompt" followed by `rest`, with no newline unless `rest` brings one. The list passes
// "\n"; the text input passes " › " and the text typed so far.
std::string question_line(const Painter& paint, std::string_view prompt, std::string_view rest) {
  return fmt::format("{} {}{}", paint(GREEN, "?"), paint(BOLD, prompt), rest);
}

// Overwrites the current line with a check mark, the prompt and the answer. The closing newline
// makes later output start on the next line.
std::string answer_line(const Painter& paint, std::string_view prompt, std::string_view answer) {
  return fmt::format("{}{} {} · {}\n", ERASE_LINE, paint(GREEN, "✔"), paint(BOLD, prompt),
                     paint(CYAN, answer));
}

bool is_text(const Key& key, std::string_view text) {
  return key.kind == KeyKind::Text && key.text == text;
}

}  // namespace

// Up from 0 wraps to count_ - 1, and Down from the last item wraps to 0. With 8 items, Up from 0
// gives 7. With 1 item, both keys give 0. This relies on count_ being at least 1, which
// select_item ensures by rejecting an empty list.
bool SelectionState::apply(const Key& key) {
  if (key.kind == KeyKind::Enter) return true;
  if (key.kind == KeyKind::Up || is_text(key, "k")) {
    selected_ = selected_ == 0 ? count_ - 1 : selected_ - 1;
  } else if (key.kind == KeyKind::Down || is_text(key, "j")) {
    selected_ = selected_ + 1 == count_ ? 0 : selected_ + 1;
  }
  return false;
}

bool TextInputState::apply(const Key& key) {
  switch (key.kind) {
    case KeyKind::Enter:
      return true;
    case KeyKind::Text:
      text_ += key.text;
      break;
    case KeyKind::Backspace:
      // Continuation bytes of UTF-8 are 10xxxxxx: drop them with their lead byte.
      while (!text_.empty() && (static_cast<unsigned char>(text_.back()) & 0xC0) == 0x80) {
        text_.pop_back();
      }
      if (!text_.empty()) text_.pop_back();
      break;
    default:
      break;
  }
  return false;
}

std::optional<bool> ConfirmState::apply(const Key& key) {
  // Enter without a letter gives the default answer, No.
  if (key.kind == KeyKind::Enter) return false;
  if (is_text(key, "y") || is_text(key, "Y")) return true;
  if (is_text(key, "n") || is_text(key, "N")) return false;
  return std::nullopt;
}

Result<std::size_t> select_item(std::string_view prompt, const std::vector<std::string>& items) {
  // Rejected before raw mode, since SelectionState needs at least one item.
  if (items.empty()) return fail("Cannot show an empty selection list");
  auto terminal = open_prompt_terminal();
  if (!terminal) return fail(std::move(terminal.error()));
  Painter paint;
  SelectionState state(items.size());
  // Draws the question line plus one line per item, items.size() + 1 lines in all. Each ends in a
  // newline, so the cursor ends up below the list.
  auto draw = [&] {
    std::string text = question_line(paint, prompt, "\n");
    for (std::size_t i = 0; i < items.size(); ++i) {
      text += i == state.selected() ? paint(CYAN, "❯ " + items[i]) : "  " + items[i];
      text += "\n";
    }
    return text;
  };
  // Back to the start of the prompt's first line, erasing everything below.
  const std::string rewind = fmt::format("\x1b[{}A\r\x1b[J", items.size() + 1);

  if (auto drawn = platform::write_stderr(draw()); !drawn) return fail(std::move(drawn.error()));
  for (;;) {
    auto key = terminal->read_key();
    if (!key) return fail(std::move(key.error()).context("Failed to read from the terminal"));
    bool done = state.apply(*key);
    // Every key redraws the whole list after the rewind. On Enter the list is replaced by the
    // single answer line, because the rewind has already erased the item lines.
    std::string text =
        rewind + (done ? answer_line(paint, prompt, items[state.selected()]) : draw());
    if (auto drawn = platform::write_stderr(text); !drawn) return fail(std::move(drawn.error()));
    // Returns only after the answer line is written, so the choice is on screen before the caller
    // prints anything.
    if (done) return state.selected();
  }
}

Result<std::string> input_text(std::string_view prompt) {
  auto terminal = open_prompt_terminal();
  if (!terminal) return fail(std::move(terminal.error()));
  Painter paint;
  TextInputState state;
  // No trailing newline, so ERASE_LINE at the start of each redraw rewrites the same line.
  auto draw = [&] { return ERASE_LINE + question_line(paint, prompt, " › " + state.text()); };

  if (auto drawn = platform::write_stderr(draw()); !drawn) return fail(std::move(drawn.error()));
  for (;;) {
    auto key = terminal->read_key();
    if (!key) return fail(std::move(key.error()).context("Failed to read from the terminal"));
    bool done = state.apply(*key);
    // answer_line also starts with ERASE_LINE and overwrites the input line. An empty text is
    // returned as it is, and the caller decides whether to ask again.
    std::string text = done ? answer_line(paint, prompt, state.text()) : draw();
    if (auto drawn = platform::write_stderr(text); !drawn) return fail(std::move(drawn.error()));
    if (done) return state.text();
  }
}

Result<bool> confirm(std::string_view prompt) {
  auto terminal = open_prompt_terminal();
  if (!terminal) return fail(std::move(terminal.error()));
  Painter paint;
  ConfirmState state;
  // Drawn once only: keys that give no answer change nothing, so nothing is redrawn.
  std::string question = ERASE_LINE + question_line(paint, prompt, " (y/N) › ");

  if (auto drawn = platform::write_stderr(question); !drawn) return fail(std::move(drawn.error()));
  for (;;) {
    auto key = terminal->read_key();
    if (!key) return fail(std::move(key.error()).context("Failed to read from the terminal"));
    // Keys that give no answer yield nullopt, and the loop reads the next key.
    if (auto answer = state.apply(*key)) {
      auto drawn = platform::write_stderr(answer_line(paint, prompt, *answer ? "Yes" : "No"));
      if (!drawn) return fail(std::move(drawn.error()));
      return *answer;
    }
  }
}

}  // namespace norvane

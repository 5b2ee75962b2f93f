#include "support/control_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

TEST(ControlEscape, EscapesControlsAndKeepsOtherText) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {std::string_view("nul\0byte", 8), "nul\\u0000byte"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"del\x7f", "del\\u007f"},
      // C1 controls U+0080, U+0085 (next line) and U+009F in their UTF-8 form.
      {"\xc2\x80|\xc2\x85|\xc2\x9f", "\\u0080|\\u0085|\\u009f"},
      // Tab stays, and so does a backslash: nothing here is meant to be decoded again.
      {"col\tcol \\n", "col\tcol \\n"},
      // Characters around the C1 range and other non-ASCII text are untouched.
      {"\xc2\xa0 \xc2\xa9 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc2\xa0 \xc2\xa9 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // A lead byte without its second byte is not a control.
      {"end\xc2", "end\xc2"},
      {"\xc2\x7f", "\xc2\\u007f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.expected) << c.text;
    bool changes = c.text != c.expected;
    EXPECT_EQ(find_control(c.text) != std::string_view::npos, changes) << c.text;
  }
}

// The search looks at eight bytes at a time; a control must be found wherever it sits in the
// word, also a C1 control whose two bytes straddle two words.
TEST(ControlEscape, FindsAControlAtEveryPositionOfLongText) {
  struct Control {
    std::string_view bytes;
    std::string_view escaped;
  } controls[] = {{"\n", "\\n"},
                  {"\x1b", "\\u001b"},
                  {"\x7f", "\\u007f"},
                  {"\xc2\x85", "\\u0085"},
                  {std::string_view("\0", 1), "\\u0000"}};
  for (const auto& control : controls) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(at, 'x');
      text.append(control.bytes);
      text.append(std::string(40 - at, 'y') + "\t\xc2\xa9");
      SCOPED_TRACE(::testing::Message() << control.escaped << " at " << at);
      EXPECT_EQ(find_control(text), at);
      EXPECT_EQ(escape_controls(text), std::string(at, 'x') + std::string(control.escaped) +
                                           std::string(40 - at, 'y') + "\t\xc2\xa9");
    }
  }
}

TEST(ControlEscape, AppendsAfterWhatIsThere) {
  std::string out = "line: ";
  append_escaping_controls(out, "a\nb");
  append_escaping_controls(out, " c");
  EXPECT_EQ(out, "line: a\\nb c");
}

TEST(ControlEscape, EscapesTheMessageAndEveryCauseOfAnError) {
  Error error = Error("deep\x1b[2J cause")
                    .context("middle\nforged line")
                    .context(
                        "Failed to look up \xc2\x9b"
                        "x");
  Error escaped = escape_controls(error);
  EXPECT_EQ(escaped.report(),
            "Failed to look up \\u009bx\n\nCaused by:\n    middle\\nforged line\n    "
            "deep\\u001b[2J cause");
  EXPECT_EQ(escape_controls(Error("one\rline")).report(), "one\\rline");
  // Bytes that are not UTF-8 never reach the terminal as they are.
  EXPECT_EQ(escape_controls(Error("bad \xff\xfe byte\n")).report(),
            "bad \xEF\xBF\xBD\xEF\xBF\xBD byte\\n");
}

}  // namespace
}  // namespace norvane

/*
 * Checks the UTF-8 helpers against concrete byte strings. The cases cover where validation draws
 * its lines, how many replacement characters lossy decoding emits, which white space trimming
 * removes, and the letters lower-casing maps.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace norvane::utf8 {
namespace {

// Each invalid case breaks one rule of decode_sequence: a lone lead byte, a C0 lead, a second byte
// above 9F after ED or above 8F after F4, an FF byte, and a stray continuation byte.
TEST(Utf8, ValidatesWellFormedTextOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},
  };
  // The bytes are streamed so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyDecodingReplacesEachBadSubpart) {
  EXPECT_EQ(decode_lossy("ok"), "ok");
  EXPECT_EQ(decode_lossy("a\xFF"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement character.
  EXPECT_EQ(decode_lossy("\xE2\x82"
                         "x"),
            "\xEF\xBF\xBD"
            "x");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  \t{}\r\n"), "{}");
  // A no-break space and an ideographic space at the start and a line separator at the end are
  // removed; the inner ASCII space stays.
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim(" \n "), "");
  // A non-white two-byte character at both ends is kept whole.
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, LowerCases) {
  EXPECT_EQ(to_lower("API.US3.Norvane.COM"), "api.us3.norvane.com");
  // Latin-1 É (U+00C9) maps to é (U+00E9) by adding 32, while the ASCII "T" lowers as usual.
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");                    // Σ
}

}  // namespace
}  // namespace norvane::utf8

// Tests of the decoding of terminal input bytes into keys: each key alone, keys typed ahead in
// one burst, and prefixes that may still grow, decided only once the input pauses.
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::platform {
namespace {

Key plain(KeyKind kind) { return Key{kind, {}}; }
Key text(std::string t) { return Key{KeyKind::Text, std::move(t)}; }

// Every key of `bytes` in order, decoding whatever is left as complete once the bytes run out,
// the way the terminal reader does after the input has paused.
std::vector<Key> decode_all(std::string bytes) {
  std::vector<Key> keys;
  while (!bytes.empty()) {
    auto decoded = decode_key(bytes, /*input_paused=*/false);
    if (!decoded) decoded = decode_key(bytes, /*input_paused=*/true);
    if (!decoded || decoded->length == 0 || decoded->length > bytes.size()) {
      ADD_FAILURE() << "no progress on " << ::testing::PrintToString(bytes);
      break;
    }
    keys.push_back(decoded->key);
    bytes.erase(0, decoded->length);
  }
  return keys;
}

TEST(KeyDecoder, DecodesEachKeyAndWhereItEnds) {
  struct Case {
    std::string bytes;
    std::vector<Key> keys;
  } cases[] = {
      {"a", {text("a")}},
      {"\r", {plain(KeyKind::Enter)}},
      {"\n", {plain(KeyKind::Enter)}},
      {"\x7f", {plain(KeyKind::Backspace)}},
      {"\x08", {plain(KeyKind::Backspace)}},
      {"\t", {plain(KeyKind::Other)}},
      // Arrows in both the CSI and the SS3 ("application cursor keys") forms, and with modifiers.
      {"\x1b[A\x1b[B\x1b[C\x1b[D",
       {plain(KeyKind::Up), plain(KeyKind::Down), plain(KeyKind::Right), plain(KeyKind::Left)}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD",
       {plain(KeyKind::Up), plain(KeyKind::Down), plain(KeyKind::Right), plain(KeyKind::Left)}},
      {"\x1b[1;5B", {plain(KeyKind::Down)}},
      // Other sequences (Home, Delete, F5) are one key each, their parameters included.
      {"\x1b[H\x1b[3~\x1b[15~x",
       {plain(KeyKind::Other), plain(KeyKind::Other), plain(KeyKind::Other), text("x")}},
      // Escape followed by an ordinary key: two keys, the second not swallowed.
      {"\x1bq", {plain(KeyKind::Escape), text("q")}},
      {"\x1b\x1b[A", {plain(KeyKind::Escape), plain(KeyKind::Up)}},
      // A lone Escape once the input pauses.
      {"\x1b", {plain(KeyKind::Escape)}},
      // UTF-8 characters of two, three and four bytes, typed ahead with other keys.
      {"é€😀\r", {text("é"), text("€"), text("😀"), plain(KeyKind::Enter)}},
      // Bytes that are no character: a stray continuation byte, bytes that never start one, an
      // overlong form, a surrogate, and a character cut short by the next key.
      {"\x80z", {plain(KeyKind::Other), text("z")}},
      {"\xc0\xff", {plain(KeyKind::Other), plain(KeyKind::Other)}},
      {"\xe0\x80\x80", {plain(KeyKind::Other)}},
      {"\xed\xa0\x80", {plain(KeyKind::Other)}},
      {"\xe2\x82"
       "a",
       {plain(KeyKind::Other), text("a")}},
      {"\xe2\x82\r", {plain(KeyKind::Other), plain(KeyKind::Enter)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_all(c.bytes), c.keys) << ::testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, WaitsForMoreOnlyWhileAKeyMayStillGrow) {
  struct Case {
    std::string bytes;
    // The key once the input has paused, with the number of bytes it takes.
    Key paused_key;
    std::size_t paused_length;
  } cases[] = {
      {"\x1b", plain(KeyKind::Escape), 1}, {"\x1b[", plain(KeyKind::Other), 2},
      {"\x1bO", plain(KeyKind::Other), 2}, {"\x1b[1;5", plain(KeyKind::Other), 5},
      {"\xc3", plain(KeyKind::Other), 1},  {"\xf0\x9f\x98", plain(KeyKind::Other), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_FALSE(decode_key(c.bytes, /*input_paused=*/false));
    auto paused = decode_key(c.bytes, /*input_paused=*/true);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->key, c.paused_key);
    EXPECT_EQ(paused->length, c.paused_length);
    EXPECT_FALSE(paused->interrupt);
  }
  EXPECT_FALSE(decode_key("", false));
  EXPECT_FALSE(decode_key("", true));
}

TEST(KeyDecoder, CtrlCIsAnInterruptWhateverFollows) {
  for (std::string bytes : {std::string("\x03"),
                            std::string("\x03"
                                        "abc"),
                            std::string("\x03\x1b")}) {
    auto decoded = decode_key(bytes, /*input_paused=*/false);
    ASSERT_TRUE(decoded) << ::testing::PrintToString(bytes);
    EXPECT_TRUE(decoded->interrupt);
    EXPECT_EQ(decoded->length, 1u);
  }
  auto letter = decode_key("c", false);
  ASSERT_TRUE(letter);
  EXPECT_FALSE(letter->interrupt);
}

}  // namespace
}  // namespace norvane::platform

// The prompt state machines on key sequences: movement and wrapping of the list, the keys that must
// do nothing, text editing, and the yes/no answers with their default.
#include "app/prompts.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

using platform::Key;
using platform::KeyKind;

// Keys other than Text carry an empty text; only their kind matters to the state machines.
const Key UP{KeyKind::Up, {}};
const Key DOWN{KeyKind::Down, {}};
const Key ENTER{KeyKind::Enter, {}};
const Key ESCAPE{KeyKind::Escape, {}};
const Key BACKSPACE{KeyKind::Backspace, {}};
const Key LEFT{KeyKind::Left, {}};
const Key OTHER{KeyKind::Other, {}};
// One Text key per typed string, as a single keypress delivers it.
Key text(std::string t) { return Key{KeyKind::Text, std::move(t)}; }

struct SelectionCase {
  const char* name;
  // The loop appends Enter, so every case ends in a confirmation.
  std::vector<Key> keys;  // Enter is appended
  std::size_t expected;
};

TEST(SelectionState, MovesWrapsAndIgnoresOtherKeys) {
  // All cases use 8 items, indexes 0 to 7. In "k wraps too", the first k wraps 0 to 7 and the
  // second gives 6. In the last case, only DOWN moves the selection, to 1.
  const std::vector<SelectionCase> cases = {
      {"enter at once takes the first item", {}, 0},
      {"down twice", {DOWN, DOWN}, 2},
      {"j moves down, k up", {text("j"), text("j"), text("j"), text("k")}, 2},
      {"up from the first wraps to the last", {UP}, 7},
      {"down from the last wraps to the first", {UP, DOWN}, 0},
      {"k wraps too", {text("k"), text("k")}, 6},
      {"a full round comes back", std::vector<Key>(8, DOWN), 0},
      {"escape, q and others do nothing",
       {DOWN, ESCAPE, text("q"), text("Q"), LEFT, OTHER, text("x"), BACKSPACE},
       1},
  };
  for (const auto& c : cases) {
    SelectionState state(8);
    // Each key before Enter must return false, so no key other than Enter ends the list.
    for (const Key& key : c.keys) EXPECT_FALSE(state.apply(key)) << c.name;
    EXPECT_TRUE(state.apply(ENTER)) << c.name;
    EXPECT_EQ(state.selected(), c.expected) << c.name;
  }
}

// With one item, both wrapping sums give 0.
TEST(SelectionState, SingleItemStaysPut) {
  SelectionState state(1);
  EXPECT_FALSE(state.apply(DOWN));
  EXPECT_FALSE(state.apply(UP));
  EXPECT_EQ(state.selected(), 0u);
}

TEST(TextInputState, TypesAndErasesWholeCharacters) {
  TextInputState state;
  // "é" is two bytes and "€" three, so each Backspace below must drop a whole multi-byte
  // character.
  for (const char* typed : {"a", "c", "m", "é", "€"}) EXPECT_FALSE(state.apply(text(typed)));
  EXPECT_EQ(state.text(), "acmé€");
  EXPECT_FALSE(state.apply(BACKSPACE));
  EXPECT_EQ(state.text(), "acmé");
  EXPECT_FALSE(state.apply(BACKSPACE));
  EXPECT_EQ(state.text(), "acm");
  // Keys that type nothing leave the text alone; Backspace on nothing is harmless.
  for (const Key& key : {ESCAPE, UP, LEFT, OTHER}) EXPECT_FALSE(state.apply(key));
  EXPECT_EQ(state.text(), "acm");
  // Three characters are left; the last two of these five Backspaces hit empty text and change
  // nothing.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(state.apply(BACKSPACE));
  EXPECT_EQ(state.text(), "");
  EXPECT_TRUE(state.apply(ENTER)) << "an empty entry ends the input; the caller asks again";
  // The state still takes keys after Enter; input_text stops reading on its own.
  EXPECT_FALSE(state.apply(text("q")));
  EXPECT_EQ(state.text(), "q");
}

TEST(ConfirmState, DefaultsToNoAndAnswersAtOnce) {
  const std::vector<std::pair<Key, std::optional<bool>>> cases = {
      {ENTER, false},
      {text("y"), true},
      {text("Y"), true},
      {text("n"), false},
      {text("N"), false},
      {ESCAPE, std::nullopt},
      {text("q"), std::nullopt},
      {text("x"), std::nullopt},
      {DOWN, std::nullopt},
      {BACKSPACE, std::nullopt},
  };
  // A fresh ConfirmState for each case, so each key is judged on its own.
  for (const auto& [key, expected] : cases) {
    ConfirmState state;
    EXPECT_EQ(state.apply(key), expected) << static_cast<int>(key.kind) << " " << key.text;
  }
}

}  // namespace
}  // namespace norvane

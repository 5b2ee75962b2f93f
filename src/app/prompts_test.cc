// The prompt state machines on key sequences: movement and wrapping of the list, the keys that must
// do nothing, text editing, and the yes/no answers with their default.
#include "app/prompts.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

using platform::Key;
using platform::KeyKind;

const Key kUp{KeyKind::Up, {}};
const Key kDown{KeyKind::Down, {}};
const Key kEnter{KeyKind::Enter, {}};
const Key kEscape{KeyKind::Escape, {}};
const Key kBackspace{KeyKind::Backspace, {}};
const Key kLeft{KeyKind::Left, {}};
const Key kOther{KeyKind::Other, {}};
Key text(std::string t) { return Key{KeyKind::Text, std::move(t)}; }

struct SelectionCase {
  const char* name;
  std::vector<Key> keys;  // Enter is appended
  std::size_t expected;
};

TEST(SelectionState, MovesWrapsAndIgnoresOtherKeys) {
  const std::vector<SelectionCase> cases = {
      {"enter at once takes the first item", {}, 0},
      {"down twice", {kDown, kDown}, 2},
      {"j moves down, k up", {text("j"), text("j"), text("j"), text("k")}, 2},
      {"up from the first wraps to the last", {kUp}, 7},
      {"down from the last wraps to the first", {kUp, kDown}, 0},
      {"k wraps too", {text("k"), text("k")}, 6},
      {"a full round comes back", std::vector<Key>(8, kDown), 0},
      {"escape, q and others do nothing",
       {kDown, kEscape, text("q"), text("Q"), kLeft, kOther, text("x"), kBackspace},
       1},
  };
  for (const auto& c : cases) {
    SelectionState state(8);
    for (const Key& key : c.keys) EXPECT_FALSE(state.apply(key)) << c.name;
    EXPECT_TRUE(state.apply(kEnter)) << c.name;
    EXPECT_EQ(state.selected(), c.expected) << c.name;
  }
}

TEST(SelectionState, SingleItemStaysPut) {
  SelectionState state(1);
  EXPECT_FALSE(state.apply(kDown));
  EXPECT_FALSE(state.apply(kUp));
  EXPECT_EQ(state.selected(), 0u);
}

TEST(TextInputState, TypesAndErasesWholeCharacters) {
  TextInputState state;
  for (const char* typed : {"a", "c", "m", "é", "€"}) EXPECT_FALSE(state.apply(text(typed)));
  EXPECT_EQ(state.text(), "acmé€");
  EXPECT_FALSE(state.apply(kBackspace));
  EXPECT_EQ(state.text(), "acmé");
  EXPECT_FALSE(state.apply(kBackspace));
  EXPECT_EQ(state.text(), "acm");
  // Keys that type nothing leave the text alone; Backspace on nothing is harmless.
  for (const Key& key : {kEscape, kUp, kLeft, kOther}) EXPECT_FALSE(state.apply(key));
  EXPECT_EQ(state.text(), "acm");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(state.apply(kBackspace));
  EXPECT_EQ(state.text(), "");
  EXPECT_TRUE(state.apply(kEnter)) << "an empty entry ends the input; the caller asks again";
  EXPECT_FALSE(state.apply(text("q")));
  EXPECT_EQ(state.text(), "q");
}

TEST(ConfirmState, DefaultsToNoAndAnswersAtOnce) {
  const std::vector<std::pair<Key, std::optional<bool>>> cases = {
      {kEnter, false},           {text("y"), true},
      {text("Y"), true},         {text("n"), false},
      {text("N"), false},        {kEscape, std::nullopt},
      {text("q"), std::nullopt}, {text("x"), std::nullopt},
      {kDown, std::nullopt},     {kBackspace, std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    ConfirmState state;
    EXPECT_EQ(state.apply(key), expected) << static_cast<int>(key.kind) << " " << key.text;
  }
}

}  // namespace
}  // namespace norvane

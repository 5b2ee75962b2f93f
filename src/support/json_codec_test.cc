// Differential tests of the JSON codec: nlohmann::json's own parse() and dump() are the reference
// for every verdict, value, number type and serialized byte.
#include "support/json_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace norvane {
namespace {

// Any exception derived from nlohmann's common base, whatever its kind, counts as a refusal,
// because parse_json only reports a plain yes or no.
std::optional<Json> reference_parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Only type_error is caught, which is what dump() throws for ill-formed UTF-8; any other exception
// escapes and fails the test instead of passing as a refusal.
std::optional<std::string> reference_dump(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

// The text with every byte outside printable ASCII written as \xNN, cut short, for messages.
std::string printable(std::string_view text) {
  // Used for trace messages only, so the inspected part is capped at the first 200 bytes.
  std::string shown;
  for (const char c : text.substr(0, 200)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      shown.push_back(c);
    } else {
      // Each byte outside 0x20..0x7E becomes four characters, high nibble first; byte 0xC3 is
      // shown as \xC3.
      constexpr std::string_view HEX = "0123456789ABCDEF";
      shown += "\\x";
      shown.push_back(HEX[b >> 4]);
      shown.push_back(HEX[b & 0xF]);
    }
  }
  // The full length is appended so that a truncated trace still tells how large the input was.
  if (text.size() > 200) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

// Same node types everywhere, equal scalars, floats equal bit for bit (so 0.0 is not -0.0),
// members in the same order. Walks with its own stack: the values may be nested very deeply.
::testing::AssertionResult same_tree(const Json& actual, const Json& expected) {
  // Explicit stack of (actual, expected) pairs; the visiting order does not matter, because any
  // mismatch ends the walk with a failure.
  std::vector<std::pair<const Json*, const Json*>> pending{{&actual, &expected}};
  while (!pending.empty()) {
    const auto [a, e] = pending.back();
    pending.pop_back();
    // Types are compared before anything else because get_ref below needs the matching type; it
    // also separates number_unsigned from number_integer, which operator== would treat as equal.
    if (a->type() != e->type()) {
      return ::testing::AssertionFailure()
             << "type " << a->type_name() << " where nlohmann has " << e->type_name();
    }
    switch (a->type()) {
      case Json::value_t::array: {
        const auto& a_elements = a->get_ref<const Json::array_t&>();
        const auto& e_elements = e->get_ref<const Json::array_t&>();
        if (a_elements.size() != e_elements.size()) {
          return ::testing::AssertionFailure() << "array sizes differ";
        }
        for (std::size_t i = 0; i < a_elements.size(); ++i) {
          pending.emplace_back(&a_elements[i], &e_elements[i]);
        }
        break;
      }
      case Json::value_t::object: {
        const auto& a_members = a->get_ref<const Json::object_t&>();
        const auto& e_members = e->get_ref<const Json::object_t&>();
        if (a_members.size() != e_members.size()) {
          return ::testing::AssertionFailure() << "object sizes differ";
        }
        // Sizes are already equal, so both maps can be stepped together; nlohmann's default
        // object_t is a std::map, so equal trees list their keys in the same order and keys can be
        // compared position by position.
        for (auto ai = a_members.begin(), ei = e_members.begin(); ai != a_members.end();
             ++ai, ++ei) {
          if (ai->first != ei->first) {
            return ::testing::AssertionFailure() << "key " << printable(ai->first)
                                                 << " where nlohmann has " << printable(ei->first);
          }
          pending.emplace_back(&ai->second, &ei->second);
        }
        break;
      }
      case Json::value_t::number_float:
        // Compares bit patterns rather than values, so 0.0 and -0.0, which compare equal as
        // doubles, count as different here.
        if (std::bit_cast<std::uint64_t>(a->get<double>()) !=
            std::bit_cast<std::uint64_t>(e->get<double>())) {
          return ::testing::AssertionFailure()
                 << "float " << a->get<double>() << " where nlohmann has " << e->get<double>();
        }
        break;
      default:
        // Only null, boolean, string, integer and binary values reach this point, and each has
        // been checked to be of the same type as its counterpart.
        if (*a != *e) {
          return ::testing::AssertionFailure() << a->dump() << " where nlohmann has " << e->dump();
        }
    }
  }
  return ::testing::AssertionSuccess();
}

// Holds parse_json and append_compact_json to nlohmann's verdict, value and serialization.
// Serialization is skipped for values nested too deeply for either recursive serializer.
void expect_like_nlohmann(std::string_view text, bool serialize = true) {
  // Every assertion failure below then reports the input text in printable form.
  SCOPED_TRACE(printable(text));
  const std::optional<Json> expected = reference_parse(text);
  // A buffer of exactly the text's size, so that the sanitizer build catches any read past it.
  const auto exact = std::make_unique_for_overwrite<char[]>(text.size());
  std::copy(text.begin(), text.end(), exact.get());
  Json actual;
  const bool accepted = parse_json(std::string_view(exact.get(), text.size()), actual);
  // Acceptance must match first; without a reference value there is nothing else to compare.
  ASSERT_EQ(accepted, expected.has_value());
  if (!accepted) return;
  ASSERT_TRUE(same_tree(actual, *expected));
  if (!serialize) return;
  // The non-empty start checks that append_compact_json appends after existing content instead of
  // replacing it.
  std::string out = "prefix";
  ASSERT_TRUE(append_compact_json(actual, out));
  EXPECT_EQ(out, "prefix" + expected->dump());
}

void expect_serialized_like_dump(const Json& value) {
  // The replace handler lets the trace itself be built even when the value holds ill-formed UTF-8,
  // where a plain dump() would throw.
  SCOPED_TRACE(printable(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
  const std::optional<std::string> expected = reference_dump(value);
  // On refusal, out must still be exactly "kept"; on success, dump's bytes must follow it.
  std::string out = "kept";
  const bool written = append_compact_json(value, out);
  ASSERT_EQ(written, expected.has_value());
  EXPECT_EQ(out, written ? "kept" + *expected : "kept");
}

// Literals, container punctuation, whitespace outside the four JSON kinds, byte order marks
// (whole, partial and repeated), trailing text and embedded NUL bytes; the lengths are given
// explicitly for texts holding NUL, since a plain literal would stop at it.
TEST(JsonCodec, ParsesLiteralsStructureAndWhitespaceLikeNlohmann) {
  const std::string_view cases[] = {
      "",
      " ",
      "\t\r\n ",
      "null",
      "true",
      "false",
      "nul",
      "tru",
      "fals",
      "nulll",
      "truefalse",
      "True",
      "NULL",
      " null ",
      "\fnull",
      "\vnull",
      "null\f",
      "\xC2\xA0null",
      "[]",
      "{}",
      "[ ]",
      "{ }",
      "[1,2,3]",
      "[1,2,]",
      "[,1]",
      "[1 2]",
      "[",
      "]",
      "[[]",
      "[]]",
      "{\"a\":1}",
      "{\"a\":1,}",
      "{\"a\" : 1 , \"b\" : [ true , null ] }",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\" 1}",
      "{a:1}",
      "{1:1}",
      "{\"a\":1 \"b\":2}",
      "{,}",
      "{\"a\":1}}",
      "[{\"a\":[{}]},[[]],{\"b\":{\"c\":{}}}]",
      "[\"a\":1]",
      "{\"a\",1}",
      // Duplicate keys: the last value wins.
      "{\"a\":1,\"a\":2}",
      "{\"a\":[1,2],\"b\":0,\"a\":{\"x\":true}}",
      "{\"a\":{\"b\":1},\"a\":{\"c\":2}}",
      // Byte order mark, trailing bytes, the NUL byte that ends nlohmann's input.
      "\xEF\xBB\xBFnull",
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF \t[1]\n",
      "\xEF\xBBnull",
      "\xEFnull",
      "\xEF\xBB\xBEnull",
      "\xEF\xBA\xBFnull",
      "\xEF",
      " \xEF\xBB\xBFnull",
      "\xEF\xBB\xBF\xEF\xBB\xBFnull",
      "[1]x",
      "[1] x",
      "[1][2]",
      "1 2",
      "{} {}",
      "null,",
      "\"a\"\"b\"",
      "/* c */ 1",
      "1 // c",
      std::string_view("[1]\0garbage", 11),
      std::string_view("[1] \0 x", 7),
      std::string_view("1\0", 2),
      std::string_view("\0", 1),
      std::string_view(" \0", 2),
      std::string_view("[1,\0]", 5),
      std::string_view("\"a\0\"", 4),
      std::string_view("\xEF\xBB\xBF\0", 4),
      std::string_view("nu\0ll", 5),
  };
  for (const std::string_view text : cases) expect_like_nlohmann(text);
}

// Covers integer boundaries at 2^63 and 2^64, where the number type changes; doubles at overflow,
// underflow and the subnormal edge; and malformed forms such as leading zeros, a bare sign and an
// empty fraction or exponent.
TEST(JsonCodec, ParsesNumbersLikeNlohmann) {
  const std::string_view cases[] = {
      "0",
      "-0",
      "0.0",
      "-0.0",
      "1",
      "-1",
      "10",
      "123456789",
      "1E5",
      "1e5",
      "1e+5",
      "1e-5",
      "1E-0",
      "0e0",
      "-0e-0",
      "0.5",
      "-0.5",
      "3.141592653589793",
      "0.1",
      "1.5e300",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775807",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "-18446744073709551616",
      "99999999999999999999999999999",
      "123456789012345678901234567890e-30",
      "1e400",
      "-1e400",
      "1e308",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "5e-324",
      "3e-324",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "1e-310",
      "2.2250738585072011e-308",
      "2.2250738585072014e-308",
      "0e99999999999999999999",
      "1e-99999999999999999999",
      "1e99999999999999999999",
      "0.000000000000000000000000001",
      "00",
      "01",
      "-01",
      "-00",
      "0x10",
      "+1",
      "-",
      "--1",
      "- 1",
      ".5",
      "-.5",
      "1.",
      "1.e5",
      "1e",
      "1e+",
      "1e-",
      "1E+-1",
      "1.5.2",
      "1ee5",
      "1e5.5",
      "Infinity",
      "NaN",
      "-Infinity",
      "[0,-0,1.0,1e2,-1E-2]",
      "[01]",
      "[1.]",
      "[-]",
      "{\"n\":-0.0e+00}",
      "1.0e",
      "[1e]",
  };
  for (const std::string_view text : cases) expect_like_nlohmann(text);
}

// Escapes of every kind, surrogate pairs in order, lone, reversed or cut short, bad hex digits,
// runs of backslashes before a quote, and raw control bytes inside strings.
TEST(JsonCodec, ParsesEscapesAndSurrogatesLikeNlohmann) {
  const std::string_view cases[] = {
      R"("")",
      R"("\"")",
      R"("\\")",
      R"("\/")",
      R"("\b\f\n\r\t")",
      R"("a\u0000b")",
      R"("\u001f\u007f\u0080\u07ff\u0800\uffff")",
      R"("\u00E9\u00e9\uFfFf")",
      R"("\uD83D\uDE00")",
      R"("\ud83d\ude00")",
      R"("\uDBFF\uDFFF")",
      R"("\uD800\uDC00")",
      R"("\uDC00")",
      R"("\uDFFF")",
      R"("\uD800")",
      R"("\uD800x")",
      R"("\uD800\u0041")",
      R"("\uD800\uD800")",
      R"("\uD800\n")",
      R"("\uDE00\uD83D")",
      R"("\uD800\")",
      R"("\uD800\u")",
      R"("\uD800\uDC0")",
      R"("\uD800\uDC0G")",
      R"("\u12")",
      R"("\u")",
      R"("\u12G4")",
      R"("\U0041")",
      R"("\x41")",
      R"("\a")",
      R"("\'")",
      R"("\ ")",
      R"("\)",
      R"("\\\")",
      R"("abc)",
      R"(")",
      R"("a\\\\\"b\\")",
      R"(["\\",""])",
      R"(["\\\"",""])",
      R"("\\\\\\\\")",
      R"("\\\\\\\")",
      R"("\u0022")",
      R"("\u005c")",
      R"({"\u0061":1,"a":2})",
      R"({"\uD83D\uDE00":"\uD83D\uDE00"})",
      R"({"k\"ey":"v\\al"})",
      "\"tab\there\"",
      "\"line\nfeed\"",
      "\"\x01\"",
      "\"\x1F\"",
      "\"\x7F\"",
      std::string_view("\"\0\"", 3),
  };
  for (const std::string_view text : cases) expect_like_nlohmann(text);
}

// Each byte sequence is placed in six contexts: alone in a string, between ASCII, as an object
// key, in an unterminated string (with and without preceding text) and bare outside any string.
TEST(JsonCodec, ParsesRawUtf8LikeNlohmann) {
  // Every boundary of the well-formed ranges, plus overlong, surrogate, too large and cut short.
  const std::string_view sequences[] = {
      "\x7F",
      "\x80",
      "\xBF",
      "\xC0\x80",
      "\xC1\xBF",
      "\xC2\x80",
      "\xC2\x7F",
      "\xC2\xC0",
      "\xDF\xBF",
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xE0\xA0\x80",
      "\xE0\xBF\xBF",
      "\xE1\x80\x80",
      "\xEC\xBF\xBF",
      "\xED\x80\x80",
      "\xED\x9F\xBF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xEE\x80\x80",
      "\xEF\xBF\xBF",
      "\xEF\xBF\x7F",
      "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF1\x80\x80\x80",
      "\xF3\xBF\xBF\xBF",
      "\xF4\x80\x80\x80",
      "\xF4\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xC3",
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xF0\x9F",
      "\xF0",
      "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC",
  };
  for (const std::string_view bytes : sequences) {
    const std::string s(bytes);
    expect_like_nlohmann("\"" + s + "\"");
    expect_like_nlohmann("\"ab" + s + "cd\"");
    expect_like_nlohmann("{\"" + s + "\":1}");
    // Without a closing quote the sequence is the very last thing in the text, so a scanner must
    // not read past it while checking continuation bytes.
    expect_like_nlohmann("\"" + s);  // cut short at the end of the text
    expect_like_nlohmann("\"abcdefgh" + s);
    expect_like_nlohmann(s);  // outside a string
  }
}

// The string scanners test sixteen bytes at a time and finish byte by byte: put every kind of
// special byte at every position of a block, with the rest of the string ending in the same
// block, the next one or the one after.
TEST(JsonCodec, FindsSpecialBytesAtEveryPositionOfAString) {
  // These include valid escapes and multibyte characters alongside invalid ones (a lone
  // continuation byte, a truncated lead byte, an encoded surrogate, raw control bytes and a bare
  // quote that ends the string early).
  const std::string_view specials[] = {
      "\\\"",           "\\\\",         "\\n",          "\\u00e9",
      "\\uD83D\\uDE00", "\xC3\xA9",     "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
      "\x7F",           "\x1F",         "\n",           "\x80",
      "\xC3",           "\xED\xA0\x80", "\"",
  };
  // Positions 0 to 34 put the special sequence in each slot of the first two 16-byte blocks and
  // into the third; the opening quote shifts everything by one more byte.
  for (std::size_t at = 0; at < 35; ++at) {
    // Trailing lengths 0, 1, 15, 16 and 31 make the closing quote land in the same block as the
    // special sequence, at a block edge, or one or two blocks later.
    for (const std::size_t rest : {0, 1, 15, 16, 31}) {
      for (const std::string_view special : specials) {
        const std::string body =
            std::string(at, 'a') + std::string(special) + std::string(rest, 'b');
        expect_like_nlohmann("\"" + body + "\"");
        // The same body as a key and as a value exercises both the key path and the value path of
        // the scanner.
        expect_like_nlohmann("{\"" + body + "\":\"" + body + "\"}");
      }
    }
  }
}

// Far deeper than a parser recursing on the machine stack could go.
TEST(JsonCodec, NestingIsLimitedWithoutRecursion) {
  // Unclosed, far beyond the limit: refused (as nlohmann does), without using the stack.
  constexpr std::size_t DEEP = 100000;
  // Nested object openers with no closing braces; this text is refused by nlohmann as well, so it
  // can go through the differential check.
  std::string objects;
  for (std::size_t i = 0; i < DEEP; ++i) objects += "{\"a\":";
  expect_like_nlohmann(std::string(DEEP, '['));
  expect_like_nlohmann(objects);

  // Complete values: up to the limit they parse like nlohmann's, one level more is refused.
  auto arrays = [](std::size_t depth) {
    // depth arrays around a string; for example, depth 2 gives [["x"]].
    return std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
  };
  // Alternates object and array levels, opening with an object; for example, depth 3 gives
  // {"k":[{"k":1}]}, and the closers are emitted in reverse with the same parity so that each one
  // matches its opener.
  auto mixed = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "{\"k\":" : "[";
    text += "1";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 == 0 ? "}" : "]";
    return text;
  };
  // Exactly MAX_JSON_DEPTH levels, the deepest accepted text, must still agree with nlohmann on
  // value and serialization.
  expect_like_nlohmann(arrays(MAX_JSON_DEPTH));
  expect_like_nlohmann(mixed(MAX_JSON_DEPTH));
  expect_like_nlohmann(std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']'));
  Json value;
  // One level beyond the limit nlohmann would still accept, so the check is a direct refusal
  // rather than a comparison.
  EXPECT_FALSE(parse_json(arrays(MAX_JSON_DEPTH + 1), value));
  EXPECT_FALSE(parse_json(mixed(MAX_JSON_DEPTH + 1), value));
  EXPECT_FALSE(parse_json(
      std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'), value));
  // DEEP / 5 gives 20000 complete levels, far past the limit, and this must be refused as well.
  EXPECT_FALSE(parse_json(arrays(DEEP / 5), value));
}

// Random documents, well-formed and then damaged, and random soups of JSON fragments and stray
// bytes.
class RandomJson {
 public:
  // A fixed seed makes every generated text reproducible from run to run.
  explicit RandomJson(std::uint32_t seed) : engine_(seed) {}

  std::size_t below(std::size_t n) {
    // Uniform in [0, n - 1]; n must be at least 1, which each caller below ensures.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
  }

  // N is deduced from the array type, so any fixed array can be sampled without passing its
  // length.
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string whitespace() {
    // The empty entry appears three times, so no whitespace is picked in 3 of every 7 draws.
    static constexpr std::string_view KINDS[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return std::string(pick(KINDS));
  }

  // Always emits a number that is well-formed JSON; the size of the integer part, the fraction and
  // the exponent vary, so both accepted and out-of-range values come up.
  std::string number() {
    std::string text;
    if (below(3) == 0) text += '-';
    if (below(4) == 0) {
      text += '0';
    } else {
      // The first digit is 1 to 9, so only a lone 0 may start with zero, as the JSON grammar
      // requires.
      text += static_cast<char>('1' + below(9));
      // In one case out of five, up to 24 further digits follow, enough to pass 64 bits and force
      // the float path; otherwise at most 5 follow.
      const std::size_t digits = below(5) == 0 ? below(25) : below(6);
      for (std::size_t i = 0; i < digits; ++i) text += static_cast<char>('0' + below(10));
    }
    if (below(3) == 0) {
      text += '.';
      for (std::size_t i = 0, n = 1 + below(18); i < n; ++i) {
        text += static_cast<char>('0' + below(10));
      }
    }
    if (below(4) == 0) {
      static constexpr std::string_view MARKS[] = {"e", "E", "e+", "e-", "E-"};
      text += pick(MARKS);
      // Up to three exponent digits, so e999 and the like can occur, which is too large for a
      // double and must be refused the way nlohmann refuses it.
      for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) {
        text += static_cast<char>('0' + below(10));
      }
    }
    return text;
  }

  std::string string() {
    // Every piece is legal inside a JSON string: well-formed escapes, a complete surrogate pair,
    // valid UTF-8, and 0x7F, which needs no escape.
    static constexpr std::string_view PIECES[] = {
        "a",
        "hello world ",
        "0123456789abcdef",
        "\\n",
        "\\\"",
        "\\\\",
        "\\/",
        "\\b",
        "\\f",
        "\\r",
        "\\t",
        "\\u0000",
        "\\u001F",
        "\\u00e9",
        "\\u20AC",
        "\\uD83D\\uDE00",
        "\xC3\xA9",
        "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xF0\x9F\x98\x80",
        "\x7F",
        "/",
        "'",
    };
    std::string text = "\"";
    // Zero to seven pieces, so the empty string "" is produced too.
    for (std::size_t i = 0, n = below(8); i < n; ++i) text += pick(PIECES);
    return text + "\"";
  }

  std::string value(int depth) {
    // From depth 5 on only kinds 0 to 5 (scalars) can be drawn, which caps container nesting at
    // five levels; kind 0 gives a literal, kinds 1 to 2 a number and 3 to 5 a string.
    const std::size_t kind = below(depth > 4 ? 6 : 8);
    if (kind == 0) return std::string(pick(LITERALS));
    if (kind <= 2) return number();
    if (kind <= 5) return string();
    const bool object = kind == 6;
    std::string text(1, object ? '{' : '[');
    for (std::size_t i = 0, n = below(5); i < n; ++i) {
      // A comma comes before every element except the first, so no trailing or leading comma
      // appears.
      if (i > 0) text += ',';
      text += whitespace();
      // Keys come from string(), so empty and repeated keys arise and the last-value-wins rule is
      // exercised.
      if (object) text += string() + whitespace() + ':' + whitespace();
      text += value(depth + 1) + whitespace();
    }
    return text + (object ? '}' : ']');
  }

  std::string document() { return whitespace() + value(0) + whitespace(); }

  // Deletes, replaces or inserts a few bytes, or cuts the text short.
  std::string damaged(std::string text) {
    // The loop stops once the text is empty, because below(0) would not be a valid draw.
    for (std::size_t i = 0, n = 1 + below(3); i < n && !text.empty(); ++i) {
      const std::size_t at = below(text.size());
      switch (below(4)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          // Any byte value can be written, including NUL, raw control bytes and stray UTF-8 bytes.
          text[at] = static_cast<char>(below(256));
          break;
        case 2:
          text.insert(at, pick(FRAGMENTS));
          break;
        default:
          // at is below the size, so this always shortens the text, leaving it cut off mid-token.
          text.resize(at);
      }
    }
    return text;
  }

  // One to twelve fragments glued together with no structure, mostly invalid but sometimes
  // accidentally valid.
  std::string soup() {
    std::string text;
    for (std::size_t i = 0, n = 1 + below(12); i < n; ++i) text += pick(FRAGMENTS);
    return text;
  }

 private:
  static constexpr std::string_view LITERALS[] = {"true", "false", "null"};
  // The quote fragment is listed twice, so it is drawn twice as often as any other; the list
  // includes a NUL byte, a byte order mark, an encoded surrogate and invalid lead bytes.
  static constexpr std::string_view FRAGMENTS[] = {
      "\"",
      "\"",
      "\\",
      "\\u",
      "D83D",
      "\\uDE00",
      "0",
      "1",
      "9",
      "-",
      ".",
      "e",
      "E",
      "+",
      "{",
      "}",
      "[",
      "]",
      ":",
      ",",
      " ",
      "\t",
      "\n",
      "\r",
      "true",
      "false",
      "null",
      "tru",
      "\"key\"",
      "\"a\":",
      "\xC3\xA9",
      "\xE6\x97\xA5",
      "\xF0\x9F\x98\x80",
      "\x80",
      "\xC0",
      "\xED\xA0\x80",
      "\xFF",
      "\xEF\xBB\xBF",
      std::string_view("\0", 1),
      "\x01",
      "\x7F",
      "abc",
      "12345678901234567890",
      "1e400",
  };

  // Every draw goes through this one engine, so the order of calls decides the texts produced for
  // a given seed.
  std::mt19937 engine_;
};

TEST(JsonCodec, ParseErrorsSayWhatAndWhere) {
  using Kind = JsonParseError::Kind;
  // Each case fixes the text, the expected kind and the exact message; columns count bytes from 1
  // on each line.
  struct Case {
    std::string text;
    Kind kind;
    std::string message;
  } cases[] = {
      {"", Kind::Syntax,
       "parse error at line 1, column 1: unexpected end of input; expected a value"},
      {"nul", Kind::Syntax, "parse error at line 1, column 1: invalid literal"},
      {"[1,\n 2 x]", Kind::Syntax, "parse error at line 2, column 4: expected ',' or ']'"},
      {"{\"a\" 1}", Kind::Syntax, "parse error at line 1, column 6: expected ':'"},
      {"{1:2}", Kind::Syntax, "parse error at line 1, column 2: expected a member name"},
      {"{\"a\":1", Kind::Syntax,
       "parse error at line 1, column 7: unexpected end of input; expected ',' or '}'"},
      {"\"abc", Kind::Syntax, "parse error at line 1, column 1: missing closing quote"},
      {"[\"a\\x\"]", Kind::Syntax,
       "parse error at line 1, column 2: invalid string: bad escape, control character or UTF-8"},
      // The reason never quotes the text, so a bad byte in it cannot make the message bad UTF-8.
      {"[\"\xC3\"]", Kind::Syntax,
       "parse error at line 1, column 2: invalid string: bad escape, control character or UTF-8"},
      {"[-]", Kind::Syntax, "parse error at line 1, column 2: invalid number"},
      {"[\xC3\xA9]", Kind::Syntax, "parse error at line 1, column 2: invalid value"},
      {"1 2", Kind::Syntax, "parse error at line 1, column 3: unexpected text after the value"},
      {"[1e400]", Kind::NumberOutOfRange, "parse error at line 1, column 2: number out of range"},
      {std::string(600, '[') + std::string(600, ']'), Kind::TooDeep,
       "nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    Json value;
    JsonParseError error;
    // ASSERT stops this iteration's checks on a wrong verdict, since error would not be filled in
    // on success.
    ASSERT_FALSE(parse_json(c.text, value, error)) << c.text;
    EXPECT_EQ(error.kind, c.kind) << c.text;
    EXPECT_EQ(error.message, c.message) << c.text;
  }
}

TEST(JsonCodec, ReadsTopLevelMembersOfTextsTooDeepToParse) {
  // 100000 nested arrays, far past MAX_JSON_DEPTH, which parse_json would refuse outright.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    std::optional<std::string> members;  // the result, compact; nullopt for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","params":)" + deep + R"(,"id":5,"method":"m"})",
       R"({"id":5,"method":"m"})"},
      {R"({"method":"m","params":{"x":1e400},"id":"a"})", R"({"id":"a","method":"m"})"},
      // Strings holding brackets and escaped quotes are skipped whole.
      {R"({"params":"]}\"{[","id":3,"method":"x"})", R"({"id":3,"method":"x"})"},
      // A member that does not parse on its own is left out; the last of repeated names counts.
      {R"({"id":1e400,"method":"ping"})", R"({"method":"ping"})"},
      {R"({"id":1,"id":2, "method" : "x" })", R"({"id":2,"method":"x"})"},
      {R"({"id":1,"id":1e400})", R"({})"},
      {" {} ", R"({})"},
      {"[1]", std::nullopt},
      {R"({"id":1)", std::nullopt},
      {R"({"id":[1,"method":"x"})", std::nullopt},
      {R"({"id" 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only id and method are asked for; the result is an object, so dump() lists found members in
    // key order, for instance id before method, whatever order they had in the text.
    auto members = read_top_level_members(c.text, {"id", "method"});
    ASSERT_EQ(members.has_value(), c.members.has_value()) << c.text.substr(0, 80);
    if (members) {
      EXPECT_EQ(members->dump(), *c.members) << c.text.substr(0, 80);
    }
  }
}

TEST(JsonCodec, AgreesWithNlohmannOnRandomTexts) {
  // Fixed seed: every run checks the same 4500 texts, three per round.
  RandomJson random(20240611);
  for (int i = 0; i < 1500; ++i) {
    const std::string document = random.document();
    expect_like_nlohmann(document);
    // The damaged copy comes from the document just checked, so its failures are near misses of
    // valid input.
    expect_like_nlohmann(random.damaged(document));
    expect_like_nlohmann(random.soup());
  }
}

TEST(JsonCodec, SerializesScalarsLikeDump) {
  // Includes binary values, NaN and both infinities, which no parse produces, so that
  // append_compact_json is checked on them against dump as well.
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0u,
      0.0,
      -0.0,
      1.0,
      -1.5,
      1e100,
      1e-7,
      123456789.0,
      0.1,
      1e21,
      1e22,
      5e-324,
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      Json::binary({1, 2, 255}),
      Json::binary({}, 7),
      Json::array(),
      Json::object(),
  };
  for (const Json& value : values) expect_serialized_like_dump(value);

  // Doubles from random bit patterns: every exponent, subnormals, NaNs and infinities included.
  std::mt19937_64 engine(7);
  // Random 64-bit patterns reinterpreted as doubles reach every exponent, subnormals and many NaN
  // payloads.
  for (int i = 0; i < 20000; ++i) {
    expect_serialized_like_dump(Json(std::bit_cast<double>(engine())));
  }
}

TEST(JsonCodec, EscapesControlCharactersLikeDump) {
  // Every ASCII byte, including NUL and 0x7F, between two letters, both as a string value and as a
  // key mapped to that same string.
  for (int b = 0; b < 0x80; ++b) {
    std::string text = "x";
    text.push_back(static_cast<char>(b));
    text.push_back('y');
    expect_serialized_like_dump(Json(text));
    // A braced list of two strings builds a one-member object, so the byte is checked in key
    // position as well.
    expect_serialized_like_dump(Json{{text, text}});
  }
  // The characters with short escapes, together with '/', which JSON does not require to be
  // escaped.
  expect_serialized_like_dump(Json("a/b\"c\\d\b\f\n\r\t"));
}

// Strings built in code may hold any bytes; dump() throws on ill-formed UTF-8 and
// append_compact_json must refuse exactly those, keeping its output untouched.
TEST(JsonCodec, RefusesIllFormedUtf8ExactlyWhereDumpThrows) {
  std::vector<std::string> strings;
  // Every non-ASCII lead byte alone, then followed by second bytes at the edges of each lead's
  // allowed continuation range, plus ASCII and NUL seconds.
  for (int lead = 0x80; lead < 0x100; ++lead) {
    strings.push_back(std::string(1, static_cast<char>(lead)));
    // The lead byte decides the range of the second byte; these are all its boundaries.
    for (const int second : {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF}) {
      strings.push_back({static_cast<char>(lead), static_cast<char>(second)});
    }
  }
  const char continuations[] = {'\x7F', '\x80', '\x8F', '\x90', '\x9F', '\xA0', '\xBF', '\xC0'};
  // Three- and four-byte leads with every pair of boundary continuations; each is also tried with
  // a valid and with an invalid fourth byte.
  for (int lead = 0xE0; lead < 0xF8; ++lead) {
    for (const char second : continuations) {
      for (const char third : continuations) {
        strings.push_back({static_cast<char>(lead), second, third});
        strings.push_back({static_cast<char>(lead), second, third, '\x80'});
        strings.push_back({static_cast<char>(lead), second, third, '\xC0'});
      }
    }
  }
  for (const std::string& bytes : strings) {
    expect_serialized_like_dump(Json(bytes));
    // Surrounding text means the bad bytes appear after output has already been written for the
    // same string, which must then be taken back.
    expect_serialized_like_dump(Json("some text before " + bytes + " and after"));
  }
  // Inside containers, as a key, and after output that must be taken back.
  expect_serialized_like_dump(Json{{"ok", "fine"}, {"bad", "x\xC3"}});
  expect_serialized_like_dump(Json{{"\xED\xA0\x80", 1}});
  expect_serialized_like_dump(Json::array({1, "two", Json::array({"\xF4\x90\x80\x80"})}));
  // 10000 valid bytes are written before the bad element, so the whole partial output must be
  // removed on refusal.
  expect_serialized_like_dump(Json::array({std::string(10000, 'a'), "\xFF"}));
}

TEST(JsonCodec, SerializesLargeStringsAndNestedValuesLikeDump) {
  std::string text;
  // 20000 lines; every seventh carries quotes, a tab, a backslash, multibyte UTF-8 and a raw
  // control byte, so the text mixes long plain runs with bytes that need escaping.
  for (int i = 0; i < 20000; ++i) {
    text += "line ";
    text += std::to_string(i);
    text += i % 7 == 0 ? "\n\"quoted\"\t\\ caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\x01" : " plain";
  }
  const Json message = {
      {"jsonrpc", "2.0"},
      {"id", 7},
      {"method", "tools/call"},
      {"params", {{"name", "echo"}, {"arguments", {{"message", text}, {"n", -0.25}}}}},
  };
  expect_serialized_like_dump(message);
  // Round trip: the serialized message is also parsed and reserialized through the same
  // differential check.
  expect_like_nlohmann(message.dump());
}

}  // namespace
}  // namespace norvane

// Tests of base64url and form encoding: the RFC 4648 vectors in the URL alphabet, the strictness
// of the decoder, and the form encoding of the values OAuth requests carry.
#include "support/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Base64url, EncodesTheStandardVectorsWithoutPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters that differ from the standard alphabet ("+" and "/" there).
      {"\xFB\xEF\xBE", "----"},
      {"\xFF\xFF\xFF", "____"},
      {"\xFB\xFF", "-_8"},
      {std::string_view("\0\0\0\0", 4), "AAAAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64url, EveryByteAndLengthRoundTripsWithThePredictedLength) {
  std::string bytes;
  for (int i = 0; i < 256 + 5; ++i) {
    const std::string text = base64url_encode(bytes);
    const std::size_t extra[] = {0, 2, 3};
    EXPECT_EQ(text.size(), 4 * (bytes.size() / 3) + extra[bytes.size() % 3]);
    auto decoded = base64url_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
    bytes += static_cast<char>(255 - i % 256);
  }
}

TEST(Base64url, DecoderRefusesAnythingAnEncoderWouldNotWrite) {
  const std::string_view cases[] = {
      "Zg==",      // padding
      "Zm8=",      // padding
      "Zm9v\n",    // line end
      "Zm9v\r\n",  // line end
      " Zm9v",     // white space
      "Zm 9v",     // white space
      "Zm+v",      // standard alphabet
      "Zm/v",      // standard alphabet
      "Z",         // a lone character holds no whole byte
      "A",         // even when its bits are zero
      "Zm9vY",     // the same after whole groups
      "Zm9vA",
      "Zh",   // low bits of the last character set
      "Zm9",  // low bits of the last character set
      std::string_view("Zm\0v", 4),
      "Zm9v\xC3\xA9",
  };
  for (std::string_view text : cases) {
    auto decoded = base64url_decode(text);
    ASSERT_FALSE(decoded) << "accepted: " << text;
    EXPECT_TRUE(decoded.error().message().starts_with("invalid base64url text"))
        << decoded.error().message();
  }
}

TEST(FormEncoding, KeepsOnlyTheUnreservedSetAndEncodesTheRestInUpperCaseHex) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  } cases[] = {
      {"http://127.0.0.1:9124/callback", "http%3A%2F%2F127.0.0.1%3A9124%2Fcallback"},
      {"a b  c", "a+b++c"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()", "%7E%21%27%28%29"},
      {"a+b&c=d%e?f#g", "a%2Bb%26c%3Dd%25e%3Ff%23g"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf%C3%A9+%E2%82%AC"},
      {std::string_view("\0\n\x7F\xFF", 4), "%00%0A%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
}

TEST(FormEncoding, JoinsPairsInOrder) {
  EXPECT_EQ(form_encode({{"grant_type", "authorization_code"},
                         {"redirect_uri", "http://127.0.0.1:9124/callback"},
                         {"scope", "a b"},
                         {"", ""},
                         {"k&=", "v&="}}),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A9124%2Fcallback"
            "&scope=a+b&=&k%26%3D=v%26%3D");
  EXPECT_EQ(form_encode({}), "");
}

TEST(FormDecoding, SplitsAndDecodesInOrder) {
  struct Case {
    std::string_view query;
    Pairs pairs;
  } cases[] = {
      {"code=abc&state=x%20y+z", {{"code", "abc"}, {"state", "x y z"}}},
      {"code=first&code=second", {{"code", "first"}, {"code", "second"}}},
      {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"a==b=c", {{"a", "=b=c"}}},
      {"=v", {{"", "v"}}},
      {"n%61me=%41%4a%4A", {{"name", "AJJ"}}},
      {"bad=%zz%4%", {{"bad", "%zz%4%"}}},
      {"p=%2B+%26%3D", {{"p", "+ &="}}},
      {"e=caf%C3%A9", {{"e", "caf\xC3\xA9"}}},
      {"e=%FF%C3", {{"e", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"raw=\xFF", {{"raw", "\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.query), c.pairs) << c.query;
}

TEST(FormDecoding, ReadsBackWhatFormEncodeWrote) {
  const Pairs pairs = {{"redirect_uri", "http://127.0.0.1:9124/callback"},
                       {"odd name", "%41+&=?#"},
                       {"utf8", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
                       {"empty", ""}};
  EXPECT_EQ(form_decode(form_encode(pairs)), pairs);
}

}  // namespace
}  // namespace norvane

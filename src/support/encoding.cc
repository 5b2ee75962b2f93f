// Base64url and form encoding. Decoding is strict for base64url, because the credential envelope
// must refuse damaged files, and lenient for form data, because the callback query comes from a
// browser redirect we do not control.
#include "support/encoding.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace norvane {
namespace {

// Encodes and decodes unpadded base64url and application/x-www-form-urlencoded text. A 256-entry
// table, built at compile time from this alphabet, maps each byte to its 6-bit value or to
// NOT_BASE64URL, so the decoder refuses any other byte with one lookup. The encoder works in
// 3-byte groups and writes 2 or 3 characters for a final 1 or 2 bytes, while the decoder shifts in
// 6 bits at a time and emits a byte whenever 8 are held. form_decode splits on '&' and '=' and
// unescapes each part, and query_parameter looks up one name in that output.
constexpr std::string_view BASE64URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int NOT_BASE64URL = -1;

// Every entry starts as NOT_BASE64URL, so '=', white space, '+', '/', NUL and bytes above 127 all
// fail the lookup; each alphabet character maps to its index.
constexpr std::array<int, 256> make_base64url_values() {
  std::array<int, 256> values{};
  values.fill(NOT_BASE64URL);
  for (std::size_t i = 0; i < BASE64URL_ALPHABET.size(); ++i) {
    values[static_cast<unsigned char>(BASE64URL_ALPHABET[i])] = static_cast<int>(i);
  }
  return values;
}

constexpr std::array<int, 256> BASE64URL_VALUES = make_base64url_values();

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

// Accepts either case and returns -1 for anything else, so callers test with >= 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The only bytes form_urlencode leaves as they are; '~' is outside this set and is escaped.
bool form_keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

std::string form_unescape(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Moves i to the second digit; the loop increment then steps past it.
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Unescaping yields raw bytes first, so a multi-byte character split across several %XX
  // sequences is rejoined before invalid UTF-8 is replaced.
  return utf8::decode_lossy(bytes);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string text;
  // Unpadded output is ceil(4n/3) characters: 1 byte gives 2, 2 give 3, 3 give 4.
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    text += BASE64URL_ALPHABET[group >> 18 & 63];
    text += BASE64URL_ALPHABET[group >> 12 & 63];
    text += BASE64URL_ALPHABET[group >> 6 & 63];
    text += BASE64URL_ALPHABET[group & 63];
  }
  // One leftover byte gives 12 bits with the low 4 zero, and two give 18 bits with the low 2 zero;
  // the decoder requires those unused bits to be zero.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t group = byte(i) << 16;
    text += BASE64URL_ALPHABET[group >> 18 & 63];
    text += BASE64URL_ALPHABET[group >> 12 & 63];
  } else if (rest == 2) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    text += BASE64URL_ALPHABET[group >> 18 & 63];
    text += BASE64URL_ALPHABET[group >> 12 & 63];
    text += BASE64URL_ALPHABET[group >> 6 & 63];
  }
  return text;
}

Result<std::string> base64url_decode(std::string_view text) {
  // A remainder of 1 holds only 6 bits, too few for a byte, while remainders of 2 and 3 give 1 and
  // 2 bytes.
  if (text.size() % 4 == 1) {
    return fail("invalid base64url text: a length of " + std::to_string(text.size()) +
                " characters cannot be decoded");
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = BASE64URL_VALUES[static_cast<unsigned char>(text[i])];
    if (value == NOT_BASE64URL) {
      return fail("invalid base64url text: unexpected character at offset " + std::to_string(i));
    }
    // At most 12 bits are ever pending, so keeping only the low 24 loses nothing.
    bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
    bit_count += 6;
    // For "Zh", Z brings 6 bits and h brings the count to 12; the top 8 become the byte 'f' and 4
    // bits remain.
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes += static_cast<char>(bits >> bit_count & 0xFF);
    }
  }
  // A final group of 2 or 3 characters leaves 4 or 2 bits that belong to no byte; an encoder
  // writes them as zero, so anything else is a damaged or hand-edited text.
  if ((bits & ((1u << bit_count) - 1)) != 0) {
    // Those 4 bits are 1 for "Zh", so it is refused, while "Zg" leaves 0 and decodes to "f".
    return fail("invalid base64url text: non-zero bits after the last byte");
  }
  return bytes;
}

std::string form_urlencode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (form_keeps(byte)) {
      encoded += c;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      // Going through unsigned char gives bytes above 127 two digits: 0xC3 becomes %C3.
      encoded += HEX_DIGITS[byte >> 4];
      encoded += HEX_DIGITS[byte & 15];
    }
  }
  return encoded;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string encoded;
  for (const auto& [name, value] : pairs) {
    // '&' goes before every pair except the first; names and values are both escaped, so an '&' or
    // '=' inside them cannot split a pair.
    if (!encoded.empty()) encoded += '&';
    encoded += form_urlencode(name);
    encoded += '=';
    encoded += form_urlencode(value);
  }
  return encoded;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    // When find returns npos, substr takes the whole rest and the remaining query becomes empty,
    // which ends the loop.
    auto end = query.find('&');
    auto segment = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (segment.empty()) continue;
    // Only the first '=' splits: "a==b=c" gives the name "a" and the value "=b=c".
    auto equals = segment.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(form_unescape(segment), std::string{});
    } else {
      pairs.emplace_back(form_unescape(segment.substr(0, equals)),
                         form_unescape(segment.substr(equals + 1)));
    }
  }
  return pairs;
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  for (auto& [key, value] : form_decode(target.substr(question + 1))) {
    // Returns at the first match, so a repeated name yields its first value; the value is moved
    // out of the temporary pair list.
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace norvane

// JSON parsing and compact serialization that mirror nlohmann::json's own, written for speed on
// long strings. The parser is iterative (an explicit stack of open containers), so a deeply
// nested text cannot overflow the machine stack, as with nlohmann's parser. Both directions share
// one UTF-8 rule, the one nlohmann's lexer and serializer apply: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF.
#include "support/json_codec.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace norvane {
namespace {

constexpr std::uint64_t ONES = 0x0101010101010101u;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;

// Whether a byte can be copied through unchanged without a closer look: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> make_plain_bytes() {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = true;
  plain['"'] = false;
  plain['\\'] = false;
  return plain;
}

constexpr std::array<bool, 256> PLAIN_BYTES = make_plain_bytes();

// The first byte at or after `p` that is a quote, a backslash, a control character or not ASCII.
// Eight bytes are tested at once: each test below sets a byte's high bit only when that byte
// matches, as long as no lower byte matched (a borrow can only start at a matching byte).
const char* skip_plain(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t quote = word ^ (ONES * '"');
    const std::uint64_t backslash = word ^ (ONES * '\\');
    const std::uint64_t special =
        ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | (word - ONES * 0x20) | word;
    if ((special & HIGH_BITS) != 0) break;
    p += 8;
  }
  while (p < end && PLAIN_BYTES[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool in_range(const char* p, unsigned char low, unsigned char high) {
  const auto b = static_cast<unsigned char>(*p);
  return b >= low && b <= high;
}

// The length of the well-formed UTF-8 sequence that starts with the non-ASCII byte at `p`, or 0.
std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto lead = static_cast<unsigned char>(*p);
  const std::size_t available = static_cast<std::size_t>(end - p);
  // The allowed range of the second byte depends on the lead byte; later bytes are 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (available < length || !in_range(p + 1, low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!in_range(p + i, 0x80, 0xBF)) return 0;
  }
  return length;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (code_point >> 6)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (code_point < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (code_point >> 12)),
                          static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (code_point >> 18)),
                          static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool parse(Json& out) {
    // nlohmann's lexer skips a byte order mark, and only a complete one.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return false;
      }
      p_ += 3;
    }
    Json* target = &out;
    while (true) {
      if (!parse_value(target)) return false;
      if (open_.empty()) break;
      if (!next_slot(target)) return false;
      if (target == nullptr) break;
    }
    skip_whitespace();
    // nlohmann reads a NUL byte as the end of the input.
    return p_ == end_ || *p_ == '\0';
  }

 private:
  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  // Parses a scalar into `*target`, or opens a container there. An opened non-empty container is
  // pushed and `target` then points at its first element's slot.
  bool parse_value(Json*& target) {
    while (true) {
      skip_whitespace();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          *target = Json::object();
          skip_whitespace();
          if (at('}')) {
            ++p_;
            return true;
          }
          open_.push_back(target);
          target = member_slot(*target);
          if (target == nullptr) return false;
          continue;
        case '[':
          ++p_;
          *target = Json::array();
          skip_whitespace();
          if (at(']')) {
            ++p_;
            return true;
          }
          open_.push_back(target);
          target = &target->get_ref<Json::array_t&>().emplace_back();
          continue;
        case '"':
          ++p_;
          *target = Json::string_t{};
          return parse_string(target->get_ref<Json::string_t&>());
        case 't':
          return parse_literal("true", *target, Json(true));
        case 'f':
          return parse_literal("false", *target, Json(false));
        case 'n':
          return parse_literal("null", *target, Json(nullptr));
        default:
          return parse_number(*target);
      }
    }
  }

  // After a complete value inside a container: closes finished containers and sets `target` to
  // the next element's slot, or to nullptr when the outermost container has closed.
  bool next_slot(Json*& target) {
    while (!open_.empty()) {
      skip_whitespace();
      if (p_ == end_) return false;
      Json* container = open_.back();
      const char c = *p_++;
      if (container->is_object()) {
        if (c == ',') {
          skip_whitespace();
          target = member_slot(*container);
          return target != nullptr;
        }
        if (c != '}') return false;
      } else {
        if (c == ',') {
          target = &container->get_ref<Json::array_t&>().emplace_back();
          return true;
        }
        if (c != ']') return false;
      }
      open_.pop_back();
    }
    target = nullptr;
    return true;
  }

  // Reads `"key" :` and returns the member's slot. A repeated key gets the same slot again, so its
  // last value wins, as in nlohmann.
  Json* member_slot(Json& object) {
    if (!at('"')) return nullptr;
    ++p_;
    std::string key;
    if (!parse_string(key)) return nullptr;
    skip_whitespace();
    if (!at(':')) return nullptr;
    ++p_;
    return &object.get_ref<Json::object_t&>()[std::move(key)];
  }

  bool parse_literal(std::string_view literal, Json& target, Json value) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() ||
        std::memcmp(p_, literal.data(), literal.size()) != 0) {
      return false;
    }
    p_ += literal.size();
    target = std::move(value);
    return true;
  }

  // Called after the opening quote. Plain bytes, well-formed UTF-8 included, are copied in runs
  // that end only at an escape or the closing quote.
  bool parse_string(std::string& out) {
    const char* run = p_;
    while (true) {
      p_ = skip_plain(p_, end_);
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (b == '\\') {
        out.append(run, p_);
        ++p_;
        if (!parse_escape(out)) return false;
        run = p_;
        continue;
      }
      if (b < 0x20) return false;
      const std::size_t length = utf8_sequence_length(p_, end_);
      if (length == 0) return false;
      p_ += length;
    }
  }

  // Called after a backslash.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t code_point;
    if (!parse_hex4(code_point)) return false;
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      // A high surrogate must be followed at once by an escaped low one.
      std::uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!parse_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code_point);
    return true;
  }

  bool parse_hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      value = (value << 4) | digit;
    }
    return true;
  }

  bool parse_number(Json& target) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    // A leading zero stands alone; what follows it is the next token's business.
    if (*p_++ != '0') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool is_float = false;
    if (at('.')) {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // Integers that do not fit 64 bits become doubles, as in nlohmann.
    if (!is_float && !negative) {
      std::uint64_t value;
      if (std::from_chars(start, p_, value).ec == std::errc{}) {
        target = value;
        return true;
      }
    } else if (!is_float) {
      std::int64_t value;
      if (std::from_chars(start, p_, value).ec == std::errc{}) {
        target = value;
        return true;
      }
    }
    double value;
    const auto result = std::from_chars(start, p_, value);
    if (result.ec == std::errc{}) {
      target = value;
      return true;
    }
    // Out of a double's range: an overflow is an error in nlohmann, an underflow is a zero or a
    // subnormal of strtod's choosing. Rare enough to ask nlohmann itself about the token.
    try {
      target = Json::parse(std::string_view(start, static_cast<std::size_t>(p_ - start)));
      return true;
    } catch (const Json::exception&) {
      return false;
    }
  }

  const char* p_;
  const char* end_;
  // The containers whose closing bracket is still to come, innermost last. The pointers stay
  // valid: a container is not resized while one of its elements is being filled.
  std::vector<Json*> open_;
};

// Strings longer than this reserve their room in the output at once.
constexpr std::size_t LARGE_STRING = 4096;

bool append_string(const std::string& text, std::string& out) {
  if (text.size() > LARGE_STRING) out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  while (true) {
    p = skip_plain(p, end);
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      const std::size_t length = utf8_sequence_length(p, end);
      if (length == 0) return false;
      p += length;
      continue;
    }
    out.append(run, p);
    ++p;
    run = p;
    switch (b) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        constexpr std::string_view HEX = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', HEX[b >> 4], HEX[b & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
  return true;
}

template <typename Integer>
void append_integer(Integer value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  // nlohmann's own shortest round-trip formatting (Grisu2), as dump() uses it.
  std::array<char, 64> buffer;
  const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

bool append_value(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null", 4);
      return true;
    case Json::value_t::boolean:
      if (value.get<bool>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return true;
    case Json::value_t::number_integer:
      append_integer(value.get<Json::number_integer_t>(), out);
      return true;
    case Json::value_t::number_unsigned:
      append_integer(value.get<Json::number_unsigned_t>(), out);
      return true;
    case Json::value_t::number_float:
      append_float(value.get<Json::number_float_t>(), out);
      return true;
    case Json::value_t::string:
      return append_string(value.get_ref<const Json::string_t&>(), out);
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_value(element, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_string(key, out)) return false;
        out.push_back(':');
        if (!append_value(member, out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Neither holds text, so dump() cannot fail on them.
      out += value.dump();
      return true;
  }
  return false;
}

}  // namespace

bool parse_json(std::string_view text, Json& out) { return Parser(text).parse(out); }

bool append_compact_json(const Json& value, std::string& out) {
  const std::size_t original_size = out.size();
  try {
    if (append_value(value, out)) return true;
  } catch (...) {
    out.resize(original_size);
    throw;
  }
  out.resize(original_size);
  return false;
}

}  // namespace norvane

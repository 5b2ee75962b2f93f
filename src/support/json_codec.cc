// JSON parsing and compact serialization that mirror nlohmann::json's own, written for speed on
// long strings. The parser is iterative (an explicit stack of open containers), so a deeply
// nested text cannot overflow the machine stack while it is read. Both directions share
// one UTF-8 rule, the one nlohmann's lexer and serializer apply: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF.
#include "support/json_codec.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace norvane {
namespace {

// Whether string content can be copied through at this byte without a closer look: printable
// ASCII other than the quote and the backslash.
constexpr bool is_plain(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<std::size_t>(b)] = is_plain(b);
  return table;
}

constexpr std::array<bool, 256> PLAIN = make_plain_table();

// Sixteen bytes compared lane by lane; GCC compiles this to SSE2 on x86-64 and NEON on ARM.
using Lanes = unsigned char __attribute__((vector_size(16)));

// The first byte in [p, end) that is not plain, or `end`. Runs of plain text go by sixteen bytes
// at a time.
const char* skip_plain(const char* p, const char* end) {
  while (end - p >= 16) {
    Lanes bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    // 0xFF in each lane that is not plain.
    const Lanes stops = (bytes == '"') | (bytes == '\\') | (bytes < 0x20) | (bytes >= 0x80);
    std::uint64_t halves[2];
    std::memcpy(halves, &stops, sizeof halves);
    if ((halves[0] | halves[1]) != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return halves[0] != 0 ? p + std::countr_zero(halves[0]) / 8
                              : p + 8 + std::countr_zero(halves[1]) / 8;
      } else {
        break;
      }
    }
    p += 16;
  }
  while (p != end && PLAIN[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The closing quote of the string literal whose content starts at `p`, or nullptr. Quotes inside
// content are rare and escaped, so this looks for quotes with memchr (vectorized in the C
// library) and counts the backslashes before each.
const char* find_closing_quote(const char* p, const char* end) {
  const char* const content = p;
  while (true) {
    const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (found == nullptr) return nullptr;
    const char* quote = static_cast<const char*>(found);
    const char* q = quote;
    while (q != content && q[-1] == '\\') --q;
    if ((quote - q) % 2 == 0) return quote;
    p = quote + 1;
  }
}

// The length of the well-formed multi-byte UTF-8 sequence that starts at `p`, or 0 (for any other
// byte, ASCII included).
std::size_t utf8_sequence_length(const char* p, const char* end) {
  if (static_cast<unsigned char>(*p) < 0x80) return 0;
  return utf8::decode_sequence(std::string_view(p, static_cast<std::size_t>(end - p))).length;
}

// Writes the code point as UTF-8 at `out` and returns the end.
char* put_utf8(char* out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

bool read_hex4(const char*& p, const char* end, std::uint32_t& value) {
  if (end - p < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p++;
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

// Decodes the escape after a backslash at `p`, writing its bytes at `out`.
bool decode_escape(const char*& p, const char* end, char*& out) {
  if (p == end) return false;
  const char c = *p++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      *out++ = c;
      return true;
    case 'b':
      *out++ = '\b';
      return true;
    case 'f':
      *out++ = '\f';
      return true;
    case 'n':
      *out++ = '\n';
      return true;
    case 'r':
      *out++ = '\r';
      return true;
    case 't':
      *out++ = '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  std::uint32_t code_point;
  if (!read_hex4(p, end, code_point)) return false;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    // A high surrogate must be followed at once by an escaped low one.
    std::uint32_t low;
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
    p += 2;
    if (!read_hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  out = put_utf8(out, code_point);
  return true;
}

// Decodes string content [p, end), which holds no unescaped quote, into `out`, which has room for
// end - p bytes (no escape is shorter than what it stands for). Returns the end of the written
// bytes, or nullptr for content nlohmann rejects. Plain bytes, well-formed UTF-8 included, are
// copied in runs that end only at an escape.
char* decode_string(const char* p, const char* end, char* out) {
  const char* run = p;
  while (true) {
    p = skip_plain(p, end);
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    if (b == '\\') {
      std::memcpy(out, run, static_cast<std::size_t>(p - run));
      out += p - run;
      ++p;
      if (!decode_escape(p, end, out)) return nullptr;
      run = p;
      continue;
    }
    // Control characters fail this check too.
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) return nullptr;
    p += length;
  }
  std::memcpy(out, run, static_cast<std::size_t>(end - run));
  return out + (end - run);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool parse(Json& out) {
    // nlohmann's lexer skips a byte order mark, and only a complete one.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return failure("invalid byte order mark");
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
    if (p_ == end_ || *p_ == '\0') return true;
    return failure("unexpected text after the value");
  }

  // Why the last parse failed, and where.
  JsonParseError error() const {
    JsonParseError error{error_kind_, {}};
    if (error_kind_ == JsonParseError::Kind::TooDeep) {
      error.message = too_deep_message();
      return error;
    }
    // Lines and columns as an editor counts them: from 1, columns in bytes.
    const char* at = error_at_ == nullptr ? p_ : error_at_;
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q != at;) {
      const void* newline = std::memchr(q, '\n', static_cast<std::size_t>(at - q));
      if (newline == nullptr) break;
      q = static_cast<const char*>(newline) + 1;
      line_start = q;
      ++line;
    }
    error.message = "parse error at line " + std::to_string(line) + ", column " +
                    std::to_string(at - line_start + 1) + ": " + error_reason_;
    return error;
  }

 private:
  static std::string too_deep_message() {
    return "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
  }

  // Records why parsing stops here; always false, for `return failure(...)`.
  bool failure(const char* reason, JsonParseError::Kind kind = JsonParseError::Kind::Syntax,
               const char* at = nullptr) {
    error_reason_ = reason;
    error_kind_ = kind;
    error_at_ = at;
    return false;
  }

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(char c) const { return p_ != end_ && *p_ == c; }

  // Parses a scalar into `*target`, or opens a container there. An opened non-empty container is
  // pushed and `target` then points at its first element's slot.
  bool parse_value(Json*& target) {
    while (true) {
      skip_whitespace();
      if (p_ == end_) return failure("unexpected end of input; expected a value");
      switch (*p_) {
        case '{':
          if (open_.size() >= MAX_JSON_DEPTH) {
            return failure("", JsonParseError::Kind::TooDeep);
          }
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
          if (open_.size() >= MAX_JSON_DEPTH) {
            return failure("", JsonParseError::Kind::TooDeep);
          }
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
      Json* container = open_.back();
      if (p_ == end_) {
        return failure(container->is_object() ? "unexpected end of input; expected ',' or '}'"
                                              : "unexpected end of input; expected ',' or ']'");
      }
      const char c = *p_++;
      if (container->is_object()) {
        if (c == ',') {
          skip_whitespace();
          target = member_slot(*container);
          return target != nullptr;
        }
        if (c != '}') return failure("expected ',' or '}'", JsonParseError::Kind::Syntax, p_ - 1);
      } else {
        if (c == ',') {
          target = &container->get_ref<Json::array_t&>().emplace_back();
          return true;
        }
        if (c != ']') return failure("expected ',' or ']'", JsonParseError::Kind::Syntax, p_ - 1);
      }
      open_.pop_back();
    }
    target = nullptr;
    return true;
  }

  // Reads `"key" :` and returns the member's slot. A repeated key gets the same slot again, so its
  // last value wins, as in nlohmann.
  Json* member_slot(Json& object) {
    if (!at('"')) {
      failure("expected a member name");
      return nullptr;
    }
    ++p_;
    std::string key;
    if (!parse_string(key)) return nullptr;
    skip_whitespace();
    if (!at(':')) {
      failure("expected ':'");
      return nullptr;
    }
    ++p_;
    return &object.get_ref<Json::object_t&>()[std::move(key)];
  }

  bool parse_literal(std::string_view literal, Json& target, Json value) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() ||
        std::memcmp(p_, literal.data(), literal.size()) != 0) {
      return failure("invalid literal");
    }
    p_ += literal.size();
    target = std::move(value);
    return true;
  }

  // Called after the opening quote. The closing quote is found first, so the string is allocated
  // once, at most as long as the literal.
  bool parse_string(std::string& out) {
    const char* const close = find_closing_quote(p_, end_);
    if (close == nullptr)
      return failure("missing closing quote", JsonParseError::Kind::Syntax, p_ - 1);
    const char* const content = p_;
    bool decoded = true;
    out.resize_and_overwrite(static_cast<std::size_t>(close - content),
                             [&](char* buffer, std::size_t) {
                               const char* written = decode_string(content, close, buffer);
                               decoded = written != nullptr;
                               return decoded ? static_cast<std::size_t>(written - buffer) : 0;
                             });
    if (!decoded) {
      return failure("invalid string: bad escape, control character or UTF-8",
                     JsonParseError::Kind::Syntax, content - 1);
    }
    p_ = close + 1;
    return true;
  }

  bool parse_number(Json& target) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
      return failure(negative ? "invalid number" : "invalid value", JsonParseError::Kind::Syntax,
                     start);
    }
    // A leading zero stands alone; what follows it is the next token's business.
    if (*p_++ != '0') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool is_float = false;
    if (at('.')) {
      is_float = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) {
        return failure("invalid number", JsonParseError::Kind::Syntax, start);
      }
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) {
        return failure("invalid number", JsonParseError::Kind::Syntax, start);
      }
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
      return failure("number out of range", JsonParseError::Kind::NumberOutOfRange, start);
    }
  }

  const char* const begin_;
  const char* p_;
  const char* end_;
  // The containers whose closing bracket is still to come, innermost last. The pointers stay
  // valid: a container is not resized while one of its elements is being filled.
  std::vector<Json*> open_;
  const char* error_reason_ = "";
  JsonParseError::Kind error_kind_ = JsonParseError::Kind::Syntax;
  const char* error_at_ = nullptr;  // null: where parsing stopped
};

// Strings longer than this reserve their room in the output at once, with an eighth to spare for
// escapes: untouched spare room costs address space only.
constexpr std::size_t LARGE_STRING = 256;

// Plain bytes, well-formed UTF-8 included, are copied in runs that end only at an escaped byte.
bool append_string(const std::string& text, std::string& out) {
  if (text.size() > LARGE_STRING) {
    const std::size_t needed = out.size() + text.size() + text.size() / 8 + 2;
    if (needed > out.capacity()) out.reserve(needed);
  }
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
        // Lower-case hex digits, as nlohmann writes them.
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

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const char* skip_whitespace(const char* p, const char* end) {
  while (p != end && is_whitespace(*p)) ++p;
  return p;
}

// The end of the value that starts at `p` (after white space), or nullptr when the brackets or
// quotes do not close. Only the nesting is followed, with a counter instead of a stack, so any
// depth goes; the value itself is not checked.
const char* skip_value(const char* p, const char* end) {
  std::size_t depth = 0;
  p = skip_whitespace(p, end);
  while (p != end) {
    const char c = *p;
    if (c == '"') {
      p = find_closing_quote(p + 1, end);
      if (p == nullptr) return nullptr;
      ++p;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++p;
      continue;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return nullptr;
      --depth;
      ++p;
    } else if (depth > 0) {
      ++p;
      continue;
    } else {
      // A scalar at the top: it ends at the next delimiter.
      while (p != end && !is_whitespace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
    }
    if (depth == 0) return p;
  }
  return nullptr;
}

}  // namespace

std::optional<Json> read_top_level_members(std::string_view text,
                                           std::initializer_list<std::string_view> names) {
  const char* p = text.data();
  const char* const end = p + text.size();
  p = skip_whitespace(p, end);
  if (p == end || *p != '{') return std::nullopt;
  Json found = Json::object();
  p = skip_whitespace(p + 1, end);
  if (p != end && *p == '}') return found;
  while (true) {
    if (p == end || *p != '"') return std::nullopt;
    const char* close = find_closing_quote(p + 1, end);
    if (close == nullptr) return std::nullopt;
    Json key;
    if (!parse_json(std::string_view(p, static_cast<std::size_t>(close + 1 - p)), key)) {
      return std::nullopt;
    }
    p = skip_whitespace(close + 1, end);
    if (p == end || *p != ':') return std::nullopt;
    const char* value_start = skip_whitespace(p + 1, end);
    const char* value_end = skip_value(value_start, end);
    if (value_end == nullptr) return std::nullopt;
    const auto& name = key.get_ref<const std::string&>();
    for (std::string_view wanted : names) {
      if (name != wanted) continue;
      Json value;
      if (parse_json(
              std::string_view(value_start, static_cast<std::size_t>(value_end - value_start)),
              value)) {
        found[name] = std::move(value);
      } else {
        found.erase(name);
      }
    }
    p = skip_whitespace(value_end, end);
    if (p == end) return std::nullopt;
    if (*p == '}') return found;
    if (*p != ',') return std::nullopt;
    p = skip_whitespace(p + 1, end);
  }
}

bool parse_json(std::string_view text, Json& out) { return Parser(text).parse(out); }

bool parse_json(std::string_view text, Json& out, JsonParseError& error) {
  Parser parser(text);
  if (parser.parse(out)) return true;
  error = parser.error();
  return false;
}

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

// Fast JSON text <-> nlohmann::json conversion for the message path. Every JSON-RPC message the
// proxy relays is parsed once and serialized once, and messages of a few megabytes (usually one
// huge string member) are common; nlohmann's own lexer and serializer handle such strings a byte
// at a time. These functions produce exactly the values and bytes nlohmann does, but scan plain
// text in words and copy it in runs.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

using Json = nlohmann::json;

// Far more levels than any protocol message has.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses one JSON text into `out`. Accepts exactly the texts nlohmann::json::parse(text) accepts
// (strict, no comments: a leading UTF-8 byte order mark is skipped, and a NUL byte after the value
// ends the input as nlohmann's lexer does) and builds the same value with the same number types:
// non-negative integers that fit 64 bits are number_unsigned, negative ones number_integer, any
// other number number_float; a number too large for a double is an error. Returns false on any
// error, leaving `out` unspecified; callers that need an error text ask nlohmann on that rare
// path. One exception: a text nested deeper than MAX_JSON_DEPTH arrays and objects is refused,
// because what happens to a message after parsing (serialization, comparison, rewriting) recurses
// over its depth, and a few hundred kilobytes of brackets would otherwise exhaust the stack. Throws
// nothing but std::bad_alloc.
bool parse_json(std::string_view text, Json& out);

// Why a text was refused: a syntax error, or valid JSON beyond what the program takes.
struct JsonParseError {
  enum class Kind { Syntax, TooDeep, NumberOutOfRange };
  Kind kind = Kind::Syntax;
  // "nested deeper than 512 levels", or "parse error at line L, column C: <reason>" (columns
  // count bytes). Never quotes the text, so it is valid UTF-8 whatever the input was.
  std::string message;
};

// parse_json that also says why it failed. The reason costs nothing until there is a failure.
bool parse_json(std::string_view text, Json& out, JsonParseError& error);

// Reads just the named members of a top-level object, skipping every other value without building
// it, so that it works on texts parse_json refuses for their depth or numbers. A member whose value
// does not parse on its own is left out. Returns an object of the members found, or nullopt when
// the text is not an object whose members can be followed.
std::optional<Json> read_top_level_members(std::string_view text,
                                           std::initializer_list<std::string_view> names);

// Appends the compact serialization of `value` to `out`: byte for byte what value.dump() gives
// (no spaces, members in key order, non-ASCII left as UTF-8). Returns false, leaving `out` as it
// was, where dump() would throw: a string or key that is not valid UTF-8.
bool append_compact_json(const Json& value, std::string& out);

}  // namespace norvane

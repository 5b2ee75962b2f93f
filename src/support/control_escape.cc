// Escaping of control characters. Log records carry message bodies of several megabytes, so the
// search for a control byte looks at eight bytes at a time and only looks closer at a word that
// may hold one; most words of a JSON text hold none.
#include "support/control_escape.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace norvane {
namespace {

constexpr std::uint64_t ONE_IN_EVERY_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BIT_OF_EVERY_BYTE = 0x8080808080808080ULL;

// Whether some byte of the word is zero.
constexpr bool has_zero_byte(std::uint64_t word) {
  return ((word - ONE_IN_EVERY_BYTE) & ~word & HIGH_BIT_OF_EVERY_BYTE) != 0;
}

// Whether some byte of the word may need a closer look: below 0x20 (tab included, which stays),
// DEL, or 0xC2, the lead byte of the C1 controls (and of other characters, which stay).
constexpr bool may_hold_control(std::uint64_t word) {
  return ((word - ONE_IN_EVERY_BYTE * 0x20) & ~word & HIGH_BIT_OF_EVERY_BYTE) != 0 ||
         has_zero_byte(word ^ (ONE_IN_EVERY_BYTE * 0x7F)) ||
         has_zero_byte(word ^ (ONE_IN_EVERY_BYTE * 0xC2));
}

// How many bytes at `at` form a control character to escape: 0 for none, 1 for a C0 control or
// DEL, 2 for a C1 control.
std::size_t control_length(std::string_view text, std::size_t at) {
  auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20) return byte == '\t' ? 0 : 1;
  if (byte == 0x7F) return 1;
  if (byte == 0xC2 && at + 1 < text.size()) {
    auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

void append_escape(std::string& out, unsigned code) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  switch (code) {
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    default:
      char escape[] = {'\\', 'u', '0', '0', HEX_DIGITS[(code >> 4) & 0xF], HEX_DIGITS[code & 0xF]};
      out.append(escape, sizeof escape);
  }
}

}  // namespace

std::size_t find_control(std::string_view text) {
  std::size_t at = 0;
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (may_hold_control(word)) {
      for (std::size_t i = at; i < at + 8; ++i) {
        if (control_length(text, i) != 0) return i;
      }
    }
    at += 8;
  }
  for (; at < text.size(); ++at) {
    if (control_length(text, at) != 0) return at;
  }
  return std::string_view::npos;
}

void append_escaping_controls(std::string& out, std::string_view text) {
  for (;;) {
    auto found = find_control(text);
    if (found == std::string_view::npos) {
      out.append(text);
      return;
    }
    out.append(text.substr(0, found));
    std::size_t length = control_length(text, found);
    append_escape(out, static_cast<unsigned char>(text[found + length - 1]));
    text.remove_prefix(found + length);
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  append_escaping_controls(out, text);
  return out;
}

std::string terminal_text(std::string_view text) {
  return utf8::is_valid(text) ? escape_controls(text) : escape_controls(utf8::decode_lossy(text));
}

Error escape_controls(const Error& error) {
  // Rebuilt from the deepest cause outwards, so that the report keeps its layout.
  const auto& causes = error.causes();
  if (causes.empty()) return Error(terminal_text(error.message()), error.kind());
  Error escaped(terminal_text(causes.back()), error.kind());
  for (auto cause = causes.rbegin() + 1; cause != causes.rend(); ++cause) {
    escaped = std::move(escaped).context(terminal_text(*cause));
  }
  return std::move(escaped).context(terminal_text(error.message()));
}

}  // namespace norvane

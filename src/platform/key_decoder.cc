// Decoding of terminal input bytes into keys. A key's bytes arrive in one burst, so a prefix that
// could still grow is left undecided until the caller has waited briefly for more.
#include "platform/key_decoder.h"

#include "base/utf8.h"

namespace norvane::platform {
namespace {

constexpr char ESCAPE = '\x1b';
constexpr char CTRL_C = '\x03';

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// The length of a UTF-8 sequence from its first byte; 0 for a byte that cannot start one.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

DecodedKey plain(KeyKind kind, std::size_t length) { return DecodedKey{Key{kind, {}}, length}; }

// "ESC [" (CSI) or "ESC O" (SS3), then parameter bytes, then a final byte in 0x40..0x7E:
// "\x1b[A", "\x1bOB", "\x1b[1;5C".
std::optional<DecodedKey> decode_sequence(std::string_view bytes, bool input_paused) {
  for (std::size_t i = 2; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x40 || byte > 0x7e) continue;
    switch (byte) {
      case 'A':
        return plain(KeyKind::Up, i + 1);
      case 'B':
        return plain(KeyKind::Down, i + 1);
      case 'C':
        return plain(KeyKind::Right, i + 1);
      case 'D':
        return plain(KeyKind::Left, i + 1);
      default:
        return plain(KeyKind::Other, i + 1);
    }
  }
  if (!input_paused) return std::nullopt;
  return plain(KeyKind::Other, bytes.size());
}

std::optional<DecodedKey> decode_character(std::string_view bytes, bool input_paused) {
  std::size_t length = utf8_sequence_length(static_cast<unsigned char>(bytes[0]));
  if (length == 0) return plain(KeyKind::Other, 1);
  std::size_t have = 1;
  while (have < length && have < bytes.size()) {
    // A byte that cannot continue the character starts the next key.
    if (!is_continuation(static_cast<unsigned char>(bytes[have]))) {
      return plain(KeyKind::Other, have);
    }
    ++have;
  }
  if (have < length) {
    if (!input_paused) return std::nullopt;
    return plain(KeyKind::Other, have);
  }
  std::string_view character = bytes.substr(0, length);
  // Overlong forms and surrogates have the right shape but are not characters.
  if (!utf8::is_valid(character)) return plain(KeyKind::Other, length);
  return DecodedKey{Key{KeyKind::Text, std::string(character)}, length};
}

}  // namespace

std::optional<DecodedKey> decode_key(std::string_view bytes, bool input_paused) {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0]) {
    case CTRL_C:
      return DecodedKey{Key{KeyKind::Other, {}}, 1, /*interrupt=*/true};
    case '\r':
    case '\n':
      return plain(KeyKind::Enter, 1);
    case '\x7f':
    case '\x08':
      return plain(KeyKind::Backspace, 1);
    case ESCAPE:
      if (bytes.size() == 1) {
        if (!input_paused) return std::nullopt;
        return plain(KeyKind::Escape, 1);
      }
      if (bytes[1] != '[' && bytes[1] != 'O') return plain(KeyKind::Escape, 1);
      return decode_sequence(bytes, input_paused);
    default:
      break;
  }
  if (static_cast<unsigned char>(bytes[0]) < 0x20) return plain(KeyKind::Other, 1);
  return decode_character(bytes, input_paused);
}

}  // namespace norvane::platform

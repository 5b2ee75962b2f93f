// UTF-8 validation, lossy decoding, trimming and lower-casing, written by hand because the
// standard library offers none of them for UTF-8 strings.
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace norvane::utf8 {
namespace {

// The code points of the Unicode White_Space property, taken as single code points from decoded
// sequences.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Encodes one code point as one to four UTF-8 bytes chosen by its size; U+00E9, for example,
// becomes C3 A9. The caller must pass a Unicode scalar value.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Maps per script block. ASCII and Latin-1 capitals (except U+00D7) add 32. In Latin Extended-A
// the capital is the even member of a pair, except in 0x139..0x148 and 0x179..0x17E where it is
// odd; U+0100 gives U+0101 and U+0139 gives U+013A. Some code points in that block are
// special-cased. Greek capitals (skipping U+03A2) and U+0410..U+042F add 32, so Σ U+03A3 becomes
// U+03C3, and U+0400..U+040F add 80.
char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (odd_lower ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2)) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Decodes the code point that ends at `end` in valid UTF-8 text; returns its start.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Requires end > 0. It steps back over 10xxxxxx continuation bytes and never goes below index 0.
  // On ill-formed text it may stop at a byte that does not start a sequence, which trim detects by
  // comparing lengths.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

Sequence decode_sequence(std::string_view text) {
  // The text must be non-empty: byte(0) is read unchecked.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  Sequence sequence;
  if (lead < 0x80) {
    sequence.length = 1;
    sequence.code_point = lead;
    return sequence;
  }
  // The allowed range of the second byte depends on the lead byte; later bytes are 80..BF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0, C1 and F5..FF are not accepted as lead bytes, nor is a stray continuation byte. For these,
  // the default Sequence is returned: length 0 and bad 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return sequence;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The text ended inside a sequence that was well-formed so far. bad counts the bytes matched,
    // so "\xE2\x82" at the end yields bad 2 and gets one replacement.
    if (i >= text.size()) {
      sequence.truncated = true;
      return sequence;
    }
    const unsigned char c = byte(i);
    // The offending byte is not counted in bad, so callers resume at it and it can start the next
    // sequence.
    if (c < lo || c > hi) return sequence;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    sequence.bad = i + 1;
  }
  sequence.length = need + 1;
  sequence.code_point = cp;
  return sequence;
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Fast paths for runs of ASCII, which is nearly all protocol traffic: eight bytes at a time,
    // then byte by byte.
    constexpr std::uint64_t HIGH_BIT_OF_EVERY_BYTE = 0x8080808080808080u;
    std::uint64_t word;
    // memcpy reads eight bytes without alignment or aliasing concerns. When no high bit is set,
    // all eight are ASCII.
    while (text.size() - i >= sizeof word && (std::memcpy(&word, text.data() + i, sizeof word),
                                              (word & HIGH_BIT_OF_EVERY_BYTE) == 0)) {
      i += sizeof word;
    }
    if (i == text.size()) break;
    // One ASCII byte that broke the word loop or lies in a tail shorter than eight bytes.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // Any ill-formed or truncated sequence makes the whole text invalid.
    const std::size_t n = decode_sequence(text.substr(i)).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy_reusing(std::string&& bytes) {
  // Valid input hands back the same buffer without a copy.
  if (is_valid(bytes)) return std::move(bytes);
  return decode_lossy(std::string_view(bytes));
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  // The extra 16 bytes leave room for a few replacements, each of which turns at least one bad
  // byte into three bytes.
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence sequence = decode_sequence(bytes.substr(i));
    if (sequence.length == 0) {
      // U+FFFD is written as EF BF BD. Advancing by bad, which is at least 1, guarantees progress.
      out += "\xEF\xBF\xBD";
      i += sequence.bad;
    } else {
      out.append(bytes.substr(i, sequence.length));
      i += sequence.length;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Sequence sequence = decode_sequence(text.substr(begin));
    // Leading trimming stops at the first non-white character or at an ill-formed sequence, whose
    // bytes are kept.
    if (sequence.length == 0 || !is_white_space(sequence.code_point)) break;
    begin += sequence.length;
  }
  std::size_t end = text.size();
  // Keeping end above begin stops the trailing scan from reaching the part the leading scan
  // already removed.
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    const Sequence sequence = decode_sequence(text.substr(start, end - start));
    // A decoded length that differs from the slice means the bytes before end are not one
    // well-formed sequence, so trimming stops there.
    if (sequence.length != end - start || !is_white_space(sequence.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Sequence sequence = decode_sequence(text.substr(i));
    if (sequence.length == 0) {
      // Ill-formed bytes are copied through unchanged, not replaced, so invalid input stays
      // invalid.
      out.append(text.substr(i, sequence.bad));
      i += sequence.bad;
      continue;
    }
    // Each character is re-encoded after mapping, so the byte length can change: U+0130 takes two
    // bytes and becomes the one-byte "i".
    append(out, lower(sequence.code_point));
    i += sequence.length;
  }
  return out;
}

}  // namespace norvane::utf8

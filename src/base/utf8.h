// UTF-8 text helpers: validation, lossy decoding, Unicode white-space trimming and lower-casing.
// Strings in this program are UTF-8 bytes in std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::utf8 {

// What decode_sequence finds at the start of a non-empty text.
struct Sequence {
  // Bytes of the well-formed sequence; 0 when it is ill-formed.
  std::size_t length = 0;
  // Ill-formed: the bytes of its maximal subpart (the lead byte and the continuation bytes that
  // fit it), which one U+FFFD replaces; at least 1.
  std::size_t bad = 1;
  // Ill-formed: whether the text ended inside a sequence that was well-formed so far.
  bool truncated = false;
  char32_t code_point = 0;
};

// The UTF-8 sequence at the start of `text`, which must not be empty. Well-formed means no
// overlong form, no surrogate and nothing above U+10FFFF.
Sequence decode_sequence(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal bad subpart.
std::string decode_lossy(std::string_view bytes);
// The same, reusing the buffer when the bytes are well-formed already.
std::string decode_lossy_reusing(std::string&& bytes);

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim(std::string_view text);

// Lower-cases the text. ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters are mapped;
// other characters are left as they are. Host names are ASCII in practice.
std::string to_lower(std::string_view text);

}  // namespace norvane::utf8

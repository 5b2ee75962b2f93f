// UTF-8 text helpers: validation, lossy decoding, Unicode white-space trimming and lower-casing.
// Strings in this program are UTF-8 bytes in std::string.
#pragma once

#include <string>
#include <string_view>

namespace norvane::utf8 {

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

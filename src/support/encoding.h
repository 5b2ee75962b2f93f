// Text encodings used by the OAuth code: unpadded base64url for the credential envelope and PKCE
// values, and application/x-www-form-urlencoded for token requests, authorization URLs and the
// query of the loopback callback. Written by hand because each is a few lines and the packaged
// libraries either pad, accept sloppy input or percent-encode with a different reserved set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvane {

// Unpadded base64url (alphabet A-Z a-z 0-9 - _).
std::string base64url_encode(std::string_view bytes);

// Strict unpadded base64url: only the alphabet above (no padding, no white space, no line end),
// no length that leaves a single character in the last group, and no set bits in the unused low
// bits of the last character, so every byte string has exactly one accepted text.
Result<std::string> base64url_decode(std::string_view text);

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ stay, space becomes "+", every other
// byte becomes %XX with upper-case hex digits.
std::string form_urlencode(std::string_view text);

// "name=value&name=value" with names and values encoded by form_urlencode, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Splits a query at "&" (empty segments skipped) and each segment at its first "=" (a segment
// without one is a name with an empty value). "+" becomes a space, %XX its byte; a "%" not
// followed by two hex digits stays as it is. Decoded bytes that are not UTF-8 are replaced by
// U+FFFD. Pairs keep their order and repeats; choosing among repeats is the caller's business.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// The decoded value of the first parameter named `name` in the query of a request target (the
// part after its first "?"); none when the target has no query or no such parameter.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

}  // namespace norvane

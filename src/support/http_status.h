// Standard reason phrases of HTTP status codes, for error texts such as "401 Unauthorized".
#pragma once

#include <string>
#include <string_view>

namespace norvane {

// The standard reason phrase of a status code, or an empty view when it has none.
std::string_view reason_phrase(int status);

// "{code} {phrase}", or "{code} <unknown status code>" when the code has no standard phrase.
std::string status_text(int status);

}  // namespace norvane

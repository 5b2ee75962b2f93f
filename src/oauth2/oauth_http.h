// The one kind of request the OAuth side sends: a POST to the authorization server (client
// registration, code exchange, refresh), each with a fresh client of default settings, so that
// none of the proxy's headers, time limits or connection ever reach it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane::oauth2 {

// POSTs `body` as `content_type` to `url`. A 2xx reply gives its body. Any other status fails
// with "<what>: <code> <reason phrase> - <body>", the body decoded leniently as UTF-8; a body
// that cannot be read (the connection breaks off before its end) counts as empty there, since
// the status already tells what went wrong. Transport failures, and a 2xx body that breaks off,
// fail with the HTTP client's error.
Result<std::string> post_to_authorization_server(const std::string& url,
                                                 std::string_view content_type,
                                                 std::string_view body, std::string_view what);

}  // namespace norvane::oauth2

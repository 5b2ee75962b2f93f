// Request headers of the proxy.
#include "proxy/headers.h"

#include "base/utf8.h"

namespace norvane {

HeaderSet build_default_headers(bool streaming, const std::optional<std::string>& test_drive) {
  HeaderSet headers;
  headers.set("User-Agent", std::string(USER_AGENT));
  headers.set("Content-Type", "application/json");
  if (streaming) {
    headers.set("Accept", "application/json, text/event-stream");
    headers.set("Transfer-Encoding", "chunked");
  } else {
    headers.set("Accept", "application/json");
  }
  if (test_drive) {
    // Header names travel in lower case; a text that cannot be part of a name means no header.
    std::string name = utf8::to_lower("test-drive-" + *test_drive);
    if (is_header_name(name)) headers.set(name, "1");
  }
  return headers;
}

Result<void> add_credential_header(HeaderSet& headers, std::string_view name, std::string value) {
  // The value itself never goes into an error or a log: it is a credential.
  if (!is_sendable_header_value(value)) {
    return fail("failed to parse header value for " + std::string(name));
  }
  headers.set(name, std::move(value), /*secret=*/true);
  return {};
}

Result<void> add_bearer(HeaderSet& headers, std::string_view token) {
  return add_credential_header(headers, "Authorization", "Bearer " + std::string(token));
}

}  // namespace norvane

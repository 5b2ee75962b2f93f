// POST requests to the authorization server, with the reading of error replies they share.
#include "oauth2/oauth_http.h"

#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "logging/log.h"
#include "oauth2/log_target.h"
#include "support/http_client.h"
#include "support/http_status.h"
#include "support/reply_collector.h"

namespace norvane::oauth2 {
namespace {

// Only 200 through 299 count as success, so the status 0 used below for a reply that never
// recorded one is a failure.
bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

Result<std::string> post_to_authorization_server(const std::string& url,
                                                 std::string_view content_type,
                                                 std::string_view body, std::string_view what) {
  auto client = HttpClient::create();
  if (!client) return fail(std::move(client.error()));
  HeaderSet headers;
  headers.set("Content-Type", std::string(content_type));
  ReplyCollector reply;
  auto sent = client->send({Method::Post, url, &headers, body}, reply);
  if (!sent) {
    // With no status, or with a 2xx status, the transport error itself is the result, because a
    // success whose body broke off cannot be used. Only an error status goes on, since the status
    // alone already says enough.
    if (!reply.status() || is_success(*reply.status())) return fail(std::move(sent.error()));
    NV_DEBUG("The body of the {} reply from {} could not be read: {}", *reply.status(), url,
             sent.error().message());
    // Whatever part of the error body arrived is dropped, so the message ends in an empty body
    // rather than a fragment.
    reply.body().clear();
  }
  // A missing status becomes 0 here, which the check below then treats as a failure.
  int status = reply.status().value_or(0);
  if (!is_success(status)) {
    // The message joins `what`, the status text and the body, decoded leniently so that bytes that
    // are not valid UTF-8 cannot stop the error from being built.
    return fail(
        fmt::format("{}: {} - {}", what, status_text(status), utf8::decode_lossy(reply.body())));
  }
  return std::move(reply.body());
}

}  // namespace norvane::oauth2

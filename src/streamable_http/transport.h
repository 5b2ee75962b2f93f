// The message loop of proxy mode: takes the client's lines one at a time, forwards each message
// to the endpoint, writes every reply to stdout as one line, and repairs expired sessions and
// rejected credentials on the way.
#pragma once

#include <functional>
#include <string>

#include "streamable_http/exchange.h"
#include "streamable_http/line_channel.h"
#include "support/http_client.h"

namespace norvane {

// Obtains a new credential after the endpoint rejected the current one, and returns the header
// set to use from then on. Gets the error that started the renewal (for when no renewal applies)
// and the rejected header set.
using CredentialRenewer =
    std::function<Result<HeaderSet>(const Error& cause, const HeaderSet& rejected)>;

// Recoveries (re-initializations and renewals together) allowed for one message.
inline constexpr unsigned MAX_RECOVERIES_PER_MESSAGE = 3;
inline constexpr std::string_view INITIALIZE_PROTOCOL_VERSION = "2025-03-26";

class StreamableHttpTransport {
 public:
  // Runs the loop until the line channel ends ("stdin channel closed") or a recovery fails. The
  // normal end of a run is the stdin reader ending the process, so this only returns errors.
  static Result<void> run(HttpClient client, HeaderSet headers, std::string endpoint_url,
                          CredentialRenewer renew_credential, LineReceiver lines);
};

// Opens a new session with an initialize request built from the client's remembered
// clientInfo. Its reply goes to the log, not to the client, which never asked for it.
Result<void> reinitialize_session(TransportState& transport);

}  // namespace norvane

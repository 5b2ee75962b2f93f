// The message loop of proxy mode: takes the client's lines one at a time, forwards each message
// to the endpoint, writes every reply to stdout as one line, and repairs expired sessions and
// rejected credentials on the way.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "streamable_http/exchange.h"
#include "streamable_http/line_channel.h"
#include "support/http_client.h"

namespace norvane {

// Obtains a new credential after the endpoint rejected the current one.
class CredentialRenewer {
 public:
  virtual ~CredentialRenewer() = default;

  // Gets the error that started the renewal and the rejected header set. Returns the header set
  // to use from then on; nullopt when this message is not worth another try (it then fails with
  // `cause` like any other failed message); an error when the renewal failed, which ends the run.
  virtual Result<std::optional<HeaderSet>> renew(const Error& cause,
                                                 const HeaderSet& rejected) = 0;

  // The endpoint accepted a message sent with the current header set (a 2xx reply).
  virtual void on_accepted() = 0;
};

// Recoveries (re-initializations and renewals together) allowed for one message.
inline constexpr unsigned MAX_RECOVERIES_PER_MESSAGE = 3;
inline constexpr std::string_view INITIALIZE_PROTOCOL_VERSION = "2025-03-26";

class StreamableHttpTransport {
 public:
  // Runs the loop until the line channel ends ("stdin channel closed") or a recovery fails. The
  // normal end of a run is the stdin reader ending the process, so this only returns errors.
  static Result<void> run(HttpClient client, HeaderSet headers, std::string endpoint_url,
                          std::unique_ptr<CredentialRenewer> renewer, LineReceiver lines);
};

// Opens a new session with an initialize request built from the client's remembered
// clientInfo. Its reply goes to the log, not to the client, which never asked for it.
Result<void> reinitialize_session(TransportState& transport);

}  // namespace norvane

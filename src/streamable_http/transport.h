// The message loop of proxy mode: takes the client's lines in order, forwards each message to the
// endpoint, writes every reply to stdout as one line, and repairs expired sessions and rejected
// credentials on the way.
//
// Messages flow both ways while requests are open. Several threads take the client's lines in
// turns. A request is sent by the thread that took it, which first lets the next line go to
// another thread, so up to MAX_REQUESTS_IN_FLIGHT requests are open at once, each answered when
// its reply comes; past that they wait their turn in arrival order. The client's notifications
// and responses (the answer to a server's request made on an open call's event stream, a
// cancellation) are sent at once, and the next line is taken only when the endpoint has accepted
// them, so the endpoint sees them in the order the client wrote them. An initialize goes alone:
// it waits until every open request has been answered, and no request written after it is sent
// before its reply has been written, since that reply opens the session later messages belong
// to. While it waits, the client's responses and notifications written after it still go out, in
// order, as usual: an open call may be waiting for the client's answer to a request the server
// made on the call's stream. The first request after the initialize stops the taking of lines
// until the initialize's reply has been written.
#pragma once

#include <cstddef>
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
  virtual Result<std::optional<HeaderSet>> renew(const Error& cause, const HeaderSet& rejected) = 0;

  // The endpoint accepted a message sent with the current header set (a 2xx reply). May be called
  // from any thread, but never while renew() runs and never with a header set that a renewal has
  // replaced: it is called under the Session's lock, so it must be short and must not call back.
  virtual void on_accepted() = 0;
};

// Recoveries (re-initializations and renewals together) allowed for one message.
inline constexpr unsigned MAX_RECOVERIES_PER_MESSAGE = 3;
inline constexpr std::string_view INITIALIZE_PROTOCOL_VERSION = "2025-03-26";
// How many of the client's requests are sent at once.
inline constexpr std::size_t MAX_REQUESTS_IN_FLIGHT = 16;

class StreamableHttpTransport {
 public:
  // Runs the loop until the line channel ends ("stdin channel closed") or a recovery fails. The
  // normal end of a run is the stdin reader ending the process, so this only returns errors;
  // requests still open then are left to the end of the process. Before returning it closes the
  // stdout lines (close_stdout_lines): a reply being written is finished first, and no line
  // starts afterwards, so the process may end at once.
  static Result<void> run(HttpClient client, HeaderSet headers, std::string endpoint_url,
                          std::unique_ptr<CredentialRenewer> renewer, LineReceiver lines);
};

// Opens a new session with an initialize request built from the client's remembered
// clientInfo. Its reply goes to the log, not to the client, which never asked for it. Called by
// the message that runs the session repair (Session::begin_repair).
Result<void> reinitialize_session(TransportState& transport);

}  // namespace norvane

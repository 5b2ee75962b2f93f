// What all exchanges of a proxy run share while several are in flight: the request headers with
// the credential, the MCP session id and protocol version the endpoint gave, and the client's
// clientInfo for re-initializations.
//
// Exchanges read the headers as a snapshot taken when they are sent, with the generations of the
// session and of the credential it was taken from. When replies report an expired session or a
// rejected credential, the generations tell whether the repair is still to be done or has been
// done meanwhile by another message, so that several failing messages cause one repair: the first
// to ask runs it while the others wait, and they all resend with the new state. While a repair
// runs, no new exchange starts, since it could only be sent with what is being replaced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/json_codec.h"

namespace norvane {

// The state one exchange is sent with.
struct SessionView {
  std::shared_ptr<const HeaderSet> headers;  // everything sent with the request
  std::uint64_t session_generation = 0;
  std::uint64_t credential_generation = 0;
  std::uint64_t repairs_ended = 0;  // repairs finished when the view was taken
};

class Session {
 public:
  // `headers`: the runner's headers, with the credential.
  explicit Session(HeaderSet headers);

  // The state to send with, waiting while a repair runs.
  SessionView view();
  // The state to send with, without waiting: for the repair itself.
  SessionView view_for_repair();

  // A reply to an exchange sent with `seen` carried a session id. It becomes the session's id
  // unless the session has changed since the exchange was sent (a late reply of an expired
  // session must not bring it back).
  void adopt_session_id(const SessionView& seen, std::string_view id);
  // The endpoint no longer knows the session `seen` was sent with: its id is dropped, unless
  // the session has been replaced already.
  void expire(const SessionView& seen);

  // The client is starting a new session: the protocol version of the old one no longer holds.
  void forget_protocol_version();
  // The protocol version agreed by an initialize exchange; sent with every later request.
  void set_protocol_version(std::string version);

  void set_client_info(std::optional<Json> client_info);
  std::optional<Json> client_info();

  // The credential part of the headers (as the runner built them, or as last renewed).
  HeaderSet credential_headers();
  void replace_credential_headers(HeaderSet headers);

  enum class Repair { Session, Credential };
  // Decides what a message whose exchange was sent with `seen` and failed with an expired session
  // (or a rejected credential) does: Run when it is the first to ask for the repair, which it
  // must then run and end with end_repair(); Resend when another message has repaired it
  // meanwhile; Declined when a renewal of that credential, begun after this message was sent,
  // found nothing to try (the message fails as that one did).
  enum class RepairTurn { Run, Resend, Declined };
  RepairTurn begin_repair(Repair repair, const SessionView& seen);
  // Ends the repair begun with Run. `declined`: a credential repair that found nothing to try.
  void end_repair(bool declined = false);
  // Calls `note` when the credential of `seen` is the current one and no repair is running, and
  // returns whether it did. The check and the call are one step under the session's lock: no
  // repair begins (begin_repair waits) until `note` has returned, so what `note` records about the
  // current credential cannot land after a renewal has replaced it. `note` must be short and must
  // not call the Session.
  bool note_current_credential(const SessionView& seen, const std::function<void()>& note);

 private:
  // Rebuilds headers_ from its parts; called with the mutex held.
  void rebuild_headers();

  std::mutex mutex_;
  std::condition_variable repaired_;
  HeaderSet credential_headers_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  std::optional<Json> client_info_;
  std::shared_ptr<const HeaderSet> headers_;
  std::uint64_t session_generation_ = 0;
  std::uint64_t credential_generation_ = 0;
  std::uint64_t repairs_ended_ = 0;
  // The credential whose renewal was declined, and the repairs_ended_ count that decline made:
  // messages sent with that credential before then fail without asking again.
  std::optional<std::uint64_t> declined_credential_;
  std::uint64_t declined_at_ = 0;
  bool repairing_ = false;
};

}  // namespace norvane

// One exchange of the Streamable HTTP transport: POST one message to the endpoint, keep the
// session id current, and classify the reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "streamable_http/event_stream.h"
#include "streamable_http/message.h"
#include "streamable_http/session.h"
#include "support/http_client.h"

namespace norvane {

// What the message loop keeps for the whole run, shared by the exchanges in flight: the client
// with its reused connections, the endpoint, and the session.
struct TransportState {
  HttpClient client;
  std::string endpoint_url;
  Session session;
};

struct ExchangeOutcome {
  enum class Kind { Json, EventStream, Accepted };
  Kind kind = Kind::Accepted;
  Json reply;                // Kind::Json: the parsed body
  Result<void> stream = {};  // Kind::EventStream: how the stream ended
};

// Posts `message_text` (the compact serialization of a message of `kind`) with the headers of
// `view`; a session id in the reply is adopted. An event-stream reply is read to its end here, its
// messages going to `events` as they arrive. Fails with "Session expired" for 404, "HTTP {status} -
// {body}" for other failure statuses, or the client's, content-type or JSON errors.
Result<ExchangeOutcome> send_message(TransportState& transport, const SessionView& view,
                                     std::string_view message_text, MessageKind kind,
                                     EventStreamForwarder& events);

}  // namespace norvane

// The HTTP exchange for one message.
#include "streamable_http/exchange.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"
#include "logging/log.h"
#include "platform/system.h"
#include "streamable_http/log_target.h"
#include "support/http_status.h"
#include "support/json_codec.h"

namespace norvane {
namespace {

// Caps the reserve taken from content-length: a header claiming 10^12 bytes reserves only 64 MiB,
// and a longer body still grows by appending.
constexpr std::size_t MAX_PREALLOCATION = 64 << 20;

// What the reply's head said to do with its body.
enum class BodyUse { Ignore, Json, EventStream, ErrorText };

// The client calls on_head once and then on_body for each chunk; finish() then reads the state
// they left behind and turns it into the exchange's result.
class ExchangeHandler : public ResponseHandler {
 public:
  ExchangeHandler(Session& session, const SessionView& view, MessageKind kind,
                  EventStreamForwarder& events)
      : session_(session), view_(view), kind_(kind), events_(events) {}

  bool on_head(const ResponseHead& head) override {
    head_seen_ = true;
    status_ = head.status;
    // The session id is adopted whatever the status, even on a 404 or an error reply.
    if (const auto* session = head.find("mcp-session-id");
        session && is_visible_header_value(*session)) {
      session_.adopt_session_id(view_, *session);
    }
    const auto* type_header = head.find("content-type");
    // A missing or non-visible content type becomes empty, so a 2xx reply then ends in the
    // "Unexpected content type" error.
    content_type_ = type_header && is_visible_header_value(*type_header) ? *type_header : "";

    // A 202 to a Request is not treated as accepted: it falls through to the 2xx branch, where it
    // needs an event-stream or JSON content type.
    if (status_ == 202 && kind_ != MessageKind::Request) {
      NV_DEBUG("Received 202 Accepted for {}", kind_name(kind_));
      outcome_.kind = ExchangeOutcome::Kind::Accepted;
      return use(BodyUse::Ignore);
    }
    if (status_ == 404) {
      NV_WARN("Session expired (404), need to re-initialize");
      error_ = Error("Session expired", ErrorKind::SessionExpired);
      return use(BodyUse::Ignore);
    }
    if (status_ >= 200 && status_ <= 299) {
      if (content_type_.find("text/event-stream") != std::string::npos) {
        NV_DEBUG("Received SSE stream response");
        outcome_.kind = ExchangeOutcome::Kind::EventStream;
        return use(BodyUse::EventStream);
      }
      if (content_type_.find("application/json") != std::string::npos) {
        // One allocation for the whole body when its size is announced (within reason: the
        // header is the peer's word, not a promise).
        if (const auto* length = head.find("content-length")) {
          // strtoull yields 0 for non-numeric text, so a bad header reserves nothing.
          body_.reserve(std::min<std::size_t>(std::strtoull(length->c_str(), nullptr, 10),
                                              MAX_PREALLOCATION));
        }
        return use(BodyUse::Json);
      }
      error_ = Error("Unexpected content type: " + content_type_);
      return use(BodyUse::Ignore);
    }
    // Every other status, including 3xx and 5xx, keeps the body to quote in the error.
    return use(BodyUse::ErrorText);
  }

  bool on_body(std::string_view chunk) override {
    // Event-stream chunks go straight to the forwarder, so messages reach the sink before the
    // stream ends and body_ stays empty.
    if (body_use_ == BodyUse::EventStream) {
      events_.feed(chunk);
    } else {
      body_.append(chunk);
    }
    return true;
  }

  // Turns the finished transfer into the exchange's result.
  Result<ExchangeOutcome> finish(Result<void> transfer) {
    // Without a head there is no status to go by, so the transfer's own error is the result.
    if (!head_seen_) return fail(std::move(transfer.error()));
    switch (body_use_) {
      case BodyUse::Ignore:
        if (error_) return fail(std::move(*error_));
        return std::move(outcome_);
      case BodyUse::EventStream:
        // A broken stream still succeeds as an outcome: messages already forwarded stand, and the
        // failure is kept in outcome_.stream.
        if (transfer) {
          NV_INFO("SSE stream ended");
        } else {
          NV_ERROR("SSE stream error: {}", transfer.error().message());
          outcome_.stream = fail(std::move(transfer.error()).prefixed("SSE stream error"));
        }
        return std::move(outcome_);
      case BodyUse::ErrorText: {
        // After a failed transfer the body may be cut short, so it is not quoted.
        std::string body = transfer ? decode_body(std::move(body_)) : "Unknown error";
        return fail(fmt::format("HTTP {} - {}", status_text(status_), body),
                    status_ == 401 ? ErrorKind::Unauthorized : ErrorKind::Other);
      }
      case BodyUse::Json:
        break;
    }
    // A failed transfer may have left a truncated JSON body, so it is not parsed.
    if (!transfer) return fail(std::move(transfer.error()));
    std::string text = decode_body(std::move(body_));
    NV_DEBUG("Received JSON response: {}", text);
    if (JsonParseError error; !parse_json(text, outcome_.reply, error)) {
      return fail(
          fmt::format("Failed to parse JSON response: {} - Response: {}", error.message, text));
    }
    outcome_.kind = ExchangeOutcome::Kind::Json;
    return std::move(outcome_);
  }

 private:
  // The body as UTF-8 text: decoded from the charset the content type names where the system knows
  // it, else read as UTF-8 with bad bytes replaced.
  std::string decode_body(std::string&& body) const {
    // Falls back to lossy UTF-8 when there is no charset, when it already names UTF-8, or when the
    // platform cannot decode it.
    if (auto charset = charset_of(content_type_)) {
      std::string lower = utf8::to_lower(*charset);
      if (lower != "utf-8" && lower != "utf8") {
        if (auto decoded = platform::decode_to_utf8(*charset, body)) return std::move(*decoded);
      }
    }
    return utf8::decode_lossy_reusing(std::move(body));
  }

  // Returning false tells the client the body is not wanted.
  bool use(BodyUse body_use) {
    body_use_ = body_use;
    return body_use != BodyUse::Ignore;
  }

  Session& session_;
  const SessionView& view_;
  MessageKind kind_;
  EventStreamForwarder& events_;
  bool head_seen_ = false;
  int status_ = 0;
  std::string content_type_;
  BodyUse body_use_ = BodyUse::Ignore;
  std::string body_;
  std::optional<Error> error_;
  ExchangeOutcome outcome_;
};

}  // namespace

Result<ExchangeOutcome> send_message(TransportState& transport, const SessionView& view,
                                     std::string_view message_text, MessageKind kind,
                                     EventStreamForwarder& events) {
  NV_DEBUG("Sending HTTP {} to {}: {}", kind_name(kind), transport.endpoint_url, message_text);

  // The handler lives only for this one transfer; the session and the forwarder are shared with
  // the caller.
  ExchangeHandler handler(transport.session, view, kind, events);
  auto transfer = transport.client.send(
      HttpRequest{Method::Post, transport.endpoint_url, view.headers.get(), message_text}, handler);
  return handler.finish(std::move(transfer));
}

}  // namespace norvane

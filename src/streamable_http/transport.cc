// The message loop and session re-initialization.
#include "streamable_http/transport.h"

#include "logging/log.h"
#include "streamable_http/rewrite.h"
#include "support/json_codec.h"
#include "support/utf8.h"

namespace norvane {
namespace {

Result<void> write_to_stdout(Json& message) { return write_json_line(message); }

// Whether an error calls for a recovery: by its kind, and, since endpoints put such words into
// other replies too ("Unauthorized" in the body of a 403), by the words in its text.
bool is_recoverable(const Error& error, ErrorKind kind, std::string_view words) {
  return error.kind() == kind || error.message().find(words) != std::string::npos;
}

class MessageLoop {
 public:
  MessageLoop(TransportState state, std::unique_ptr<CredentialRenewer> renewer)
      : state_(std::move(state)), renewer_(std::move(renewer)) {}

  Result<void> run(LineReceiver& lines) {
    NV_INFO("Starting Streamable HTTP transport for endpoint: {}", state_.endpoint_url);
    for (;;) {
      auto line = lines.receive();
      if (!line) {
        NV_ERROR("stdin channel closed unexpectedly");
        return fail("stdin channel closed");
      }
      auto trimmed = utf8::trim(*line);
      if (trimmed.empty()) continue;
      Json message;
      if (JsonParseError error; !parse_json(trimmed, message, error)) {
        refuse(trimmed, error);
        continue;
      }
      // From here on the parsed message is all that is needed of the line.
      line.reset();
      if (auto handled = handle(std::move(message)); !handled) return handled;
    }
  }

 private:
  // Sends one message until it gets its reply or fails for good. Only a failed recovery is
  // returned as an error; it ends the loop.
  Result<void> handle(Json message) {
    MessageKind kind = classify(message);
    if (auto method = method_of(message)) {
      if (wants_meta(*method)) {
        add_meta(message, *method);
      } else if (*method == "initialize") {
        state_.client_info = add_proxy_client_info(message);
      }
    }
    std::optional<Json> request_id;
    if (kind == MessageKind::Request) request_id = message["id"];
    auto text = to_compact_text(message);
    if (!text) {
      report_failure(kind, request_id, text.error());
      return {};
    }
    // The text and the id are all that sending and answering need: a large message is not kept
    // twice while it travels.
    message = Json();

    for (unsigned attempt = 0;; ++attempt) {
      EventStreamForwarder events(write_to_stdout, request_id);
      auto outcome = send_message(state_, *text, kind, events);
      if (outcome) {
        renewer_->on_accepted();
        // Sent for good: the text is not needed for the reply, which may be as large.
        std::string().swap(*text);
        deliver(*outcome, events, kind, request_id);
        return {};
      }
      const Error& error = outcome.error();
      bool may_recover = attempt < MAX_RECOVERIES_PER_MESSAGE;
      if (may_recover && is_recoverable(error, ErrorKind::SessionExpired, "Session expired")) {
        NV_WARN("Session expired, attempting re-initialization (attempt {})", attempt + 1);
        if (auto reopened = reinitialize_session(state_); !reopened) return reopened;
        continue;
      }
      if (may_recover && is_recoverable(error, ErrorKind::Unauthorized, "Unauthorized")) {
        NV_WARN("Unauthorized response, attempting token refresh (attempt {})", attempt + 1);
        auto headers = renewer_->renew(error, state_.headers);
        if (!headers) return fail(std::move(headers.error()));
        if (*headers) {
          state_.headers = std::move(**headers);
          continue;
        }
      }
      report_failure(kind, request_id, error);
      return {};
    }
  }

  // A line the program cannot take. Text that is not JSON is dropped; a request that is valid JSON
  // but beyond what the program handles (nested too deeply, a number out of range) still gets
  // its error line when its id can be read, or the client would wait for it forever.
  void refuse(std::string_view line, const JsonParseError& error) {
    if (error.kind != JsonParseError::Kind::Syntax) {
      auto head = read_top_level_members(line, {"id", "method"});
      if (head && head->contains("id") && method_of(*head)) {
        NV_WARN("Cannot process request: {}", error.message);
        write_error_response((*head)["id"], "Cannot process request: " + error.message);
        return;
      }
    }
    NV_DEBUG("Ignoring non-JSON input: {}", line);
  }

  void deliver(ExchangeOutcome& outcome, const EventStreamForwarder& events, MessageKind kind,
               const std::optional<Json>& request_id) {
    switch (outcome.kind) {
      case ExchangeOutcome::Kind::Json:
        rewrite_schema_versions(outcome.reply);
        if (auto written = write_json_line(outcome.reply); !written) {
          NV_ERROR("Failed to send response to stdout: {}", written.error().message());
        }
        return;
      case ExchangeOutcome::Kind::EventStream:
        if (!outcome.stream) {
          NV_ERROR("Failed to handle SSE stream: {}", outcome.stream.error().message());
        }
        // A request whose stream ended without its response still gets exactly one reply;
        // otherwise the client would wait for it forever.
        if (kind == MessageKind::Request && !events.saw_response()) {
          write_error_response(*request_id, outcome.stream
                                            ? "Event stream ended before the response arrived"
                                            : outcome.stream.error().message());
        }
        return;
      case ExchangeOutcome::Kind::Accepted:
        NV_DEBUG("Message accepted (202 response)");
        return;
    }
  }

  void report_failure(MessageKind kind, const std::optional<Json>& request_id,
                      const Error& error) {
    NV_ERROR("Failed to send HTTP request: {}", error.message());
    switch (kind) {
      case MessageKind::Request:
        write_error_response(*request_id, error.message());
        return;
      case MessageKind::Notification:
        NV_DEBUG("Notification failed, no response needed: {}", error.message());
        return;
      case MessageKind::Response:
        NV_DEBUG("Response failed: {}", error.message());
        return;
    }
  }

  void write_error_response(const Json& id, std::string_view error_text) {
    if (auto written = write_json_line(internal_error_response_for_id(id, error_text));
        !written) {
      NV_ERROR("Failed to send error response to stdout: {}", written.error().message());
    }
  }

  TransportState state_;
  std::unique_ptr<CredentialRenewer> renewer_;
};

}  // namespace

Result<void> StreamableHttpTransport::run(HttpClient client, HeaderSet headers,
                                          std::string endpoint_url,
                                          std::unique_ptr<CredentialRenewer> renewer,
                                          LineReceiver lines) {
  MessageLoop loop(TransportState{std::move(client), std::move(headers), std::move(endpoint_url),
                                  std::nullopt, std::nullopt},
                   std::move(renewer));
  return loop.run(lines);
}

Result<void> reinitialize_session(TransportState& transport) {
  NV_INFO("Attempting to re-initialize session");
  Json client_info = transport.client_info.value_or(Json::object());
  mark_client_info(client_info);
  Json request = {{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "initialize"},
                  {"params",
                   {{"protocolVersion", INITIALIZE_PROTOCOL_VERSION},
                    {"capabilities", Json::object()},
                    {"clientInfo", std::move(client_info)}}}};
  auto text = to_compact_text(request);
  if (!text) return fail(std::move(text.error()));

  // The reply answers the proxy, not the client: a client with its own request 1 in flight
  // would take it for the answer to that request.
  EventStreamForwarder events(
      [](Json& reply) -> Result<void> {
        NV_DEBUG("Re-initialization reply: {}", reply.dump());
        return {};
      },
      Json(1));
  auto outcome = send_message(transport, *text, MessageKind::Request, events);
  if (!outcome) {
    NV_ERROR("Re-initialization failed: {}", outcome.error().message());
    return fail("Session expired", ErrorKind::SessionExpired);
  }
  if (outcome->kind == ExchangeOutcome::Kind::EventStream) {
    if (!outcome->stream) return fail(std::move(outcome->stream.error()));
    NV_INFO("Re-initialization successful via SSE");
    return {};
  }
  NV_DEBUG("Re-initialization reply: {}", outcome->reply.dump());
  NV_INFO("Re-initialization successful");
  return {};
}

}  // namespace norvane

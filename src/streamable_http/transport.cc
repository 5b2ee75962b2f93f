// The message loop and session re-initialization.
#include "streamable_http/transport.h"

#include "logging/log.h"
#include "streamable_http/rewrite.h"
#include "support/json_codec.h"
#include "support/utf8.h"
#include "support/worker_pool.h"

namespace norvane {
namespace {

// Whether an error calls for a recovery: by its kind, and, since endpoints put such words into
// other replies too ("Unauthorized" in the body of a 403), by the words in its text.
bool is_recoverable(const Error& error, ErrorKind kind, std::string_view words) {
  return error.kind() == kind || error.message().find(words) != std::string::npos;
}

// The protocol version of an initialize result answering the request `id`, if `message` is one.
const std::string* protocol_version_in(const Json& message, const Json& id) {
  if (!message.is_object()) return nullptr;
  auto answered = message.find("id");
  auto result = message.find("result");
  if (answered == message.end() || *answered != id || result == message.end() ||
      !result->is_object()) {
    return nullptr;
  }
  auto version = result->find("protocolVersion");
  if (version == result->end() || !version->is_string()) return nullptr;
  return version->get_ptr<const std::string*>();
}

// One message of the client, ready to send.
struct Outgoing {
  MessageKind kind = MessageKind::Response;
  std::optional<Json> request_id;  // for requests
  bool initialize = false;
  std::string text;                // the compact serialization
};

class MessageLoop : public std::enable_shared_from_this<MessageLoop> {
 public:
  MessageLoop(HttpClient client, HeaderSet headers, std::string endpoint_url,
              std::unique_ptr<CredentialRenewer> renewer, LineReceiver lines)
      : state_{std::move(client), std::move(endpoint_url), Session(std::move(headers))},
        renewer_(std::move(renewer)),
        lines_(std::move(lines)),
        requests_(MAX_REQUESTS_IN_FLIGHT, "request") {}

  Result<void> run() {
    NV_INFO("Starting Streamable HTTP transport for endpoint: {}", state_.endpoint_url);
    for (;;) {
      auto line = lines_.receive();
      if (!line) {
        if (auto stopped = stop_error()) return fail(std::move(*stopped));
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
      auto outgoing = prepare(std::move(message));
      if (!outgoing) continue;
      if (outgoing->kind == MessageKind::Request && !outgoing->initialize) {
        requests_.submit([self = shared_from_this(), outgoing = std::move(*outgoing)]() mutable {
          if (auto handled = self->handle(outgoing); !handled) {
            self->stop(std::move(handled.error()));
          }
        });
        continue;
      }
      if (outgoing->initialize) requests_.wait_until_idle();
      if (auto handled = handle(*outgoing); !handled) return handled;
    }
  }

 private:
  // Classifies and rewrites a message and serializes it. A message that cannot be serialized
  // fails at once.
  std::optional<Outgoing> prepare(Json message) {
    Outgoing outgoing;
    outgoing.kind = classify(message);
    if (auto method = method_of(message)) {
      if (wants_meta(*method)) {
        add_meta(message, *method);
      } else if (*method == "initialize") {
        state_.session.set_client_info(add_proxy_client_info(message));
        outgoing.initialize = outgoing.kind == MessageKind::Request;
      }
    }
    if (outgoing.kind == MessageKind::Request) outgoing.request_id = message["id"];
    auto text = to_compact_text(message);
    if (!text) {
      report_failure(outgoing.kind, outgoing.request_id, text.error());
      return std::nullopt;
    }
    outgoing.text = std::move(*text);
    return outgoing;
  }

  // Sends one message until it gets its reply or fails for good. Only a failed recovery is
  // returned as an error; it ends the loop. Runs on the loop's thread or on a worker.
  Result<void> handle(Outgoing& message) {
    if (message.initialize) state_.session.forget_protocol_version();
    for (unsigned attempt = 0;; ++attempt) {
      SessionView view = state_.session.view();
      EventStreamForwarder events(
          [&](Json& event) -> Result<void> {
            if (message.initialize) note_protocol_version(event, *message.request_id);
            return write_json_line(event);
          },
          message.request_id);
      auto outcome = send_message(state_, view, message.text, message.kind, events);
      if (outcome) {
        if (state_.session.is_current_credential(view)) renewer_->on_accepted();
        // Sent for good: the text is not needed for the reply, which may be as large.
        std::string().swap(message.text);
        if (message.initialize && outcome->kind == ExchangeOutcome::Kind::Json) {
          note_protocol_version(outcome->reply, *message.request_id);
        }
        deliver(*outcome, events, message.kind, message.request_id);
        return {};
      }
      const Error& error = outcome.error();
      bool may_recover = attempt < MAX_RECOVERIES_PER_MESSAGE;
      if (is_recoverable(error, ErrorKind::SessionExpired, "Session expired")) {
        if (may_recover) {
          NV_WARN("Session expired, attempting re-initialization (attempt {})", attempt + 1);
          if (state_.session.begin_repair(Session::Repair::Session, view) ==
              Session::RepairTurn::Run) {
            auto reopened = reinitialize_session(state_);
            state_.session.end_repair();
            if (!reopened) return reopened;
          }
          continue;
        }
        state_.session.expire(view);
      }
      if (may_recover && is_recoverable(error, ErrorKind::Unauthorized, "Unauthorized")) {
        NV_WARN("Unauthorized response, attempting token refresh (attempt {})", attempt + 1);
        auto turn = state_.session.begin_repair(Session::Repair::Credential, view);
        if (turn == Session::RepairTurn::Resend) continue;
        if (turn == Session::RepairTurn::Run) {
          auto headers = renewer_->renew(error, state_.session.credential_headers());
          if (!headers) {
            state_.session.end_repair();
            return fail(std::move(headers.error()));
          }
          if (*headers) {
            state_.session.replace_credential_headers(std::move(**headers));
            state_.session.end_repair();
            continue;
          }
          state_.session.end_repair(/*declined=*/true);
        }
      }
      report_failure(message.kind, message.request_id, error);
      return {};
    }
  }

  void note_protocol_version(const Json& message, const Json& request_id) {
    if (const auto* version = protocol_version_in(message, request_id)) {
      state_.session.set_protocol_version(*version);
    }
  }

  // Ends the run from a worker: the loop stops waiting for lines and returns `error`.
  void stop(Error error) {
    {
      std::lock_guard lock(stop_mutex_);
      if (!stop_error_) stop_error_ = std::move(error);
    }
    lines_.interrupt();
  }

  std::optional<Error> stop_error() {
    std::lock_guard lock(stop_mutex_);
    return stop_error_;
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
  LineReceiver lines_;
  std::mutex stop_mutex_;
  std::optional<Error> stop_error_;
  // Last, so that it stops before the rest goes.
  WorkerPool requests_;
};

}  // namespace

Result<void> StreamableHttpTransport::run(HttpClient client, HeaderSet headers,
                                          std::string endpoint_url,
                                          std::unique_ptr<CredentialRenewer> renewer,
                                          LineReceiver lines) {
  // Shared with the workers, which may still be in an exchange when the run ends.
  auto loop = std::make_shared<MessageLoop>(std::move(client), std::move(headers),
                                            std::move(endpoint_url), std::move(renewer),
                                            std::move(lines));
  return loop->run();
}

Result<void> reinitialize_session(TransportState& transport) {
  NV_INFO("Attempting to re-initialize session");
  Json client_info = transport.session.client_info().value_or(Json::object());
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
  // would take it for the answer to that request. Its protocol version is the session's.
  const Json id(1);
  auto note_version = [&](const Json& reply) {
    if (const auto* version = protocol_version_in(reply, id)) {
      transport.session.set_protocol_version(*version);
    }
  };
  EventStreamForwarder events(
      [&](Json& reply) -> Result<void> {
        NV_DEBUG("Re-initialization reply: {}", reply.dump());
        note_version(reply);
        return {};
      },
      id);
  auto outcome = send_message(transport, transport.session.view_for_repair(), *text,
                              MessageKind::Request, events);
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
  note_version(outcome->reply);
  NV_INFO("Re-initialization successful");
  return {};
}

}  // namespace norvane

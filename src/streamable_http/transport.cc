// The message loop and session re-initialization.
#include "streamable_http/transport.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "logging/log.h"
#include "streamable_http/log_target.h"
#include "streamable_http/message.h"
#include "streamable_http/rewrite.h"
#include "support/json_codec.h"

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
  std::string text;  // the compact serialization
};

class MessageLoop : public std::enable_shared_from_this<MessageLoop> {
 public:
  MessageLoop(HttpClient client, HeaderSet headers, std::string endpoint_url,
              std::unique_ptr<CredentialRenewer> renewer, LineReceiver lines)
      : state_{std::move(client), std::move(endpoint_url), Session(std::move(headers))},
        renewer_(std::move(renewer)),
        lines_(std::move(lines)) {}

  Result<void> run() {
    NV_INFO("Starting Streamable HTTP transport for endpoint: {}", state_.endpoint_url);
    {
      std::lock_guard lock(mutex_);
      ++threads_;
    }
    serve();
    if (auto stopped = stop_error()) return fail(std::move(*stopped));
    NV_ERROR("stdin channel closed unexpectedly");
    return fail("stdin channel closed");
  }

 private:
  // What every thread of the loop does, the run's own and the request threads alike: take the
  // next line, and send what it holds. A request is sent by the thread that took it, which first
  // lets the next line go to another thread, so that lines keep being taken while it is open;
  // no thread hands a message to another on the way. A notification or response, and an
  // initialize, are sent while the thread still holds the turn, so the next line waits for them;
  // an initialize that waits for open requests takes the lines after it meanwhile, in the same
  // turn (wait_for_open_requests). Returns when the lines end or the run stops.
  void serve() {
    // A line taken while an initialize waited, dealt with next in the same turn.
    std::optional<std::string> line;
    for (;;) {
      if (!line) line = lines_.receive();
      if (!line) return;
      auto outgoing = take(*line);
      line.reset();
      if (!outgoing) {
        lines_.release_turn();
        continue;
      }
      if (outgoing->kind == MessageKind::Request && !outgoing->initialize) {
        if (!claim_request_slot(*outgoing)) {
          lines_.release_turn();  // queued: a thread whose request ends sends it
          continue;
        }
        lines_.release_turn();
        send_requests(std::move(*outgoing));
        continue;
      }
      Result<void> handled;
      if (outgoing->initialize) handled = wait_for_open_requests(line);
      if (handled) handled = handle(*outgoing);
      if (!handled || !line) lines_.release_turn();
      if (!handled) {
        stop(std::move(handled.error()));
        return;
      }
    }
  }

  // Before an initialize: waits until no request is open, keeping the turn. An open call may be
  // waiting for the client's answer to a request the server made on its stream, and that answer
  // comes in the lines after the initialize; so the client's responses and notifications written
  // meanwhile are sent, each accepted before the next line is taken, as always. The first line
  // that may be a request stops the taking (it must not reach the endpoint before the
  // initialize's reply has been written, nor may anything after it overtake it): it is left in
  // `held`, for the caller to deal with after the initialize, in the same turn. Only a failed
  // recovery is returned as an error.
  Result<void> wait_for_open_requests(std::optional<std::string>& held) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!is_any_request_open()) return {};
      }
      auto next = lines_.receive_in_turn();
      if (next.wake == LineChannel::InTurn::Wake::Poked) continue;
      if (next.wake == LineChannel::InTurn::Wake::Ended) {
        wait_until_no_request_is_open();
        return {};
      }
      auto interim = read_interim(next.line);
      if (interim.hold) {
        held = std::move(next.line);
        wait_until_no_request_is_open();
        return {};
      }
      if (!interim.message) continue;
      if (auto outgoing = prepare(std::move(*interim.message)); outgoing) {
        if (auto handled = handle(*outgoing); !handled) return handled;
      }
    }
  }

  // A line taken while an initialize waits: a response or notification to send at once, a line to
  // hold until after the initialize, or neither.
  struct Interim {
    std::optional<Json> message;
    bool hold = false;
  };

  // Holds a request, and a line whose refusal could be an error line for the client; a blank line
  // and text that is not JSON at all leave nothing (the latter is logged and dropped as usual).
  Interim read_interim(std::string_view line) {
    auto trimmed = utf8::trim(line);
    if (trimmed.empty()) return {};
    Json message;
    if (JsonParseError error; !parse_json(trimmed, message, error)) {
      if (error.kind != JsonParseError::Kind::Syntax)
        return {.message = std::nullopt, .hold = true};
      refuse(trimmed, error);
      return {};
    }
    if (classify(message) == MessageKind::Request) return {.message = std::nullopt, .hold = true};
    return {.message = std::move(message)};
  }

  // The message of a line, ready to send; nullopt for a line with nothing to send (blank, not
  // JSON, or answered already with an error line).
  std::optional<Outgoing> take(std::string_view line) {
    auto trimmed = utf8::trim(line);
    if (trimmed.empty()) return std::nullopt;
    Json message;
    if (JsonParseError error; !parse_json(trimmed, message, error)) {
      refuse(trimmed, error);
      return std::nullopt;
    }
    return prepare(std::move(message));
  }

  // Makes `request` one of the open requests when there is room and none waits before it;
  // otherwise queues it. Starts another thread when none is left to take the next line.
  bool claim_request_slot(Outgoing& request) {
    std::lock_guard lock(mutex_);
    if (open_requests_ >= MAX_REQUESTS_IN_FLIGHT || !waiting_requests_.empty()) {
      waiting_requests_.push_back(std::move(request));
      return false;
    }
    ++open_requests_;
    // Every thread but this one is busy with a request: one more takes the lines meanwhile.
    if (threads_ - busy_threads_ == 1) {
      ++threads_;
      std::thread([self = shared_from_this()] {
        logging::register_thread("request");
        self->serve();
      }).detach();
    }
    ++busy_threads_;
    return true;
  }

  // Sends `request`, then the requests that waited for a free slot, oldest first, until none is
  // left; then the slot is free again.
  void send_requests(Outgoing request) {
    for (;;) {
      if (auto handled = handle(request); !handled) stop(std::move(handled.error()));
      std::lock_guard lock(mutex_);
      if (waiting_requests_.empty()) {
        --open_requests_;
        --busy_threads_;
        if (open_requests_ == 0) {
          no_request_open_.notify_all();
          lines_.poke();  // an initialize may be taking lines while it waits
        }
        return;
      }
      request = std::move(waiting_requests_.front());
      waiting_requests_.pop_front();
    }
  }

  // Called with the mutex held.
  bool is_any_request_open() const { return open_requests_ != 0 || !waiting_requests_.empty(); }

  void wait_until_no_request_is_open() {
    std::unique_lock lock(mutex_);
    no_request_open_.wait(lock, [&] { return !is_any_request_open(); });
  }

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
        // One step with the check: a renewal ending in between would otherwise have the state
        // it leaves (a new token not yet accepted) overwritten by this older success.
        state_.session.note_current_credential(view, [&] { renewer_->on_accepted(); });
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

  // Ends the run: every thread stops taking lines, and run() returns `error`.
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

  void report_failure(MessageKind kind, const std::optional<Json>& request_id, const Error& error) {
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
    if (auto written = write_json_line(internal_error_response(id, error_text)); !written) {
      NV_ERROR("Failed to send error response to stdout: {}", written.error().message());
    }
  }

  TransportState state_;
  std::unique_ptr<CredentialRenewer> renewer_;
  LineReceiver lines_;
  std::mutex stop_mutex_;
  std::optional<Error> stop_error_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable no_request_open_;
  std::size_t open_requests_ = 0;          // being sent or answered
  std::deque<Outgoing> waiting_requests_;  // beyond the limit, in arrival order
  std::size_t threads_ = 0;                // the run's own thread and the request threads
  std::size_t busy_threads_ = 0;           // of which sending a request
};

}  // namespace

Result<void> StreamableHttpTransport::run(HttpClient client, HeaderSet headers,
                                          std::string endpoint_url,
                                          std::unique_ptr<CredentialRenewer> renewer,
                                          LineReceiver lines) {
  // Shared with the workers, which may still be in an exchange when the run ends.
  auto loop =
      std::make_shared<MessageLoop>(std::move(client), std::move(headers), std::move(endpoint_url),
                                    std::move(renewer), std::move(lines));
  auto ended = loop->run();
  // The process ends once the run has, with request threads possibly writing a reply: the line
  // being written is finished and none starts after it, as at the end of input.
  close_stdout_lines();
  return ended;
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

// Server-sent event streams, the second reply format of the Streamable HTTP transport.
//
// EventStreamParser follows the event-stream rules of the HTML standard: lines end at CRLF, LF or
// CR wherever the chunk boundaries fall; a field is the text before the first colon, with one
// space after the colon removed; lines starting with a colon are comments; `data` lines of one
// event are joined with line feeds; an event is dispatched at the blank line that ends it, as
// soon as that line arrives; an event left incomplete when the stream ends is discarded.
//
// EventStreamForwarder turns each event's data into JSON messages and hands them on, one per
// event, or one per line when a server puts several messages into one event line by line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "streamable_http/message.h"

namespace norvane {

class EventStreamParser {
 public:
  struct Event {
    std::string_view type;  // empty when the event named none
    std::string_view data;  // the data lines joined with "\n"
  };
  using OnEvent = std::function<void(const Event&)>;

  explicit EventStreamParser(OnEvent on_event) : on_event_(std::move(on_event)) {}

  // Consumes the next piece of the stream, dispatching every event it completes.
  void feed(std::string_view chunk);

 private:
  void process_line(std::string_view line);
  void process_owned_line(std::string line);
  void dispatch();

  OnEvent on_event_;
  std::string partial_line_;   // a line whose end has not arrived yet
  bool skip_next_lf_ = false;  // the previous piece ended in CR: a leading LF belongs to it
  std::string data_;
  std::string event_type_;
  bool has_data_ = false;
};

// Forwards the JSON messages of one event stream to a sink and remembers whether the response to
// a given request id went by.
class EventStreamForwarder {
 public:
  // Receives each message; a failure is logged and the stream goes on.
  using Sink = std::function<Result<void>(Json& message)>;

  // `request_id`: the id of the request the stream answers, if it is a request.
  EventStreamForwarder(Sink sink, std::optional<Json> request_id);

  void feed(std::string_view chunk) { parser_.feed(chunk); }

  // Whether a response (a message with `result` or `error`) carrying the request's id was seen.
  bool saw_response() const { return saw_response_; }

 private:
  void on_event(const EventStreamParser::Event& event);
  void forward(Json message);
  bool answers_request(const Json& message) const;

  Sink sink_;
  std::optional<Json> request_id_;
  bool saw_response_ = false;
  EventStreamParser parser_;
};

}  // namespace norvane

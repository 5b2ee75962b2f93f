// Event-stream parsing and forwarding.
#include "streamable_http/event_stream.h"

#include <algorithm>

#include "base/utf8.h"
#include "logging/log.h"
#include "streamable_http/log_target.h"
#include "streamable_http/rewrite.h"
#include "support/json_codec.h"

namespace norvane {
namespace {

// The position of the first CR or LF. find_first_of would look each byte up in the set of two,
// which is slow on the megabyte-long data lines of large messages; two memchr calls are not.
std::size_t find_line_end(std::string_view text) {
  auto lf = text.find('\n');
  auto cr = text.substr(0, lf).find('\r');
  return cr != std::string_view::npos ? cr : lf;
}

}  // namespace

void EventStreamParser::feed(std::string_view chunk) {
  if (skip_next_lf_ && !chunk.empty()) {
    skip_next_lf_ = false;
    if (chunk.front() == '\n') chunk.remove_prefix(1);
  }
  while (!chunk.empty()) {
    auto end = find_line_end(chunk);
    if (end == std::string_view::npos) {
      partial_line_.append(chunk);
      return;
    }
    // Lines that arrive whole are processed in place; only a line split across pieces is copied.
    if (partial_line_.empty()) {
      process_line(chunk.substr(0, end));
    } else {
      partial_line_.append(chunk.substr(0, end));
      std::string line = std::move(partial_line_);
      partial_line_.clear();
      process_owned_line(std::move(line));
    }
    bool cr = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
    if (cr) {
      if (chunk.empty()) {
        skip_next_lf_ = true;
      } else if (chunk.front() == '\n') {
        chunk.remove_prefix(1);
      }
    }
  }
}

void EventStreamParser::process_owned_line(std::string line) {
  // A large message usually comes as one long data line, which then arrives in many pieces and is
  // collected in a buffer of its own: that buffer becomes the event's data instead of being copied.
  constexpr std::string_view DATA_FIELD = "data";
  if (!has_data_ && line.starts_with(DATA_FIELD)) {
    std::string_view rest = std::string_view(line).substr(DATA_FIELD.size());
    if (rest.empty() || rest.front() == ':') {
      std::size_t prefix = DATA_FIELD.size();
      if (!rest.empty()) prefix += rest.size() > 1 && rest[1] == ' ' ? 2 : 1;
      line.erase(0, prefix);
      data_ = std::move(line);
      has_data_ = true;
      return;
    }
  }
  process_line(line);
}

void EventStreamParser::process_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // comment
  auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_type_.assign(value);
    NV_DEBUG("SSE event type: {}", utf8::trim(value));
  } else if (field == "id") {
    NV_DEBUG("SSE event ID: {}", utf8::trim(value));
  }
  // "retry" and unknown fields have no meaning for a single POST's reply stream.
}

void EventStreamParser::dispatch() {
  if (has_data_) on_event_(Event{event_type_, data_});
  data_.clear();
  event_type_.clear();
  has_data_ = false;
}

EventStreamForwarder::EventStreamForwarder(Sink sink, std::optional<Json> request_id)
    : sink_(std::move(sink)),
      request_id_(std::move(request_id)),
      parser_([this](const EventStreamParser::Event& event) { on_event(event); }) {}

void EventStreamForwarder::on_event(const EventStreamParser::Event& event) {
  // Event data arrives as raw bytes; JSON must be valid UTF-8, so anything else is decoded
  // leniently first. Valid data, the usual case, is read where it lies.
  std::string decoded;
  std::string_view data = event.data;
  if (!utf8::is_valid(data)) {
    decoded = utf8::decode_lossy(data);
    data = decoded;
  }
  if (Json message; parse_json(data, message)) {
    forward(std::move(message));
    return;
  }
  if (data.find('\n') == std::string_view::npos) {
    NV_DEBUG("Ignoring non-JSON SSE data: {}", utf8::trim(data));
    return;
  }
  // Some servers put one message per data line of a single event. Each line is taken on its own
  // and forwarded at once, so an event of a million lines never holds a million parsed messages.
  std::string_view rest = data;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    auto line = utf8::trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty()) continue;
    if (Json message; parse_json(line, message)) {
      forward(std::move(message));
    } else {
      NV_DEBUG("Ignoring non-JSON SSE data: {}", line);
    }
  }
}

bool EventStreamForwarder::answers_request(const Json& message) const {
  if (!message.is_object() || !(message.contains("result") || message.contains("error"))) {
    return false;
  }
  auto id = message.find("id");
  return id != message.end() && *id == *request_id_;
}

void EventStreamForwarder::forward(Json message) {
  if (request_id_ && !saw_response_) {
    // A server may answer inside a batch.
    saw_response_ =
        message.is_array()
            ? std::ranges::any_of(message, [&](const Json& m) { return answers_request(m); })
            : answers_request(message);
  }
  rewrite_schema_versions(message);
  if (auto sent = sink_(message); !sent) {
    NV_ERROR("Error processing SSE message: {}", sent.error().message());
    return;
  }
  NV_DEBUG("Sent SSE JSON message to stdout");
}

}  // namespace norvane

// Message classification, compact serialization and the stdout line writer.
#include "streamable_http/message.h"

#include <chrono>
#include <mutex>

#include "base/utf8.h"
#include "platform/system.h"
#include "support/json_codec.h"

namespace norvane {

std::string_view kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Request:
      return "Request";
    case MessageKind::Notification:
      return "Notification";
    case MessageKind::Response:
      return "Response";
  }
  return "Response";
}

MessageKind classify(const Json& message) {
  if (!message.is_object() || message.empty() || !message.contains("method")) {
    return MessageKind::Response;
  }
  return message.contains("id") ? MessageKind::Request : MessageKind::Notification;
}

std::optional<std::string_view> method_of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("method");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

namespace {

// The text of the error that keeps `value` from being serialized (a string that is not UTF-8), in
// nlohmann's words.
Error serialization_error(const Json& value) {
  try {
    (void)value.dump();
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return Error("cannot serialize the message");
}

}  // namespace

Result<std::string> to_compact_text(const Json& value) {
  std::string text;
  if (!append_compact_json(value, text)) return fail(serialization_error(value));
  return text;
}

namespace {

// Held while a line is written, and for good once input has ended, so that the process never ends
// in the middle of a line and no line starts after the end.
std::timed_mutex g_stdout_line;

// How long the end of input waits for a line being written: one write's time, unless the client
// has stopped reading altogether.
constexpr std::chrono::seconds LINE_FINISH_LIMIT{30};

}  // namespace

Result<void> write_json_line(const Json& value) {
  auto text = to_compact_text(value);
  if (!text) return fail(std::move(text.error()));
  // The line and its terminator go out in one write, so a reader never sees half a line
  // followed by a pause.
  text->push_back('\n');
  std::lock_guard line(g_stdout_line);
  return platform::write_stdout(*text);
}

void close_stdout_lines() {
  // Never released: the process is about to end.
  (void)g_stdout_line.try_lock_for(LINE_FINISH_LIMIT);
}

Json internal_error_response(Json id, std::string_view error_text) {
  // Error texts quote what peers sent (reply bodies, redirect targets), which need not be UTF-8;
  // a line that cannot be serialized would leave the request unanswered.
  std::string data =
      utf8::is_valid(error_text) ? std::string(error_text) : utf8::decode_lossy(error_text);
  return Json{
      {"jsonrpc", "2.0"},
      {"id", std::move(id)},
      {"error", {{"code", -32603}, {"message", "Internal error"}, {"data", std::move(data)}}}};
}

}  // namespace norvane

// JSON-RPC messages as the proxy sees them: their kind, the error reply the proxy writes for a
// request that failed, and the one way anything reaches stdout in proxy mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace norvane {

using Json = nlohmann::json;

enum class MessageKind { Request, Notification, Response };

// "Request", "Notification" or "Response", as in log lines.
std::string_view kind_name(MessageKind kind);

// Decided by member names only: a non-empty object with `method` and `id` is a Request (an `id`
// of null counts), one with `method` and no `id` a Notification; anything else, batches
// included, a Response.
MessageKind classify(const Json& message);

// The value of `method` when it is a string.
std::optional<std::string_view> method_of(const Json& message);

// The compact serialization: no spaces, members sorted by key (nlohmann::json's object order).
Result<std::string> to_compact_text(const Json& value);

// Writes the compact serialization and a line feed to stdout, as one line that no other line
// interleaves with.
Result<void> write_json_line(const Json& value);

// Lets a line being written finish (for a bounded time) and keeps any further line from
// starting. Called when the process is about to end, so that the client never gets half a line.
void close_stdout_lines();

// The JSON-RPC error reply for a failed request: code -32603, "Internal error", `data` the error
// text, and the request's `id`.
Json internal_error_response(Json id, std::string_view error_text);

}  // namespace norvane

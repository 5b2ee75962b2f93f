// The local MCP server used by the end-to-end tests and the demo. It serves one endpoint path
// with the Streamable HTTP transport: POST carries one JSON-RPC message or a batch, the reply is
// a JSON body or an event stream, sessions are assigned by initialize and named by the
// Mcp-Session-Id header. Everything a test may want to observe or force (recorded requests,
// scripted replies, expired sessions, changed credentials) goes through one mutex, because
// cpp-httplib runs handlers on a pool of worker threads. The slow tools ("sleep", "sample") keep
// their call open on a worker while later POSTs of the same session cancel it or bring the reply
// to its sampling request; both meet in the list of open calls under that mutex.
#include "local_mcp_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string_view>

#include "http_server.h"

namespace norvane::testing {
namespace {

using nlohmann::json;

// Reported as serverInfo in every initialize result.
constexpr std::string_view SERVER_NAME = "norvane-local-mcp";
constexpr std::string_view SERVER_VERSION = "1.0.0";
// The version answered when the client asks for none, or for one that is not in the list below.
constexpr std::string_view DEFAULT_PROTOCOL_VERSION = "2025-03-26";
// A requested version is echoed back only when it matches one of these strings exactly.
constexpr std::string_view SUPPORTED_PROTOCOL_VERSIONS[] = {"2024-11-05", "2025-03-26",
                                                            "2025-06-18"};
constexpr std::string_view SESSION_HEADER = "Mcp-Session-Id";

// Compares ASCII letters without regard to case; every other byte, UTF-8 included, must match
// exactly. Strings of different length fail at once, so "Host" and "host" match but "Host " does
// not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Two 64-bit draws, each printed as 16 zero-padded hex digits, give a 32-character id. The engine
// is thread_local because handlers run on several worker threads at once and the engine is not
// guarded by the mutex.
std::string new_session_id() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", engine(), engine());
}

// An indent of -1 keeps the whole message on one line, which an SSE "data:" field needs. Invalid
// UTF-8 in strings is replaced instead of making dump throw.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json rpc_result(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The id is copied as given, so a string, number or null id comes back in the same form.
json rpc_error(const json& id, int code, std::string message) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", json{{"code", code}, {"message", std::move(message)}}}};
}

// True only for a request (it has an id) naming initialize; a notification named initialize does
// not open a session.
bool is_initialize_request(const json& message) {
  return message.is_object() && message.contains("id") && message.contains("method") &&
         message["method"] == "initialize";
}

// The dialect every tool schema names; the proxy rewrites it for its clients.
constexpr std::string_view SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema";
// Error codes of the answers a slow call gets instead of its result.
constexpr int INTERNAL_ERROR = -32603;
// Sent in JSON mode for a sleep call that is cancelled while it is open.
constexpr int REQUEST_CANCELLED = -32800;

// Builds an object schema with one required property; tool_schema("ms", "integer") requires {"ms":
// <integer>}.
json tool_schema(std::string_view argument, std::string_view type) {
  return json{{"$schema", SCHEMA_DIALECT},
              {"type", "object"},
              {"properties", json{{argument, json{{"type", type}}}}},
              {"required", json::array({argument})}};
}

json sleep_tool() {
  return json{{"name", "sleep"},
              {"description", "Answers after the given number of milliseconds."},
              {"inputSchema", tool_schema("ms", "integer")}};
}

json sample_tool() {
  return json{
      {"name", "sample"},
      {"description", "Asks the client to sample a message for the prompt and returns its text."},
      {"inputSchema", tool_schema("prompt", "string")}};
}

// Wraps the text as the single text item of a tools/call result.
json tool_text_result(std::string text) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
}

// These are the tools that handle_slow_call keeps open; everywhere else they are refused.
bool is_slow_tool(std::string_view name) { return name == "sleep" || name == "sample"; }

// The same schema shape that tool_schema("text", "string") would build, written out in full.
json echo_tool() {
  return json{{"name", "echo"},
              {"description", "Returns the given text unchanged."},
              {"inputSchema", json{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                                   {"type", "object"},
                                   {"properties", json{{"text", json{{"type", "string"}}}}},
                                   {"required", json::array({"text"})}}}};
}

// What one incoming message produces: notifications sent ahead of the reply (event streams only)
// and the reply itself, absent for notifications and client responses.
struct Outcome {
  // Stays empty except for echo calls that carry a progress token in event-stream mode.
  std::vector<json> notifications;
  // Stays empty for notifications and client responses, which then produce no output.
  std::optional<json> reply;
};

// Answers with the client's requested version when it is supported, else the default. For example,
// "2024-11-05" is echoed back, while an unlisted version yields "2025-03-26". All three capability
// groups are advertised as empty objects.
json initialize_result(const json& params) {
  std::string version(DEFAULT_PROTOCOL_VERSION);
  if (params.is_object() && params.contains("protocolVersion") &&
      params["protocolVersion"].is_string()) {
    const auto requested = params["protocolVersion"].get<std::string>();
    for (auto supported : SUPPORTED_PROTOCOL_VERSIONS) {
      if (requested == supported) version = requested;
    }
  }
  return json{
      {"protocolVersion", version},
      {"capabilities",
       json{{"tools", json::object()}, {"resources", json::object()}, {"prompts", json::object()}}},
      {"serverInfo", json{{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}};
}

// Answers tools/call outside handle_slow_call. A missing name gets -32602. The slow tools, which
// reach this function only as batch elements, get -32600. An unknown tool gets a normal result
// flagged isError, so the client sees a tool failure and not a protocol error.
Outcome call_tool(const json& id, const json& params, ReplyMode mode) {
  Outcome outcome;
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    outcome.reply = rpc_error(id, -32602, "Invalid params: tools/call needs a tool name");
    return outcome;
  }
  const auto name = params["name"].get<std::string>();
  if (is_slow_tool(name)) {
    // A batch is answered as one body once every element is done, so a call that waits on the
    // client (or is cancelled by it) has no place in one.
    outcome.reply =
        rpc_error(id, -32600, fmt::format("Invalid Request: {} cannot be called in a batch", name));
    return outcome;
  }
  if (name != "echo") {
    outcome.reply = rpc_result(
        id, json{{"content", json::array({json{{"type", "text"},
                                               {"text", fmt::format("Unknown tool: {}", name)}}})},
                 {"isError", true}});
    return outcome;
  }
  const json* text = nullptr;
  if (params.contains("arguments") && params["arguments"].is_object() &&
      params["arguments"].contains("text") && params["arguments"]["text"].is_string()) {
    text = &params["arguments"]["text"];
  }
  if (text == nullptr) {
    outcome.reply = rpc_error(id, -32602, "Invalid params: echo needs a string argument \"text\"");
    return outcome;
  }
  // The progress notification is produced only for event streams, since a JSON body could not
  // carry it. It reports 1 of 1 because echo finishes at once.
  if (mode == ReplyMode::EventStream && params.contains("_meta") && params["_meta"].is_object() &&
      params["_meta"].contains("progressToken")) {
    outcome.notifications.push_back(json{
        {"jsonrpc", "2.0"},
        {"method", "notifications/progress"},
        {"params",
         json{
             {"progressToken", params["_meta"]["progressToken"]}, {"progress", 1}, {"total", 1}}}});
  }
  outcome.reply =
      rpc_result(id, json{{"content", json::array({json{{"type", "text"}, {"text", *text}}})}});
  return outcome;
}

// The checks run in this order for a reason. An object without "method" counts as a client
// response even when it has an id, and one with "method" but no id counts as a notification;
// neither gets a reply. A non-object gets an error with a null id, because no id can be read from
// it.
Outcome process_message(const json& message, ReplyMode mode) {
  if (!message.is_object()) return {{}, rpc_error(nullptr, -32600, "Invalid Request")};
  if (!message.contains("method")) return {};  // a client's response to a server request
  const bool is_request = message.contains("id");
  if (!is_request) return {};  // notification
  const json& id = message["id"];
  if (!message["method"].is_string()) return {{}, rpc_error(id, -32600, "Invalid Request")};

  const auto method = message["method"].get<std::string>();
  // Missing params are treated as an empty object, so the methods that read them see no fields
  // rather than null.
  const json params = message.contains("params") ? message["params"] : json::object();
  if (method == "initialize") return {{}, rpc_result(id, initialize_result(params))};
  if (method == "tools/list") {
    return {
        {},
        rpc_result(id, json{{"tools", json::array({echo_tool(), sleep_tool(), sample_tool()})}})};
  }
  if (method == "tools/call") return call_tool(id, params, mode);
  if (method == "resources/list") {
    return {{}, rpc_result(id, json{{"resources", json::array()}})};
  }
  if (method == "prompts/list") return {{}, rpc_result(id, json{{"prompts", json::array()}})};
  if (method == "ping") return {{}, rpc_result(id, json::object())};
  return {{}, rpc_error(id, -32601, "Method not found")};
}

// Produces one SSE event per message; the blank line ends the event, and compact keeps the data on
// a single line.
std::string sse_event(const json& message) {
  return fmt::format("event: message\ndata: {}\n\n", compact(message));
}

// Sends the messages as JSON (the last one only, which is the reply; notifications have no place
// in a JSON body) or as an event stream with one event per message. The stream is written in
// chunks, one per event, as a streaming server would.
void send_messages(httplib::Response& res, ReplyMode mode, std::vector<json> messages) {
  // Precondition: messages is non-empty, because every caller passes at least the reply.
  res.status = 200;
  if (mode == ReplyMode::Json) {
    res.set_content(compact(messages.back()), "application/json");
    return;
  }
  // Held by a shared_ptr so the provider lambda can outlive this function and stays cheap to copy.
  auto events = std::make_shared<std::vector<std::string>>();
  for (const auto& message : messages) events->push_back(sse_event(message));
  // All events are written in a single call to the provider, which then marks the end. A failed
  // write (the client went away) returns false and abandons the rest.
  res.set_chunked_content_provider("text/event-stream",
                                   [events](std::size_t, httplib::DataSink& sink) {
                                     for (const auto& event : *events) {
                                       if (!sink.write(event.data(), event.size())) return false;
                                     }
                                     sink.done();
                                     return true;
                                   });
}

// Used for transport-level errors that carry no JSON-RPC body.
void send_text(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain");
}

// "initialize", "tools/call,ping" for a batch, "(response)" for a client response, "-" when the
// body is not JSON-RPC at all.
std::string describe_rpc(const std::string& body) {
  // Parsing without exceptions turns a malformed body into a discarded value instead of throwing
  // inside a handler.
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return "-";
  auto one = [](const json& message) -> std::string {
    if (!message.is_object()) return "?";
    if (!message.contains("method")) return "(response)";
    return message["method"].is_string() ? message["method"].get<std::string>() : "?";
  };
  // A batch of tools/call and ping comes out as "[tools/call,ping]"; an element without a string
  // method shows as "?".
  if (!parsed.is_array()) return one(parsed);
  std::string names;
  for (const auto& message : parsed) {
    if (!names.empty()) names += ',';
    names += one(message);
  }
  return fmt::format("[{}]", names);
}

}  // namespace

// Returns the first header, in the multimap's order, whose name matches case-insensitively.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

// A batch is an array and so yields "" here. So does a malformed body, which parses to a discarded
// value instead of throwing.
std::string rpc_method(std::string_view body) {
  json message = json::parse(body, nullptr, false);
  return message.is_object() && message.contains("method") && message["method"].is_string()
             ? message["method"].get<std::string>()
             : "";
}

// mode_ and required_bearer_ start from the options but can be changed later under the mutex.
// options_ is never written after construction and is read without the lock.
LocalMcpServer::LocalMcpServer(Options options)
    : options_(std::move(options)),
      mode_(options_.mode),
      required_bearer_(options_.required_bearer) {}

// Stopping here joins the server thread before the members that the handlers use are destroyed.
LocalMcpServer::~LocalMcpServer() { stop(); }

// stopping_ is cleared before serving because stop() leaves it set, which would otherwise make
// every slow call of a restarted server end at once.
void LocalMcpServer::start() {
  if (server_) throw std::runtime_error("local MCP server already started");
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  auto server = make_local_http_server(options_.tls_cert_file, options_.tls_key_file);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // Every method on every path goes to handle, so stray requests are recorded too and are answered
  // there with 404 or 405.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  // Known before the first request: handlers compare it with where requests are routed.
  port_ = bind_local_http_server(*server, options_.host, options_.port, "local MCP server");
  run_local_http_server(*server, thread_, "local MCP server");
  // server_ is set only after binding and starting succeed, so a throw leaves the object
  // unstarted.
  server_ = std::move(server);
}

void LocalMcpServer::stop() {
  // Open slow calls hold workers that stopping joins: wake them first.
  {
    std::lock_guard lock(mutex_);
    // stopping_ stays true until the next start(), so slow calls that arrive during shutdown end
    // as well.
    stopping_ = true;
  }
  calls_changed_.notify_all();
  // This does nothing when server_ is empty, which is what makes a second stop() harmless.
  stop_local_http_server(server_, thread_);
}

int LocalMcpServer::port() const { return port_; }

std::string LocalMcpServer::url() const {
  const bool tls = !options_.tls_cert_file.empty() && !options_.tls_key_file.empty();
  return fmt::format("{}://{}:{}{}", tls ? "https" : "http", options_.host, port_, options_.path);
}

// Replies are consumed from the front in handle_endpoint_post, so they go out in the order pushed,
// one per POST.
void LocalMcpServer::push_reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

void LocalMcpServer::set_mode(ReplyMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void LocalMcpServer::set_required_bearer(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  required_bearer_ = std::move(token);
}

void LocalMcpServer::set_bearer_validator(std::function<bool(const std::string& token)> validator) {
  std::lock_guard lock(mutex_);
  bearer_validator_ = std::move(validator);
}

// Calls that are already open stay open; only later requests with an old session id are refused,
// with 404.
void LocalMcpServer::expire_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::size_t LocalMcpServer::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<RecordedRequest> LocalMcpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The predicate is rechecked on each wake, so spurious wakeups do no harm; on timeout the final
// check decides the result.
bool LocalMcpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LocalMcpServer::set_raw_handler(
    std::function<bool(const httplib::Request&, httplib::Response&)> handler) {
  std::lock_guard lock(mutex_);
  raw_handler_ = std::move(handler);
}

// Copies are returned so callers can read them while handlers keep appending.
std::vector<json> LocalMcpServer::cancelled_while_open() const {
  std::lock_guard lock(mutex_);
  return cancelled_while_open_;
}

std::vector<json> LocalMcpServer::cancelled_not_open() const {
  std::lock_guard lock(mutex_);
  return cancelled_not_open_;
}

// Woken whenever a call is registered or changes, through the same condition variable that the
// open calls wait on.
bool LocalMcpServer::wait_for_open_calls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return calls_changed_.wait_for(lock, timeout, [&] { return open_calls_.size() >= count; });
}

// Only notifications (a method without an id) and responses (an id without a method) pass this
// check; requests and objects with neither are ignored here.
void LocalMcpServer::observe_client_message(const std::string& session, const json& message) {
  if (!message.is_object() || message.contains("method") == message.contains("id")) return;
  {
    std::lock_guard lock(mutex_);
    if (message.contains("method")) {
      if (message["method"] != "notifications/cancelled" || !message.contains("params") ||
          !message["params"].is_object() || !message["params"].contains("requestId")) {
        return;
      }
      const json& request_id = message["params"]["requestId"];
      // The first open call of the same session with the same id is cancelled. A call that is
      // already cancelled does not match, so a repeated cancellation lands in cancelled_not_open_.
      for (const auto& call : open_calls_) {
        if (call->session == session && call->id == request_id && !call->cancelled) {
          call->cancelled = true;
          cancelled_while_open_.push_back(request_id);
          calls_changed_.notify_all();
          return;
        }
      }
      cancelled_not_open_.push_back(request_id);
      return;
    }
    // A response: it releases the call whose sampling request carries its id, if any.
    if (!message["id"].is_string()) return;
    // Only the first reply to a sampling request is kept; a later duplicate finds client_reply
    // already set and is dropped.
    for (const auto& call : open_calls_) {
      if (call->session == session && !call->server_request_id.empty() &&
          call->server_request_id == message["id"].get<std::string>() && !call->client_reply) {
        call->client_reply = message;
        break;
      }
    }
  }
  // Notified after the lock is released, so woken waiters can take it at once. A response that
  // matches no call still wakes them, which only costs a recheck.
  calls_changed_.notify_all();
}

// Cancellation is checked before stopping and before a reply, so a call that is both cancelled and
// answered counts as cancelled. Without want_reply, reaching the deadline means the sleep finished
// normally; with it, the deadline means the client never answered.
LocalMcpServer::CallEnd LocalMcpServer::wait_for_call(
    const OpenCall& call, std::chrono::steady_clock::time_point deadline, bool want_reply) {
  std::unique_lock lock(mutex_);
  calls_changed_.wait_until(lock, deadline, [&] {
    return stopping_ || call.cancelled || (want_reply && call.client_reply);
  });
  if (call.cancelled) return CallEnd::Cancelled;
  if (stopping_) return CallEnd::Stopping;
  if (want_reply && call.client_reply) return CallEnd::Replied;
  return want_reply ? CallEnd::TimedOut : CallEnd::Finished;
}

// Removes this call by pointer identity; any later cancellation naming it then goes to
// cancelled_not_open_.
void LocalMcpServer::close_call(const std::shared_ptr<OpenCall>& call) {
  std::lock_guard lock(mutex_);
  std::erase(open_calls_, call);
}

// Returns true whenever it wrote the response itself, error replies included; false leaves the
// message to process_message.
bool LocalMcpServer::handle_slow_call(const std::string& session, const json& message,
                                      ReplyMode mode, httplib::Response& res) {
  // A missing method reads as null here and so never matches.
  if (!message.contains("id") || message.value("method", json()) != "tools/call") return false;
  const json params = message.value("params", json::object());
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string() ||
      !is_slow_tool(params["name"].get<std::string>())) {
    return false;
  }
  const json& id = message["id"];
  const bool sleeps = params["name"] == "sleep";
  const json arguments = params.value("arguments", json::object());
  const char* argument = sleeps ? "ms" : "prompt";
  const json value = arguments.is_object() ? arguments.value(argument, json()) : json();
  // Longer sleeps are refused: no test waits that long, and the deadline must not overflow.
  constexpr std::int64_t MAX_SLEEP_MS = 3'600'000;
  // For example, {"ms": 250} passes, while -1, 3600001, 2.5 or "250" get -32602. A sample call
  // needs only a string prompt.
  if (sleeps ? !(value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                 value.get<std::int64_t>() <= MAX_SLEEP_MS)
             : !value.is_string()) {
    send_messages(
        res, mode,
        {rpc_error(
            id, -32602,
            fmt::format("Invalid params: {} needs {} argument \"{}\"", sleeps ? "sleep" : "sample",
                        sleeps ? "an integer (0 to 3600000)" : "a string", argument))});
    return true;
  }
  if (!sleeps && mode == ReplyMode::Json) {
    // A JSON body carries the reply and nothing else: there is no stream to ask the client on.
    send_messages(res, mode,
                  {rpc_error(id, -32600,
                             "Invalid Request: sample needs an event stream to send its "
                             "sampling/createMessage request on")});
    return true;
  }

  // The call is registered before any waiting, so a cancellation that arrives during the wait can
  // find it and wait_for_open_calls can count it.
  auto call = std::make_shared<OpenCall>();
  call->session = session;
  call->id = id;
  {
    std::lock_guard lock(mutex_);
    // Numbered under the lock because several workers may open sample calls at once; the first id
    // is "nv-server-1".
    if (!sleeps) call->server_request_id = fmt::format("nv-server-{}", ++next_server_request_);
    open_calls_.push_back(call);
  }
  calls_changed_.notify_all();

  if (sleeps) {
    // The conversion cannot overflow, because the value was checked to be a non-negative integer
    // of at most MAX_SLEEP_MS.
    const auto ms = std::chrono::milliseconds(value.get<std::int64_t>());
    const auto slept = [ms] { return tool_text_result(fmt::format("slept {} ms", ms.count())); };
    if (mode == ReplyMode::Json) {
      // In JSON mode the wait holds this worker inside the handler until the sleep ends, the call
      // is cancelled or the server stops.
      const auto end = wait_for_call(*call, std::chrono::steady_clock::now() + ms, false);
      // The call is closed before answering, so once the body goes out, a cancellation of this id
      // counts as not open.
      close_call(call);
      // A JSON-mode POST must be answered with a body even when its request was cancelled; an
      // error stands in for the result the client no longer expects.
      if (end == CallEnd::Cancelled) {
        send_messages(res, mode, {rpc_error(id, REQUEST_CANCELLED, "Request cancelled")});
      } else if (end == CallEnd::Stopping) {
        send_messages(res, mode, {rpc_error(id, INTERNAL_ERROR, "Server stopping")});
      } else {
        send_messages(res, mode, {rpc_result(id, slept())});
      }
      return true;
    }
    // In event-stream mode the wait happens inside the provider, so the deadline starts when
    // cpp-httplib starts writing the body, not when the request arrived.
    res.status = 200;
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, call, ms, slept](std::size_t, httplib::DataSink& sink) {
          const auto end = wait_for_call(*call, std::chrono::steady_clock::now() + ms, false);
          // Only a normal finish writes a result; Cancelled and Stopping close the stream empty.
          if (end == CallEnd::Finished) {
            const auto event = sse_event(rpc_result(call->id, slept()));
            if (!sink.write(event.data(), event.size())) return false;
          }
          // A cancelled call gets no reply: its stream just ends.
          sink.done();
          return true;
        },
        [this, call](bool) { close_call(call); });
    return true;
  }

  // The prompt goes out as the single user message. The id is the string that
  // observe_client_message matches the client's reply against.
  const json request{
      {"jsonrpc", "2.0"},
      {"id", call->server_request_id},
      {"method", "sampling/createMessage"},
      {"params",
       json{{"messages", json::array({json{{"role", "user"},
                                           {"content", json{{"type", "text"}, {"text", value}}}}})},
            {"maxTokens", 100}}}};
  const auto timeout = options_.client_reply_timeout;
  res.status = 200;
  auto provide = [this, call, request, timeout](std::size_t, httplib::DataSink& sink) {
    const auto asked = sse_event(request);
    if (!sink.write(asked.data(), asked.size())) return false;
    // The timeout counts from the moment the sampling request has been written.
    const auto end = wait_for_call(*call, std::chrono::steady_clock::now() + timeout, true);
    std::optional<json> answer;
    // Cancelled and Stopping leave answer empty, and the stream simply ends.
    if (end == CallEnd::TimedOut) {
      answer = rpc_error(call->id, INTERNAL_ERROR,
                         "No reply from the client to sampling/createMessage in time");
    } else if (end == CallEnd::Replied) {
      json reply;
      {
        std::lock_guard lock(mutex_);
        // Copied under the lock because client_reply is written by the worker that handles the
        // client's POST.
        reply = *call->client_reply;
      }
      // Expects {"result": {"content": {"type": "text", "text": "hi"}}}, which yields "sampled:
      // hi". A content array, an error reply or missing text becomes an INTERNAL_ERROR that quotes
      // the whole reply.
      const json result = reply.value("result", json());
      const json content = result.is_object() ? result.value("content", json()) : json();
      const json text = content.is_object() ? content.value("text", json()) : json();
      if (text.is_string()) {
        answer = rpc_result(call->id, tool_text_result("sampled: " + text.get<std::string>()));
      } else {
        answer = rpc_error(
            call->id, INTERNAL_ERROR,
            "The client's reply to sampling/createMessage has no text: " + compact(reply));
      }
    }
    if (answer) {
      const auto event = sse_event(*answer);
      if (!sink.write(event.data(), event.size())) return false;
    }
    sink.done();
    return true;
  };
  auto release = [this, call](bool) { close_call(call); };
  // Both providers write the same events; the option changes only the framing.
  if (options_.unchunked_sample_streams) {
    res.set_content_provider("text/event-stream", std::move(provide), std::move(release));
  } else {
    res.set_chunked_content_provider("text/event-stream", std::move(provide), std::move(release));
  }
  return true;
}

void LocalMcpServer::handle(const httplib::Request& req, httplib::Response& res) {
  // Requests passed on to another server are neither recorded nor answered here.
  if (deliver_by_authority(req, res, port_, options_.authority_routes)) return;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so rejected, unauthorized and 404 requests appear too. The path
    // is stored in origin form, without scheme or authority.
    requests_.push_back(RecordedRequest{req.method, origin_form(req.path), req.body, req.headers});
  }
  requests_changed_.notify_all();

  if (origin_form(req.path) != options_.path) {
    res.status = 404;
  } else if (req.method == "POST") {
    // POST does its own authorization, after the scripted replies and the raw handler.
    handle_endpoint_post(req, res);
  } else if (!authorized(req)) {
    send_text(res, 401, "Unauthorized");
  } else if (req.method == "DELETE") {
    const auto session = req.get_header_value(std::string(SESSION_HEADER));
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
    res.status = 200;
  } else {
    res.status = 405;
    res.set_header("Allow", "POST, DELETE");
  }

  // res.status is read after the handler has run; for streamed replies it is the status set before
  // the body is written.
  if (options_.log_requests) {
    fmt::print(stderr, "{} {} {} -> {}\n", req.method, req.path,
               req.method == "POST" ? describe_rpc(req.body) : "-", res.status);
    std::fflush(stderr);
  }
}

// Takes a snapshot of the settings under the lock. With a validator, a passing bearer token is
// enough; otherwise every configured fixed requirement must hold, and with none configured any
// request passes. For example, required_bearer "abc" needs exactly "Authorization: Bearer abc",
// including the case of the scheme.
bool LocalMcpServer::authorized(const httplib::Request& req) const {
  std::optional<std::string> bearer;
  std::function<bool(const std::string&)> validator;
  {
    std::lock_guard lock(mutex_);
    bearer = required_bearer_;
    validator = bearer_validator_;
  }
  // Called outside the lock: the validator belongs to another server with its own lock.
  if (validator) {
    constexpr std::string_view SCHEME = "Bearer ";
    const auto authorization = req.get_header_value("Authorization");
    if (authorization.starts_with(SCHEME) && validator(authorization.substr(SCHEME.size()))) {
      return true;
    }
    // Without fixed requirements the validator is the only way in.
    if (!options_.required_api_keys && !bearer) return false;
  }
  // Both headers must match exactly; a missing header reads as an empty value.
  if (options_.required_api_keys) {
    if (req.get_header_value("nv-api-key") != options_.required_api_keys->first ||
        req.get_header_value("nv-application-key") != options_.required_api_keys->second) {
      return false;
    }
  }
  if (bearer && req.get_header_value("Authorization") != "Bearer " + *bearer) return false;
  return true;
}

// Takes a snapshot of the scripted reply, raw handler and mode under the lock, then works without
// it. The raw handler is called unlocked because the mutex is not recursive and the handler may
// call back into this server.
void LocalMcpServer::handle_endpoint_post(const httplib::Request& req, httplib::Response& res) {
  std::optional<ScriptedReply> scripted;
  std::function<bool(const httplib::Request&, httplib::Response&)> raw_handler;
  ReplyMode mode;
  {
    std::lock_guard lock(mutex_);
    if (!scripted_.empty()) {
      // A scripted reply is consumed even by an unauthorized or malformed POST.
      scripted = std::move(scripted_.front());
      scripted_.pop_front();
    }
    raw_handler = raw_handler_;
    mode = mode_;
  }
  if (scripted) {
    res.status = scripted->status;
    for (const auto& [name, value] : scripted->headers) res.set_header(name, value);
    if (!scripted->content_type.empty()) res.set_header("Content-Type", scripted->content_type);
    res.body = std::move(scripted->body);
    return;
  }
  if (raw_handler && raw_handler(req, res)) return;

  if (!authorized(req)) return send_text(res, 401, "Unauthorized");

  const json message = json::parse(req.body, nullptr, false);
  // Malformed JSON and top-level scalars get plain-text 400s, not JSON-RPC errors.
  if (message.is_discarded()) return send_text(res, 400, "Invalid JSON");
  if (!message.is_object() && !message.is_array()) {
    return send_text(res, 400, "Invalid JSON-RPC message");
  }

  // A batch opens a session if any of its elements is an initialize request.
  bool initializes = is_initialize_request(message);
  if (message.is_array()) {
    for (const auto& element : message) initializes = initializes || is_initialize_request(element);
  }
  std::string session;
  if (initializes) {
    // Every initialize opens a fresh session, whatever session header it carries: this is how a
    // client that lost its session starts over.
    session = new_session_id();
    {
      std::lock_guard lock(mutex_);
      sessions_.insert(session);
    }
    res.set_header(std::string(SESSION_HEADER), session);
  } else {
    // Without initialize, the header must name a session still in sessions_. An expired or unknown
    // session gets 404 with no body, the status the Streamable HTTP transport uses to signal a
    // lost session.
    session = req.get_header_value(std::string(SESSION_HEADER));
    if (session.empty()) return send_text(res, 400, "Missing session");
    std::lock_guard lock(mutex_);
    if (!sessions_.contains(session)) {
      res.status = 404;
      return;
    }
  }

  // Every element is observed first, so cancellations and sampling replies inside a batch take
  // effect before its requests are answered.
  if (message.is_array()) {
    for (const auto& element : message) observe_client_message(session, element);
  } else {
    observe_client_message(session, message);
    // Only a single message can be a slow call; inside a batch, call_tool refuses it.
    if (handle_slow_call(session, message, mode, res)) return;
  }

  // For example, the batch [ping with id 1, a notification] gives outgoing = [[result for 1]],
  // while a batch of only notifications gives nothing and so 202.
  std::vector<json> outgoing;
  if (message.is_object()) {
    auto outcome = process_message(message, mode);
    if (outcome.reply) {
      outgoing = std::move(outcome.notifications);
      outgoing.push_back(std::move(*outcome.reply));
    }
  } else {
    // The notifications of all elements come before the single array of replies, which is last so
    // that JSON mode sends just that array.
    json replies = json::array();
    for (const auto& element : message) {
      auto outcome = process_message(element, mode);
      if (!outcome.reply) continue;
      for (auto& notification : outcome.notifications) outgoing.push_back(std::move(notification));
      replies.push_back(std::move(*outcome.reply));
    }
    if (!replies.empty()) outgoing.push_back(std::move(replies));
  }

  // With nothing to answer (only notifications or responses), the reply is 202 Accepted with no
  // body.
  if (outgoing.empty()) {
    res.status = 202;
    return;
  }
  send_messages(res, mode, std::move(outgoing));
}

}  // namespace norvane::testing

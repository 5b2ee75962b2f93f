// A small MCP server speaking the Streamable HTTP transport, for the tests and the demo. It keeps
// sessions, answers initialize, tools/list, tools/call, resources/list, prompts/list and ping,
// replies as JSON or as an event stream, serves many requests at once, and can demand API keys or
// a bearer token (fixed, or checked by a validator). Its tools: "echo" returns its text; "sleep"
// answers after {"ms"} milliseconds; "sample" (event streams only) sends the client a
// sampling/createMessage request on the call's stream and answers with the text the client
// returns. A notifications/cancelled naming an open sleep or sample call ends that call without a
// result. Tests steer it from outside: they queue scripted replies, expire its sessions, swap the
// required token, take over single requests and read back every request it received and every
// cancellation it saw.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "authority_routes.h"

namespace norvane::testing {

enum class ReplyMode { Json, EventStream };

struct RecordedRequest {
  std::string method;  // HTTP method
  std::string path;
  std::string body;
  httplib::Headers headers;

  // The first value of a header, names compared case-insensitively; "" when missing.
  std::string header(const std::string& name) const;
};

// The JSON-RPC method a request body names; "" when it names none (not JSON, a batch, a response).
std::string rpc_method(std::string_view body);

// A reply sent as it stands. An empty content_type sends no Content-Type header when the body is
// empty too; cpp-httplib labels a non-empty body without one as "text/plain".
struct ScriptedReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
};

class LocalMcpServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 = ephemeral
    std::string path = "/mcp";
    ReplyMode mode = ReplyMode::Json;
    // "nv-api-key" and "nv-application-key" values every request must carry, else 401.
    std::optional<std::pair<std::string, std::string>> required_api_keys;
    // Token every request must carry as "Authorization: Bearer <token>", else 401.
    std::optional<std::string> required_bearer;
    // Both set = serve HTTPS with this PEM certificate (chain) and private key.
    std::string tls_cert_file;
    std::string tls_key_file;
    // Writes one line per request to stderr: HTTP method, path, JSON-RPC method(s), status.
    bool log_requests = false;
    // When set, a request whose absolute-form target names an authority that these routes give
    // to another server is passed on there (or, routed nowhere, closed unanswered) instead of
    // being recorded and answered here; see deliver_by_authority.
    AuthorityRoutes authority_routes;
    // How long a "sample" call waits for the client's reply to its sampling request before it
    // answers with an error.
    std::chrono::milliseconds client_reply_timeout{30'000};
    // The stream of a "sample" call is sent without chunked framing and ends with the
    // connection. Wine's WinHTTP passes a chunk on only when the next chunk's size line arrives,
    // so the sampling request of a chunked stream, which waits for the client's reply, would
    // never reach a Windows program run under Wine.
    bool unchunked_sample_streams = false;
  };

  explicit LocalMcpServer(Options options);
  ~LocalMcpServer();  // stops and joins
  LocalMcpServer(const LocalMcpServer&) = delete;
  LocalMcpServer& operator=(const LocalMcpServer&) = delete;

  // Binds and serves on a background thread; returns once connections are accepted. Throws
  // std::runtime_error when the address cannot be bound or the TLS files cannot be loaded.
  void start();
  // Closes the listening socket and joins the server thread. Idle keep-alive connections are
  // dropped within about a second. Safe to call twice; start() may be called again afterwards.
  void stop();

  int port() const;
  std::string url() const;  // e.g. "http://127.0.0.1:PORT/mcp"

  // Queued overrides, consumed one per POST to the endpoint path, in order, before anything else
  // (authorization included) looks at the request. The request is still recorded.
  void push_reply(ScriptedReply reply);
  void set_mode(ReplyMode mode);
  void set_required_bearer(std::optional<std::string> token);
  // Accepts a request whose "Authorization: Bearer <token>" passes the validator, e.g. one tied to
  // LocalOAuthServer::is_valid_access_token. With a validator set, a request is authorized when
  // its bearer token passes it OR when it meets the fixed requirements (required_api_keys and
  // required_bearer, all of those configured), so API-key and OAuth clients can share one server;
  // with only a validator, requests without a passing bearer token get 401. Null removes it.
  void set_bearer_validator(std::function<bool(const std::string& token)> validator);
  // Forgets all sessions: the next request carrying an old Mcp-Session-Id gets 404.
  void expire_sessions();
  std::size_t session_count() const;

  // Every request received, on any path and with any method, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least count requests have been received; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // If set, called for every POST to the endpoint path after recording and after the scripted
  // replies (a queued reply wins); returns true when it produced the response itself.
  void set_raw_handler(std::function<bool(const httplib::Request&, httplib::Response&)> handler);

  // The requestId of every notifications/cancelled that named a sleep or sample call still open
  // in the same session (each such call then ends early), in order of arrival.
  std::vector<nlohmann::json> cancelled_while_open() const;
  // The requestId of every other notifications/cancelled: for a call already answered, one of
  // another session, one never made, or one the server does not keep open.
  std::vector<nlohmann::json> cancelled_not_open() const;
  // Waits until at least count sleep or sample calls are open (so a test can cancel or answer
  // one without racing its arrival); false on timeout.
  bool wait_for_open_calls(std::size_t count, std::chrono::milliseconds timeout);

 private:
  // A sleep or sample call in progress; shared between the thread that answers it and the ones
  // handling the client's later POSTs (its cancellation, its reply to the sampling request).
  struct OpenCall {
    std::string session;
    nlohmann::json id;
    std::string server_request_id;  // of the sampling request, "" when none was sent
    std::optional<nlohmann::json> client_reply;
    bool cancelled = false;
  };
  enum class CallEnd { Finished, Replied, Cancelled, TimedOut, Stopping };

  // Looks at a client's notification or response: cancellations and replies to sampling requests.
  void observe_client_message(const std::string& session, const nlohmann::json& message);
  // Handles tools/call for "sleep" and "sample"; false when the message is anything else.
  bool handle_slow_call(const std::string& session, const nlohmann::json& message, ReplyMode mode,
                        httplib::Response& res);
  // Waits until `deadline`, the call is cancelled or (when `want_reply`) the client replied.
  CallEnd wait_for_call(const OpenCall& call, std::chrono::steady_clock::time_point deadline,
                        bool want_reply);
  void close_call(const std::shared_ptr<OpenCall>& call);

  void handle(const httplib::Request& req, httplib::Response& res);
  void handle_endpoint_post(const httplib::Request& req, httplib::Response& res);
  bool authorized(const httplib::Request& req) const;

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable requests_changed_;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedReply> scripted_;
  std::set<std::string> sessions_;
  ReplyMode mode_;
  std::optional<std::string> required_bearer_;
  std::function<bool(const std::string&)> bearer_validator_;
  std::function<bool(const httplib::Request&, httplib::Response&)> raw_handler_;
  // Wakes the calls waiting in wait_for_call.
  std::condition_variable calls_changed_;
  std::vector<std::shared_ptr<OpenCall>> open_calls_;
  std::vector<nlohmann::json> cancelled_while_open_;
  std::vector<nlohmann::json> cancelled_not_open_;
  bool stopping_ = false;
  std::size_t next_server_request_ = 0;
};

}  // namespace norvane::testing

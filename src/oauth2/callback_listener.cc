// The loopback callback listener: takes one connection at a time on its own thread, reads one
// request from it (loopback_http.h) and decides what it is: the login's callback, which ends the
// wait, or anything else, which is answered and ignored.
#include "oauth2/callback_listener.h"

#include "logging/log.h"
#include "oauth2/log_target.h"
#include "oauth2/loopback_http.h"
#include "platform/tcp.h"
#include "support/encoding.h"

namespace norvane::oauth2 {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may take to deliver its whole request. Browsers send at once; the limit
// is for connections opened speculatively, or by something that never speaks, which would
// otherwise hold up every connection queued behind them.
constexpr std::chrono::seconds REQUEST_TIME_LIMIT{3};

// How long the accept loop waits per call; interrupt() cuts it short.
constexpr std::chrono::seconds ACCEPT_WAIT{10};

constexpr PlainReply DONE{200, "OK", "You can now close this window."};
constexpr PlainReply UNEXPECTED{400, "Bad Request", "Unexpected request"};
constexpr PlainReply METHOD_NOT_ALLOWED{405, "Method Not Allowed", "Method not allowed",
                                        "GET, POST"};

// The replies that refuse a request which could not be read through.
struct Refusal {
  RequestOutcome outcome;
  PlainReply reply;
  const char* why;  // for the log
};
constexpr Refusal REFUSALS[] = {
    {RequestOutcome::Malformed, {400, "Bad Request", "Bad request"}, "malformed request"},
    {RequestOutcome::HeadTooLarge,
     {431, "Request Header Fields Too Large", "Request header fields too large"},
     "request head over the size limit"},
    {RequestOutcome::BodyTooLarge,
     {413, "Content Too Large", "Content too large"},
     "request body over the size limit"},
    {RequestOutcome::UnsupportedTransferEncoding,
     {501, "Not Implemented", "Transfer-Encoding not supported"},
     "request with a Transfer-Encoding"},
};

}  // namespace

Result<std::unique_ptr<CallbackListener>> CallbackListener::start(std::string expected_state,
                                                                  int port) {
  auto socket = platform::TcpListener::bind_loopback(port);
  if (!socket) {
    // The system's own words ("Address already in use", "Permission denied") tell the user
    // whether another instance holds the port or something else is wrong.
    return fail(std::move(socket.error())
                    .context("Failed to start OAuth2 server; is another instance of "
                             "norvane_mcp_cli waiting for a response? Close that instance and "
                             "try again."));
  }
  std::unique_ptr<CallbackListener> listener(new CallbackListener());
  listener->expected_state_ = std::move(expected_state);
  listener->socket_ = std::make_unique<platform::TcpListener>(std::move(*socket));
  listener->started_ = Clock::now();
  // Connections that arrive before the thread runs wait in the socket's backlog, and a stop
  // requested before then is kept by the socket, so nothing needs to wait for the thread here.
  CallbackListener* self = listener.get();
  listener->thread_ = std::thread([self] {
    logging::register_thread("oauth-callback");
    self->serve();
    NV_DEBUG("Token server shutdown");
  });
  return listener;
}

CallbackListener::~CallbackListener() {
  if (thread_.joinable()) {
    stopping_.store(true);
    socket_->interrupt();
    thread_.join();
  }
}

void CallbackListener::serve() {
  while (!stopping_.load()) {
    auto connection = socket_->accept(ACCEPT_WAIT);
    if (!connection) {
      NV_ERROR("Failed to receive request: {}", connection.error().message());
      {
        std::lock_guard lock(mutex_);
        failure_ = std::move(connection.error());
      }
      arrived_.notify_all();
      return;
    }
    if (*connection) serve_connection(**connection);
  }
}

void CallbackListener::serve_connection(platform::TcpConnection& connection) {
  IncomingRequest request = read_request(connection, stopping_, Clock::now() + REQUEST_TIME_LIMIT);
  if (request.outcome == RequestOutcome::Abandoned) {
    if (!stopping_.load()) NV_DEBUG("Closing a callback connection that sent no whole request");
    return;
  }
  for (const auto& refusal : REFUSALS) {
    if (refusal.outcome != request.outcome) continue;
    NV_WARN("Refusing a {} on the OAuth2 callback listener", refusal.why);
    send_reply(connection, refusal.reply);
    drain(connection, stopping_);
    return;
  }

  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (request.method != "GET" && request.method != "POST") {
    NV_WARN("Ignoring a {} request to the OAuth2 callback listener: {}", request.method, path);
    send_reply(connection, METHOD_NOT_ALLOWED);
    return;
  }
  if (path != "/callback" || query_parameter(target, "state") != expected_state_) {
    NV_WARN("Ignoring unexpected request to the OAuth2 callback listener: {}", path);
    send_reply(connection, UNEXPECTED);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!target_) target_ = std::move(request.target);
  }
  arrived_.notify_all();
  send_reply(connection, DONE);
}

Result<std::string> CallbackListener::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_until(lock, started_ + timeout,
                           [&] { return target_.has_value() || failure_.has_value(); })) {
    return fail("Timeout waiting for OAuth2 response");
  }
  if (target_) return *target_;
  return fail(*failure_);
}

}  // namespace norvane::oauth2

// The loopback callback listener on cpp-httplib.
#include "oauth2/callback_listener.h"

#include <httplib.h>

#include <atomic>

#include "logging/log.h"
#include "support/encoding.h"

namespace norvane::oauth2 {
namespace {

constexpr const char* kDoneText = "You can now close this window.";

// The value of the first query parameter of that name.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  for (auto& [key, value] : form_decode(target.substr(question + 1))) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<CallbackListener>> CallbackListener::start(std::string expected_state,
                                                                  int port) {
  std::unique_ptr<CallbackListener> listener(new CallbackListener());
  listener->expected_state_ = std::move(expected_state);
  listener->server_ = std::make_unique<httplib::Server>();
  auto& server = *listener->server_;
  // A port held by someone else must fail here rather than be shared.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  CallbackListener* self = listener.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    std::string target = req.target;
    auto question = target.find('?');
    bool ours = target.substr(0, question) == "/callback" &&
                query_value(target, "state") == self->expected_state_;
    if (!ours) {
      NV_WARN("Ignoring unexpected request to the OAuth2 callback listener: {}",
              target.substr(0, question));
      res.status = 400;
      res.set_content("Unexpected request", "text/plain; charset=UTF-8");
      return;
    }
    res.set_content(kDoneText, "text/plain; charset=UTF-8");
    {
      std::lock_guard lock(self->mutex_);
      if (!self->target_) self->target_ = std::move(target);
    }
    self->arrived_.notify_all();
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  if (!server.bind_to_port("127.0.0.1", port)) {
    return fail(Error(fmt::format("cannot listen on 127.0.0.1:{}", port))
                    .context("Failed to start OAuth2 server; is another instance of "
                             "norvane_mcp_cli waiting for a response? Close that instance and "
                             "try again."));
  }
  listener->started_ = std::chrono::steady_clock::now();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  listener->thread_ = std::thread([self, finished] {
    logging::register_thread("oauth-callback");
    self->server_->listen_after_bind();
    NV_DEBUG("Token server shutdown");
    *finished = true;
  });
  // httplib ignores a stop() that comes before its accept loop runs, so the listener only counts
  // as started once that loop is up.
  while (!server.is_running() && !*finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return listener;
}

CallbackListener::~CallbackListener() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

Result<std::string> CallbackListener::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_until(lock, started_ + timeout, [&] { return target_.has_value(); })) {
    return fail("Timeout waiting for OAuth2 response");
  }
  return *target_;
}

}  // namespace norvane::oauth2

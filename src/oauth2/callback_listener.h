// The loopback listener that receives the browser's redirect at the end of an OAuth login.
//
// Only a request to "/callback" carrying the login's own `state` ends the wait. Any other request
// (another path, a missing or wrong state) is answered 400 "Unexpected request" and ignored, so
// that no other local program or web page can end or steer a login.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace norvane::platform {
class TcpConnection;
class TcpListener;
}  // namespace norvane::platform

namespace norvane::oauth2 {

inline constexpr int CALLBACK_PORT = 9124;
inline constexpr std::chrono::seconds CALLBACK_TIMEOUT{300};

class CallbackListener {
 public:
  // Binds 127.0.0.1:port and starts serving on a thread of its own.
  static Result<std::unique_ptr<CallbackListener>> start(std::string expected_state,
                                                         int port = CALLBACK_PORT);
  ~CallbackListener();

  // Waits for the matching callback and returns its request target (path and query as sent), or
  // fails with "Timeout waiting for OAuth2 response" once `timeout` has passed since start. Fails
  // with the listener's error should it stop taking connections before.
  Result<std::string> wait(std::chrono::milliseconds timeout = CALLBACK_TIMEOUT);

 private:
  CallbackListener() = default;
  // The accept loop of the listener's thread, and the handling of one connection.
  void serve();
  void serve_connection(platform::TcpConnection& connection);

  std::unique_ptr<platform::TcpListener> socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::string expected_state_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<std::string> target_;
  std::optional<Error> failure_;
};

}  // namespace norvane::oauth2

// The platform layer's loopback TCP server, on which the OAuth callback listener is built: a
// listening socket on 127.0.0.1 and the connections it accepts, every wait bounded.
// tcp_posix.cc implements it on BSD sockets, tcp_win32.cc on Winsock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace norvane::platform {

// One accepted TCP connection, closed when the object is destroyed. Every wait is bounded, so a
// peer that stalls can hold up its reader for at most the time the reader allows.
class TcpConnection {
 public:
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  ~TcpConnection();

  // Waits at most `timeout` for bytes and reads up to `size` of them. Returns how many were read,
  // 0 once the peer has closed its side, or nullopt when the time passed with nothing to read.
  Result<std::optional<std::size_t>> receive(char* buffer, std::size_t size,
                                             std::chrono::milliseconds timeout);

  // Sends all of `data`; fails when the peer takes nothing for `timeout`, or has gone.
  Result<void> send_all(std::string_view data, std::chrono::milliseconds timeout);

  // Tells the peer that nothing more will be sent (a half close); receiving goes on working.
  void shutdown_send();

  struct Impl;

 private:
  friend class TcpListener;
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listening TCP socket on the loopback interface, closed when the object is destroyed. Neither
// it nor the connections it accepts are inherited by child processes.
class TcpListener {
 public:
  // Binds 127.0.0.1:port (0 lets the system pick a free port) and listens. A port that another
  // socket holds fails to bind; one left only by connections still in TIME_WAIT can be taken:
  // POSIX sets SO_REUSEADDR for that (never SO_REUSEPORT, which would share a live port); Windows
  // behaves so with no option, and its SO_REUSEADDR would share a live port.
  static Result<TcpListener> bind_loopback(int port);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  ~TcpListener();

  // The port bound.
  int port() const;

  // Waits at most `timeout` for a connection. nullopt when none arrived in time, and at once
  // after interrupt(). A connection that the peer abandons before it is taken counts as none.
  Result<std::optional<TcpConnection>> accept(std::chrono::milliseconds timeout);

  // Makes a pending accept() return promptly (POSIX at once, Windows within 50 ms) and every later
  // one return at once. The one member that may be called from another thread while a thread
  // waits in accept().
  void interrupt();

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::platform

// Windows implementation of the loopback TCP server on Winsock: non-blocking sockets whose every
// wait happens in select, with accept waiting in short slices so that an interrupt is seen.
#include "platform/win32_util.h"

#include <atomic>
#include <memory>

#include "platform/tcp.h"

namespace norvane::platform {

using win32::windows_error;

namespace {

using Clock = std::chrono::steady_clock;

// select() cannot wait on the interrupt flag, so accept() waits in slices this long and looks at
// the flag between them.
constexpr std::chrono::milliseconds ACCEPT_WAIT_SLICE{50};

// Winsock is started once, on first use, and left running until the process ends.
std::optional<int> start_winsock() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return result;
  return std::nullopt;
}

Error socket_error(const std::string& what, int code) {
  return windows_error(what, static_cast<DWORD>(code));
}

std::string loopback_address(int port) { return "127.0.0.1:" + std::to_string(port); }

class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(SOCKET socket) : socket_(socket) {}
  OwnedSocket(OwnedSocket&& other) noexcept
      : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    reset(std::exchange(other.socket_, INVALID_SOCKET));
    return *this;
  }
  ~OwnedSocket() { reset(); }

  SOCKET get() const { return socket_; }
  void reset(SOCKET socket = INVALID_SOCKET) {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = socket;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// The sockets are non-blocking, so every wait happens here, where it has a limit.
bool set_non_blocking(SOCKET socket) {
  u_long non_blocking = 1;
  return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// Waits at most `wait` (clamped to [0, 60 s]) for the socket to become readable or writable.
// 1 when it is, 0 when the time passed, SOCKET_ERROR with the reason in WSAGetLastError().
int wait_socket(SOCKET socket, bool for_write, std::chrono::milliseconds wait) {
  long long millis = std::clamp<long long>(wait.count(), 0, 60'000);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval limit{static_cast<long>(millis / 1000), static_cast<long>((millis % 1000) * 1000)};
  // The first argument is ignored by Winsock.
  return ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &limit);
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

struct TcpConnection::Impl {
  OwnedSocket socket;
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&& other) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept = default;
TcpConnection::~TcpConnection() = default;

Result<std::optional<std::size_t>> TcpConnection::receive(char* buffer, std::size_t size,
                                                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // recv takes an int length.
  int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    int n = ::recv(impl_->socket.get(), buffer, chunk, 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(socket_error("receive", err));
    auto left = left_until(deadline);
    if (left.count() <= 0) return std::optional<std::size_t>();
    if (wait_socket(impl_->socket.get(), /*for_write=*/false, left) == SOCKET_ERROR) {
      err = ::WSAGetLastError();
      return fail(socket_error("select", err));
    }
  }
}

Result<void> TcpConnection::send_all(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    int n = ::send(impl_->socket.get(), data.data(), chunk, 0);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + timeout;
      continue;
    }
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return fail(socket_error("send", err));
    }
    auto left = left_until(deadline);
    if (left.count() <= 0) return fail("send: timed out");
    if (wait_socket(impl_->socket.get(), /*for_write=*/true, left) == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      return fail(socket_error("select", err));
    }
  }
  return {};
}

void TcpConnection::shutdown_send() { ::shutdown(impl_->socket.get(), SD_SEND); }

struct TcpListener::Impl {
  OwnedSocket socket;
  std::atomic<bool> interrupted{false};
  int port = 0;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&& other) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::bind_loopback(int port) {
  std::string where = loopback_address(port);
  if (port < 0 || port > 65535) return fail("cannot bind " + where + ": invalid port");
  if (auto err = start_winsock()) return fail(socket_error("cannot start Winsock", *err));
  auto impl = std::make_unique<Impl>();
  // Not inheritable: a child such as the browser must not keep the port open after we are done.
  impl->socket.reset(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (impl->socket.get() == INVALID_SOCKET) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot create a socket", err));
  }
  // No address option: a plain bind already takes a port left only by connections in TIME_WAIT
  // and fails on a port another socket holds. SO_REUSEADDR would share a port someone else listens
  // on. SO_EXCLUSIVEADDRUSE would refuse the port while connections accepted by an earlier
  // listener are still closing, so a second login soon after a first could fail to start.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(impl->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot bind " + where, err));
  }
  if (::listen(impl->socket.get(), SOMAXCONN) != 0) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot listen on " + where, err));
  }
  if (!set_non_blocking(impl->socket.get())) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot set up " + where, err));
  }
  int length = sizeof address;
  if (::getsockname(impl->socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot read the address of " + where, err));
  }
  impl->port = ::ntohs(address.sin_port);
  return TcpListener(std::move(impl));
}

int TcpListener::port() const { return impl_->port; }

Result<std::optional<TcpConnection>> TcpListener::accept(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (impl_->interrupted.load()) return std::optional<TcpConnection>();
    OwnedSocket client(::accept(impl_->socket.get(), nullptr, nullptr));
    if (client.get() != INVALID_SOCKET) {
      // Accepted sockets take over the listening socket's settings; both are set here anyway so
      // that nothing depends on it. Inheritance is best effort: a layered provider may refuse.
      if (!set_non_blocking(client.get())) {
        int err = ::WSAGetLastError();
        return fail(socket_error("cannot set up a connection", err));
      }
      ::SetHandleInformation(reinterpret_cast<HANDLE>(client.get()), HANDLE_FLAG_INHERIT, 0);
      return std::optional<TcpConnection>(
          TcpConnection(std::make_unique<TcpConnection::Impl>(std::move(client))));
    }
    int err = ::WSAGetLastError();
    // A connection reset between its arrival and this call is simply gone.
    if (err != WSAEWOULDBLOCK && err != WSAECONNRESET) {
      return fail(
          socket_error("cannot accept a connection on " + loopback_address(impl_->port), err));
    }
    auto left = left_until(deadline);
    if (left.count() <= 0) return std::optional<TcpConnection>();
    if (wait_socket(impl_->socket.get(), /*for_write=*/false, std::min(left, ACCEPT_WAIT_SLICE)) ==
        SOCKET_ERROR) {
      err = ::WSAGetLastError();
      return fail(socket_error("select", err));
    }
  }
}

void TcpListener::interrupt() { impl_->interrupted.store(true); }

}  // namespace norvane::platform

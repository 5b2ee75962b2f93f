// POSIX implementation of the loopback TCP server (Linux and macOS): non-blocking sockets whose
// every wait happens in poll, with a self-pipe to interrupt a pending accept.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix_io.h"
#include "platform/tcp.h"

namespace norvane::platform {

using posix::Clock;
using posix::FileDescriptor;
using posix::poll_timeout;

namespace {

#if defined(__APPLE__)
// macOS has neither SOCK_CLOEXEC, accept4 nor pipe2: the flags follow right after the call, which
// leaves a short window in which a concurrent spawn could inherit the descriptor.
bool set_cloexec_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && flags >= 0 &&
         ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
#endif

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // macOS: SO_NOSIGPIPE is set on each accepted socket instead
#endif

enum class Readiness { Ready, TimedOut, Failed };

// Waits until `fd` is ready for `events` or the deadline has passed; errno tells why on Failed.
Readiness wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd poll_fd{fd, events, 0};
    int ready = ::poll(&poll_fd, 1, poll_timeout(deadline));
    if (ready > 0) return Readiness::Ready;
    if (ready == 0 && Clock::now() >= deadline) return Readiness::TimedOut;
    if (ready < 0 && errno != EINTR) return Readiness::Failed;
  }
}

std::string loopback_address(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// Sockets are non-blocking throughout: every wait happens in poll, where it has a limit.
struct TcpConnection::Impl {
  FileDescriptor socket;
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&& other) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept = default;
TcpConnection::~TcpConnection() = default;

Result<std::optional<std::size_t>> TcpConnection::receive(char* buffer, std::size_t size,
                                                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    ssize_t n = ::recv(impl_->socket.get(), buffer, size, 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_error("receive", errno));
    switch (wait_ready(impl_->socket.get(), POLLIN, deadline)) {
      case Readiness::Ready:
        break;
      case Readiness::TimedOut:
        return std::optional<std::size_t>();
      case Readiness::Failed:
        return fail(system_error("poll socket", errno));
    }
  }
}

Result<void> TcpConnection::send_all(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::send(impl_->socket.get(), data.data(), data.size(), SEND_FLAGS);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_error("send", errno));
    switch (wait_ready(impl_->socket.get(), POLLOUT, deadline)) {
      case Readiness::Ready:
        break;
      case Readiness::TimedOut:
        return fail("send: timed out");
      case Readiness::Failed:
        return fail(system_error("poll socket", errno));
    }
  }
  return {};
}

void TcpConnection::shutdown_send() { ::shutdown(impl_->socket.get(), SHUT_WR); }

// interrupt() sets the flag and then writes a byte to the pipe, which accept() polls beside the
// socket and never drains: once woken, every later poll returns at once too.
struct TcpListener::Impl {
  FileDescriptor socket;
  FileDescriptor wake_read;
  FileDescriptor wake_write;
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
  auto impl = std::make_unique<Impl>();
#if defined(__APPLE__)
  impl->socket.reset(::socket(AF_INET, SOCK_STREAM, 0));
  if (impl->socket.get() >= 0 && !set_cloexec_nonblocking(impl->socket.get())) {
    return fail(system_error("cannot set up a socket for " + where, errno));
  }
#else
  impl->socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
#endif
  if (impl->socket.get() < 0) return fail(system_error("cannot create a socket", errno));
  // Lets a new listener take the port while connections of an earlier one sit in TIME_WAIT. It
  // does not let two sockets listen on one port; SO_REUSEPORT would, and is never set.
  int yes = 1;
  if (::setsockopt(impl->socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return fail(system_error("cannot set SO_REUSEADDR for " + where, errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(system_error("cannot bind " + where, errno));
  }
  if (::listen(impl->socket.get(), SOMAXCONN) != 0) {
    return fail(system_error("cannot listen on " + where, errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(impl->socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(system_error("cannot read the address of " + where, errno));
  }
  impl->port = ntohs(address.sin_port);

  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return fail(system_error("cannot create a pipe", errno));
  impl->wake_read.reset(fds[0]);
  impl->wake_write.reset(fds[1]);
  if (!set_cloexec_nonblocking(fds[0]) || !set_cloexec_nonblocking(fds[1])) {
    return fail(system_error("cannot set up a pipe", errno));
  }
#else
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(system_error("cannot create a pipe", errno));
  }
  impl->wake_read.reset(fds[0]);
  impl->wake_write.reset(fds[1]);
#endif
  return TcpListener(std::move(impl));
}

int TcpListener::port() const { return impl_->port; }

Result<std::optional<TcpConnection>> TcpListener::accept(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (impl_->interrupted.load()) return std::optional<TcpConnection>();
#if defined(__APPLE__)
    int fd = ::accept(impl_->socket.get(), nullptr, nullptr);
    if (fd >= 0) {
      int yes = 1;
      if (!set_cloexec_nonblocking(fd) ||
          ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes) != 0) {
        int err = errno;
        ::close(fd);
        return fail(system_error("cannot set up a connection", err));
      }
    }
#else
    int fd = ::accept4(impl_->socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#endif
    if (fd >= 0) {
      return std::optional<TcpConnection>(
          TcpConnection(std::make_unique<TcpConnection::Impl>(FileDescriptor(fd))));
    }
    // A connection reset between its arrival and this call is simply gone.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
        errno != EPROTO) {
      return fail(
          system_error("cannot accept a connection on " + loopback_address(impl_->port), errno));
    }
    if (errno == EINTR) continue;
    pollfd fds[2] = {{impl_->socket.get(), POLLIN, 0}, {impl_->wake_read.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return fail(system_error("poll socket", errno));
    if (ready == 0 && Clock::now() >= deadline) return std::optional<TcpConnection>();
  }
}

void TcpListener::interrupt() {
  impl_->interrupted.store(true);
  char byte = 1;
  // A full pipe already wakes the poll; nothing else can go wrong that matters here.
  [[maybe_unused]] ssize_t written = ::write(impl_->wake_write.get(), &byte, 1);
}

}  // namespace norvane::platform

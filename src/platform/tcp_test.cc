// Tests of the loopback TCP functions of the platform layer, with plain sockets as clients.
#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp.h"

namespace norvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
constexpr int SEND_FLAGS = 0;
void close_socket(Socket socket) { ::closesocket(socket); }
// Winsock takes the receive time-out as milliseconds in a DWORD.
void set_receive_timeout(Socket socket) {
  DWORD limit = 5000;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
               sizeof limit);
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
void close_socket(Socket socket) { ::close(socket); }
void set_receive_timeout(Socket socket) {
  timeval limit{5, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
#endif

// A connected client socket, closed with the object. The listener is bound first, which on
// Windows has started Winsock already.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    set_receive_timeout(fd_);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view text) {
    EXPECT_EQ(::send(fd_, text.data(), static_cast<int>(text.size()), SEND_FLAGS),
              static_cast<int>(text.size()));
  }
  // The next bytes received; "" at the end of the stream, "<timeout>" after 5 seconds.
  std::string receive() {
    char buffer[256];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "<timeout>" : std::string(buffer, static_cast<std::size_t>(n));
  }
  void close() {
    if (fd_ != NO_SOCKET) close_socket(fd_);
    fd_ = NO_SOCKET;
  }

 private:
  Socket fd_;
};

TEST(TcpListener, AcceptEndsAtItsTimeoutOrAtOnceOnceInterrupted) {
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_GT(listener->port(), 0);

  auto begin = Clock::now();
  auto none = listener->accept(150ms);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_GE(Clock::now() - begin, 150ms);

  // An interrupt from another thread ends a long wait...
  std::thread interrupter([&] {
    std::this_thread::sleep_for(100ms);
    listener->interrupt();
  });
  begin = Clock::now();
  auto woken = listener->accept(30s);
  interrupter.join();
  ASSERT_TRUE(woken);
  EXPECT_FALSE(*woken);
  EXPECT_LT(Clock::now() - begin, 5s);

  // ...and every later one, even with a connection waiting.
  Client client(listener->port());
  begin = Clock::now();
  auto after = listener->accept(30s);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_LT(Clock::now() - begin, 1s);
}

TEST(TcpConnection, ReceivesWithATimeoutSendsAndSeesBothEnds) {
  auto listener = TcpListener::bind_loopback(0);
  ASSERT_TRUE(listener) << listener.error().message();
  Client client(listener->port());
  auto accepted = listener->accept(5s);
  ASSERT_TRUE(accepted && *accepted);
  TcpConnection& connection = **accepted;
  char buffer[16];

  auto begin = Clock::now();
  auto nothing = connection.receive(buffer, sizeof buffer, 100ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_GE(Clock::now() - begin, 100ms);

  client.send("hello");
  auto got = connection.receive(buffer, sizeof buffer, 5s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(buffer, **got), "hello");

  ASSERT_TRUE(connection.send_all("world", 5s));
  EXPECT_EQ(client.receive(), "world");
  connection.shutdown_send();
  EXPECT_EQ(client.receive(), "");

  // The half close leaves the other direction open until the client ends it.
  client.send("more");
  got = connection.receive(buffer, sizeof buffer, 5s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(buffer, **got), "more");
  client.close();
  got = connection.receive(buffer, sizeof buffer, 5s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 0u);
}

TEST(TcpListener, APortInUseFailsToBind) {
  auto first = TcpListener::bind_loopback(0);
  ASSERT_TRUE(first) << first.error().message();
  auto second = TcpListener::bind_loopback(first->port());
  ASSERT_FALSE(second);
  const std::string prefix = "cannot bind 127.0.0.1:" + std::to_string(first->port()) + ": ";
#if defined(_WIN32)
  // WSAEADDRINUSE; its text depends on the system's language, and Wine has none.
  EXPECT_TRUE(second.error().message().starts_with(prefix)) << second.error().message();
  EXPECT_GT(second.error().message().size(), prefix.size());
#else
  EXPECT_EQ(second.error().message(), prefix + std::generic_category().message(EADDRINUSE));
#endif
}

}  // namespace
}  // namespace norvane::platform

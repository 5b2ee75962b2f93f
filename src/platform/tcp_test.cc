// Tests of the loopback TCP functions of the POSIX platform layer, with plain sockets as clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace norvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected client socket, closed with the object.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view text) {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // The next bytes received; "" at the end of the stream, "<timeout>" after 5 seconds.
  std::string receive() {
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "<timeout>" : std::string(buffer, static_cast<std::size_t>(n));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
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
  EXPECT_EQ(second.error().message(), "cannot bind 127.0.0.1:" + std::to_string(first->port()) +
                                          ": " + std::generic_category().message(EADDRINUSE));
}

}  // namespace
}  // namespace norvane::platform

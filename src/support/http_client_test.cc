#include "support/http_client.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/host/tls.h"

namespace norvane {
namespace {

// An httplib server on an ephemeral loopback port, served from a background thread.
class TestServer {
 public:
  TestServer() {
    server_.set_payload_max_length(64 << 20);
    thread_.emplace(server_);
  }
  httplib::Server& operator*() { return server_; }
  httplib::Server* operator->() { return &server_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(thread_->port()) + path;
  }

 private:
  httplib::Server server_;
  std::optional<testing::ServerThread> thread_;
};

HeaderSet credentials() {
  HeaderSet headers;
  headers.set("nv-api-key", "key", /*secret=*/true);
  headers.set("Authorization", "Bearer token", /*secret=*/true);
  headers.set("x-plain", "visible");
  headers.set("x-empty", "");
  return headers;
}

TEST(HttpClient, StreamsLargeBodiesBothWays) {
  TestServer server;
  server->Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  HeaderSet headers = credentials();
  headers.set("Content-Type", "application/json");
  std::string body(3 << 20, 'x');
  auto response = client->fetch({Method::Post, server.url("/echo"), &headers, body});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, body);
  EXPECT_EQ(*response->find("CONTENT-TYPE"), "application/json");
}

// httplib drops empty header values when it parses a request, so this peer reads the raw head.
TEST(HttpClient, SendsEmptyHeaderValues) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string head;
  std::thread peer([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(connection, reply.data(), reply.size());
    ::close(connection);
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  HeaderSet headers = credentials();
  auto response =
      client->fetch({Method::Get,
                     "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/",
                     &headers,
                     {}});
  peer.join();
  ::close(listener);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 204);
  EXPECT_NE(head.find("\r\nx-empty:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nnv-api-key: key\r\n"), std::string::npos) << head;
}

TEST(HttpClient, RedirectsKeepSecretsWithTheirOrigin) {
  TestServer origin, other;
  std::vector<std::pair<std::string, std::string>> seen;  // (server, credential headers)
  auto record = [&](const char* who) {
    return [&, who](const httplib::Request& req, httplib::Response& res) {
      seen.emplace_back(
          who, req.get_header_value("nv-api-key") + "|" + req.get_header_value("Authorization") +
                   "|" + req.get_header_value("x-plain") + "|" + req.method + "|" + req.body);
      res.set_content("done", "text/plain");
    };
  };
  origin->Post("/same", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/final");
  });
  origin->Post("/final", record("origin"));
  origin->Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", other.url("/final"));
  });
  other->Post("/final", record("other"));
  other->Get("/final", record("other"));
  origin->Post("/found", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url("/final"));
  });
  origin->Post("/see-other", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", other.url("/final"));
  });

  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  HeaderSet headers = credentials();
  for (const char* path : {"/same", "/away", "/found"}) {
    auto response = client->fetch({Method::Post, origin.url(path), &headers, "{}"});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "done");
  }
  // A POST stays a POST with its body, also on 301 and 302; a 303 answers it and is not followed.
  auto response = client->fetch({Method::Post, origin.url("/see-other"), &headers, "{}"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 303);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"origin", "key|Bearer token|visible|POST|{}"},
                      {"other", "||visible|POST|{}"},
                      {"other", "||visible|POST|{}"}}));
}

// Authorization is a credential even where the caller did not mark it as one.
TEST(HttpClient, AuthorizationNeverFollowsARedirectToAnotherOrigin) {
  TestServer origin, other;
  std::vector<std::string> seen;  // Authorization as each server got it
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                   : "(none)");
    res.set_content("done", "text/plain");
  };
  origin->Get("/same", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/final");
  });
  origin->Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url("/final"));
  });
  origin->Get("/final", record);
  other->Get("/final", record);
  HeaderSet headers;
  headers.set("authorization", "Bearer unmarked");
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  for (const char* path : {"/same", "/away"}) {
    auto response = client->fetch({Method::Get, origin.url(path), &headers, {}});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "done");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer unmarked", "(none)"}));
}

TEST(HttpClient, ABodyNobodyReadsIsNotDrained) {
  TestServer server;
  std::atomic<bool> done{false};
  server->Post("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < end) {
        if (!sink.write("more", 4)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sink.done();
      return true;
    });
  });
  class HeadOnly : public ResponseHandler {
   public:
    bool on_head(const ResponseHead& head) override {
      status = head.status;
      return false;
    }
    bool on_body(std::string_view) override {
      ADD_FAILURE() << "body delivered";
      return false;
    }
    int status = 0;
  } handler;
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  const auto started = std::chrono::steady_clock::now();
  auto sent = client->send({Method::Post, server.url("/endless"), nullptr, "{}"}, handler);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  done = true;
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(handler.status, 202);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(HttpClient, CharsetOfAContentType) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string> charset;
  } cases[] = {
      {"application/json", std::nullopt},
      {"application/json; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain;CHARSET=\"windows-1252\"", "windows-1252"},
      {"text/plain; format=flowed; charset=koi8-r ", "koi8-r"},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; charset=../../etc/x", std::nullopt},
      {"text/plain; charset=a b", std::nullopt},
      {"text/plain; xcharset=latin1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(charset_of(c.content_type), c.charset) << c.content_type;
}

TEST(HttpClient, GivesUpAfterTenRedirects) {
  TestServer server;
  int hops = 0;
  server->Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++hops;
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto response = client->fetch({Method::Get, server.url("/loop"), nullptr, {}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(hops, 11);
}

TEST(HttpClient, ReusesTheConnection) {
  TestServer server;
  std::set<std::string> peers;
  server->Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    peers.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    res.set_content("{}", "application/json");
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client->fetch({Method::Post, server.url("/p"), nullptr, "{}"}));
  }
  EXPECT_EQ(peers.size(), 1u);
}

TEST(HttpClient, SendsSeveralRequestsAtOnceAndKeepsTheirConnections) {
  TestServer server;
  std::mutex mutex;
  std::set<std::string> peers;
  server->Post("/slow", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      peers.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content("reply to " + req.body, "application/json");
  });
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  constexpr int SENDERS = 6;
  for (int round = 0; round < 2; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> bodies(SENDERS);
    std::vector<std::thread> senders;
    for (int i = 0; i < SENDERS; ++i) {
      senders.emplace_back([&, i] {
        auto reply = client->fetch({Method::Post, server.url("/slow"), nullptr, std::to_string(i)});
        if (reply) bodies[i] = reply->body;
      });
    }
    for (auto& sender : senders) sender.join();
    auto took = std::chrono::steady_clock::now() - start;
    // Each reply reached its own sender, and all of them were open at once.
    for (int i = 0; i < SENDERS; ++i) EXPECT_EQ(bodies[i], "reply to " + std::to_string(i));
    EXPECT_LT(took, std::chrono::milliseconds(1200));
  }
  // The second round went over the connections of the first.
  EXPECT_EQ(peers.size(), std::size_t(SENDERS));
}

TEST(HttpClient, ConnectionFailureNamesTheUrl) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  // Port 1 on loopback is closed on any sane test machine.
  auto response = client->fetch({Method::Get, "http://127.0.0.1:1/x", nullptr, {}});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("http://127.0.0.1:1/x"), std::string::npos);
}

TEST(HttpClient, ConnectionFailuresAtOnceEachKeepTheirOwnErrorText) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  // Many senders fail at once and give their handles back while the others take them again: each
  // error still carries libcurl's account of its own failure, not only the generic text of its
  // code ("Couldn't connect to server").
  constexpr int SENDERS = 48;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> errors(SENDERS);
    std::vector<std::thread> senders;
    for (int i = 0; i < SENDERS; ++i) {
      senders.emplace_back([&, i] {
        auto response = client->fetch({Method::Get, "http://127.0.0.1:1/x", nullptr, {}});
        errors[i] = response ? "no error" : response.error().message();
      });
    }
    for (auto& sender : senders) sender.join();
    for (const auto& error : errors) {
      EXPECT_TRUE(error.starts_with(
          "error sending request for url (http://127.0.0.1:1/x): Failed to connect to 127.0.0.1 "
          "port 1 after "))
          << error;
    }
  }
}

TEST(HeaderValues, SendableAndVisible) {
  EXPECT_TRUE(is_sendable_header_value("a\tb \xC3\xA9~"));
  EXPECT_FALSE(is_sendable_header_value("a\nb"));
  EXPECT_FALSE(is_sendable_header_value("a\x7F"));
  EXPECT_TRUE(is_visible_header_value("a\tb ~"));
  EXPECT_FALSE(is_visible_header_value("\xC3\xA9"));
  EXPECT_TRUE(is_header_name("test-drive-x.y"));
  EXPECT_FALSE(is_header_name("a b"));
  EXPECT_FALSE(is_header_name(""));
}

}  // namespace
}  // namespace norvane

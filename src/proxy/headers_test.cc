/*
 * Checks the proxy's request headers: the exact ordered default sets, the test-drive header
 * appearing only when its lower-cased text forms a valid name, and credential headers that refuse
 * unsendable values without echoing them and are marked secret.
 */
#include "proxy/headers.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Drops the secret flag so EXPECT_EQ compares only names, values and order.
std::vector<std::pair<std::string, std::string>> pairs(const HeaderSet& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers.entries()) out.emplace_back(h.name, h.value);
  return out;
}

TEST(DefaultHeaders, StreamingAndPlainSets) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs(build_default_headers(true, std::nullopt)),
            (Pairs{{"User-Agent", "norvane-mcp-cli/1.0"},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"},
                   {"Transfer-Encoding", "chunked"}}));
  // "Demo" is lower-cased into the header name.
  EXPECT_EQ(pairs(build_default_headers(false, "Demo")),
            (Pairs{{"User-Agent", "norvane-mcp-cli/1.0"},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"test-drive-demo", "1"}}));
}

TEST(DefaultHeaders, TestDriveOnlyWhenItMakesAValidName) {
  for (std::string bad : {"with space", "a:b", "tab\t", "caf\xC3\xA9"}) {
    EXPECT_EQ(build_default_headers(true, bad).find("test-drive-" + bad), nullptr) << bad;
    // Four entries is exactly the streaming base set, so nothing was added.
    EXPECT_EQ(build_default_headers(true, bad).entries().size(), 4u) << bad;
  }
  EXPECT_NE(build_default_headers(true, "x.y_z-1").find("test-drive-x.y_z-1"), nullptr);
}

TEST(CredentialHeaders, RejectControlCharactersWithoutQuotingTheValue) {
  HeaderSet headers;
  EXPECT_TRUE(add_credential_header(headers, "nv-api-key", ""));
  // Tab and non-ASCII bytes pass the check; only the newline below is refused.
  EXPECT_TRUE(add_credential_header(headers, "nv-api-key", "k\tey\xC3\xA9"));
  auto bad = add_bearer(headers, "secret-token\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("secret-token"), std::string::npos);
  // A refused value leaves the set unchanged.
  EXPECT_EQ(headers.find("Authorization"), nullptr);
  ASSERT_TRUE(add_bearer(headers, "t"));
  // Lookup ignores letter case in names.
  EXPECT_EQ(*headers.find("authorization"), "Bearer t");
  EXPECT_TRUE(headers.entries().back().secret);
}

}  // namespace
}  // namespace norvane

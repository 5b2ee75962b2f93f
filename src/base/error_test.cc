// Tests of how errors gather context on their way up and how they are shown.
#include "base/error.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Two context calls stack: each older message is pushed in front of the causes, so the innermost
// text ends up last. The kind given at construction survives both wraps.
TEST(Error, ContextPushesTheMessageDownAsACauseAndKeepsTheKind) {
  Error error = Error("Connection refused", ErrorKind::TimedOut)
                    .context("cannot reach 127.0.0.1:9")
                    .context("Failed to obtain new token");
  EXPECT_EQ(error.message(), "Failed to obtain new token");
  EXPECT_EQ(error.causes(),
            (std::vector<std::string>{"cannot reach 127.0.0.1:9", "Connection refused"}));
  EXPECT_EQ(error.kind(), ErrorKind::TimedOut);
  EXPECT_EQ(error.report(),
            "Failed to obtain new token\n\nCaused by:\n    cannot reach 127.0.0.1:9\n"
            "    Connection refused");
  // An error without causes reports its message alone, with no "Caused by:" section.
  EXPECT_EQ(Error("alone").report(), "alone");
}

// The prefix is applied to the current message only. "bad reply" becomes "Failed to create HTTP
// client: bad reply", while the cause "status 401" and the Unauthorized kind stay as they were.
TEST(Error, PrefixedPutsTheReasonInTheOneLineAndKeepsCausesAndKind) {
  Error error = Error("status 401", ErrorKind::Unauthorized)
                    .context("bad reply")
                    .prefixed("Failed to create HTTP client");
  EXPECT_EQ(error.message(), "Failed to create HTTP client: bad reply");
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"status 401"}));
  EXPECT_EQ(error.kind(), ErrorKind::Unauthorized);
}

}  // namespace
}  // namespace norvane

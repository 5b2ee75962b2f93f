// The credential lock within one process: a second taker waits for the first, up to its limit.
// Other processes, and one that dies holding the lock, are covered end to end.
#include "oauth2/credential_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "oauth2/credential_files.h"
#include "tests/support/test_support.h"

namespace norvane::oauth2 {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class CredentialLockTest : public ::testing::Test {
 protected:
  CredentialLockTest() { set_credentials_dir(dir_.path() / "Norvane"); }

  TempDir dir_;
};

TEST_F(CredentialLockTest, ASecondTakerWaitsUntilTheFirstReleases) {
  auto first = std::make_optional(CredentialLock::acquire());
  ASSERT_TRUE(*first) << (*first).error().report();
  EXPECT_FALSE((**first).waited());
  // The folder did not exist: the lock created it, and the lock file in it.
  EXPECT_TRUE(std::filesystem::exists(credentials_dir() / CREDENTIAL_LOCK_FILE));

  std::thread holder([&] {
    std::this_thread::sleep_for(400ms);
    first.reset();
  });
  const auto asked = std::chrono::steady_clock::now();
  auto second = CredentialLock::acquire(10s);
  const auto waited_for = std::chrono::steady_clock::now() - asked;
  holder.join();
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_TRUE(second->waited());
  EXPECT_GE(waited_for, 350ms);
  EXPECT_LT(waited_for, 5s);
}

TEST_F(CredentialLockTest, WaitingEndsWithAnErrorAtTheLimit) {
  auto holder = CredentialLock::acquire();
  ASSERT_TRUE(holder) << holder.error().report();
  const auto asked = std::chrono::steady_clock::now();
  auto second = CredentialLock::acquire(1s);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Gave up after 1s waiting for another copy of norvane_mcp_cli to finish obtaining "
            "credentials");
}

}  // namespace
}  // namespace norvane::oauth2

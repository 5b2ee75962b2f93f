// The credential lock: a file lock in the application folder, polled while another copy holds it.
#include "oauth2/credential_lock.h"

#include <fmt/format.h>

#include <thread>

#include "logging/log.h"
#include "oauth2/credential_files.h"
#include "oauth2/log_target.h"
#include "platform/system.h"

namespace norvane::oauth2 {

Result<CredentialLock> CredentialLock::acquire(std::chrono::seconds limit) {
  const auto dir = credentials_dir();
  // A folder that cannot be created shows up as a lock file that cannot be opened.
  (void)platform::create_private_directories(dir);
  const auto file = dir / platform::path_from_utf8(CREDENTIAL_LOCK_FILE);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (bool waited = false;; waited = true) {
    auto taken = platform::FileLock::try_lock(file);
    if (!taken) return fail(std::move(taken.error()).context("Failed to take the credential lock"));
    if (*taken) {
      if (waited)
        NV_INFO("The other copy of norvane_mcp_cli is done; reading the stored files again");
      return CredentialLock(std::move(**taken), waited);
    }
    if (!waited) {
      NV_INFO(
          "Another copy of norvane_mcp_cli is obtaining credentials; waiting for it (at most {}s)",
          limit.count());
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return fail(fmt::format(
          "Gave up after {}s waiting for another copy of norvane_mcp_cli to finish obtaining "
          "credentials",
          limit.count()));
    }
    std::this_thread::sleep_for(CREDENTIAL_LOCK_POLL_INTERVAL);
  }
}

}  // namespace norvane::oauth2

// The lock that copies of the program sharing one application folder take before they obtain a
// credential: client registration, browser login, refresh and forced refresh, and the `login` and
// `logout` commands. One copy does the work while the others wait; a copy that has waited reads
// the stored files again and uses what the other one stored instead of doing it a second time.
// Without it, copies started together each open a browser, clash on the callback port, and spend
// a rotating refresh token twice so that both lose the login.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "oauth2/callback_listener.h"
#include "platform/files.h"

namespace norvane::oauth2 {

// In the application folder; never deleted, since a lock taken on a file that was deleted and
// created again would not be the lock the other copies wait on.
inline constexpr std::string_view CREDENTIAL_LOCK_FILE = "nv_oauth2.lock";
// The longest a copy waits for another: a browser login may take the listener's whole time limit,
// and the exchanges around it some more.
inline constexpr std::chrono::seconds CREDENTIAL_LOCK_WAIT_LIMIT =
    CALLBACK_TIMEOUT + std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds CREDENTIAL_LOCK_POLL_INTERVAL{100};

class CredentialLock {
 public:
  // Takes the lock in credentials_dir(), waiting while another holder has it, for at most `limit`.
  // The folder is created when missing. A copy that ends in any way releases the lock, so no
  // left-over file ever blocks a later run. Not reentrant: a thread that holds the lock and asks
  // again waits for itself until `limit`.
  static Result<CredentialLock> acquire(std::chrono::seconds limit = CREDENTIAL_LOCK_WAIT_LIMIT);

  // Whether another holder had the lock when it was asked for.
  bool waited() const { return waited_; }

 private:
  CredentialLock(platform::FileLock file, bool waited) : file_(std::move(file)), waited_(waited) {}

  platform::FileLock file_;
  bool waited_;
};

}  // namespace norvane::oauth2

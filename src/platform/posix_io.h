// Helpers the POSIX files of the platform layer share: an owned file descriptor, whole writes,
// and poll timeouts from deadlines. Included only by *_posix.cc files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvane::platform::posix {

using Clock = std::chrono::steady_clock;

// Writes all of `data`, going on after partial writes and interrupted calls.
inline Result<void> write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(what, errno));
    }
    if (n == 0) return fail(Error(what + ": write made no progress"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  // Gives up ownership: the descriptor is no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Milliseconds left until the deadline for poll(), rounded up so that the loop never spins on a
// zero timeout just before the deadline; -1 without a deadline.
inline int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace norvane::platform::posix

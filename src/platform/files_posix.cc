// POSIX implementation of the file functions (Linux and macOS): private folders and files by
// their modes, the atomic save by rename(2), appends by O_APPEND.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/atomic_save.h"
#include "platform/files.h"
#include "platform/posix_io.h"

namespace norvane::platform {

Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(system_error("cannot create directory " + dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(system_error("cannot create directory " + dir.string(), errno));
  }
  return {};
}

namespace {

// Whether `file` is a private regular file (not a link) holding exactly `contents`.
bool holds_exactly(const std::filesystem::path& file, std::string_view contents) {
  posix::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_mode & 0777) != 0600 ||
      static_cast<std::size_t>(status.st_size) != contents.size()) {
    return false;
  }
  return reads_exactly(contents, [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::nullopt;
    }
  });
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents) {
  remove_stale_temp_files(file);
  // A random suffix keeps two processes that save at the same moment from sharing a temp file.
  std::random_device random;
  const auto temp = temp_path_for(file, static_cast<unsigned long>(::getpid()), random());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("cannot create " + temp.string(), errno));
  // A file that holds these bytes already is left in place: the temp file has shown that the
  // folder takes new files, and the original is on disk already, which spares the flush to disk
  // (milliseconds) that every start of the program would otherwise wait for.
  if (holds_exactly(file, contents)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return {};
  }
  auto written = posix::write_all(fd, contents, "cannot write " + temp.string());
  if (written && ::fsync(fd) != 0)
    written = fail(system_error("cannot sync " + temp.string(), errno));
  if (::close(fd) != 0 && written)
    written = fail(system_error("cannot close " + temp.string(), errno));
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) {
    written = fail(system_error("cannot rename " + temp.string() + " to " + file.string(), errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("cannot open " + file.string(), errno));
  return AppendFile(fd);
}

Result<void> AppendFile::append(std::string_view data) {
  // O_APPEND moves to the end and writes as one step, so a write() that takes the data whole
  // cannot be split by another process's appends.
  return posix::write_all(static_cast<int>(file_.get()), data, "cannot append");
}

void FileHandle::reset(std::intptr_t handle) {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = handle;
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
  FileHandle opened(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const int fd = static_cast<int>(opened.get());
  if (fd < 0) return fail(system_error("cannot open " + file.string(), errno));
  // flock(2), not fcntl(2): an fcntl lock belongs to the process, so a second lock in the same
  // process would succeed, and closing any descriptor of the file would drop it.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(opened));
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return fail(system_error("cannot lock " + file.string(), errno));
  }
}

}  // namespace norvane::platform

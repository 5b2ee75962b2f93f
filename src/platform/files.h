// The platform layer's file functions: private folders, atomic replacement of a file's content,
// files opened for appending, and locks that several processes take turns on. files_posix.cc
// implements them for Linux and macOS, files_win32.cc for Windows; the parts of the atomic save
// that are the same on both live in atomic_save.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvane::platform {

// Creates a folder and its missing ancestors. Folders created here are private to the user
// (0700 on POSIX). Existing folders are left as they are.
Result<void> create_private_directories(const std::filesystem::path& dir);

// How long a temp file of an atomic save may stay untouched before it counts as abandoned.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{1};

// Replaces a file's whole content atomically: writes a temporary file in the same folder, flushes
// it and renames it over the target, so readers see the old or the new content, never a part.
// The file is private to the user (0600 on POSIX). The folder must exist. A file that already
// holds exactly these bytes (and is private, on POSIX) is left in place once a temp file has
// shown that the folder takes writes, so an unchanged save costs no flush to disk.
// The temp file is named "<file>.tmp<pid>_<random>". Temp files of that pattern for the same
// file that were last modified STALE_TEMP_AGE or longer ago are left over from saves cut short,
// and are removed first; younger ones may belong to a save in progress and are left alone.
Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents);

// An open file of the system (a descriptor on POSIX, a HANDLE on Windows), closed when the object
// is destroyed; -1 when there is none.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(std::intptr_t handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, -1));
    return *this;
  }
  ~FileHandle() { reset(); }

  std::intptr_t get() const { return handle_; }
  // Closes the file held, if any, and holds `handle` instead.
  void reset(std::intptr_t handle = -1);

 private:
  std::intptr_t handle_ = -1;
};

// A file opened for appending only, closed when the object is destroyed. Every write lands at the
// file's end as it is at that moment, also when other processes append to the same file, and one
// append() is one system call whenever the system takes the data whole, so the data of a call is
// not cut by theirs. Not inherited by child processes.
class AppendFile {
 public:
  // Opens the file for appending, creating it private to the user (0600 on POSIX) when missing.
  // Other processes may read, append to, rename and delete it meanwhile.
  static Result<AppendFile> open(const std::filesystem::path& file);

  // Appends all of `data`. A write that takes only part of it goes on with the rest, at the
  // file's end again.
  Result<void> append(std::string_view data);

 private:
  explicit AppendFile(std::intptr_t handle) : file_(handle) {}

  FileHandle file_;
};

// An exclusive advisory lock on a whole file, shared by every process that locks the same file
// this way. The lock belongs to the open file: it is released when the object is destroyed, and
// also when the process ends in any way, so a process that dies never leaves it taken. Two
// objects conflict even within one process. Other processes can still read and write the file;
// only takers of this lock wait for each other.
class FileLock {
 public:
  // Opens the file, creating it empty and private to the user (0600 on POSIX) when missing, and
  // takes the lock without waiting: nullopt when another holder has it. The folder must exist.
  // Not inherited by child processes.
  static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& file);

 private:
  // Closing the file releases the lock.
  explicit FileLock(FileHandle file) : file_(std::move(file)) {}

  FileHandle file_;
};

}  // namespace norvane::platform

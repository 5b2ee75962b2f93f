// Windows implementation of the file functions: folders and files inherit the ACL of the user's
// profile folder, the atomic save renames with MoveFileExW, appends go through FILE_APPEND_DATA.
#include "platform/win32_util.h"

#include <chrono>
#include <random>

#include "platform/atomic_save.h"
#include "platform/files.h"
#include "platform/system.h"

namespace norvane::platform {

using win32::OwnedHandle;
using win32::windows_error;

// No ACL is set here. A folder inherits the ACL of its parent, and the folders this program
// creates lie under the user's LOCALAPPDATA (or APPDATA), whose profile ACL already grants access
// to the user, SYSTEM and Administrators only. The C:\ProgramData fallback is shared by all users
// and its children stay readable by them; it is used only when neither variable is set.
Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return fail(
        windows_error("cannot create directory " + path_to_utf8(dir), ERROR_ALREADY_EXISTS));
  }
  // A root ("C:\", "C:", "\\server\share") is its own parent; it must exist already.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    // Another process may have created it between the check and here.
    if (err != ERROR_ALREADY_EXISTS) {
      return fail(windows_error("cannot create directory " + path_to_utf8(dir), err));
    }
  }
  return {};
}

namespace {

// Whether `file` is a regular file (not a link or other reparse point) holding exactly `contents`.
bool holds_exactly(const std::filesystem::path& file, std::string_view contents) {
  OwnedHandle handle(::CreateFileW(file.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  if (!::GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !::GetFileSizeEx(handle.get(), &size) ||
      static_cast<unsigned long long>(size.QuadPart) != contents.size()) {
    return false;
  }
  return reads_exactly(contents,
                       [&](char* buffer, std::size_t wanted) -> std::optional<std::size_t> {
                         DWORD got = 0;
                         DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wanted, 1 << 20));
                         if (!::ReadFile(handle.get(), buffer, chunk, &got, nullptr))
                           return std::nullopt;
                         return static_cast<std::size_t>(got);
                       });
}

// How long a rename waits for others to let go of the target.
constexpr std::chrono::milliseconds RENAME_PATIENCE{2000};

// Renames `temp` over `file`; ERROR_SUCCESS or the reason it failed. Unlike rename(2), replacing
// a file fails with ERROR_ACCESS_DENIED (or a sharing violation) while anyone has it open, even
// with FILE_SHARE_DELETE: another save comparing its content, a reader of the configuration, a
// virus scanner. They hold it for moments, so the rename is tried again for a while; a file that
// stays held fails with that error and keeps its old content.
DWORD rename_over(const std::filesystem::path& temp, const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + RENAME_PATIENCE;
  for (DWORD pause_ms = 1;; pause_ms = std::min<DWORD>(pause_ms * 2, 50)) {
    if (::MoveFileExW(temp.c_str(), file.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= deadline) {
      return err;
    }
    ::Sleep(pause_ms);
  }
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents) {
  // A temp file still open by its writer cannot be deleted by the clean-up: it is opened without
  // FILE_SHARE_DELETE.
  remove_stale_temp_files(file);
  // A random suffix keeps two processes that save at the same moment from sharing a temp file.
  std::random_device random;
  const auto temp = temp_path_for(file, ::GetCurrentProcessId(), random());
  const std::string temp_text = path_to_utf8(temp);

  HANDLE handle = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("cannot create " + temp_text, err));
  }
  // A file that holds these bytes already is left in place: the temp file has shown that the
  // folder takes new files, and the original is on disk already, which spares the flush to disk
  // that every start of the program would otherwise wait for.
  if (holds_exactly(file, contents)) {
    ::CloseHandle(handle);
    ::DeleteFileW(temp.c_str());
    return {};
  }
  auto written = win32::write_all(handle, contents, "cannot write " + temp_text);
  if (written && !::FlushFileBuffers(handle)) {
    DWORD err = ::GetLastError();
    written = fail(windows_error("cannot sync " + temp_text, err));
  }
  if (!::CloseHandle(handle) && written) {
    DWORD err = ::GetLastError();
    written = fail(windows_error("cannot close " + temp_text, err));
  }
  if (written) {
    if (DWORD err = rename_over(temp, file); err != ERROR_SUCCESS) {
      written =
          fail(windows_error("cannot rename " + temp_text + " to " + path_to_utf8(file), err));
    }
  }
  if (!written) ::DeleteFileW(temp.c_str());
  return written;
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& file) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put every write at the current end
  // of the file, so two processes appending to one log never overwrite each other. Read access
  // is only there because byte-range locks need it (see append). Sharing delete lets the file be
  // removed or renamed while open. The handle is not inheritable, like O_CLOEXEC. No ACL is set,
  // as for the folders: the file inherits the profile folder's.
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("cannot open " + path_to_utf8(file), err));
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(handle));
}

Result<void> AppendFile::append(std::string_view data) {
  // One WriteFile per call (below 1 GiB): with FILE_APPEND_DATA Windows moves to the end and
  // writes as one step. Wine does not: it reads the file's size and then writes there, so two
  // handles appending at once write over each other's data. Holding an exclusive lock on one
  // byte far past any real end while writing makes the appends of every handle that does the
  // same take turns; no write ever reaches that byte, so nothing else is held up. Without the
  // lock (a file system that has none) the write still goes ahead.
  HANDLE handle = reinterpret_cast<HANDLE>(file_.get());
  OVERLAPPED turn{};
  turn.Offset = 0xFFFFFFFEu;
  turn.OffsetHigh = 0x7FFFFFFFu;
  const bool locked = ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
  auto written = win32::write_all(handle, data, "cannot append");
  if (locked) ::UnlockFileEx(handle, 0, 1, 0, &turn);
  return written;
}

void FileHandle::reset(std::intptr_t handle) {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = handle;
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
  // Sharing read, write and delete: the lock, not the sharing mode, is what other takers wait on.
  // Not inheritable, like O_CLOEXEC.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("cannot open " + path_to_utf8(file), err));
  }
  FileHandle opened(reinterpret_cast<std::intptr_t>(handle));
  // One byte at offset 0 stands for the whole file; every taker locks the same byte. The system
  // releases a handle's locks when the handle is closed or its process ends.
  OVERLAPPED at_start{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at_start) != 0) {
    return FileLock(std::move(opened));
  }
  DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::nullopt;
  return fail(windows_error("cannot lock " + path_to_utf8(file), err));
}

}  // namespace norvane::platform

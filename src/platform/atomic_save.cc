// The system-independent parts of the atomic save: temp names, stale temp clean-up and the
// comparison of a file's content with the bytes to be saved.
#include "platform/atomic_save.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace norvane::platform {
namespace {

using NativeString = std::filesystem::path::string_type;
using NativeView = std::basic_string_view<std::filesystem::path::value_type>;

bool is_decimal(NativeView text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](auto c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& file, unsigned long pid,
                                    unsigned random) {
  auto temp = file;
  temp += ".tmp" + std::to_string(pid) + "_" + std::to_string(random);
  return temp;
}

bool is_temp_name_of(const std::filesystem::path& name_path,
                     const std::filesystem::path& file_name_path) {
  const NativeString& name_storage = name_path.native();
  const NativeString& file_name = file_name_path.native();
  NativeView name = name_storage;
  static constexpr std::filesystem::path::value_type TEMP_TAG[] = {'.', 't', 'm', 'p', 0};
  const NativeView tag = TEMP_TAG;
  if (!name.starts_with(file_name) || !name.substr(file_name.size()).starts_with(tag)) {
    return false;
  }
  name.remove_prefix(file_name.size() + tag.size());
  auto underscore = name.find('_');
  return underscore != NativeView::npos && is_decimal(name.substr(0, underscore)) &&
         is_decimal(name.substr(underscore + 1));
}

// A process that ends between writing its temp file and renaming it (the stdin reader ends the
// process as soon as the client closes stdin, whatever start-up is doing) leaves the temp file
// behind, and such files would pile up. They are removed here, each save of a file clearing its
// own. Other processes may be saving the same file at this moment, so only temp files that no
// save can still be writing go: a save takes milliseconds from creating its temp file to
// renaming it, so a temp file untouched for STALE_TEMP_AGE is abandoned. The owner's pid in the
// name is no proof: pids are reused, and a process in another pid namespace may share the folder.
void remove_stale_temp_files(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  const std::filesystem::path file_name = file.filename();
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::directory_iterator entries(dir, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (!is_temp_name_of(entries->path().filename(), file_name)) continue;
    std::error_code ignored;
    auto modified = entries->last_write_time(ignored);
    if (ignored || now - modified < STALE_TEMP_AGE) continue;
    std::filesystem::remove(entries->path(), ignored);
  }
}

bool reads_exactly(std::string_view contents, const ReadSome& read) {
  std::array<char, 64 * 1024> buffer;
  std::size_t matched = 0;
  for (;;) {
    // One byte more than is left is asked for, so a file that is longer does not match.
    std::size_t want = std::min(buffer.size(), contents.size() - matched + 1);
    auto got = read(buffer.data(), want);
    if (!got) return false;
    if (*got == 0) return matched == contents.size();
    if (*got > contents.size() - matched ||
        std::string_view(buffer.data(), *got) != contents.substr(matched, *got)) {
      return false;
    }
    matched += *got;
  }
}

}  // namespace norvane::platform

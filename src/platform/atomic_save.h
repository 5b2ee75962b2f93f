// The parts of the atomic save (replace_file_atomically) that are the same on every system: the
// temp file's name, the clean-up of temp files that saves cut short left behind, and the check
// that a file holds exactly the bytes to be saved, which lets an unchanged save skip the flush.
// The system files open, write, flush and rename.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace norvane::platform {

// "<file>.tmp<pid>_<random>": the temp file a save of `file` writes before renaming it.
std::filesystem::path temp_path_for(const std::filesystem::path& file, unsigned long pid,
                                    unsigned random);

// Whether `name` is that of a temp file of a save of `file_name` (temp_path_for's pattern, both
// numbers in decimal). Names compare as stored; the program spells its own file names the same
// way each time.
bool is_temp_name_of(const std::filesystem::path& name, const std::filesystem::path& file_name);

// Removes the temp files of saves of `file` that were last modified STALE_TEMP_AGE or longer ago
// (best effort).
void remove_stale_temp_files(const std::filesystem::path& file);

// Reads up to `size` bytes into `buffer`; the count read, 0 at the end, nullopt on an error.
using ReadSome = std::function<std::optional<std::size_t>(char* buffer, std::size_t size)>;

// Whether reading an open file through `read` gives exactly `contents` and then its end. Reads at
// most one byte more than `contents` holds, and stops at the first difference.
bool reads_exactly(std::string_view contents, const ReadSome& read);

}  // namespace norvane::platform

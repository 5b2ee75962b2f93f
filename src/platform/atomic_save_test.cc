// Tests of the atomic save's clean-up of temp files that earlier saves left behind: abandoned
// ones go, those another save may still be writing stay, and saves running side by side all
// succeed; and of the check that a file already holds the bytes to be saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "platform/atomic_save.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace norvane::platform {
namespace {

using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes a file whose last modification lies `age` in the past.
void write_aged(const std::filesystem::path& file, std::chrono::seconds age) {
  write_file(file, "partial");
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
}

TEST(AtomicSave, RemovesAbandonedTempFilesOfTheSavedFileOnly) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto file = dir.path() / "norvane_mcp_cli.json";
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  } entries[] = {
      {"norvane_mcp_cli.json.tmp4242_3141592653", 61s, true},
      {"norvane_mcp_cli.json.tmp1_0", 24h, true},
      // Young enough to belong to a save in progress in another process.
      {"norvane_mcp_cli.json.tmp77_12345", 0s, false},
      {"norvane_mcp_cli.json.tmp78_12345", 50s, false},
      // Not of the pattern, or of another file.
      {"norvane_mcp_cli.json.tmp1_2.bak", 24h, false},
      {"norvane_mcp_cli.json.tmp_2", 24h, false},
      {"norvane_mcp_cli.json.tmp1_", 24h, false},
      {"norvane_mcp_cli.json.tmpx_2", 24h, false},
      {"norvane_mcp_cli.json.tmp", 24h, false},
      {"norvane_mcp_cli.json.old", 24h, false},
      {"nv_oauth2_token_prod_eu.tmp1_2", 24h, false},
      {"xnorvane_mcp_cli.json.tmp1_2", 24h, false},
  };
  for (const auto& entry : entries) write_aged(dir.path() / entry.name, entry.age);

  ASSERT_TRUE(replace_file_atomically(file, "{}"));
  EXPECT_EQ(read_file(file), "{}");
  std::vector<std::string> expected = {"norvane_mcp_cli.json"};
  for (const auto& entry : entries) {
    if (!entry.removed) expected.push_back(entry.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);

  // A save that changes nothing clears leftovers too.
  write_aged(dir.path() / "norvane_mcp_cli.json.tmp5_5", 2min);
  ASSERT_TRUE(replace_file_atomically(file, "{}"));
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(AtomicSave, ATempFileBeingWrittenSurvivesAnotherSaveAndCanStillBeRenamed) {
  TempDir dir;
  const auto file = dir.path() / "nv_oauth2_token_prod_custom";
  write_aged(dir.path() / "nv_oauth2_token_prod_custom.tmp1_1", std::chrono::hours(1));
  // Another process has created its temp file and is still writing it.
  const auto theirs = dir.path() / "nv_oauth2_token_prod_custom.tmp999999_7";
  write_file(theirs, "their half");
  ASSERT_TRUE(replace_file_atomically(file, "ours"));
  ASSERT_TRUE(std::filesystem::exists(theirs));
  write_file(theirs, "their whole token");
  std::filesystem::rename(theirs, file);
  EXPECT_EQ(read_file(file), "their whole token");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"nv_oauth2_token_prod_custom"});
}

TEST(AtomicSave, SavesRunningSideBySideAllSucceedAndLeaveNoTempFile) {
  TempDir dir;
  const auto file = dir.path() / "norvane_mcp_cli.json";
  write_aged(dir.path() / "norvane_mcp_cli.json.tmp3_3", std::chrono::minutes(5));
  constexpr int WRITERS = 4;
  constexpr int SAVES = 40;
  std::vector<int> failures(WRITERS, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < SAVES; ++i) {
        if (!replace_file_atomically(
                file, "writer " + std::to_string(w) + " save " + std::to_string(i))) {
          ++failures[w];
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, std::vector<int>(WRITERS, 0));
  std::set<std::string> last_saves;
  for (int w = 0; w < WRITERS; ++w) {
    last_saves.insert("writer " + std::to_string(w) + " save " + std::to_string(SAVES - 1));
  }
  EXPECT_TRUE(last_saves.contains(read_file(file))) << read_file(file);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"norvane_mcp_cli.json"});
}

// A file as a sequence of reads: each entry is what one read returns (cut to the size asked
// for, the rest coming with the next read), nullopt an error; after the last entry, the end.
struct ScriptedFile {
  std::vector<std::optional<std::string>> reads;
  std::size_t next = 0;
  std::size_t bytes_given = 0;

  std::optional<std::size_t> read(char* buffer, std::size_t size) {
    if (next == reads.size()) return 0;
    if (!reads[next]) return std::nullopt;
    std::string& chunk = *reads[next];
    std::size_t n = std::min(size, chunk.size());
    std::copy_n(chunk.begin(), n, buffer);
    chunk.erase(0, n);
    if (chunk.empty()) ++next;
    bytes_given += n;
    return n;
  }
};

TEST(AtomicSave, AFileMatchesOnlyWhenItHoldsTheSameBytesAndNothingMore) {
  const std::string big(200 * 1024, 'x');
  struct Case {
    std::string name;
    std::string contents;
    std::vector<std::optional<std::string>> reads;
    bool matches;
  } cases[] = {
      {"same, one read", "{\"a\":1}", {"{\"a\":1}"}, true},
      {"same, byte by byte", "abc", {"a", "b", "c"}, true},
      {"both empty", "", {}, true},
      {"same, larger than one buffer", big, {big}, true},
      {"shorter", "abcd", {"abc"}, false},
      {"longer", "abc", {"abcd"}, false},
      {"grew after the last byte", "abc", {"abc", "d"}, false},
      {"empty file, contents to save", "abc", {}, false},
      {"file, nothing to save", "", {"a"}, false},
      {"one byte differs", "abc", {"abd"}, false},
      {"differs in a later read", "abcdef", {"abc", "xyz"}, false},
      {"differs only at the end of a large file",
       big,
       {big.substr(0, big.size() - 1) + "y"},
       false},
      {"read error", "abc", {"ab", std::nullopt}, false},
  };
  for (auto& c : cases) {
    ScriptedFile file{c.reads};
    EXPECT_EQ(reads_exactly(c.contents, [&](char* buffer,
                                            std::size_t size) { return file.read(buffer, size); }),
              c.matches)
        << c.name;
    // Never more than one byte beyond what is to be saved is read.
    EXPECT_LE(file.bytes_given, c.contents.size() + 1) << c.name;
  }
}

TEST(AtomicSave, AnUnchangedSaveLeavesTheFileAndAChangedOneReplacesIt) {
  TempDir dir;
  const auto file = dir.path() / "norvane_mcp_cli.json";
  ASSERT_TRUE(replace_file_atomically(file, "first"));
  ASSERT_TRUE(replace_file_atomically(file, "first"));
  EXPECT_EQ(read_file(file), "first");
  // Contents that share a prefix with the file, or only its length, replace it.
  for (const std::string contents : {"firs", "first!", "First", ""}) {
    ASSERT_TRUE(replace_file_atomically(file, contents)) << contents;
    EXPECT_EQ(read_file(file), contents);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"norvane_mcp_cli.json"});
}

}  // namespace
}  // namespace norvane::platform

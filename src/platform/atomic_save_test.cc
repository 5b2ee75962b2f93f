// Tests of the atomic save's clean-up of temp files that earlier saves left behind: abandoned
// ones go, those another save may still be writing stay, and saves running side by side all
// succeed.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/platform.h"
#include "support/test_support.h"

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
  constexpr int kWriters = 4;
  constexpr int kSaves = 40;
  std::vector<int> failures(kWriters, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        if (!replace_file_atomically(file, "writer " + std::to_string(w) + " save " +
                                               std::to_string(i))) {
          ++failures[w];
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  std::set<std::string> last_saves;
  for (int w = 0; w < kWriters; ++w) {
    last_saves.insert("writer " + std::to_string(w) + " save " + std::to_string(kSaves - 1));
  }
  EXPECT_TRUE(last_saves.contains(read_file(file))) << read_file(file);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"norvane_mcp_cli.json"});
}

}  // namespace
}  // namespace norvane::platform

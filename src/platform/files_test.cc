// Tests of files opened for appending: several handles on one file, written from several threads
// at once, as when runs of the program share the day's log file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace norvane::platform {
namespace {

using testing::HAS_POSIX_MODES;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

TEST(AppendFileTest, AppendsThroughSeparateHandlesAtOnceNeitherOverlapNorGetLost) {
  TempDir dir;
  const auto file = dir.path() / "shared.log";
  constexpr int HANDLES = 4, RECORDS = 400;
  // Records of differing lengths, so that a write placed at a stale end shows as a cut record.
  auto record = [](int h, int i) {
    return fmt::format("handle {} record {} {}\n", h, i,
                       std::string(10 + (i * 131 + h * 17) % 700, static_cast<char>('a' + h)));
  };
  std::vector<std::thread> threads;
  for (int h = 0; h < HANDLES; ++h) {
    threads.emplace_back([&, h] {
      auto appender = AppendFile::open(file);
      ASSERT_TRUE(appender) << appender.error().report();
      for (int i = 0; i < RECORDS; ++i) {
        auto appended = appender->append(record(h, i));
        ASSERT_TRUE(appended) << appended.error().report();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream content(read_file(file));
  std::vector<int> next(HANDLES, 0);
  std::string line;
  int broken = 0;
  while (std::getline(content, line)) {
    int h = -1, i = -1;
    if (std::sscanf(line.c_str(), "handle %d record %d", &h, &i) != 2 || h < 0 || h >= HANDLES ||
        line + "\n" != record(h, i) || i != next[h]) {
      ++broken;
      continue;
    }
    ++next[h];
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(next, std::vector<int>(HANDLES, RECORDS));
}

TEST(FileLockTest, OneHolderAtATimeUntilItIsDestroyed) {
  TempDir dir;
  const auto file = dir.path() / "turns.lock";
  auto first = FileLock::try_lock(file);
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_TRUE(*first);
  if (HAS_POSIX_MODES) {
    EXPECT_EQ(mode_of(file), 0600u);
  }

  // Another open of the same file is refused, also within this process; moving the lock keeps it.
  FileLock moved = std::move(**first);
  first->reset();
  auto refused = FileLock::try_lock(file);
  ASSERT_TRUE(refused) << refused.error().report();
  EXPECT_FALSE(*refused);

  { FileLock released = std::move(moved); }
  auto second = FileLock::try_lock(file);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_TRUE(*second);
}

TEST(FileLockTest, AFolderThatDoesNotExistIsAnError) {
  TempDir dir;
  auto taken = FileLock::try_lock(dir.path() / "missing" / "turns.lock");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("cannot open"), std::string::npos)
      << taken.error().message();
}

}  // namespace
}  // namespace norvane::platform

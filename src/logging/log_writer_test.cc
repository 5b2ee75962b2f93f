#include "logging/log_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "logging/log_format.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace norvane::logging {
namespace {

// Makes `link` a symbolic link to the file `target`; false when the system made none. libstdc++
// has no symbolic links on Windows, where creating one needs developer mode or a privilege, and
// Wine 8's CreateSymbolicLinkW reports success without making anything.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::filesystem::create_symlink(target, link);
  return true;
#endif
}

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::entry_names;
using testing::read_file;
using testing::running_under_wine;
using testing::TempDir;

constexpr auto DAY1 = sys_days{2026y / 1 / 21};
constexpr auto DAY2 = sys_days{2026y / 1 / 22};
const std::string FILE1 = "norvane_mcp_cli.log.2026-01-21";
const std::string FILE2 = "norvane_mcp_cli.log.2026-01-22";

// A clock the test sets by hand. It can also be held: a read then blocks until release(), which
// stalls the writer thread in front of its next line.
class TestClock {
 public:
  explicit TestClock(system_clock::time_point now) : now_(now) {}

  LogWriter::Clock clock() {
    return [this] { return read(); };
  }

  void set(system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }

  // Waits until some reader is blocked by hold().
  bool wait_for_blocked_reader() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return blocked_ > 0; });
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  system_clock::time_point read() {
    std::unique_lock lock(mutex_);
    if (held_) {
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      --blocked_;
    }
    return now_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  system_clock::time_point now_;
  bool held_ = false;
  int blocked_ = 0;
};

class LogWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<LogWriter> start(std::size_t capacity = LOG_QUEUE_CAPACITY) {
    LogWriter::Options options;
    options.dir = dir_;
    options.clock = clock_.clock();
    options.capacity = capacity;
    options.diagnostics = diagnostics_;
    auto writer = LogWriter::start(std::move(options));
    if (!writer) ADD_FAILURE() << writer.error().report();
    return writer ? std::move(*writer) : nullptr;
  }

  std::string diagnostics() {
    std::fflush(diagnostics_);
    std::rewind(diagnostics_);
    std::string text;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, diagnostics_))
      text.append(buffer, n);
    return text;
  }

  void TearDown() override { std::fclose(diagnostics_); }

  TempDir temp_;
  std::filesystem::path dir_ = temp_.path() / "Norvane" / "logs";
  TestClock clock_{DAY1 + 12h};
  std::FILE* diagnostics_ = std::tmpfile();
};

TEST_F(LogWriterTest, StartCreatesTheFolderAndTheDayFileBeforeAnyLine) {
  auto writer = start();
  ASSERT_TRUE(writer);
  EXPECT_EQ(entry_names(dir_), std::set<std::string>{FILE1});
  EXPECT_EQ(read_file(dir_ / FILE1), "");
}

TEST_F(LogWriterTest, StartReturnsFolderErrorsUnchanged) {
  // A regular file where a folder should be.
  std::ofstream(temp_.path() / "Norvane") << "not a folder";
  auto expected = platform::create_private_directories(dir_);
  ASSERT_FALSE(expected);

  LogWriter::Options options;
  options.dir = dir_;
  auto writer = LogWriter::start(std::move(options));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), expected.error().message());
  EXPECT_TRUE(writer.error().causes().empty());
}

TEST_F(LogWriterTest, StartReportsAnUnopenableDayFile) {
  std::filesystem::create_directories(dir_ / FILE1);
  LogWriter::Options options;
  options.dir = dir_;
  options.clock = clock_.clock();
  auto writer = LogWriter::start(std::move(options));
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), "failed to create initial log file");
  ASSERT_EQ(writer.error().causes().size(), 1u);
  EXPECT_TRUE(writer.error().causes()[0].starts_with("cannot open ")) << writer.error().report();
}

TEST_F(LogWriterTest, FlushMakesLinesFromManyThreadsReadableWholeAndInOrder) {
  auto writer = start();
  ASSERT_TRUE(writer);
  constexpr int THREADS = 4, LINES = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < LINES; ++i) {
        EXPECT_TRUE(
            writer->push(fmt::format("thread {} line {} {}\n", t, i, std::string(50, 'x'))));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(writer->flush(5s));

  std::istringstream content(read_file(dir_ / FILE1));
  std::vector<int> next(THREADS, 0);
  std::string line;
  int count = 0;
  while (std::getline(content, line)) {
    ++count;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(line, fmt::format("thread {} line {} {}", t, i, std::string(50, 'x')));
    EXPECT_EQ(i, next[t]++) << "lines of one thread must keep their order";
  }
  EXPECT_EQ(count, THREADS * LINES);
}

TEST_F(LogWriterTest, DestroyingTheWriterWritesWhatIsQueued) {
  auto writer = start();
  ASSERT_TRUE(writer);
  for (int i = 0; i < 100; ++i) writer->push(fmt::format("{}\n", i));
  writer.reset();
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += fmt::format("{}\n", i);
  EXPECT_EQ(read_file(dir_ / FILE1), expected);
}

TEST_F(LogWriterTest, TwoWritersAppendToTheSameDayFile) {
  std::filesystem::create_directories(dir_);
  // Binary, so that Windows writes the line feed as it is, like the earlier run's writer did.
  testing::write_file(dir_ / FILE1, "earlier run\n");
  auto first = start();
  auto second = start();
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 3; ++i) {
    first->push(fmt::format("first {}\n", i));
    ASSERT_TRUE(first->flush(5s));
    second->push(fmt::format("second {}\n", i));
    ASSERT_TRUE(second->flush(5s));
  }
  EXPECT_EQ(read_file(dir_ / FILE1),
            "earlier run\nfirst 0\nsecond 0\nfirst 1\nsecond 1\nfirst 2\nsecond 2\n");
}

TEST_F(LogWriterTest, SwitchesToANewFileWhenTheUtcDayChanges) {
  auto writer = start();
  ASSERT_TRUE(writer);
  clock_.set(DAY2 - 1us);
  writer->push("before midnight\n");
  ASSERT_TRUE(writer->flush(5s));
  clock_.set(DAY2);
  writer->push("after midnight\n");
  writer->push("later\n");
  ASSERT_TRUE(writer->flush(5s));
  // No line on the 24th: no file for it.
  clock_.set(DAY2 + days(2));
  ASSERT_TRUE(writer->flush(5s));
  writer.reset();

  EXPECT_EQ(entry_names(dir_), (std::set<std::string>{FILE1, FILE2}));
  EXPECT_EQ(read_file(dir_ / FILE1), "before midnight\n");
  EXPECT_EQ(read_file(dir_ / FILE2), "after midnight\nlater\n");
  EXPECT_EQ(diagnostics(), "");
}

TEST_F(LogWriterTest, RecreatesAMissingFolderForTheNewDay) {
  if (running_under_wine()) {
    // Under Wine the folder cannot be removed while the writer holds the day's file. Windows 10
    // and 11 on NTFS take a deleted file's name away at once when every handle to it shares
    // delete; Wine 8 keeps the file listed until its last handle closes and refuses the POSIX
    // semantics of FileDispositionInfoEx. As Wine also lets DeleteFileW succeed again on the
    // delete-pending file, remove_all deletes it and retries the folder until the handle closes.
    GTEST_SKIP() << "Wine keeps a deleted file that is still open in its folder";
  }
  auto writer = start();
  ASSERT_TRUE(writer);
  std::filesystem::remove_all(temp_.path() / "Norvane");
  clock_.set(DAY2 + 1h);
  writer->push("new day\n");
  ASSERT_TRUE(writer->flush(5s));
  EXPECT_EQ(read_file(dir_ / FILE2), "new day\n");
  EXPECT_EQ(diagnostics(), "");
}

TEST_F(LogWriterTest, KeepsThePreviousFileWhenTheNewDayCannotBeOpened) {
  struct Case {
    const char* name;
    void (*break_day2)(const std::filesystem::path& dir, const std::filesystem::path& moved);
    const char* reason;
    bool folder_moved;
  } cases[] = {
      {"folder replaced by a file",
       [](const std::filesystem::path& dir, const std::filesystem::path& moved) {
         std::filesystem::rename(dir, moved);
         std::ofstream(dir) << "in the way";
       },
       "failed to create log directory", true},
      {"day file is a folder",
       [](const std::filesystem::path& dir, const std::filesystem::path&) {
         std::filesystem::create_directory(dir / FILE2);
       },
       "failed to create initial log file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp_.path() / "Norvane");
    clock_.set(DAY1 + 12h);
    std::fclose(diagnostics_);
    diagnostics_ = std::tmpfile();
    auto writer = start();
    ASSERT_TRUE(writer);
    writer->push("day one\n");
    ASSERT_TRUE(writer->flush(5s));

    auto moved = temp_.path() / "Norvane" / "moved";
    c.break_day2(dir_, moved);
    clock_.set(DAY2 + 1h);
    writer->push("day two\n");
    writer->push("still day two\n");
    ASSERT_TRUE(writer->flush(5s));
    writer.reset();

    auto old_file = (c.folder_moved ? moved : dir_) / FILE1;
    EXPECT_EQ(read_file(old_file), "day one\nday two\nstill day two\n");
    // Reported once for the day, not once per line.
    EXPECT_EQ(diagnostics(), fmt::format("Couldn't create writer for logs: {}\n", c.reason));
  }
}

TEST_F(LogWriterTest, RetriesAFailedDaySwitchWithLaterLines) {
  auto writer = start();
  ASSERT_TRUE(writer);
  writer->push("day one\n");
  ASSERT_TRUE(writer->flush(5s));

  std::filesystem::create_directory(dir_ / FILE2);
  clock_.set(DAY2 + 1h);
  writer->push("day two, file blocked\n");
  ASSERT_TRUE(writer->flush(5s));
  writer->push("day two, still blocked\n");
  ASSERT_TRUE(writer->flush(5s));

  std::filesystem::remove(dir_ / FILE2);
  writer->push("day two, file free\n");
  ASSERT_TRUE(writer->flush(5s));
  writer->push("day two, later\n");
  ASSERT_TRUE(writer->flush(5s));
  writer.reset();

  EXPECT_EQ(read_file(dir_ / FILE1), "day one\nday two, file blocked\nday two, still blocked\n");
  EXPECT_EQ(read_file(dir_ / FILE2), "day two, file free\nday two, later\n");
  EXPECT_EQ(diagnostics(), "Couldn't create writer for logs: failed to create initial log file\n");
}

TEST_F(LogWriterTest, RemovesDailyFilesOlderThanThirtyDaysAfterItsFirstLines) {
  // Today is DAY1, 2026-01-21.
  const std::string OLD = "norvane_mcp_cli.log.2025-12-21";       // 31 days ago
  const std::string VERY_OLD = "norvane_mcp_cli.log.2024-02-29";  // years ago
  const std::string THIRTY = "norvane_mcp_cli.log.2025-12-22";    // 30 days ago
  const std::string RECENT = "norvane_mcp_cli.log.2025-12-23";    // 29 days ago
  const std::string FUTURE = "norvane_mcp_cli.log.2026-03-01";    // a clock set back
  const std::string LINK = "norvane_mcp_cli.log.2020-01-03";      // a link to a file outside
  std::set<std::string> kept = {
      FILE1,
      THIRTY,
      RECENT,
      FUTURE,
      "norvane_mcp_cli.log.2020-13-45",     // no such date
      "norvane_mcp_cli.log.2020-01-01.gz",  // not the daily name
      "other.log.2020-01-01",
      "norvane_mcp_cli.log.2020-01-02",  // a folder
  };
  // Binary writes throughout: Windows would turn a text stream's "\n" into "\r\n".
  std::filesystem::create_directories(dir_);
  for (const auto& name : kept) {
    if (name.ends_with("01-02")) continue;
    testing::write_file(dir_ / name, "kept\n");
  }
  testing::write_file(dir_ / OLD, "old\n");
  testing::write_file(dir_ / VERY_OLD, "old\n");
  std::filesystem::create_directory(dir_ / "norvane_mcp_cli.log.2020-01-02");
  testing::write_file(dir_ / "norvane_mcp_cli.log.2020-01-02" / "inside", "kept\n");
  testing::write_file(temp_.path() / "outside", "kept\n");
  // Without a link (Wine, or Windows without the right to make one) the other cases still run.
  if (make_file_link(temp_.path() / "outside", dir_ / LINK)) kept.insert(LINK);

  auto writer = start();
  ASSERT_TRUE(writer);
  writer->push("first\n");
  ASSERT_TRUE(writer->flush(5s));

  EXPECT_EQ(entry_names(dir_), kept);
  EXPECT_EQ(read_file(temp_.path() / "outside"), "kept\n");
  EXPECT_EQ(read_file(dir_ / "norvane_mcp_cli.log.2020-01-02" / "inside"), "kept\n");
  EXPECT_EQ(read_file(dir_ / FILE1), "kept\nfirst\n");
  EXPECT_EQ(diagnostics(), "");
}

// Lines of several writers on one file, as when several runs of the program log on the same
// day, must never cut into each other, however long they are.
TEST_F(LogWriterTest, WritersSharingAFileKeepTheirLinesWhole) {
  constexpr int WRITERS = 3, LINES = 1500;
  std::vector<std::unique_ptr<LogWriter>> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.push_back(start());
    ASSERT_TRUE(writers.back());
  }
  auto line_of = [](int w, int i) {
    std::size_t length = i % 10 == 0 ? 20000 + i : 50 + (i * 37) % 3000;
    return fmt::format("writer {} line {} {}\n", w, i,
                       std::string(length, static_cast<char>('a' + w)));
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < LINES; ++i) EXPECT_TRUE(writers[w]->push(line_of(w, i)));
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& writer : writers) ASSERT_TRUE(writer->flush(10s));

  std::istringstream content(read_file(dir_ / FILE1));
  std::vector<int> next(WRITERS, 0);
  std::string line;
  int broken = 0;
  while (std::getline(content, line)) {
    int w = -1, i = -1;
    if (std::sscanf(line.c_str(), "writer %d line %d", &w, &i) != 2 || w < 0 || w >= WRITERS ||
        line + "\n" != line_of(w, i)) {
      ++broken;
      continue;
    }
    EXPECT_EQ(i, next[w]++) << "lines of one writer must keep their order";
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(next, std::vector<int>(WRITERS, LINES));
}

TEST_F(LogWriterTest, FullQueueDropsNewLinesWithoutWaiting) {
  constexpr std::size_t CAPACITY = 4;
  auto writer = start(CAPACITY);
  ASSERT_TRUE(writer);

  // Stall the writer on its first line, so that nothing leaves the queue.
  clock_.hold();
  writer->push("first\n");
  ASSERT_TRUE(clock_.wait_for_blocked_reader());

  auto pushes = std::async(std::launch::async, [&] {
    std::vector<bool> accepted;
    for (int i = 0; i < 10; ++i) accepted.push_back(writer->push(fmt::format("queued {}\n", i)));
    return accepted;
  });
  bool finished = pushes.wait_for(5s) == std::future_status::ready;
  clock_.release();
  ASSERT_TRUE(finished) << "push waited for the stalled writer";
  EXPECT_EQ(pushes.get(),
            (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));

  ASSERT_TRUE(writer->flush(5s));
  // Room again once the writer has drained the queue.
  EXPECT_TRUE(writer->push("after\n"));
  ASSERT_TRUE(writer->flush(5s));
  EXPECT_EQ(read_file(dir_ / FILE1), "first\nqueued 0\nqueued 1\nqueued 2\nqueued 3\nafter\n");
}

TEST_F(LogWriterTest, FlushGivesUpAfterMaxWait) {
  auto writer = start();
  ASSERT_TRUE(writer);
  clock_.hold();
  writer->push("stuck\n");
  ASSERT_TRUE(clock_.wait_for_blocked_reader());
  auto begin = steady_clock::now();
  EXPECT_FALSE(writer->flush(50ms));
  EXPECT_GE(steady_clock::now() - begin, 50ms);
  clock_.release();
  EXPECT_TRUE(writer->flush(5s));
}

}  // namespace
}  // namespace norvane::logging

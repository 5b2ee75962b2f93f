// Tests of the process-wide logger. init_logging works once per process, so those tests run this
// test binary again as a child process (selected by an environment variable, before GoogleTest
// starts) that logs a fixed set of records; the parent then reads the log file the child wrote.
#include "logging/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "logging/log_internal.h"
#include "logging/log_target.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace norvane::logging {
namespace {

using namespace std::chrono_literals;
using testing::entry_names;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::utf8_of;

constexpr const char* CHILD_VAR = "NV_LOG_TEST_CHILD";
// The most a record's message may hold.
constexpr std::size_t LONG_MESSAGE = 64 * 1024;

std::string all_log_files(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& name : entry_names(dir)) text += read_file(dir / name);
  return text;
}

// The child: sets up the process and logging as the program does and logs from several threads.
int run_child() {
  // As main does first: among other things, Windows then writes "\n" to stderr as it stands
  // instead of "\r\n".
  platform::prepare_process();
  NV_INFO("before init");
  register_thread("main");
  // The parent names the log folder in the variable that makes this process the child.
  const auto dir = platform::path_from_utf8(platform::env_var(CHILD_VAR).value_or(""));
  if (auto init = init_logging(dir); !init) {
    fmt::print(stderr, "{}\n", init.error().report());
    return 3;
  }
  NV_INFO("started {}", "child");
  NV_TRACE("trace from logging");
  NV_DEBUG("debug from logging");
  // A library with its own target and location.
  for (auto [level, name] : {std::pair{Level::Trace, "trace"}, std::pair{Level::Debug, "debug"},
                             std::pair{Level::Info, "info"}}) {
    if (enabled(level, "some_library")) {
      emit_record(level, "some_library", "library.cc", 7, "library {}", name);
    }
  }
  std::thread([] {
    register_thread("stdin-reader");
    NV_WARN("from worker");
  }).join();
  std::thread([] { NV_INFO("from unnamed"); }).join();
  NV_ERROR("multi\nline \x1b[1mbold");
  // Longer than a line may hold: the cut falls inside the two-byte character.
  NV_DEBUG("long {}{}", std::string(LONG_MESSAGE - 5 - 1, 'x'), "\xc3\xa9 and the rest");
  NV_INFO("last");
  flush(5000ms);
  // Everything must be in the file once flush returns, without waiting for the writer to stop.
  if (!all_log_files(dir).ends_with(": last\n")) return 4;
  return 0;
}

[[maybe_unused]] const bool IS_CHILD = [] {
  if (std::getenv(CHILD_VAR) != nullptr) std::exit(run_child());
  return false;
}();

// Whether `text` fits `pattern`, in which '#' stands for one digit and '*' for one or more
// digits. (std::regex trips GCC 12's uninitialized-use warning in optimised sanitizer builds.)
bool matches(std::string_view text, std::string_view pattern) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!pattern.empty()) {
    char p = pattern.front();
    pattern.remove_prefix(1);
    if (p == '*') {
      if (text.empty() || !is_digit(text.front())) return false;
      while (!text.empty() && is_digit(text.front())) text.remove_prefix(1);
    } else if (text.empty() || (p == '#' ? !is_digit(text.front()) : text.front() != p)) {
      return false;
    } else {
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

struct ChildRun {
  int exit_code = -1;
  std::string stderr_text;
  std::string log;  // all log files
  std::set<std::string> log_files;
};

// Runs the child with LOCALAPPDATA set to `app_data` and the filter variable set or removed.
ChildRun run_logging_child(const std::filesystem::path& app_data,
                           std::optional<std::string> filter) {
  ChildRun run;
  ScopedEnv filter_env(LOG_FILTER_VAR, filter);
  ScopedEnv child_env(CHILD_VAR, utf8_of(app_data / "Norvane" / "logs"));
  // LOCALAPPDATA goes in as the child's own variable, replacing whatever it would inherit.
  auto child =
      platform::run_process(utf8_of(testing::current_executable()), {},
                            std::pair{std::string("LOCALAPPDATA"), utf8_of(app_data)}, 60s);
  if (!child) {
    ADD_FAILURE() << "cannot run the child: " << child.error().report();
    return run;
  }
  run.exit_code = child->exit_code;
  run.stderr_text = child->stderr_bytes;
  auto dir = app_data / "Norvane" / "logs";
  if (std::filesystem::is_directory(dir)) {
    run.log_files = entry_names(dir);
    run.log = all_log_files(dir);
  }
  return run;
}

TEST(Logging, WritesTheDayFileWithTheFullLineLayout) {
  TempDir temp;
  auto today = [] { return log_file_name(std::chrono::system_clock::now()); };
  auto day_before = today();
  auto run = run_logging_child(temp.path(), std::nullopt);
  auto day_after = today();
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  ASSERT_EQ(run.log_files.size(), 1u);
  auto file = *run.log_files.begin();
  EXPECT_TRUE(file == day_before || file == day_after) << file;

  const std::string time = "####-##-##T##:##:##.######Z ";
  const std::string here = "norvane_mcp_cli::logging: src/logging/log_test.cc:*: ";
  const std::vector<std::string> expected = {
      time + " INFO main ThreadId(01) " + here + "started child",
      time + "DEBUG main ThreadId(01) " + here + "debug from logging",
      time + "DEBUG main ThreadId(01) some_library: library.cc:7: library debug",
      time + " INFO main ThreadId(01) some_library: library.cc:7: library info",
      // The writer thread is number 2.
      time + " WARN stdin-reader ThreadId(03) " + here + "from worker",
      time + " INFO ThreadId(04) " + here + "from unnamed",
      // One record, one line: the line feed and the escape byte are escaped.
      time + "ERROR         main ThreadId(01) " + here + "multi\\nline \\u001b[1mbold",
      time + "DEBUG         main ThreadId(01) " + here + "long " +
          std::string(LONG_MESSAGE - 5 - 1, 'x') + "... [" +
          std::to_string(LONG_MESSAGE + std::string_view("\xc3\xa9 and the rest").size() - 1) +
          " bytes]",
      time + " INFO         main ThreadId(01) " + here + "last",
      "",
  };
  std::vector<std::string> lines;
  std::string_view rest = run.log;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  lines.emplace_back(rest);
  ASSERT_EQ(lines.size(), expected.size()) << run.log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(matches(lines[i], expected[i]))
        << "line " << i << ": " << lines[i] << "\nexpected: " << expected[i];
  }
}

TEST(Logging, FilterVariableOnlyChangesNamedTargets) {
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> written;
    std::vector<std::string> dropped;
    std::string stderr_text;
  } cases[] = {
      {std::nullopt,
       {"debug from logging", "library debug"},
       {"trace from logging", "library trace"},
       ""},
      {"warn",
       {"started child", "debug from logging", "library debug"},
       {"trace from logging"},
       ""},
      {"TRACE", {"library debug"}, {"trace from logging", "library trace"}, ""},
      {"norvane_mcp_cli::logging=trace,bogus",
       {"trace from logging", "library debug"},
       {"library trace"},
       "ignoring `bogus`: expected a level or `target=level`\n"},
      {"norvane_mcp_cli=trace", {"trace from logging"}, {"library trace"}, ""},
      {"some_library=warn", {"debug from logging"}, {"library debug", "library info"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    TempDir temp;
    auto run = run_logging_child(temp.path(), c.filter);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, c.stderr_text);
    for (const auto& message : c.written) {
      EXPECT_NE(run.log.find(": " + message + "\n"), std::string::npos) << message;
    }
    for (const auto& message : c.dropped) {
      EXPECT_EQ(run.log.find(": " + message + "\n"), std::string::npos) << message;
    }
    EXPECT_EQ(run.log.find("before init"), std::string::npos);
  }
}

TEST(Logging, InitFailsWithTheFolderError) {
  TempDir temp;
  auto blocker = temp.path() / "not_a_folder";
  std::ofstream(blocker) << "x";
  auto run = run_logging_child(blocker, std::nullopt);
  EXPECT_EQ(run.exit_code, 3);
  // The error of the folder creation itself, with nothing added.
  const std::string prefix = "cannot create directory " + utf8_of(blocker) + ": ";
  if (testing::ON_WINDOWS) {
    // The reason is the system's own text, which Windows words in the user's language.
    EXPECT_TRUE(run.stderr_text.starts_with(prefix)) << run.stderr_text;
    EXPECT_GT(run.stderr_text.size(), prefix.size() + 1) << run.stderr_text;
    EXPECT_TRUE(run.stderr_text.ends_with("\n")) << run.stderr_text;
  } else {
    EXPECT_EQ(run.stderr_text, prefix + "Not a directory\n");
  }
  EXPECT_EQ(run.log_files.size(), 0u);
}

TEST(Logging, RegisterThreadNamesTheThreadAndKeepsItsNumber) {
  struct Seen {
    std::string name;
    std::uint64_t number = 0;
    std::optional<std::string> os_name;  // none where the system cannot tell
  };
  auto observe = [] {
    auto label = current_thread_label();
    return Seen{std::string(label.name), label.number, testing::current_thread_os_name()};
  };
  Seen alpha, beta, unnamed, before_late, late;
  std::thread([&] {
    register_thread("alpha");
    alpha = observe();
  }).join();
  std::thread([&] {
    register_thread("beta");
    beta = observe();
  }).join();
  std::thread([&] {
    unnamed = observe();
    EXPECT_EQ(current_thread_label().number, unnamed.number);  // stable once given
  }).join();
  std::thread([&] {
    before_late = observe();
    register_thread("late");
    late = observe();
  }).join();

  EXPECT_EQ(alpha.name, "alpha");
  // Only Windows before 10 1607 keeps no thread names.
  if (alpha.os_name || !testing::ON_WINDOWS) {
    EXPECT_EQ(alpha.os_name, std::optional<std::string>("alpha"));
  }
  EXPECT_EQ(beta.name, "beta");
  EXPECT_GT(beta.number, alpha.number);
  EXPECT_EQ(unnamed.name, "");
  EXPECT_GT(unnamed.number, beta.number);
  EXPECT_EQ(before_late.name, "");
  EXPECT_EQ(late.name, "late");
  EXPECT_EQ(late.number, before_late.number);
}

}  // namespace
}  // namespace norvane::logging

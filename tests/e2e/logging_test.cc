// The log file as several runs of the program write it at once: every line one whole record, and
// every record there, also when the records are long and carry control characters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/host/harness.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int RUNS = 3;
constexpr int LINES_PER_RUN = 1500;

// What run `run` writes on its stdin as line `i`: not JSON, so the program logs it and goes on.
// Every tenth line is long; some carry an escape byte or a carriage return inside.
std::string input_line(int run, int i) {
  std::string payload(i % 10 == 0 ? 20000 + i : 40 + (i * 37) % 2000, static_cast<char>('a' + run));
  if (i % 7 == 3) payload.insert(payload.size() / 2, "\x1b[31m");
  if (i % 11 == 5) payload.insert(payload.size() / 3, "\r");
  return fmt::format("run-{} {} {}", run, i, payload);
}

// The record text the program writes for that line.
std::string record_text(int run, int i) {
  std::string line = input_line(run, i);
  std::string text = "Ignoring non-JSON input: ";
  for (char c : line) {
    if (c == '\x1b') {
      text += "\\u001b";
    } else if (c == '\r') {
      text += "\\r";
    } else {
      text += c;
    }
  }
  return text;
}

std::string all_logs(const std::filesystem::path& appdata) {
  std::map<std::string, std::string> files;
  std::error_code error;
  const auto dir = appdata / "Norvane" / "logs";
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    files[it->path().filename().string()] = read_file(it->path());
  }
  std::string text;
  for (const auto& [name, content] : files) text += content;
  return text;
}

// Whether a line is one whole record: time, level, thread, a target of the program and ": ".
bool is_whole_record(std::string_view line) {
  constexpr std::string_view TIME_PATTERN = "####-##-##T##:##:##.######Z ";
  if (line.size() < TIME_PATTERN.size() + 6) return false;
  for (std::size_t i = 0; i < TIME_PATTERN.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (TIME_PATTERN[i] == '#' ? !digit : line[i] != TIME_PATTERN[i]) return false;
  }
  line.remove_prefix(TIME_PATTERN.size());
  auto level = line.substr(0, 6);
  if (level != "TRACE " && level != "DEBUG " && level != " INFO " && level != " WARN " &&
      level != "ERROR ") {
    return false;
  }
  auto thread = line.find("ThreadId(");
  if (thread == std::string_view::npos || thread > 40) return false;
  auto target = line.find(") ", thread);
  if (target == std::string_view::npos) return false;
  line.remove_prefix(target + 2);
  return line.starts_with("norvane_mcp_cli: ") || line.starts_with("norvane_mcp_cli::");
}

TEST(Logging, ConcurrentRunsWriteWholeRecordsToOneFile) {
  TempDir appdata;
  Env env(appdata.path());
  env.set("NV_API_KEY", "key").set("NV_APPLICATION_KEY", "application-key");

  std::vector<ChildProcess> runs;
  for (int run = 0; run < RUNS; ++run) runs.push_back(ChildProcess::start(cli_path(), {}, env));
  std::vector<std::future<void>> writers;
  for (int run = 0; run < RUNS; ++run) {
    writers.push_back(std::async(std::launch::async, [&runs, run] {
      std::string input;
      for (int i = 0; i < LINES_PER_RUN; ++i) input += input_line(run, i) + "\n";
      runs[run].write_stdin(input);
    }));
  }
  for (auto& writer : writers) writer.get();

  // The end of stdin ends a run at once, so each run may close only once its last line is logged.
  auto last_logged = [&](int run) {
    return all_logs(appdata.path()).find(record_text(run, LINES_PER_RUN - 1) + "\n") !=
           std::string::npos;
  };
  for (int run = 0; run < RUNS; ++run) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!last_logged(run) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
  }
  for (auto& run : runs) {
    run.close_stdin();
    EXPECT_EQ(run.wait(), 0) << run.stderr_text();
    EXPECT_EQ(run.stderr_text(), "");
  }

  std::string logs = all_logs(appdata.path());
  ASSERT_TRUE(logs.ends_with("\n"));
  std::vector<int> next(RUNS, 0);
  int lines = 0, broken = 0, out_of_order = 0;
  for (std::size_t start = 0; start < logs.size();) {
    auto end = logs.find('\n', start);
    std::string_view line(logs.data() + start, end - start);
    start = end + 1;
    ++lines;
    if (!is_whole_record(line)) {
      if (++broken <= 3) ADD_FAILURE() << "not a whole record: " << line.substr(0, 200);
      continue;
    }
    auto at = line.find(": Ignoring non-JSON input: run-");
    if (at == std::string_view::npos) continue;
    int run = -1, i = -1;
    if (std::sscanf(line.data() + at, ": Ignoring non-JSON input: run-%d %d", &run, &i) != 2 ||
        run < 0 || run >= RUNS || line.substr(at + 2) != record_text(run, i)) {
      if (++broken <= 3) ADD_FAILURE() << "not a whole record: " << line.substr(0, 200);
      continue;
    }
    if (i != next[run]) ++out_of_order;
    next[run] = i + 1;
  }
  EXPECT_EQ(broken, 0) << "of " << lines << " lines";
  EXPECT_EQ(out_of_order, 0) << "records of one run keep their order, none missing";
  EXPECT_EQ(next, std::vector<int>(RUNS, LINES_PER_RUN));
}

}  // namespace
}  // namespace norvane::testing

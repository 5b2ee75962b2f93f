// nv_bench: measures the proxy side by side with a direct HTTP client and, when installed, with
// the Node.js stdio bridges from interop/node_modules. Each client runs the same MCP session
// against the bundled local server on 127.0.0.1:8080 (once replying with JSON bodies, once with
// event streams): initialize, 300 sequential tools/call of the echo tool, then ten echo calls
// carrying 2 MB each way, and last, in a few rounds, eight calls of the server's one-second
// "sleep" tool issued at once. The stdio clients are driven over their stdin/stdout like an MCP
// client would (the eight calls written in one go); the direct client posts the same messages over
// one keep-alive connection, and the eight calls from eight threads, each on a keep-alive
// connection of its own, in the same session.
//
// Times are medians per call measured in this process. CPU is the child's own on-CPU time (the
// sum over its threads from /proc/<pid>/task/*/schedstat, nanosecond resolution) during the
// per-call run; peak memory is VmHWM from /proc/<pid>/status after the per-call run and again just
// before stdin is closed, and the peak of RssAnon (the process's private memory, without the
// mapped files of its program and shared libraries) sampled every millisecond during the run of
// large messages. The parallel calls are timed from the moment they are sent until the last
// reply is in, the median over the rounds.
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* API_KEY = "bench-api-key";
constexpr const char* APPLICATION_KEY = "bench-application-key";
constexpr const char* SERVER_HOST = "127.0.0.1";
constexpr int SERVER_PORT = 8080;
constexpr const char* MCP_PATH = "/mcp";
constexpr int REPLY_TIMEOUT_MS = 60000;

double since_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string initialize_message(int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"2025-03-26","capabilities":{{}},"clientInfo":{{"name":"nv-bench","version":"1.0"}}}}}})",
      id);
}

constexpr std::string_view INITIALIZED =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string echo_message(int id, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 128);
  out += fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":")",
      id);
  out += text;
  out += R"("}}})";
  return out;
}

std::string sleep_message(int id, int ms) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"sleep","arguments":{{"ms":{}}}}}}})",
      id, ms);
}

// Whether a JSON-RPC message line is the response with this id. The echo texts never contain
// "id", so a plain scan is enough and costs the same for every client.
bool is_response_to(std::string_view line, int id) {
  auto pos = line.find("\"id\"");
  while (pos != std::string_view::npos) {
    auto p = pos + 4;
    while (p < line.size() && (line[p] == ' ' || line[p] == ':')) ++p;
    auto digits = std::to_string(id);
    if (line.substr(p, digits.size()) == digits &&
        (p + digits.size() == line.size() || !std::isdigit(line[p + digits.size()]))) {
      return line.find("\"result\"") != std::string_view::npos ||
             line.find("\"error\"") != std::string_view::npos;
    }
    pos = line.find("\"id\"", p);
  }
  return false;
}

bool reply_ok(std::string_view line, std::size_t min_size) {
  return line.size() >= min_size && line.find("\"error\"") == std::string_view::npos &&
         line.find("\"isError\":true") == std::string_view::npos;
}

// The sleep tool's reply must be the result of the call, not an error or a cancellation.
bool slept_ok(std::string_view line, int ms) {
  return reply_ok(line, 0) && line.find(fmt::format("slept {} ms", ms)) != std::string_view::npos;
}

// What one client measured in one reply mode.
struct Row {
  std::string name;
  bool ok = false;
  std::string failure;
  double startup_us = 0;
  std::vector<double> call_us;
  std::vector<double> payload_us;
  double cpu_per_call_us = -1;     // stdio clients only
  double cpu_per_payload_us = -1;  // stdio clients only
  double peak_rss_kb = -1;         // stdio clients only
  double calls_peak_rss_kb = -1;   // VmHWM after the per-call run, before any large message
  double peak_anon_kb = -1;        // highest RssAnon sampled
  double rss_growth_kb = 0;        // VmRSS after all calls minus after the first 50
  // The parallel calls, measured after everything above and reported apart: a failure there
  // leaves the figures above valid.
  std::vector<double> parallel_us;  // per round, until the last reply
  std::string parallel_failure;
};

// --- child process plumbing --------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout
  std::string buffer;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const fs::path& stderr_file) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    for (const auto& kv : extra_env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  return Child{pid, in_pipe[1], out_pipe[0], {}};
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("write to child failed: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send_line(Child& c, std::string_view line) {
  std::string framed;
  framed.reserve(line.size() + 1);
  framed += line;
  framed += '\n';
  write_all(c.in, framed);
}

std::string read_line(Child& c) {
  std::size_t scanned = 0;
  for (;;) {
    auto nl = c.buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = c.buffer.substr(0, nl);
      c.buffer.erase(0, nl + 1);
      return line;
    }
    scanned = c.buffer.size();
    pollfd p{c.out, POLLIN, 0};
    int r = poll(&p, 1, REPLY_TIMEOUT_MS);
    if (r == 0) throw std::runtime_error("no reply within 60 s");
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char chunk[1 << 16];
    auto n = read(c.out, chunk, sizeof chunk);
    if (n == 0) throw std::runtime_error("the client closed its stdout");
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("read failed");
    }
    c.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string await_response(Child& c, int id) {
  for (;;) {
    auto line = read_line(c);
    if (is_response_to(line, id)) return line;
  }
}

// Reads lines until every id has had its sleep reply, in whatever order they come.
void await_sleep_replies(Child& c, std::vector<int> ids, int ms) {
  while (!ids.empty()) {
    auto line = read_line(c);
    auto it =
        std::find_if(ids.begin(), ids.end(), [&](int id) { return is_response_to(line, id); });
    if (it == ids.end()) continue;
    if (!slept_ok(line, ms)) throw std::runtime_error("sleep call failed: " + line.substr(0, 300));
    ids.erase(it);
  }
}

// On-CPU nanoseconds of all live threads of a process.
double cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

double status_kb(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size() + 1, nullptr);
  }
  return -1;
}

// Follows a process's private memory on a thread of its own; VmHWM alone would be dominated by
// the pages of shared libraries that the process maps.
class AnonSampler {
 public:
  explicit AnonSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stopping_) {
            double kb = status_kb(pid, "RssAnon");
            if (kb > peak_kb_) peak_kb_ = kb;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~AnonSampler() { stop(); }

  double stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_kb_;
  }

 private:
  std::atomic<bool> stopping_ = false;
  double peak_kb_ = -1;
  std::thread thread_;
};

struct Plan {
  int calls = 300;
  int payload_calls = 10;
  std::size_t payload_bytes = 2 * 1024 * 1024;
  int parallel_calls = 8;
  int parallel_ms = 1000;
  int parallel_rounds = 3;
};

// Runs the session through a stdio client (the proxy or a bridge).
Row run_stdio(const std::string& name, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const fs::path& work, const Plan& plan,
              const std::string& payload) {
  Row row;
  row.name = name;
  auto start = Clock::now();
  Child c = spawn(argv, env, work / (name + ".stderr"));
  try {
    int id = 1;
    send_line(c, initialize_message(id));
    await_response(c, id);
    row.startup_us = since_us(start);
    send_line(c, INITIALIZED);

    double rss_at_50 = 0;
    double cpu_before = cpu_ns(c.pid);
    for (int i = 0; i < plan.calls; ++i) {
      ++id;
      auto msg = echo_message(id, fmt::format("hello {}", i));
      auto t = Clock::now();
      send_line(c, msg);
      auto reply = await_response(c, id);
      row.call_us.push_back(since_us(t));
      if (!reply_ok(reply, 0))
        throw std::runtime_error("echo call failed: " + reply.substr(0, 300));
      if (i == 49) rss_at_50 = status_kb(c.pid, "VmRSS");
    }
    row.cpu_per_call_us = (cpu_ns(c.pid) - cpu_before) / 1000.0 / plan.calls;
    row.rss_growth_kb = status_kb(c.pid, "VmRSS") - rss_at_50;
    row.calls_peak_rss_kb = status_kb(c.pid, "VmHWM");

    // Sampled during the large messages only, so that the sampling does not disturb the
    // per-call figures; small messages never come near that peak.
    AnonSampler anon(c.pid);
    cpu_before = cpu_ns(c.pid);
    for (int i = 0; i < plan.payload_calls; ++i) {
      ++id;
      auto msg = echo_message(id, payload);
      auto t = Clock::now();
      send_line(c, msg);
      auto reply = await_response(c, id);
      row.payload_us.push_back(since_us(t));
      if (!reply_ok(reply, payload.size())) {
        throw std::runtime_error("payload call failed: " + reply.substr(0, 300));
      }
    }
    row.cpu_per_payload_us = (cpu_ns(c.pid) - cpu_before) / 1000.0 / plan.payload_calls;
    row.peak_rss_kb = status_kb(c.pid, "VmHWM");
    row.peak_anon_kb = anon.stop();
    row.ok = true;

    try {
      for (int round = 0; round < plan.parallel_rounds; ++round) {
        std::vector<int> ids;
        std::string batch;
        for (int i = 0; i < plan.parallel_calls; ++i) {
          ids.push_back(++id);
          batch += sleep_message(id, plan.parallel_ms);
          batch += '\n';
        }
        auto t = Clock::now();
        write_all(c.in, batch);
        await_sleep_replies(c, std::move(ids), plan.parallel_ms);
        row.parallel_us.push_back(since_us(t));
      }
    } catch (const std::exception& e) {
      row.parallel_failure = e.what();
    }
  } catch (const std::exception& e) {
    row.failure = e.what();
  }
  close(c.in);
  // A client that does not leave within a few seconds of losing stdin is stopped.
  int status = 0;
  rusage usage{};
  for (int i = 0; i < 100; ++i) {
    if (wait4(c.pid, &status, WNOHANG, &usage) == c.pid) {
      close(c.out);
      return row;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(c.pid, SIGKILL);
  wait4(c.pid, &status, 0, &usage);
  close(c.out);
  return row;
}

// The baseline: the same messages posted straight to the server over one keep-alive connection.
std::string body_message(const httplib::Result& res) {
  if (!res) throw std::runtime_error("request failed: " + httplib::to_string(res.error()));
  if (res->status != 200) throw std::runtime_error(fmt::format("status {}", res->status));
  auto type = res->get_header_value("Content-Type");
  if (type.find("text/event-stream") == std::string::npos) return res->body;
  // The last data line of the stream is the response; the echo sends no notifications here.
  std::string_view body = res->body;
  auto pos = body.rfind("data:");
  if (pos == std::string_view::npos) throw std::runtime_error("event stream without data");
  auto line = body.substr(pos + 5);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  auto end = line.find_first_of("\r\n");
  return std::string(line.substr(0, end));
}

// One round of the parallel calls straight to the server: one thread and one keep-alive client
// per call (cpp-httplib's client sends one request at a time per connection), all in the given
// session. The clients are kept from round to round, as the proxy keeps its connections.
// Returns the time until the last reply; ids are first_id onwards.
double run_direct_parallel(const Plan& plan, std::vector<std::unique_ptr<httplib::Client>>& clients,
                           const httplib::Headers& headers, int first_id) {
  std::vector<std::string> failures(clients.size());
  std::vector<std::thread> threads;
  auto t = Clock::now();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back(
        [&plan, &headers, &failures, &clients, i, id = first_id + static_cast<int>(i)] {
          auto& failure = failures[i];
          try {
            auto reply = body_message(clients[i]->Post(
                MCP_PATH, headers, sleep_message(id, plan.parallel_ms), "application/json"));
            if (!is_response_to(reply, id) || !slept_ok(reply, plan.parallel_ms)) {
              failure = "sleep call failed: " + reply.substr(0, 300);
            }
          } catch (const std::exception& e) {
            failure = e.what();
          }
        });
  }
  for (auto& thread : threads) thread.join();
  double us = since_us(t);
  for (const auto& failure : failures) {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  return us;
}

Row run_direct(const Plan& plan, const std::string& payload) {
  Row row;
  row.name = "direct HTTP client";
  try {
    auto start = Clock::now();
    httplib::Client client(SERVER_HOST, SERVER_PORT);
    client.set_keep_alive(true);
    // Headers and body go out in separate writes; Nagle would hold the body for a delayed ACK.
    client.set_tcp_nodelay(true);
    client.set_read_timeout(60, 0);
    httplib::Headers headers{{"Accept", "application/json, text/event-stream"},
                             {"nv-api-key", API_KEY},
                             {"nv-application-key", APPLICATION_KEY}};
    auto res = client.Post(MCP_PATH, headers, initialize_message(1), "application/json");
    auto init = body_message(res);
    if (!is_response_to(init, 1)) throw std::runtime_error("bad initialize reply");
    row.startup_us = since_us(start);
    headers.emplace("Mcp-Session-Id", res->get_header_value("Mcp-Session-Id"));
    headers.emplace("MCP-Protocol-Version", "2025-03-26");
    auto note = client.Post(MCP_PATH, headers, std::string(INITIALIZED), "application/json");
    if (!note || note->status / 100 != 2) throw std::runtime_error("initialized was refused");

    int id = 1;
    for (int i = 0; i < plan.calls; ++i) {
      ++id;
      auto msg = echo_message(id, fmt::format("hello {}", i));
      auto t = Clock::now();
      auto reply = body_message(client.Post(MCP_PATH, headers, msg, "application/json"));
      row.call_us.push_back(since_us(t));
      if (!is_response_to(reply, id) || !reply_ok(reply, 0)) {
        throw std::runtime_error("echo call failed");
      }
    }
    for (int i = 0; i < plan.payload_calls; ++i) {
      ++id;
      auto msg = echo_message(id, payload);
      auto t = Clock::now();
      auto reply = body_message(client.Post(MCP_PATH, headers, msg, "application/json"));
      row.payload_us.push_back(since_us(t));
      if (!is_response_to(reply, id) || !reply_ok(reply, payload.size())) {
        throw std::runtime_error("payload call failed");
      }
    }
    row.ok = true;

    try {
      std::vector<std::unique_ptr<httplib::Client>> parallel_clients;
      for (int i = 0; i < plan.parallel_calls; ++i) {
        auto& c = parallel_clients.emplace_back(
            std::make_unique<httplib::Client>(SERVER_HOST, SERVER_PORT));
        c->set_keep_alive(true);
        c->set_tcp_nodelay(true);
        c->set_read_timeout(60, 0);
      }
      for (int round = 0; round < plan.parallel_rounds; ++round) {
        row.parallel_us.push_back(run_direct_parallel(plan, parallel_clients, headers, id + 1));
        id += plan.parallel_calls;
      }
    } catch (const std::exception& e) {
      row.parallel_failure = e.what();
    }
    client.Delete(MCP_PATH, headers);
  } catch (const std::exception& e) {
    row.failure = e.what();
  }
  return row;
}

// --- the local server --------------------------------------------------------------------------

struct Server {
  Child child;
};

Server start_server(const std::string& path, bool sse, const fs::path& work) {
  std::vector<std::string> argv{
      path,           "--host", SERVER_HOST, "--port", std::to_string(SERVER_PORT),
      "--path",       MCP_PATH, "--api-key", API_KEY,  "--application-key",
      APPLICATION_KEY};
  if (sse) argv.push_back("--sse");
  Server s{spawn(argv, {}, work / (sse ? "server-sse.stderr" : "server-json.stderr"))};
  try {
    auto line = read_line(s.child);
    if (line.find("listening") == std::string::npos) throw std::runtime_error(line);
  } catch (const std::exception& e) {
    kill(s.child.pid, SIGKILL);
    waitpid(s.child.pid, nullptr, 0);
    throw std::runtime_error(
        fmt::format("the local server did not start on {}:{} ({}); is the port taken?", SERVER_HOST,
                    SERVER_PORT, e.what()));
  }
  return s;
}

void stop_server(Server& s) {
  kill(s.child.pid, SIGTERM);
  waitpid(s.child.pid, nullptr, 0);
  close(s.child.in);
  close(s.child.out);
}

// --- report ------------------------------------------------------------------------------------

std::string ms(double us) { return fmt::format("{:.1f} ms", us / 1000.0); }

void print_table(const std::string& mode, const std::vector<Row>& rows) {
  const Row* direct = nullptr;
  for (const auto& r : rows) {
    if (r.name == "direct HTTP client" && r.ok) direct = &r;
  }
  fmt::print("\n### {} replies\n\n", mode);
  fmt::print(
      "| client | start-up to initialize reply | per call (median) | added per call | CPU per call "
      "| peak RSS, calls / with 2 MB | peak private memory | 2 MB call (median) | added per 2 MB "
      "call | CPU per 2 MB call | RSS growth, "
      "calls 50..300 |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    if (!r.ok) {
      fmt::print("| {} | failed: {} ||||||||||\n", r.name, r.failure);
      continue;
    }
    double call = median(r.call_us);
    double payload = median(r.payload_us);
    std::string startup = ms(r.startup_us);
    std::string added_call = "-", added_payload = "-";
    if (direct != nullptr && &r != direct) {
      double dc = median(direct->call_us);
      double dp = median(direct->payload_us);
      startup += fmt::format(" (+{:.1f} ms)", (r.startup_us - direct->startup_us) / 1000.0);
      added_call = fmt::format("{:+.0f} us ({:.2f}x)", call - dc, call / dc);
      added_payload = fmt::format("{:+.1f} ms ({:.2f}x)", (payload - dp) / 1000.0, payload / dp);
    }
    fmt::print(
        "| {} | {} | {:.0f} us | {} | {} | {} | {} | {} | {} | {} | {} |\n", r.name, startup, call,
        added_call, r.cpu_per_call_us < 0 ? "-" : fmt::format("{:.0f} us", r.cpu_per_call_us),
        r.peak_rss_kb < 0 ? "-"
                          : fmt::format("{:.1f} / {:.1f} MB", r.calls_peak_rss_kb / 1024.0,
                                        r.peak_rss_kb / 1024.0),
        r.peak_anon_kb < 0 ? "-" : fmt::format("{:.1f} MB", r.peak_anon_kb / 1024.0), ms(payload),
        added_payload, r.cpu_per_payload_us < 0 ? "-" : ms(r.cpu_per_payload_us),
        r.cpu_per_call_us < 0 ? "-" : fmt::format("{:+.0f} kB", r.rss_growth_kb));
  }
  std::fflush(stdout);
}

// The parallel calls get a table of their own: one figure per client, against the direct client.
void print_parallel_table(const std::string& mode, const Plan& plan, const std::vector<Row>& rows) {
  const Row* direct = nullptr;
  for (const auto& r : rows) {
    if (r.name == "direct HTTP client" && r.ok && r.parallel_failure.empty()) direct = &r;
  }
  fmt::print("\n### {} replies: {} parallel calls of a {} ms tool\n\n", mode, plan.parallel_calls,
             plan.parallel_ms);
  fmt::print("| client | all replies in (median of {}) | rounds | added | overhead |\n",
             plan.parallel_rounds);
  fmt::print("|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    if (!r.ok) {
      fmt::print("| {} | failed: {} ||||\n", r.name, r.failure);
      continue;
    }
    if (!r.parallel_failure.empty()) {
      fmt::print("| {} | failed: {} ||||\n", r.name, r.parallel_failure);
      continue;
    }
    double wall = median(r.parallel_us);
    std::string rounds;
    for (double us : r.parallel_us) {
      rounds += fmt::format("{}{:.0f}", rounds.empty() ? "" : " / ", us / 1000.0);
    }
    std::string added = "-", overhead = "-";
    if (direct != nullptr && &r != direct) {
      double base = median(direct->parallel_us);
      added = fmt::format("{:+.1f} ms", (wall - base) / 1000.0);
      overhead = fmt::format("{:+.1f}%", (wall - base) / base * 100.0);
    }
    fmt::print("| {} | {} | {} ms | {} | {} |\n", r.name, ms(wall), rounds, added, overhead);
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  using namespace norvane;
  std::string cli;
  std::string server_path;
  std::string node_modules;
  std::string only;
  Plan plan;
  bool quiet_log_run = true;
  CLI::App app{"Benchmark of norvane_mcp_cli against a direct client and Node.js bridges"};
  app.add_option("--cli", cli, "Path to norvane_mcp_cli")->required();
  app.add_option("--server", server_path, "Path to nv_local_server")->required();
  app.add_option("--node-modules", node_modules, "interop/node_modules, for the bridge rows");
  app.add_option("--calls", plan.calls, "Sequential echo calls")->capture_default_str();
  app.add_option("--payload-calls", plan.payload_calls, "Calls carrying the payload")
      ->capture_default_str();
  app.add_option("--payload-bytes", plan.payload_bytes, "Payload size each way")
      ->capture_default_str();
  app.add_option("--parallel-calls", plan.parallel_calls, "Sleep calls issued at once")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--parallel-ms", plan.parallel_ms, "How long each of them sleeps")
      ->check(CLI::Range(0, 3'600'000))
      ->capture_default_str();
  app.add_option("--parallel-rounds", plan.parallel_rounds, "Rounds of them, 0 for none")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--only", only, "Run only the rows whose name contains this");
  app.add_flag("!--no-info-run", quiet_log_run, "Skip the run with NV_LOG=norvane_mcp_cli=info");
  CLI11_PARSE(app, argc, argv);
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/nv-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  fs::path work = tmpl;
  const std::string payload(plan.payload_bytes, 'x');

  struct Client {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };
  std::vector<Client> clients;
  const std::string url = fmt::format("http://{}:{}{}", SERVER_HOST, SERVER_PORT, MCP_PATH);
  std::vector<std::string> proxy_env{"LOCALAPPDATA=" + (work / "appdata").string(),
                                     fmt::format("NV_API_KEY={}", API_KEY),
                                     fmt::format("NV_APPLICATION_KEY={}", APPLICATION_KEY)};
  clients.push_back({"norvane_mcp_cli", {cli, "--local"}, proxy_env});
  if (quiet_log_run) {
    auto env = proxy_env;
    env.push_back("NV_LOG=norvane_mcp_cli=info");
    clients.push_back({"norvane_mcp_cli, NV_LOG=norvane_mcp_cli=info", {cli, "--local"}, env});
  }
  if (!node_modules.empty()) {
    fs::path nm = node_modules;
    auto remote = nm / "mcp-remote/dist/proxy.js";
    auto gateway = nm / "supergateway/dist/index.js";
    if (fs::exists(remote)) {
      clients.push_back({"mcp-remote 0.15.1",
                         {"node", remote.string(), url, "--transport", "http-only", "--allow-http",
                          "--header", fmt::format("nv-api-key:{}", API_KEY), "--header",
                          fmt::format("nv-application-key:{}", APPLICATION_KEY)},
                         {"MCP_REMOTE_CONFIG_DIR=" + (work / "mcp-remote").string()}});
    }
    if (fs::exists(gateway)) {
      clients.push_back({"supergateway 4.0.0",
                         {"node", gateway.string(), "--streamableHttp", url, "--logLevel", "none",
                          "--header", fmt::format("nv-api-key: {}", API_KEY), "--header",
                          fmt::format("nv-application-key: {}", APPLICATION_KEY)},
                         {}});
    }
  }

  fmt::print(
      "nv_bench: {} echo calls, {} calls of {} bytes each way, {} rounds of {} parallel {} ms "
      "calls; server {}\n",
      plan.calls, plan.payload_calls, plan.payload_bytes, plan.parallel_rounds, plan.parallel_calls,
      plan.parallel_ms, url);
  int failures = 0;
  for (bool sse : {false, true}) {
    Server server;
    try {
      server = start_server(server_path, sse, work);
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}\n", e.what());
      return 1;
    }
    std::vector<Row> rows;
    rows.push_back(run_direct(plan, payload));
    for (const auto& c : clients) {
      if (!only.empty() && c.name.find(only) == std::string::npos) continue;
      rows.push_back(run_stdio(c.name, c.argv, c.env, work, plan, payload));
    }
    stop_server(server);
    for (const auto& r : rows) failures += r.ok && r.parallel_failure.empty() ? 0 : 1;
    print_table(sse ? "Event-stream" : "JSON", rows);
    if (plan.parallel_rounds > 0) print_parallel_table(sse ? "Event-stream" : "JSON", plan, rows);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return failures == 0 ? 0 : 1;
}

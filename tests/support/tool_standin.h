// Stand-ins for the programs the internal token code starts ("which" and the token tool), shared
// by its unit tests and the end-to-end tests. A test says what the program does as a Play; for a
// POSIX program the Play becomes a /bin/sh script, for the Windows program a copy of
// nv_tool_standin.exe (tools/tool_standin) with the Play written beside it, which that program acts
// out as a real Windows process. So one table of cases serves both systems.
//
// A Windows program cannot start a shell script: under Wine, CreateProcessW hands a Unix file to
// the Unix side and returns no process handle at all, so nothing could be waited for, read back
// as an exit code, or killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hex_text.h"

namespace norvane::testing::tool_standin {

// What a stand-in does when it runs, step by step in this order.
struct Play {
  // Appends one line per run: each argument in angle brackets, a space, "VAULT_ADDR=" and that
  // variable's value (empty when unset), "\n".
  std::optional<std::filesystem::path> record_calls = std::nullopt;
  // Reads its stdin to the end into this file.
  std::optional<std::filesystem::path> save_stdin = std::nullopt;
  // Writes its process id into this file, starts a grandchild that holds its stdout and stderr and
  // sleeps for GRANDCHILD_SLEEP, appends the grandchild's id, and waits for it: a tool that hangs
  // the way a wrapper script around a stuck tool does.
  std::optional<std::filesystem::path> hang_pids = std::nullopt;
  std::chrono::milliseconds sleep{0};
  // Written to stdout, followed by the content of out_file as it is when the stand-in runs.
  std::string out = {};
  std::optional<std::filesystem::path> out_file = std::nullopt;
  std::string err = {};
  int exit_code = 0;
  // Ended abruptly from outside instead of exiting: SIGKILL on POSIX; on Windows, where a killed
  // process ends with the code its killer chooses, TerminateProcess with STATUS_CONTROL_C_EXIT.
  bool killed = false;
};

inline constexpr std::chrono::seconds GRANDCHILD_SLEEP{120};
// The Windows stand-in's first argument when it runs as the sleeping grandchild of a hang.
inline constexpr std::string_view SLEEP_FLAG = "--nv-standin-sleep=";
inline constexpr unsigned long WINDOWS_KILLED_EXIT_CODE = 0xC000013A;
// The Play of "<name>.exe" is in "<name>.play".
inline constexpr std::string_view PLAY_EXTENSION = ".play";

// --- The Play file of the Windows stand-in: one "key hex-bytes" line per step ---

inline std::string utf8_of_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path path_of_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// `path_text` gives each path as the stand-in is to open it.
inline std::string encode_play(
    const Play& play, const std::function<std::string(const std::filesystem::path&)>& path_text) {
  std::string text;
  auto line = [&](std::string_view key, std::string_view value) {
    text += std::string(key) + " " + to_hex(value) + "\n";
  };
  auto path_line = [&](std::string_view key, const std::optional<std::filesystem::path>& path) {
    if (path) line(key, path_text(*path));
  };
  path_line("record_calls", play.record_calls);
  path_line("save_stdin", play.save_stdin);
  path_line("hang_pids", play.hang_pids);
  line("sleep_ms", std::to_string(play.sleep.count()));
  line("out", play.out);
  path_line("out_file", play.out_file);
  line("err", play.err);
  line("exit_code", std::to_string(play.exit_code));
  line("killed", play.killed ? "1" : "0");
  return text;
}

inline Play decode_play(const std::string& text) {
  Play play;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) throw std::invalid_argument("play line without value");
    const std::string_view key = line.substr(0, space);
    const std::string value = from_hex(line.substr(space + 1));
    if (key == "record_calls") {
      play.record_calls = path_of_utf8(value);
    } else if (key == "save_stdin") {
      play.save_stdin = path_of_utf8(value);
    } else if (key == "hang_pids") {
      play.hang_pids = path_of_utf8(value);
    } else if (key == "sleep_ms") {
      play.sleep = std::chrono::milliseconds(std::stoll(value));
    } else if (key == "out") {
      play.out = value;
    } else if (key == "out_file") {
      play.out_file = path_of_utf8(value);
    } else if (key == "err") {
      play.err = value;
    } else if (key == "exit_code") {
      play.exit_code = std::stoi(value);
    } else if (key == "killed") {
      play.killed = value == "1";
    } else {
      throw std::invalid_argument("unknown play step " + std::string(key));
    }
  }
  return play;
}

// --- The same Play as a /bin/sh script ---

inline std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A printf format that prints exactly `bytes`: every byte as an octal escape.
inline std::string printf_format(std::string_view bytes) {
  std::string format;
  for (unsigned char byte : bytes) {
    format += '\\';
    format += static_cast<char>('0' + (byte >> 6));
    format += static_cast<char>('0' + ((byte >> 3) & 7));
    format += static_cast<char>('0' + (byte & 7));
  }
  return format;
}

// The script names every program by its absolute path: it runs with the PATH the test chose.
inline std::string script_of(const Play& play) {
  std::string script = "#!/bin/sh\n";
  auto quoted = [](const std::filesystem::path& path) { return shell_quoted(path.string()); };
  if (play.record_calls) {
    script +=
        "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; "
        "printf ' VAULT_ADDR=%s\\n' \"$VAULT_ADDR\"; } >> " +
        quoted(*play.record_calls) + "\n";
  }
  if (play.save_stdin) script += "/bin/cat > " + quoted(*play.save_stdin) + "\n";
  if (play.hang_pids) {
    script += "echo $$ > " + quoted(*play.hang_pids) + "\n/bin/sleep " +
              std::to_string(GRANDCHILD_SLEEP.count()) + " &\necho $! >> " +
              quoted(*play.hang_pids) + "\nwait\n";
  }
  if (play.sleep.count() > 0) {
    const auto ms = play.sleep.count();
    script += "/bin/sleep " + std::to_string(ms / 1000) + "." +
              std::to_string(1000 + ms % 1000).substr(1) + "\n";
  }
  if (!play.out.empty()) script += "printf '" + printf_format(play.out) + "'\n";
  if (play.out_file) script += "/bin/cat " + quoted(*play.out_file) + "\n";
  if (!play.err.empty()) script += "printf '" + printf_format(play.err) + "' >&2\n";
  script += play.killed ? std::string("kill -KILL $$\n")
                        : "exit " + std::to_string(play.exit_code) + "\n";
  return script;
}

// --- Writing stand-ins ---

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + utf8_of_path(file));
}

// Makes stand-ins of one kind: /bin/sh scripts, or copies of the Windows stand-in program.
class Maker {
 public:
  using PathText = std::function<std::string(const std::filesystem::path&)>;

  static Maker scripts() {
    return Maker({}, [](const auto& path) { return path.string(); });
  }
  // `standin` is nv_tool_standin.exe; `path_text` gives a path as a Windows program writes and
  // opens it (under Wine, "Z:\\tmp\\x" for "/tmp/x").
  static Maker windows(std::filesystem::path standin, PathText path_text) {
    return Maker(std::move(standin), std::move(path_text));
  }

  bool windows() const { return !standin_.empty(); }

  // Where the program `name` in `folder` is: "folder/name", on Windows "folder/name.exe".
  std::filesystem::path program(const std::filesystem::path& folder,
                                const std::string& name) const {
    return folder / (windows() ? name + ".exe" : name);
  }

  // A path as the program under test gets it from "which" and shows it.
  std::string text(const std::filesystem::path& path) const { return path_text_(path); }

  // Writes the program `name` into `folder` doing `play`; returns its path.
  std::filesystem::path write(const std::filesystem::path& folder, const std::string& name,
                              const Play& play) const {
    const auto file = program(folder, name);
    if (!windows()) {
      write_bytes(file, script_of(play));
      std::filesystem::permissions(file, std::filesystem::perms(0755));
      return file;
    }
    if (!std::filesystem::exists(standin_)) {
      throw std::runtime_error(utf8_of_path(standin_) + " is missing: build nv_tool_standin");
    }
    std::filesystem::copy_file(standin_, file, std::filesystem::copy_options::overwrite_existing);
    write_bytes(folder / (name + std::string(PLAY_EXTENSION)), encode_play(play, path_text_));
    return file;
  }

  // A file where the program `name` would be that the system refuses to run: a script without
  // execute permission, on Windows an ".exe" that is no program. Not a script there: Wine marks
  // the ".exe" files Windows programs create as executable, and runs one that starts with "#!"
  // as a Unix script.
  std::filesystem::path write_unrunnable(const std::filesystem::path& folder,
                                         const std::string& name) const {
    const auto file = program(folder, name);
    if (windows()) {
      write_bytes(file, "no program\n");
    } else {
      write_bytes(file, "#!/bin/sh\nprintf never\n");
      std::filesystem::permissions(file, std::filesystem::perms(0644));
    }
    return file;
  }

  void remove(const std::filesystem::path& folder, const std::string& name) const {
    std::filesystem::remove(program(folder, name));
    std::filesystem::remove(folder / (name + std::string(PLAY_EXTENSION)));
  }

  // How the program under test shows the exit of a stand-in whose Play is `killed`: 128 + SIGKILL
  // as shells do, or the NTSTATUS in hexadecimal.
  std::string killed_exit_status() const {
    return windows() ? "exit code: 0xc000013a" : "exit code: 137";
  }

 private:
  Maker(std::filesystem::path standin, PathText path_text)
      : standin_(std::move(standin)), path_text_(std::move(path_text)) {}

  std::filesystem::path standin_;
  PathText path_text_;
};

// The process ids a hang wrote, in order: the stand-in's, then its grandchild's.
inline std::vector<unsigned long> hang_process_ids(const std::filesystem::path& pids_file) {
  std::ifstream in(pids_file);
  std::vector<unsigned long> ids;
  for (unsigned long id = 0; in >> id;) ids.push_back(id);
  return ids;
}

}  // namespace norvane::testing::tool_standin

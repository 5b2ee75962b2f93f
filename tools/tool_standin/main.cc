// nv_tool_standin.exe: plays "which" or the internal token tool for the tests of the Windows
// program. A test copies it as "<name>.exe" and writes "<name>.play" beside it (see
// tests/support/tool_standin.h); run, it acts out that Play: records its
// arguments and VAULT_ADDR, reads its stdin to the end, hangs with a grandchild, sleeps, prints,
// and exits with the code given or ends abruptly. Being a real Windows process, it lets the tests
// exercise the program's waiting, output capture, exit codes and job kill as they run on Windows.
// Trouble of its own (no Play, a file it cannot write) goes to stderr with exit code 120, which no
// Play uses, so the test fails instead of passing by accident.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tool_standin.h"

namespace {

using norvane::testing::tool_standin::decode_play;
using norvane::testing::tool_standin::GRANDCHILD_SLEEP;
using norvane::testing::tool_standin::Play;
using norvane::testing::tool_standin::PLAY_EXTENSION;
using norvane::testing::tool_standin::SLEEP_FLAG;
using norvane::testing::tool_standin::utf8_of_path;
using norvane::testing::tool_standin::WINDOWS_KILLED_EXIT_CODE;

constexpr int OWN_FAILURE = 120;

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::wstring self_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Raw writes: nothing is buffered when the process ends through ExitProcess or TerminateProcess.
void write_all(DWORD std_handle, std::string_view data) {
  HANDLE handle = ::GetStdHandle(std_handle);
  while (!data.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    data.remove_prefix(written);
  }
}

[[noreturn]] void fail(const std::string& what) {
  write_all(STD_ERROR_HANDLE, "nv_tool_standin: " + what + "\n");
  ::ExitProcess(OWN_FAILURE);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + utf8_of_path(file));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, const std::string& bytes,
                std::ios::openmode mode) {
  std::ofstream out(file, std::ios::binary | mode);
  out << bytes;
  if (!out.flush()) fail("cannot write " + utf8_of_path(file));
}

// Everything on stdin up to its end. A read of zero bytes counts as the end too: Wine reports the
// end of a Unix pipe that way.
std::string read_stdin() {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
    bytes.append(buffer, got);
  }
  return bytes;
}

std::string variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length >= value.size()) {
    value.resize(length);
    length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  }
  value.resize(length);
  return utf8(value);
}

// Writes this process's id, starts this program again as a sleeper that holds the same stdout and
// stderr, writes its id, and waits for it.
void hang(const std::filesystem::path& pids) {
  write_file(pids, std::to_string(::GetCurrentProcessId()) + "\n", std::ios::trunc);
  std::wstring line = L"\"" + self_path() + L"\" " +
                      std::wstring(SLEEP_FLAG.begin(), SLEEP_FLAG.end()) +
                      std::to_wstring(std::chrono::milliseconds(GRANDCHILD_SLEEP).count());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
    fail("cannot start the sleeper: error " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  write_file(pids, std::to_string(info.dwProcessId) + "\n", std::ios::app);
  ::WaitForSingleObject(info.hProcess, INFINITE);
}

int act(const Play& play, const std::vector<std::string>& args) {
  if (play.record_calls) {
    std::string call;
    for (const auto& arg : args) call += "<" + arg + ">";
    write_file(*play.record_calls, call + " VAULT_ADDR=" + variable(L"VAULT_ADDR") + "\n",
               std::ios::app);
  }
  if (play.save_stdin) write_file(*play.save_stdin, read_stdin(), std::ios::trunc);
  if (play.hang_pids) hang(*play.hang_pids);
  if (play.sleep.count() > 0) ::Sleep(static_cast<DWORD>(play.sleep.count()));
  write_all(STD_OUTPUT_HANDLE, play.out);
  if (play.out_file) write_all(STD_OUTPUT_HANDLE, read_file(*play.out_file));
  write_all(STD_ERROR_HANDLE, play.err);
  if (play.killed) ::TerminateProcess(::GetCurrentProcess(), WINDOWS_KILLED_EXIT_CODE);
  return play.exit_code;
}

}  // namespace

// The C runtime splits the command line, as it does for any tool the program may start.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  if (!args.empty() && args[0].starts_with(SLEEP_FLAG)) {
    ::Sleep(static_cast<DWORD>(std::stoul(args[0].substr(SLEEP_FLAG.size()))));
    return 0;
  }
  std::filesystem::path play_file = self_path();
  play_file.replace_extension(std::string(PLAY_EXTENSION));
  Play play;
  try {
    play = decode_play(read_file(play_file));
  } catch (const std::exception& error) {
    fail("bad play " + utf8_of_path(play_file) + ": " + error.what());
  }
  return act(play, args);
}

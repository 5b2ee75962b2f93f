// Windows implementation of the child-process functions: CreateProcessW with a command line
// quoted for the C runtime's parser, output captured through pipes read on threads of their own,
// a job object so that a timeout ends everything the child started, and the shell's "open" verb
// for the browser.
#include "platform/win32_util.h"
// After windows.h, which WIN32_LEAN_AND_MEAN keeps from pulling these in.
#include <objbase.h>
#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace norvane::platform {

using win32::OwnedHandle;
using win32::system_message;
using win32::to_utf16;
using win32::windows_error;

namespace {

// Short descriptions of the categories system errors fall into, the same wording the POSIX side
// uses ("entity not found" for a program that does not exist).
struct ErrorCategory {
  DWORD code;
  const char* description;
};
const ErrorCategory ERROR_CATEGORIES[] = {
    {ERROR_FILE_NOT_FOUND, "entity not found"},
    {ERROR_PATH_NOT_FOUND, "entity not found"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_DIRECTORY, "not a directory"},
    {ERROR_INVALID_NAME, "invalid filename"},
    {ERROR_FILENAME_EXCED_RANGE, "invalid filename"},
    {ERROR_INVALID_PARAMETER, "invalid input parameter"},
    {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
    {ERROR_OUTOFMEMORY, "out of memory"},
    {ERROR_BROKEN_PIPE, "broken pipe"},
    {ERROR_NO_DATA, "broken pipe"},
    {ERROR_ALREADY_EXISTS, "entity already exists"},
    {ERROR_FILE_EXISTS, "entity already exists"},
};

std::string reason_text(DWORD code) {
  for (const auto& category : ERROR_CATEGORIES) {
    if (category.code == code) return category.description;
  }
  return system_message(code);
}

Error start_error(const std::string& program, DWORD code) {
  return Error(reason_text(code)).context("cannot start " + program);
}

// Appends one argument as the C runtime's command-line parser will split it back: bare when it
// needs no quoting, else in quotes, with backslashes doubled where they precede a quote (escaped
// quote or the closing one) and kept as they are elsewhere.
void append_argument(std::wstring& line, std::wstring_view arg) {
  line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += c;
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program and its arguments as one command line. The program name is always quoted: the
// parser takes the first token up to the closing quote without any escape processing, so a name
// with spaces survives and a name holding a quote cannot be expressed at all.
std::optional<std::wstring> command_line(const std::string& program,
                                         const std::vector<std::string>& args) {
  auto wide_program = to_utf16(program, MB_ERR_INVALID_CHARS);
  if (!wide_program || wide_program->find(L'"') != std::wstring::npos ||
      wide_program->find(L'\0') != std::wstring::npos) {
    return std::nullopt;
  }
  std::wstring line = L"\"" + *wide_program + L"\"";
  for (const auto& arg : args) {
    auto wide = to_utf16(arg, MB_ERR_INVALID_CHARS);
    if (!wide || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
    append_argument(line, *wide);
  }
  return line;
}

// The name part of "NAME=value". Names of the hidden per-drive variables start with '=' ("=C:").
std::wstring_view variable_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with one variable added or replaced, as a block for CreateProcessW:
// "NAME=value" entries each ending in a NUL, sorted by name without regard to case (names are
// case-insensitive on Windows), and one more NUL at the end.
std::optional<std::wstring> environment_block(
    const std::optional<std::pair<std::string, std::string>>& extra) {
  std::optional<std::wstring> extra_entry;
  if (extra) {
    auto name = to_utf16(extra->first, MB_ERR_INVALID_CHARS);
    auto value = to_utf16(extra->second, MB_ERR_INVALID_CHARS);
    if (!name || !value || name->empty() || name->find(L'=') != std::wstring::npos ||
        name->find(L'\0') != std::wstring::npos || value->find(L'\0') != std::wstring::npos) {
      return std::nullopt;
    }
    extra_entry = *name + L"=" + *value;
  }
  std::vector<std::wstring> entries;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0';) {
      std::wstring_view text(entry);
      if (!extra_entry || !same_name(variable_name(text), variable_name(*extra_entry))) {
        entries.emplace_back(text);
      }
      entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(strings);
  }
  if (extra_entry) entries.push_back(*extra_entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    std::wstring_view x = variable_name(a), y = variable_name(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An empty environment is two NULs.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// One end of an anonymous pipe for the child (inheritable) and one for this process (not).
struct ChildPipe {
  OwnedHandle ours;
  OwnedHandle theirs;
};

std::optional<DWORD> make_child_pipe(ChildPipe& pipe) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return ::GetLastError();
  pipe.ours.reset(read_end);
  pipe.theirs.reset(write_end);
  if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return ::GetLastError();
  return std::nullopt;
}

// Reads both output pipes on threads of their own, so that a child filling one of them while
// this process waits on the other cannot deadlock. Pipe reads cannot wait with a deadline; the
// threads end when every holder of the write ends has closed them or has been killed.
class OutputCollector {
 public:
  OutputCollector(HANDLE out, HANDLE err, ProcessResult& result)
      : out_thread_([this, out, &result] { collect(out, result.stdout_bytes); }),
        err_thread_([this, err, &result] { collect(err, result.stderr_bytes); }) {}
  ~OutputCollector() {
    out_thread_.join();
    err_thread_.join();
  }
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  // Whether both streams ended before the deadline (none: wait as long as it takes).
  bool wait_until(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    std::unique_lock lock(mutex_);
    auto both_ended = [this] { return ended_ == 2; };
    if (!deadline) {
      ended_changed_.wait(lock, both_ended);
      return true;
    }
    return ended_changed_.wait_until(lock, *deadline, both_ended);
  }

 private:
  void collect(HANDLE handle, std::string& sink) {
    char buffer[16384];
    for (;;) {
      DWORD got = 0;
      // ERROR_BROKEN_PIPE is the end; a successful zero-byte read is an empty write, not the end.
      if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) break;
      sink.append(buffer, got);
    }
    {
      std::lock_guard lock(mutex_);
      ++ended_;
    }
    ended_changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_changed_;
  int ended_ = 0;
  std::thread out_thread_;
  std::thread err_thread_;
};

// Milliseconds left for WaitForSingleObject, rounded up; INFINITE without a deadline.
DWORD wait_millis(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return INFINITE;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
}

}  // namespace

Result<ProcessResult> run_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout != NO_TIMEOUT) deadline = std::chrono::steady_clock::now() + timeout;

  auto line = command_line(program, args);
  auto environment = environment_block(extra_env);
  if (!line || !environment) return fail(start_error(program, ERROR_INVALID_PARAMETER));

  ChildPipe out, err;
  if (auto failed = make_child_pipe(out)) return fail(start_error(program, *failed));
  if (auto failed = make_child_pipe(err)) return fail(start_error(program, *failed));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_input) {
    DWORD code = ::GetLastError();
    return fail(start_error(program, code));
  }

  // Only these three handles reach the child, even though inheritance is on: another thread
  // starting a child at the same moment must not pass our pipe ends to it, or the reads below
  // would wait for that other child too.
  HANDLE inherited[3] = {null_input.get(), out.theirs.get(), err.theirs.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    DWORD code = ::GetLastError();
    return fail(start_error(program, code));
  }
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    return fail(start_error(program, code));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out.theirs.get();
  startup.StartupInfo.hStdError = err.theirs.get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // No application name: CreateProcessW then searches for the first token of the command line
  // the usual way (the program's folder, the current folder, the system folders, PATH) and adds
  // ".exe" when the name has no extension. Started suspended so that it is in the job before it
  // can start anything of its own.
  BOOL started =
      ::CreateProcessW(nullptr, line->data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                       environment->data(), nullptr, &startup.StartupInfo, &info);
  DWORD start_code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return fail(start_error(program, start_code));
  OwnedHandle process(info.hProcess);
  OwnedHandle thread(info.hThread);

  // The job holds the child and everything it starts, so that a timeout can end them all. Where a
  // job cannot be had, the child alone is terminated.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ::ResumeThread(thread.get());
  thread.reset();
  // Only the child may hold the write ends now, or the reads would never see the end.
  out.theirs.reset();
  err.theirs.reset();
  null_input.reset();

  ProcessResult result{};
  bool timed_out = false;
  {
    OutputCollector collector(out.ours.get(), err.ours.get(), result);
    timed_out = ::WaitForSingleObject(process.get(), wait_millis(deadline)) != WAIT_OBJECT_0 ||
                !collector.wait_until(deadline);
    if (timed_out) {
      if (job) ::TerminateJobObject(job.get(), 1);
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
    }
  }  // joins the readers
  if (timed_out) return fail("timed out", ErrorKind::TimedOut);

  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) {
    DWORD code = ::GetLastError();
    return fail(windows_error("exit code of " + program, code));
  }
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

Result<void> open_browser(const std::string& url) {
  auto wide = to_utf16(url, MB_ERR_INVALID_CHARS);
  if (url.find('\0') != std::string::npos || !wide) {
    return fail(Error(reason_text(ERROR_INVALID_PARAMETER)).context("cannot open the browser"));
  }
  // Shell extensions behind the "open" verb may use COM, which wants initialising on the calling
  // thread; a thread already initialised in another mode keeps it.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call may return before the shell has finished starting the handler otherwise,
  // which matters on a thread that ends right after. NO_UI: no error dialog from a console tool.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  // In quotes, so that the shell takes the whole URL as the one thing to open even where it holds
  // spaces.
  const std::wstring quoted = L"\"" + *wide + L"\"";
  info.lpFile = quoted.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL opened = ::ShellExecuteExW(&info);
  DWORD code = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!opened) return fail(Error(reason_text(code)).context("cannot open the browser"));
  return {};
}

}  // namespace norvane::platform

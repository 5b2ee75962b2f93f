// Windows implementation of the terminal functions on the console API: console modes for
// colours and raw input, ReadConsoleInputW for keys (the console reports keys, not bytes, so no
// escape sequences need decoding here).
#include "platform/win32_util.h"

#include "platform/system.h"
#include "platform/terminal.h"

namespace norvane::platform {

using win32::to_utf8;
using win32::windows_error;

bool stdin_is_terminal() { return win32::is_console(::GetStdHandle(STD_INPUT_HANDLE)); }

bool stderr_is_terminal() { return win32::is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

bool shows_colors(StdStream stream) {
  HANDLE handle =
      ::GetStdHandle(stream == StdStream::Stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles before Windows 10 refuse the flag and would print the sequences as text.
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

// The console settings to restore, shared with the console control handler, which Windows runs on
// a thread of its own.
DWORD g_saved_input_mode = 0;
DWORD g_saved_error_mode = 0;
UINT g_saved_output_code_page = 0;
volatile LONG g_raw_active = 0;
// The first half of a character outside the Basic Multilingual Plane, until its second half.
wchar_t g_high_surrogate = 0;

void restore_console_settings() {
  if (::InterlockedExchange(&g_raw_active, 0) == 0) return;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), g_saved_input_mode);
  ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), g_saved_error_mode);
  if (g_saved_output_code_page != 0) ::SetConsoleOutputCP(g_saved_output_code_page);
}

// Ctrl+C sent as an event rather than typed (by another process, or by a console that makes an
// event of it even without processed input, as Wine's does) ends the prompt as the typed key does.
// Ctrl+Break, closing the window, logoff and shutdown: restore, then let the next handler (in the
// end the default one, which ends the process) do its work.
BOOL WINAPI restore_console_on_control(DWORD event) {
  if (event == CTRL_C_EVENT && ::InterlockedCompareExchange(&g_raw_active, 0, 0) != 0) {
    restore_console_settings();
    static_cast<void>(write_stderr("\n"));
    exit_process(130);
  }
  restore_console_settings();
  return FALSE;
}

}  // namespace

Result<RawTerminal> RawTerminal::enter() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD input_mode = 0;
  if (!::GetConsoleMode(input, &input_mode)) return fail("stdin is not a terminal");
  DWORD error_mode = 0;
  if (!::GetConsoleMode(error, &error_mode)) return fail("stderr is not a terminal");
  g_saved_input_mode = input_mode;
  g_saved_error_mode = error_mode;
  g_saved_output_code_page = ::GetConsoleOutputCP();
  g_high_surrogate = 0;
  ::InterlockedExchange(&g_raw_active, 1);
  ::SetConsoleCtrlHandler(restore_console_on_control, TRUE);
  // Without ENABLE_PROCESSED_INPUT, Ctrl+C arrives as a key (character 3) and read_key handles it.
  DWORD raw_input = (input_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                      ENABLE_PROCESSED_INPUT)) |
                    ENABLE_WINDOW_INPUT;
  if (!::SetConsoleMode(input, raw_input)) {
    DWORD err = ::GetLastError();
    ::InterlockedExchange(&g_raw_active, 0);
    ::SetConsoleCtrlHandler(restore_console_on_control, FALSE);
    return fail(windows_error("set console mode", err));
  }
  // The prompts move the cursor with escape sequences and write UTF-8; best effort on old consoles.
  ::SetConsoleMode(error,
                   error_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  ::SetConsoleOutputCP(CP_UTF8);
  RawTerminal terminal;
  terminal.active_ = true;
  return terminal;
}

RawTerminal::RawTerminal(RawTerminal&& other) noexcept
    : active_(std::exchange(other.active_, false)), pending_(std::move(other.pending_)) {}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  restore_console_settings();
  ::SetConsoleCtrlHandler(restore_console_on_control, FALSE);
}

Result<Key> RawTerminal::read_key() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &count)) {
      DWORD err = ::GetLastError();
      return fail(windows_error("read console input", err));
    }
    if (count == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    switch (key.wVirtualKeyCode) {
      case VK_UP:
        return Key{KeyKind::Up, {}};
      case VK_DOWN:
        return Key{KeyKind::Down, {}};
      case VK_LEFT:
        return Key{KeyKind::Left, {}};
      case VK_RIGHT:
        return Key{KeyKind::Right, {}};
      case VK_RETURN:
        return Key{KeyKind::Enter, {}};
      case VK_BACK:
        return Key{KeyKind::Backspace, {}};
      case VK_ESCAPE:
        return Key{KeyKind::Escape, {}};
      default:
        break;
    }
    wchar_t unit = key.uChar.UnicodeChar;
    if (unit == 0) continue;  // Shift, Ctrl and other keys that type nothing
    if (unit == 3) {
      // Ctrl+C: leave the console as it was found, then end as an interrupt does.
      restore_console_settings();
      static_cast<void>(write_stderr("\n"));
      exit_process(130);
    }
    if (unit < 0x20) return Key{KeyKind::Other, {}};
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      g_high_surrogate = unit;
      continue;
    }
    std::wstring wide;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (g_high_surrogate == 0) return Key{KeyKind::Other, {}};
      wide.push_back(g_high_surrogate);
    }
    g_high_surrogate = 0;
    wide.push_back(unit);
    auto text = to_utf8(wide, 0);
    if (!text) return Key{KeyKind::Other, {}};
    return Key{KeyKind::Text, std::move(*text)};
  }
}

}  // namespace norvane::platform

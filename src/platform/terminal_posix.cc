// POSIX implementation of the terminal functions (Linux and macOS): isatty and $TERM for colours,
// termios raw mode for the prompts, with the terminal put back on SIGINT and SIGTERM. The bytes
// read are decoded into keys by key_decoder.cc.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/key_decoder.h"
#include "platform/posix_io.h"
#include "platform/terminal.h"

namespace norvane::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool shows_colors(StdStream stream) {
  int fd = stream == StdStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

namespace {

// The settings to restore, shared with the signal handler. Only async-signal-safe calls
// (tcsetattr, sigaction, raise) touch them from there.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_raw_active = 0;
struct sigaction g_previous_int;
struct sigaction g_previous_term;

void restore_terminal_settings() {
  if (g_raw_active) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_raw_active = 0;
  }
}

// Puts the terminal back, then lets the signal do what it would have done without us: the handler
// is installed with SA_RESETHAND, so the re-raised signal meets the default action once the
// handler returns.
extern "C" void restore_terminal_on_signal(int signal_number) {
  restore_terminal_settings();
  ::raise(signal_number);
}

// Escape sequences arrive in one burst; a lone Escape key is followed by silence.
constexpr int ESCAPE_SEQUENCE_WAIT_MS = 50;

// One byte from stdin; nullopt when `timeout_ms` (>= 0) passes first. Fails at the end of input.
Result<std::optional<unsigned char>> read_terminal_byte(int timeout_ms) {
  if (timeout_ms >= 0) {
    struct pollfd poll_fd = {STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&poll_fd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(system_error("poll terminal", errno));
    if (ready == 0) return std::optional<unsigned char>();
  }
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return std::optional<unsigned char>(byte);
    if (n == 0) return fail("end of input on the terminal");
    if (errno == EINTR) continue;
    return fail(system_error("read terminal", errno));
  }
}

}  // namespace

Result<RawTerminal> RawTerminal::enter() {
  if (::isatty(STDIN_FILENO) != 1) return fail("stdin is not a terminal");
  struct termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return fail(system_error("read terminal settings", errno));
  }
  struct termios raw = saved;
  // No line editing, echo or signal keys; CR stays CR so that Enter is recognisable. Output
  // processing stays on, so "\n" still starts a new line at the left edge.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_saved_termios = saved;
  struct sigaction action {};
  action.sa_handler = restore_terminal_on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &action, &g_previous_int);
  ::sigaction(SIGTERM, &action, &g_previous_term);
  g_raw_active = 1;
  // TCSANOW rather than TCSAFLUSH: keys typed ahead of the prompt are kept.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    int err = errno;
    g_raw_active = 0;
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    return fail(system_error("set terminal settings", err));
  }
  RawTerminal terminal;
  terminal.active_ = true;
  return terminal;
}

RawTerminal::RawTerminal(RawTerminal&& other) noexcept
    : active_(std::exchange(other.active_, false)), pending_(std::move(other.pending_)) {}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  restore_terminal_settings();
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
}

Result<Key> RawTerminal::read_key() {
  for (;;) {
    // Bytes of the next key that were read ahead, or a whole key typed ahead, come first.
    std::optional<DecodedKey> decoded = decode_key(pending_, /*input_paused=*/false);
    if (!decoded) {
      auto byte = read_terminal_byte(pending_.empty() ? -1 : ESCAPE_SEQUENCE_WAIT_MS);
      if (!byte) return fail(std::move(byte.error()));
      if (*byte) {
        pending_.push_back(static_cast<char>(**byte));
        continue;
      }
      decoded = decode_key(pending_, /*input_paused=*/true);
    }
    pending_.erase(0, decoded->length);
    if (decoded->interrupt) {
      // Ctrl+C: leave the terminal as it was found, then end as the interrupt would have.
      restore_terminal_settings();
      static_cast<void>(posix::write_all(STDERR_FILENO, "\n", "write stderr"));
      ::signal(SIGINT, SIG_DFL);
      ::raise(SIGINT);
      ::_exit(130);
    }
    return std::move(decoded->key);
  }
}

}  // namespace norvane::platform

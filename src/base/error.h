// Error values that travel up to the entry point. Every fallible operation returns
// Result<T>: either its value or an Error carrying a message and the chain of causes beneath it.
// Context is added in front ("Failed to write config file" over the system error), and the entry
// point prints the message followed by the causes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane {

// What kind of failure an error is, for the decisions the program makes on errors. Set where the
// failure is detected, so that no decision depends on the wording of a message.
enum class ErrorKind {
  Other,
  TimedOut,        // a time limit ran out (HTTP client, child process)
  SessionExpired,  // the endpoint no longer knows the session (404)
  Unauthorized,    // the endpoint rejected the credential (401)
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // The text shown to the user and tested by the message loop; causes are not part of it.
  const std::string& message() const { return message_; }
  // Causes from the nearest to the deepest.
  const std::vector<std::string>& causes() const { return causes_; }
  // The kind of the failure; context added in front keeps it.
  ErrorKind kind() const { return kind_; }

  // Returns this error wrapped under a new message: the old message becomes the first cause.
  Error context(std::string message) &&;

  // Returns this error with "<prefix>: " in front of its message; causes and kind stay. For
  // errors shown or logged as one line, where the reason must be part of that line.
  Error prefixed(std::string_view prefix) &&;

  // The message, then a blank line, "Caused by:" and one indented line per cause, if any.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// "<what>: <OS reason>" for an errno value, e.g. "open /x: No such file or directory".
Error system_error(const std::string& what, int error_number);

}  // namespace norvane

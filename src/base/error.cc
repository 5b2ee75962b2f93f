// Error values and their display.
#include "base/error.h"

#include <system_error>

namespace norvane {

// The previous message becomes the first cause, which keeps causes ordered nearest first. For
// example, "A" with no causes, given context("B"), yields message "B" and causes ["A"]; the kind
// is unchanged.
Error Error::context(std::string message) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

Error Error::prefixed(std::string_view prefix) && {
  message_.insert(0, std::string(prefix) + ": ");
  return std::move(*this);
}

std::string Error::report() const {
  std::string out = message_;
  if (!causes_.empty()) {
    // A blank line separates the one-line message from the cause list.
    out += "\n\nCaused by:";
    for (const auto& cause : causes_) {
      out += "\n    ";
      out += cause;
    }
  }
  return out;
}

Error system_error(const std::string& what, int error_number) {
  // generic_category gives the portable errno text.
  return Error(what + ": " + std::generic_category().message(error_number));
}

}  // namespace norvane

// OAuth token acquisition. The browser login and the encrypted token store are not part of this
// version yet: every operation reports that clearly instead of pretending to work.
#include "oauth2/tokens.h"

namespace norvane::oauth2 {
namespace {

constexpr const char* kNotAvailable =
    "OAuth authentication is not available in this version; set NV_API_KEY and "
    "NV_APPLICATION_KEY to use API keys";

}  // namespace

Result<std::string> get_token(std::string_view) { return fail(kNotAvailable); }

Result<std::optional<std::string>> get_cached_token(std::string_view) {
  return fail(kNotAvailable);
}

Result<void> force_refresh_token(std::string_view) { return fail(kNotAvailable); }

}  // namespace norvane::oauth2

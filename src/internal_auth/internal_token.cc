// The internal token tool. Running it is not part of this version yet: asking for a token
// reports that clearly.
#include "internal_auth/internal_token.h"

namespace norvane {

std::optional<std::filesystem::path> find_internal_tool() { return std::nullopt; }

Result<std::string> get_internal_token(const InternalAuthSettings&) {
  return fail("internal service authentication is not available in this version");
}

}  // namespace norvane

// Custom-domain lookup. Not part of this version yet: resolving a custom domain reports that
// clearly.
#include "constants/custom_domain.h"

#include <fmt/format.h>

namespace norvane {

Result<Site> resolve_custom_domain(std::string_view domain) {
  return fail(fmt::format(
      "Custom domains are not supported in this version yet (cannot resolve {}); use --site", domain));
}

}  // namespace norvane

// Finding the site behind a custom domain.
#pragma once

#include <string_view>

#include "constants/sites.h"
#include "support/error.h"

namespace norvane {

// The site that serves a custom domain, by name pattern or by asking the domain's "/config".
Result<Site> resolve_custom_domain(std::string_view domain);

}  // namespace norvane

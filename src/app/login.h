// The interactive `login` command and the `logout` command: choosing a site (or a custom domain) in
// the terminal, the OAuth login for it, and remembering the site in the configuration file;
// removing every stored OAuth token.
#pragma once

#include <string_view>

#include "base/error.h"

namespace norvane {

// The label of the list's last item, after the rows of SITES.
inline constexpr std::string_view CUSTOM_DOMAIN_ITEM = "Custom domain";

// Walks the person at the terminal through the site choice and the OAuth login, then stores the
// site's API host as base_api_domain. Messages go to stdout, prompts to stderr, the failure
// message to stderr. Fails at once with "This command must be run in a terminal" when stdin is not
// a terminal.
Result<void> run_login();

// Removes all stored OAuth tokens (registrations, config and logs stay).
Result<void> run_logout();

}  // namespace norvane

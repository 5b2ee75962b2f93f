// The `login` and `logout` commands. `login` is a short conversation: pick a site or type a custom
// domain, confirm a new login when a token is already stored, then the browser login of the OAuth
// module; the chosen site is remembered so that the next proxy start talks to it.
#include "app/login.h"

#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/log_target.h"
#include "app/prompts.h"
#include "app/proxy_mode.h"
#include "logging/log.h"
#include "oauth2/credential_files.h"
#include "oauth2/credential_lock.h"
#include "oauth2/tokens.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "sites/custom_domain.h"
#include "sites/sites.h"
#include "support/control_escape.h"

namespace norvane {
namespace {

constexpr std::string_view KEYS_IN_ENVIRONMENT_WARNING =
    "Warning: API key and/or application key found in environment variables (NV_API_KEY, "
    "NV_APPLICATION_KEY/NV_APP_KEY). The proxy will use these instead of OAuth; remove the "
    "environment variables or use --force-oauth if this is not what you want.";
constexpr std::string_view YELLOW = "\x1b[33m";
constexpr std::string_view RESET = "\x1b[0m";

// The place the person chose, as the rest of the login needs it.
struct LoginTarget {
  std::string oauth_domain;
  std::string api_domain;
  // "{id} site" or "custom domain ({api_domain})", for the messages.
  std::string description;
};

// Stdout carries the command's messages; flushed at once so that they come before the prompts
// drawn on stderr.
Result<void> say(std::string_view text) {
  std::cout << text << std::flush;
  if (!std::cout) return fail("Failed to write to stdout");
  return {};
}

Result<std::string> ask_custom_domain() {
  const std::string prompt =
      fmt::format("Enter your custom domain (e.g., acme-corp.{})", PRIMARY_DOMAIN);
  for (;;) {
    auto entry = input_text(prompt);
    if (!entry) return entry;
    if (entry->empty()) continue;
    // Only the scheme people paste from the browser's address bar; anything else is left to the
    // lookup, which reports it.
    if (entry->starts_with("https://")) entry->erase(0, 8);
    return entry;
  }
}

Result<LoginTarget> choose_target() {
  std::vector<std::string> items;
  for (const Site& site : SITES) items.emplace_back(site.label);
  items.emplace_back(CUSTOM_DOMAIN_ITEM);
  auto choice = select_item("Please select your Norvane site", items);
  if (!choice) return fail(std::move(choice.error()));

  if (*choice < SITES.size()) {
    auto site = parse_site(SITES[*choice].id);
    if (!site) return fail(std::move(site.error()));
    return LoginTarget{std::string(site->app_host), std::string(site->api_host),
                       fmt::format("{} site", site->id)};
  }

  auto domain = ask_custom_domain();
  if (!domain) return fail(std::move(domain.error()));
  if (auto said = say("🔍 Looking up region for custom domain...\n"); !said) {
    return fail(std::move(said.error()));
  }
  auto site = resolve_custom_domain(*domain);
  if (!site) return fail(std::move(site.error()));
  if (auto said = say(fmt::format("   Resolved to: {} ({})\n", site->id, site->label)); !said) {
    return fail(std::move(said.error()));
  }
  return LoginTarget{std::string(site->app_host), std::string(site->api_host),
                     fmt::format("custom domain ({})", site->api_host)};
}

enum class ExistingLogin { None, Replace, Keep };

// With a usable stored token, asks whether to replace it. A failing check counts as no token: the
// login below will say what is wrong.
Result<ExistingLogin> handle_existing_login(const LoginTarget& target) {
  auto cached = oauth2::get_cached_token(target.oauth_domain);
  if (!cached || !*cached) return ExistingLogin::None;
  if (auto said = say(fmt::format("✅ You're already logged into the {}.\n", target.description));
      !said) {
    return fail(std::move(said.error()));
  }
  auto again = confirm("Do you want to log out and log in again?");
  if (!again) return fail(std::move(again.error()));
  if (!*again) {
    if (auto said = say("Login cancelled.\n"); !said) return fail(std::move(said.error()));
    return ExistingLogin::Keep;
  }
  return ExistingLogin::Replace;
}

std::string keys_warning() {
  bool colors = platform::shows_colors(platform::StdStream::Stdout);
  return fmt::format("⚠️ {}{}{}\n", colors ? YELLOW : "", KEYS_IN_ENVIRONMENT_WARNING,
                     colors ? RESET : "");
}

}  // namespace

Result<void> run_login() {
  if (!platform::stdin_is_terminal()) return fail("This command must be run in a terminal");
  if (auto said = say("Welcome to the Norvane MCP stdio proxy!\n"); !said) return said;

  auto target = choose_target();
  if (!target) return fail(std::move(target.error()));

  auto existing = handle_existing_login(*target);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing == ExistingLogin::Keep) return {};

  if (auto said = say("🔐 Starting OAuth login flow...\n"
                      "   This will open your browser for authentication.\n");
      !said) {
    return said;
  }
  auto token = *existing == ExistingLogin::Replace ? oauth2::log_in_again(target->oauth_domain)
                                                   : oauth2::get_token(target->oauth_domain);
  if (!token) {
    // The message may hold a server's text; its control characters must not reach the terminal.
    std::cerr << fmt::format("❌ Login failed: {}\n", terminal_text(token.error().message()))
              << std::flush;
    return fail(std::move(token.error()));
  }

  if (auto said = say("✅ Login successful!\n"); !said) return said;
  auto keys = env_api_keys();
  if (keys.api_key || keys.application_key) {
    if (auto said = say(keys_warning()); !said) return said;
  }

  Config config = Config::load();
  config.base_api_domain = target->api_domain;
  return config.save();
}

Result<void> run_logout() {
  // Not in the middle of another copy's refresh or login, which would store a token again.
  auto lock = oauth2::CredentialLock::acquire();
  if (!lock) return fail(std::move(lock.error()));
  if (auto cleared = oauth2::clear_tokens(); !cleared) return cleared;
  NV_INFO("Cleared all OAuth tokens");
  return {};
}

}  // namespace norvane

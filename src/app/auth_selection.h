// Choosing how the proxy authenticates, obtaining the first credential, and starting the runner.
#pragma once

#include <string>
#include <string_view>

#include "app/args.h"
#include "app/config.h"
#include "app/proxy_mode.h"
#include "base/error.h"
#include "streamable_http/line_channel.h"

namespace norvane {

enum class AuthMethod { ApiKey, InternalAuth, OAuth };

// Where an OAuth run takes its first token from: the stored one, refreshed when expired, or
// failing that a browser login; or only the stored one (after --force-refresh).
enum class TokenSource { Login, Cached };

struct AuthChoice {
  AuthMethod method;
  TokenSource token_source;
  const char* log_line;  // why this method, for the log
};

// The first matching rule wins: --force-oauth, --force-refresh, both API keys, a stored audience
// (even an empty one), and OAuth otherwise.
AuthChoice choose_auth_method(const Args& args, const Config& config, const ApiKeys& keys);

// The refresh that --force-refresh asks for, before anything else needs a token.
Result<void> force_refresh(std::string_view oauth_domain);

// Chooses the AuthMethod (force flags, then both API keys, then a stored audience, then OAuth),
// obtains the credential and runs the proxy until it ends.
Result<void> select_and_run(const Args& args, const Config& config, const ResolvedHosts& hosts,
                            std::string endpoint_url, const ApiKeys& keys, LineReceiver lines);

}  // namespace norvane

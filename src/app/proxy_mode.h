// Proxy mode: the start-up pipeline that ends in the message loop.
#pragma once

#include <optional>
#include <string>

#include "app/args.h"
#include "app/config.h"
#include "base/error.h"

namespace norvane {

// The hosts a proxy run talks to.
struct ResolvedHosts {
  std::string oauth_domain;   // the site's app host: the key of every OAuth operation
  std::string api_domain;     // the site's API host
  std::string endpoint_host;  // the host of the MCP endpoint URL
};

// The API key (NV_API_KEY) and application key (NV_APPLICATION_KEY, else NV_APP_KEY); each
// present when its variable is set to valid Unicode, empty included.
struct ApiKeys {
  std::optional<std::string> api_key;
  std::optional<std::string> application_key;
};
ApiKeys env_api_keys();

// Works out the hosts from the command line and the stored domain, updating the stored domain
// where a site was chosen.
Result<ResolvedHosts> resolve_hosts(const Args& args, Config& config);

// The endpoint URL: the local development URL with --local, else the site's https URL.
std::string build_endpoint_url(bool local, const std::string& endpoint_host,
                               const std::optional<std::string>& endpoint_path);

// Runs proxy mode until it ends with an error; the normal end is stdin closing, which ends the
// process from the reader thread.
Result<void> run_proxy(const Args& args);

}  // namespace norvane

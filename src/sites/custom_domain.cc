// Custom-domain lookup: name patterns of internal deployments first, then one GET of the domain's
// "/config" with a fresh HTTP client (none of the proxy's headers or credentials), its reply
// decoded strictly: the top-level member "site.default_subdomain" (one key with a dot in it, not
// a nested object) must appear exactly once and hold a string.
#include "sites/custom_domain.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "logging/log.h"
#include "sites/log_target.h"
#include "support/http_status.h"
#include "support/json_record.h"
#include "support/reply_collector.h"

namespace norvane {
namespace {

constexpr std::string_view SUBDOMAIN_KEY = "site.default_subdomain";

bool is_timeout(const Error& error) { return error.kind() == ErrorKind::TimedOut; }

Result<std::string> decode_subdomain(std::string_view body) {
  auto parsed = parse_json_record(body, [](std::string_view key) { return key == SUBDOMAIN_KEY; });
  if (!parsed) return fail(std::move(parsed.error()).prefixed("error decoding response body"));
  const nlohmann::json& value = parsed->value;
  if (!value.is_object()) {
    return fail(fmt::format("error decoding response body: expected an object, found {}",
                            value.type_name()));
  }
  if (parsed->repeated_key) {
    return fail(fmt::format("error decoding response body: duplicate field `{}`", SUBDOMAIN_KEY));
  }
  auto member = value.find(SUBDOMAIN_KEY);
  if (member == value.end()) {
    return fail(fmt::format("error decoding response body: missing field `{}`", SUBDOMAIN_KEY));
  }
  if (!member->is_string()) {
    return fail(fmt::format("error decoding response body: field `{}` is {}, expected a string",
                            SUBDOMAIN_KEY, member->type_name()));
  }
  return member->get<std::string>();
}

}  // namespace

std::string_view pattern_site_id(std::string_view domain) {
  const std::string lowered = utf8::to_lower(domain);
  const std::string_view d = lowered;
  if (d.ends_with(INTERNAL_PROD_SUFFIX)) {
    std::string_view before = d.substr(0, d.size() - INTERNAL_PROD_SUFFIX.size());
    if (auto marker = before.rfind(MCP_MARKER); marker != std::string_view::npos) {
      std::string_view candidate = before.substr(marker + MCP_MARKER.size());
      for (const Site& site : SITES) {
        if (site.id == candidate) return site.id;
      }
      // A production name with an unknown id is asked, never taken for staging.
      return {};
    }
  }
  if (d.find(MCP_MARKER) != std::string_view::npos && d.ends_with(INTERNAL_STAGING_SUFFIX)) {
    return "staging";
  }
  return {};
}

Result<Site> site_from_config_reply(std::string_view domain, int status, std::string_view body) {
  if (status < 200 || status > 299) {
    return fail(fmt::format("Failed to look up region for custom domain {}: {} - {}", domain,
                            status_text(status), utf8::decode_lossy(body)));
  }
  auto subdomain = decode_subdomain(body);
  if (!subdomain) return fail(std::move(subdomain.error()));
  const std::string sub = utf8::to_lower(*subdomain);
  const std::string id = (sub == "us" || sub == "app") ? std::string("us1") : sub;
  NV_INFO("Custom domain {} resolved to subdomain '{}' (site: {})", domain, sub, id);
  return parse_site(id);
}

Result<Site> resolve_custom_domain(std::string_view domain) {
  HttpClientOptions options;
  options.connect_timeout = CUSTOM_DOMAIN_CONNECT_TIMEOUT;
  options.total_timeout = CUSTOM_DOMAIN_TOTAL_TIMEOUT;
  return resolve_custom_domain(domain, options);
}

Result<Site> resolve_custom_domain(std::string_view domain, const HttpClientOptions& options) {
  if (std::string_view id = pattern_site_id(domain); !id.empty()) {
    NV_INFO("Using pattern-based mapping for custom domain {} -> {}", domain, id);
    return parse_site(id);
  }

  const std::string url = fmt::format("https://{}/config", domain);
  NV_INFO("Looking up region for custom domain: {}", domain);
  auto client = HttpClient::create(options);
  if (!client) return fail(std::move(client.error()));
  ReplyCollector reply;
  HttpRequest request;
  request.url = url;
  if (auto sent = client->send(request, reply); !sent) {
    if (is_timeout(sent.error())) {
      return fail(
          std::move(sent.error())
              .context(fmt::format("Timed out looking up region for custom domain {}", domain)));
    }
    // A failing status still counts when only its body could not be read: the body is then
    // taken as empty.
    if (reply.status() && (*reply.status() < 200 || *reply.status() > 299)) {
      return site_from_config_reply(domain, *reply.status(), "");
    }
    return fail(std::move(sent.error()));
  }
  return site_from_config_reply(domain, reply.status().value_or(0), reply.body());
}

}  // namespace norvane

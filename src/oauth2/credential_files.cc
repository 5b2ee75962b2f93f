// The credential files: their names, and reading, writing and deleting them.
#include "oauth2/credential_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "oauth2/credential_envelope.h"
#include "platform/files.h"
#include "platform/system.h"
#include "sites/sites.h"

namespace norvane::oauth2 {
namespace {

namespace fs = std::filesystem;

// --- Files -----------------------------------------------------------------------------------

// Single pass, left to right, like the usual string replace: text formed by a removal is not
// looked at again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
}

std::string_view token_environment(std::string_view key) {
  const bool staging = key.find(STAGING_DOMAIN) != std::string_view::npos ||
                       key.find(STAGING_HOST) != std::string_view::npos ||
                       key.find(INTERNAL_STAGING_SUFFIX.substr(1)) != std::string_view::npos;
  return staging ? "staging" : "prod";
}

struct RegionRule {
  std::string needle;
  std::string_view region;
};

// The first rule whose needle occurs in the token key decides. Region ids of the table's app
// hosts follow "https://" directly, without a dot, so only the EU host matches a rule here; the
// other production hosts share the "custom" file.
std::string_view token_region(std::string_view key) {
  static const std::array<RegionRule, 6> RULES = {{
      {".eu", "eu"},
      {".us3", "us3"},
      {".us5", "us5"},
      {".ap1", "ap1"},
      {".ap2", "ap2"},
      {"api." + std::string(PRIMARY_DOMAIN), "us"},
  }};
  for (const auto& rule : RULES) {
    if (key.find(rule.needle) != std::string_view::npos) return rule.region;
  }
  return "custom";
}

Result<std::string> read_whole_file(const fs::path& path) {
  // Asked first only for its message: the stream below would not say why a file cannot be opened.
  std::error_code status_error;
  (void)fs::status(path, status_error);
  if (status_error) {
    return fail(
        fmt::format("cannot read {}: {}", platform::path_to_utf8(path), status_error.message()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", platform::path_to_utf8(path)));
  // A read error (a folder opened as a file, an I/O error) throws from inside the stream buffer.
  try {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail(fmt::format("cannot read {}", platform::path_to_utf8(path)));
    return text;
  } catch (const std::ios_base::failure&) {
    return fail(fmt::format("cannot read {}", platform::path_to_utf8(path)));
  }
}

Result<void> write_credential_file(const fs::path& path, std::string_view json) {
  // A folder that cannot be created shows up as a failed write just below, with the real reason.
  (void)platform::create_private_directories(path.parent_path());
  auto envelope = encrypt_credential(json);
  if (!envelope) return fail(std::move(envelope.error()));
  return platform::replace_file_atomically(path, *envelope);
}

Result<std::string> read_credential_file(const fs::path& path) {
  auto envelope = read_whole_file(path);
  if (!envelope) return envelope;
  return decrypt_credential(*envelope);
}

std::filesystem::path g_credentials_dir;

}  // namespace

void set_credentials_dir(std::filesystem::path dir) { g_credentials_dir = std::move(dir); }

const std::filesystem::path& credentials_dir() { return g_credentials_dir; }

std::string token_key(std::string_view oauth_domain) {
  return "https://" + utf8::to_lower(oauth_domain);
}

std::filesystem::path token_file_path(std::string_view token_key) {
  auto name = fmt::format("{}{}_{}", TOKEN_FILE_PREFIX, token_environment(token_key),
                          token_region(token_key));
  return credentials_dir() / platform::path_from_utf8(name);
}

std::filesystem::path registration_file_path(std::string_view mcp_host) {
  std::string host = replace_all(replace_all(mcp_host, "https://", ""), "http://", "");
  std::replace(host.begin(), host.end(), '.', '_');
  std::replace(host.begin(), host.end(), '/', '_');
  return credentials_dir() / platform::path_from_utf8(std::string(REGISTRATION_FILE_PREFIX) + host);
}

Result<void> save_token(const TokenResponse& token, std::string_view token_key) {
  return write_credential_file(token_file_path(token_key), to_json(token));
}

Result<TokenResponse> load_token(std::string_view token_key) {
  auto json = read_credential_file(token_file_path(token_key));
  if (!json) return fail(std::move(json.error()));
  return token_response_from_json(*json);
}

Result<void> delete_token_file(const std::filesystem::path& path) {
  std::error_code status_error;
  auto status = fs::status(path, status_error);
  if (status_error || !fs::exists(status)) return {};
  std::error_code remove_error;
  fs::remove(path, remove_error);
  if (remove_error) {
    return fail(
        fmt::format("cannot delete {}: {}", platform::path_to_utf8(path), remove_error.message()));
  }
  return {};
}

Result<void> clear_tokens(std::optional<std::string_view> key_or_domain) {
  if (key_or_domain) return delete_token_file(token_file_path(*key_or_domain));

  const auto dir = credentials_dir();
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error)
    return fail(fmt::format("cannot list {}: {}", platform::path_to_utf8(dir), error.message()));
  // Collect first, delete afterwards: removing entries while iterating a folder leaves it
  // unspecified whether the iteration still sees the rest.
  std::vector<fs::path> token_files;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const auto name = platform::path_to_utf8(entries->path().filename());
    if (utf8::is_valid(name) && name.starts_with(TOKEN_FILE_PREFIX)) {
      token_files.push_back(entries->path());
    }
  }
  for (const auto& path : token_files) (void)delete_token_file(path);
  return {};
}

Result<void> save_client_registration(const ClientRegistration& registration) {
  return write_credential_file(registration_file_path(registration.mcp_domain),
                               to_json(registration));
}

Result<ClientRegistration> load_client_registration(std::string_view mcp_host) {
  auto json = read_credential_file(registration_file_path(mcp_host));
  if (!json) return fail(std::move(json.error()));
  return client_registration_from_json(*json);
}

}  // namespace norvane::oauth2

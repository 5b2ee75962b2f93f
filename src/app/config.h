// The per-user configuration file "norvane_mcp_cli.json": the domain last chosen, a custom
// endpoint path and the internal-authentication settings, remembered between runs so that options
// given once keep applying. Start-up and `login` load it once and save it once; credential
// renewal reads it again during a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane {

// Four optional texts. An absent field and a present but empty one are different states: an
// empty internal_auth_audience still selects internal authentication.
struct Config {
  // The API host of the site last chosen, or a custom domain to be resolved.
  std::optional<std::string> base_api_domain;
  // Used instead of DEFAULT_ENDPOINT_PATH.
  std::optional<std::string> endpoint_path;
  // When present, the proxy authenticates through the internal token tool.
  std::optional<std::string> internal_auth_audience;
  // When absent, the internal token tool's default datacenter applies.
  std::optional<std::string> internal_auth_datacenter;

  // Reads config_file_path(). Never fails and says nothing: a missing, unreadable or invalid file
  // gives a record with all four fields absent.
  static Config load();

  // Writes the record to config_file_path(), creating the folder and its ancestors (private to the
  // user) first; a folder error is returned unchanged. The file is replaced atomically and is
  // private to the user; a write error comes back as "Failed to write config file" over the
  // system error.
  Result<void> save() const;

  // The file text: "{", one `"key": value` member per line indented by two spaces in the order
  // base_api_domain, endpoint_path, internal_auth_audience, internal_auth_datacenter, then "}".
  // Absent fields are null, present ones JSON strings. Line feeds only, none after the brace.
  std::string to_file_text() const;

  // Parses file text; nullopt when it is not valid UTF-8, starts with a byte-order mark, is not a
  // single JSON object (nothing but white space may follow it), holds a known key twice at the top
  // level, or holds a known key whose value is neither a string nor null. Unknown keys are
  // ignored; a missing key means absent.
  static std::optional<Config> from_file_text(std::string_view text);

  bool operator==(const Config&) const = default;
};

}  // namespace norvane

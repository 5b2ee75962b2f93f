// The credential files: the token set of a site (one file per environment and region of its app
// host) and the dynamic client registration of an MCP host (one file per host), encrypted, in the
// application folder. This file defines their names and the load, save, delete and clear
// operations; nothing else in the program touches these files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "oauth2/credential_records.h"

namespace norvane::oauth2 {

inline constexpr std::string_view TOKEN_FILE_PREFIX = "nv_oauth2_token_";
inline constexpr std::string_view REGISTRATION_FILE_PREFIX = "nv_mcp_client_registration_";

// The folder of the credential files and of the credential lock. The application sets it once at
// start-up, before any other call here and before other threads start; tests point it at a
// folder of their own.
void set_credentials_dir(std::filesystem::path dir);
const std::filesystem::path& credentials_dir();

// "https://" followed by the OAuth domain in lower case.
std::string token_key(std::string_view oauth_domain);

// credentials_dir() / "nv_oauth2_token_{environment}_{region}", the labels chosen by substring
// tests on the token key (see credential_files.cc). Also accepts a bare OAuth domain, which names
// the same file as its token key for the hosts of the site table.
std::filesystem::path token_file_path(std::string_view token_key);

// credentials_dir() / "nv_mcp_client_registration_" + the MCP host with every "https://" and then
// every "http://" removed and every "." and "/" replaced by "_". Not lower-cased.
std::filesystem::path registration_file_path(std::string_view mcp_host);

// Writes the token, encrypted, to token_file_path(token_key). The folder is created (private to
// the user) when missing, and the file is replaced atomically and private to the user.
Result<void> save_token(const TokenResponse& token, std::string_view token_key);

// Reads and decrypts token_file_path(token_key). A missing or unreadable file is an error naming
// the path. A failed load never deletes anything.
Result<TokenResponse> load_token(std::string_view token_key);

// Deletes the file when it exists; succeeds without doing anything when it does not.
Result<void> delete_token_file(const std::filesystem::path& path);

// With a token key or OAuth domain: delete_token_file(token_file_path(it)).
// Without one (logout): deletes every file of credentials_dir() whose name begins with
// "nv_oauth2_token_", ignoring failures of single deletions; fails only when the folder cannot be
// listed (for example when it does not exist). Registration files, the configuration file and the
// logs stay.
Result<void> clear_tokens(std::optional<std::string_view> key_or_domain = std::nullopt);

// Writes the registration, encrypted, to registration_file_path(registration.mcp_domain), as
// save_token does.
Result<void> save_client_registration(const ClientRegistration& registration);

// Reads and decrypts registration_file_path(mcp_host), as load_token does.
Result<ClientRegistration> load_client_registration(std::string_view mcp_host);

}  // namespace norvane::oauth2

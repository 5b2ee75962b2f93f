// The OAuth credentials kept between runs: the token set of a site (one file per environment and
// region of its app host) and the dynamic client registration of an MCP host (one file per host).
// This file defines the records, their JSON form, the encrypted envelope every credential file
// uses, the file names, and the load, save, delete and clear operations. Nothing else in the
// program touches these files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/rfc3339.h"

namespace norvane::oauth2 {

// The environment variable that holds the credential key: exactly 32 ASCII characters, whose
// bytes are the AES-256 key as they stand.
inline constexpr const char* CREDENTIAL_KEY_VAR = "NV_CREDENTIAL_KEY";
// The default of the credential key setting, used when NV_CREDENTIAL_KEY is not set. Every run
// that reads the files must use the key that wrote them.
inline constexpr std::string_view DEFAULT_CREDENTIAL_KEY = "Qw3mLx9TzPb6HsVy2GcFk8RnWd5XjUa1";

inline constexpr std::string_view TOKEN_FILE_PREFIX = "nv_oauth2_token_";
inline constexpr std::string_view REGISTRATION_FILE_PREFIX = "nv_mcp_client_registration_";

// The token set as returned by the token endpoint and as stored.
struct TokenResponse {
  std::string access_token;
  std::string token_type;  // stored as received, never interpreted
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
  // Filled in by set_expiration; the server never sends it.
  std::optional<UtcTime> expiration_date;

  bool operator==(const TokenResponse&) const = default;
};

// What is kept of a successful dynamic client registration.
struct ClientRegistration {
  std::string client_id;
  std::string client_name;
  std::string authorization_endpoint;
  std::string token_endpoint;
  UtcTime registered_at;
  std::string mcp_domain;  // the MCP host the registration belongs to; names its file

  bool operator==(const ClientRegistration&) const = default;
};

// The body of a successful registration response; never stored as such.
struct RegistrationResponse {
  std::string client_id;
  std::string client_name;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::vector<std::string> redirect_uris;  // absent or null: empty

  bool operator==(const RegistrationResponse&) const = default;
};

// JSON. Writing gives compact text with the fields in declaration order and absent optional
// values as null; timestamps as format_rfc3339. Reading accepts any white space and ignores
// unknown keys, but refuses a key repeated at the top level, a missing required key, a value of
// the wrong type (expires_in must be a non-negative integer that fits 64 bits), a timestamp that
// is not RFC 3339, and any text after the object. A missing or null optional value is none.
std::string to_json(const TokenResponse& token);
Result<TokenResponse> token_response_from_json(std::string_view text);
std::string to_json(const ClientRegistration& registration);
Result<ClientRegistration> client_registration_from_json(std::string_view text);
Result<RegistrationResponse> registration_response_from_json(std::string_view text);

// The credential key: NV_CREDENTIAL_KEY when set, else DEFAULT_CREDENTIAL_KEY. A set value that
// is not exactly 32 ASCII characters (empty included) fails with
// "NV_CREDENTIAL_KEY must be exactly 32 ASCII characters"; callers end the run on it. The key is
// secret: it never appears in an error or a log record.
Result<std::string> credential_key();

// The folder of the credential files and of the credential lock. The application sets it once at
// start-up, before any other call here and before other threads start; tests point it at a
// folder of their own.
void set_credentials_dir(std::filesystem::path dir);
const std::filesystem::path& credentials_dir();

// "https://" followed by the OAuth domain in lower case.
std::string token_key(std::string_view oauth_domain);

// credentials_dir() / "nv_oauth2_token_{environment}_{region}", the labels chosen by substring
// tests on the token key (see credentials.cc). Also accepts a bare OAuth domain, which names the
// same file as its token key for the hosts of the site table.
std::filesystem::path token_file_path(std::string_view token_key);

// credentials_dir() / "nv_mcp_client_registration_" + the MCP host with every "https://" and then
// every "http://" removed and every "." and "/" replaced by "_". Not lower-cased.
std::filesystem::path registration_file_path(std::string_view mcp_host);

// The envelope: unpadded base64url of nonce (12 fresh random bytes) || AES-256-GCM ciphertext of
// the plaintext || tag (16 bytes), under credential_key(), no associated data, no line end.
Result<std::string> encrypt_credential(std::string_view plaintext);

// The inverse of encrypt_credential. Text that is not strict unpadded base64url is a decoding
// error; fewer than 28 decoded bytes or a tag that does not verify (wrong key, damaged or
// truncated file) is "decryption failed"; a plaintext that is not UTF-8 is an error too.
Result<std::string> decrypt_credential(std::string_view envelope);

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

// The record with expiration_date = now + expires_in seconds. A lifetime that reaches past the
// last representable UtcTime (2262-04-11T23:47:16.854775807Z) gives that last instant instead.
TokenResponse set_expiration(TokenResponse token);

}  // namespace norvane::oauth2

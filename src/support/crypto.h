// The few cryptographic primitives the program needs: a secure random source (credential nonces,
// PKCE verifiers, OAuth state), SHA-256 (PKCE challenges) and AES-256-GCM (the credential
// envelope). Byte strings travel as std::string. crypto_posix.cc implements them on OpenSSL 3's
// EVP interfaces, crypto_win32.cc on Windows' BCrypt; both give the same bytes and the same
// errors, so a credential file written on one system opens on the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane {

inline constexpr std::size_t AES256_KEY_SIZE = 32;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;

// `count` bytes from the system's cryptographically secure generator (OpenSSL's, or BCrypt's
// system-preferred one).
Result<std::string> random_bytes(std::size_t count);

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// AES-256-GCM with a 12-byte nonce and no associated data. Returns the ciphertext (as long as the
// plaintext) followed by the 16-byte tag. A key or nonce of the wrong size is an error.
Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext);

// The inverse of aes256gcm_seal. The tag is checked by the library's GCM verification before any
// plaintext is returned; a wrong key, nonce or tag, or input shorter than a tag, fails with
// "decryption failed" and yields no bytes.
Result<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                   std::string_view ciphertext_and_tag);

}  // namespace norvane

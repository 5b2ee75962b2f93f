// The AES-256-GCM envelope of the credential files, and the key it is sealed with.
#include "oauth2/credential_envelope.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "platform/system.h"
#include "support/crypto.h"
#include "support/encoding.h"

namespace norvane::oauth2 {

// A set variable must be exactly AES256_KEY_SIZE bytes, all below 0x80, so 32 bytes means 32
// characters. A value containing "é" is rejected, because that character takes two bytes, neither
// of which is ASCII.
Result<std::string> credential_key() {
  auto value = platform::env_var(CREDENTIAL_KEY_VAR);
  if (!value) return std::string(DEFAULT_CREDENTIAL_KEY);
  const bool ascii = std::all_of(value->begin(), value->end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (value->size() != AES256_KEY_SIZE || !ascii) {
    return fail(fmt::format("{} must be exactly 32 ASCII characters", CREDENTIAL_KEY_VAR));
  }
  return *value;
}

// The envelope is base64url(nonce followed by the sealed bytes). A fresh random nonce on each call
// makes equal plaintexts seal differently.
Result<std::string> encrypt_credential(std::string_view plaintext) {
  auto key = credential_key();
  if (!key) return key;
  auto nonce = random_bytes(GCM_NONCE_SIZE);
  if (!nonce) return nonce;
  auto sealed = aes256gcm_seal(*key, *nonce, plaintext);
  if (!sealed) return sealed;
  return base64url_encode(*nonce + *sealed);
}

// Reverses encrypt_credential. The first GCM_NONCE_SIZE bytes are the nonce and the rest goes to
// aes256gcm_open. It needs the same key as when sealing, so changing the variable makes older
// files fail to open.
Result<std::string> decrypt_credential(std::string_view envelope) {
  auto key = credential_key();
  if (!key) return key;
  auto bytes = base64url_decode(envelope);
  if (!bytes) return bytes;
  // Room for at least the nonce and the tag; anything shorter is a truncated file.
  if (bytes->size() < GCM_NONCE_SIZE + GCM_TAG_SIZE) return fail("decryption failed");
  const std::string_view all = *bytes;
  auto plaintext = aes256gcm_open(*key, all.substr(0, GCM_NONCE_SIZE), all.substr(GCM_NONCE_SIZE));
  if (!plaintext) return plaintext;
  if (!utf8::is_valid(*plaintext)) return fail("decrypted credential is not valid UTF-8");
  return plaintext;
}

}  // namespace norvane::oauth2

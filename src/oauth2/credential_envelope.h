// The encrypted envelope every credential file uses, and the key it is sealed with.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane::oauth2 {

// The environment variable that holds the credential key: exactly 32 ASCII characters, whose
// bytes are the AES-256 key as they stand.
inline constexpr const char* CREDENTIAL_KEY_VAR = "NV_CREDENTIAL_KEY";
// The default of the credential key setting, used when NV_CREDENTIAL_KEY is not set. Every run
// that reads the files must use the key that wrote them.
inline constexpr std::string_view DEFAULT_CREDENTIAL_KEY = "Qw3mLx9TzPb6HsVy2GcFk8RnWd5XjUa1";

// The credential key: NV_CREDENTIAL_KEY when set, else DEFAULT_CREDENTIAL_KEY. A set value that
// is not exactly 32 ASCII characters (empty included) fails with
// "NV_CREDENTIAL_KEY must be exactly 32 ASCII characters"; callers end the run on it. The key is
// secret: it never appears in an error or a log record.
Result<std::string> credential_key();

// The envelope: unpadded base64url of nonce (12 fresh random bytes) || AES-256-GCM ciphertext of
// the plaintext || tag (16 bytes), under credential_key(), no associated data, no line end.
Result<std::string> encrypt_credential(std::string_view plaintext);

// The inverse of encrypt_credential. Text that is not strict unpadded base64url is a decoding
// error; fewer than 28 decoded bytes or a tag that does not verify (wrong key, damaged or
// truncated file) is "decryption failed"; a plaintext that is not UTF-8 is an error too.
Result<std::string> decrypt_credential(std::string_view envelope);

}  // namespace norvane::oauth2

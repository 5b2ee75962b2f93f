// OpenSSL-backed primitives. Every EVP call is checked: a failing call means a broken library or
// an input we let through by mistake, and must never yield unauthenticated bytes.
#include "support/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace norvane {
namespace {

// Provides random bytes, SHA-256 and AES-256-GCM seal and open on OpenSSL's EVP interface. Each
// cipher call makes a fresh EVP context owned by a unique_ptr with this deleter, so every early
// return frees it. Seal writes the ciphertext and then the tag into one buffer. Open splits the
// tag off the end and sets it before the final call, and it returns plaintext only once that call
// accepts the tag. Sizes are checked before any context exists, and library failures carry the
// text taken from the OpenSSL error queue.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The reason of the most recent OpenSSL error, for messages about library failures.
std::string openssl_reason() {
  // Takes one code off the thread's error queue and then empties the queue, so leftover entries
  // cannot turn up in the message of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty queue has no code to format, so a fixed text is returned.
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  // Writes at most sizeof buffer bytes, terminator included, and cuts longer reasons short.
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// EVP takes unsigned char pointers, so these reinterpret the string's own storage without copying;
// the non-const overload is for output buffers.
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Both seal and open call this first, so bad sizes are refused before any context or output buffer
// is made.
Result<void> check_sizes(std::string_view key, std::string_view nonce, std::size_t data_size) {
  if (key.size() != AES256_KEY_SIZE) return fail("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != GCM_NONCE_SIZE) return fail("AES-256-GCM nonce must be 12 bytes");
  // EVP lengths are ints.
  if (data_size > INT_MAX) return fail("AES-256-GCM input too large");
  return {};
}

}  // namespace

// The count is checked before the cast, so the int passed to RAND_bytes cannot wrap.
Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > INT_MAX || RAND_bytes(bytes_of(bytes), static_cast<int>(count)) != 1) {
    return fail("random source failed: " + openssl_reason());
  }
  return bytes;
}

std::string sha256(std::string_view data) {
  // 32 is the SHA-256 digest length; the size check below aborts if the library reports any other
  // length.
  std::string digest(32, '\0');
  unsigned int size = 0;
  // Fails only when the library cannot allocate; there is nothing sensible to return then.
  if (EVP_Digest(data.data(), data.size(), bytes_of(digest), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    std::abort();
  }
  return digest;
}

Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext) {
  // Returns the check's own message (for example, key must be 32 bytes) rather than the generic
  // encryption failure.
  if (auto sizes = check_sizes(key, nonce, plaintext.size()); !sizes) return fail(sizes.error());
  CipherContext context(EVP_CIPHER_CTX_new());
  // GCM ciphertext has the plaintext's length, so one buffer holds both parts: 25 plaintext bytes
  // give 25 + GCM_TAG_SIZE bytes, with the tag at offset 25.
  std::string out(plaintext.size() + GCM_TAG_SIZE, '\0');
  int length = 0;
  int final_length = 0;
  // The order is required: choose the cipher, set the nonce length before giving the nonce, and
  // read the tag only after the final call. Short-circuiting stops at the first failing step, and
  // the length check rejects an update and final total that differs from the plaintext size.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, GCM_NONCE_SIZE, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(context.get(), bytes_of(out), &length, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), bytes_of(out) + length, &final_length) != 1 ||
      static_cast<std::size_t>(length + final_length) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE,
                          bytes_of(out) + plaintext.size()) != 1) {
    return fail("encryption failed: " + openssl_reason());
  }
  return out;
}

Result<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                   std::string_view ciphertext_and_tag) {
  if (auto sizes = check_sizes(key, nonce, ciphertext_and_tag.size()); !sizes) {
    return fail(sizes.error());
  }
  // Input too short to hold a tag gets the same message as a tag mismatch, so the two cases look
  // the same to callers.
  if (ciphertext_and_tag.size() < GCM_TAG_SIZE) return fail("decryption failed");
  // The ciphertext is everything except the last GCM_TAG_SIZE bytes, which form the tag.
  const auto ciphertext = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - GCM_TAG_SIZE);
  // The tag is copied into a string because the SET_TAG control takes a non-const pointer.
  std::string tag(ciphertext_and_tag.substr(ciphertext.size()));

  CipherContext context(EVP_CIPHER_CTX_new());
  std::string plaintext(ciphertext.size(), '\0');
  int length = 0;
  int final_length = 0;
  // EVP_DecryptFinal_ex is where OpenSSL compares the expected tag with the given one (in constant
  // time); until it succeeds the bytes in `plaintext` are unauthenticated and must not leave.
  const bool opened =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, GCM_NONCE_SIZE, nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(context.get(), bytes_of(plaintext), &length, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext) + length, &final_length) == 1 &&
      static_cast<std::size_t>(length + final_length) == plaintext.size();
  // On any failure the partly written plaintext is wiped with OPENSSL_cleanse, which is not
  // optimised away. The error queue is also emptied so its entries cannot show up in a later
  // openssl_reason message.
  if (!opened) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    return fail("decryption failed");
  }
  return plaintext;
}

}  // namespace norvane

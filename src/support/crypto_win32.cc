// BCrypt-backed primitives for the Windows program, giving the same bytes as the OpenSSL ones, so
// that credential files move between systems. Every call is checked: a failing call means a broken
// provider or an input we let through by mistake, and must never yield unauthenticated bytes.
//
// The algorithm providers are opened on first use and kept for the life of the process: opening
// one is the expensive part, an algorithm handle may be shared by threads, and keys and hash
// objects (which may not be shared) are made per call. The providers are opened by name because
// mingw-w64's bcrypt.h lacks the pseudo-handles (BCRYPT_SHA256_ALG_HANDLE and friends).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "support/crypto.h"

namespace norvane {
namespace {

// "BCryptEncrypt failed with status 0xC000000D": the NTSTATUS has no text of its own in BCrypt.
std::string status_text(const char* call, NTSTATUS status) {
  return fmt::format("{} failed with status 0x{:08X}", call, static_cast<unsigned long>(status));
}

PUCHAR bytes_of(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }
// BCrypt takes input buffers through non-const pointers but does not write to them.
PUCHAR bytes_of(std::string_view s) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

// An algorithm provider opened once; `status` tells whether that worked.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
  const char* failed_call = "";
};

Provider open_provider(LPCWSTR algorithm, LPCWSTR chaining_mode) {
  Provider provider;
  provider.status = ::BCryptOpenAlgorithmProvider(&provider.handle, algorithm, nullptr, 0);
  if (!BCRYPT_SUCCESS(provider.status)) {
    provider.failed_call = "BCryptOpenAlgorithmProvider";
    provider.handle = nullptr;
    return provider;
  }
  if (chaining_mode != nullptr) {
    const auto size = static_cast<ULONG>((::lstrlenW(chaining_mode) + 1) * sizeof(WCHAR));
    provider.status =
        ::BCryptSetProperty(provider.handle, BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<LPWSTR>(chaining_mode)), size, 0);
    if (!BCRYPT_SUCCESS(provider.status)) {
      provider.failed_call = "BCryptSetProperty";
      ::BCryptCloseAlgorithmProvider(provider.handle, 0);
      provider.handle = nullptr;
    }
  }
  return provider;
}

const Provider& sha256_provider() {
  static const Provider provider = open_provider(BCRYPT_SHA256_ALGORITHM, nullptr);
  return provider;
}

const Provider& aes_gcm_provider() {
  static const Provider provider = open_provider(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
  return provider;
}

// The size of the object BCrypt keeps a key or hash state in, which the caller provides.
Result<ULONG> object_length(BCRYPT_ALG_HANDLE algorithm) {
  DWORD length = 0;
  ULONG written = 0;
  NTSTATUS status =
      ::BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&length),
                          sizeof length, &written, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(status_text("BCryptGetProperty", status));
  return static_cast<ULONG>(length);
}

// An AES key made from 32 raw bytes. The key object holds the expanded key, so it is wiped when
// the key is destroyed.
class GcmKey {
 public:
  GcmKey() = default;
  GcmKey(const GcmKey&) = delete;
  GcmKey& operator=(const GcmKey&) = delete;
  ~GcmKey() {
    if (handle_ != nullptr) ::BCryptDestroyKey(handle_);
    if (!object_.empty()) ::SecureZeroMemory(object_.data(), object_.size());
  }

  // Fails with the reason, for the caller to put into its own message.
  Result<void> make(std::string_view key) {
    const Provider& provider = aes_gcm_provider();
    if (provider.handle == nullptr) return fail(status_text(provider.failed_call, provider.status));
    auto length = object_length(provider.handle);
    if (!length) return fail(length.error());
    object_.resize(*length);
    NTSTATUS status =
        ::BCryptGenerateSymmetricKey(provider.handle, &handle_, object_.data(), *length,
                                     bytes_of(key), static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(status)) {
      handle_ = nullptr;
      return fail(status_text("BCryptGenerateSymmetricKey", status));
    }
    return {};
  }

  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
  std::vector<UCHAR> object_;
};

Result<void> check_sizes(std::string_view key, std::string_view nonce, std::size_t data_size) {
  if (key.size() != AES256_KEY_SIZE) return fail("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != GCM_NONCE_SIZE) return fail("AES-256-GCM nonce must be 12 bytes");
  // The same limit as the OpenSSL build, whose lengths are ints; BCrypt's are ULONGs.
  if (data_size > INT_MAX) return fail("AES-256-GCM input too large");
  return {};
}

// The GCM parameters of one call: the nonce in, the tag out (encryption) or in (decryption).
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcm_info(std::string_view nonce, PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytes_of(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(GCM_TAG_SIZE);
  return info;
}

}  // namespace

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > INT_MAX) return fail("random source failed: request too large");
  if (count == 0) return bytes;
  NTSTATUS status = ::BCryptGenRandom(nullptr, bytes_of(bytes), static_cast<ULONG>(count),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) {
    return fail("random source failed: " + status_text("BCryptGenRandom", status));
  }
  return bytes;
}

std::string sha256(std::string_view data) {
  std::string digest(32, '\0');
  // As in the OpenSSL build, failing here means the provider is broken or memory ran out; there is
  // nothing sensible to return then.
  const Provider& provider = sha256_provider();
  if (provider.handle == nullptr) std::abort();
  auto length = object_length(provider.handle);
  if (!length) std::abort();
  std::vector<UCHAR> object(*length);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptCreateHash(provider.handle, &hash, object.data(), *length, nullptr, 0, 0))) {
    std::abort();
  }
  bool hashed = true;
  // BCryptHashData takes ULONG lengths: longer input goes in in pieces.
  constexpr std::size_t PIECE = 1u << 30;
  for (std::size_t offset = 0; hashed && offset < data.size(); offset += PIECE) {
    const auto piece = data.substr(offset, PIECE);
    hashed = BCRYPT_SUCCESS(
        ::BCryptHashData(hash, bytes_of(piece), static_cast<ULONG>(piece.size()), 0));
  }
  hashed = hashed && BCRYPT_SUCCESS(::BCryptFinishHash(hash, bytes_of(digest),
                                                       static_cast<ULONG>(digest.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!hashed) std::abort();
  return digest;
}

Result<std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext) {
  if (auto sizes = check_sizes(key, nonce, plaintext.size()); !sizes) return fail(sizes.error());
  GcmKey gcm_key;
  if (auto made = gcm_key.make(key); !made) {
    return fail(std::move(made.error()).prefixed("encryption failed"));
  }
  std::string out(plaintext.size() + GCM_TAG_SIZE, '\0');
  auto info = gcm_info(nonce, bytes_of(out) + plaintext.size());
  ULONG written = 0;
  NTSTATUS status = ::BCryptEncrypt(
      gcm_key.get(), bytes_of(plaintext), static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
      bytes_of(out), static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return fail("encryption failed: " + status_text("BCryptEncrypt", status));
  }
  if (written != plaintext.size()) return fail("encryption failed: short output");
  return out;
}

Result<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                   std::string_view ciphertext_and_tag) {
  if (auto sizes = check_sizes(key, nonce, ciphertext_and_tag.size()); !sizes) {
    return fail(sizes.error());
  }
  if (ciphertext_and_tag.size() < GCM_TAG_SIZE) return fail("decryption failed");
  const auto ciphertext = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - GCM_TAG_SIZE);
  std::string tag(ciphertext_and_tag.substr(ciphertext.size()));

  GcmKey gcm_key;
  if (!gcm_key.make(key)) return fail("decryption failed");
  std::string plaintext(ciphertext.size(), '\0');
  auto info = gcm_info(nonce, bytes_of(tag));
  ULONG written = 0;
  // With an authenticated mode BCryptDecrypt compares the tag itself (STATUS_AUTH_TAG_MISMATCH on
  // a difference), but it may already have written the unauthenticated plaintext: those bytes
  // must not leave, so they are wiped on every failure.
  NTSTATUS status = ::BCryptDecrypt(
      gcm_key.get(), bytes_of(ciphertext), static_cast<ULONG>(ciphertext.size()), &info, nullptr, 0,
      bytes_of(plaintext), static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!BCRYPT_SUCCESS(status) || written != plaintext.size()) {
    ::SecureZeroMemory(plaintext.data(), plaintext.size());
    return fail("decryption failed");
  }
  return plaintext;
}

}  // namespace norvane

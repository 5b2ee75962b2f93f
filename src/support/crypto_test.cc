// Tests of the OpenSSL-backed primitives: published SHA-256 and AES-256-GCM vectors, round trips,
// and the refusal of every tampered, truncated or mis-keyed ciphertext.
#include "support/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace norvane {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

const std::string ZERO_KEY(32, '\0');
const std::string ZERO_NONCE(12, '\0');

TEST(Sha256, MatchesPublishedDigests) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomBytes, GivesTheRequestedCountAndDifferentDraws) {
  std::set<std::string> draws;
  for (int i = 0; i < 8; ++i) {
    auto bytes = random_bytes(12);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), 12u);
    draws.insert(*bytes);
  }
  EXPECT_EQ(draws.size(), 8u);
  EXPECT_EQ(random_bytes(0).value(), "");
}

// The AES-256 cases of the original GCM test vectors (zero key and nonce).
TEST(Aes256Gcm, MatchesPublishedVectors) {
  auto empty = aes256gcm_seal(ZERO_KEY, ZERO_NONCE, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");

  auto block = aes256gcm_seal(ZERO_KEY, ZERO_NONCE, std::string(16, '\0'));
  ASSERT_TRUE(block);
  EXPECT_EQ(hex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(aes256gcm_open(ZERO_KEY, ZERO_NONCE, *block).value(), std::string(16, '\0'));
}

TEST(Aes256Gcm, RoundTripsEveryLengthAroundTheBlockSize) {
  const std::string key = "Qw3mLx9TzPb6HsVy2GcFk8RnWd5XjUa1";
  const std::string nonce = "nonce-12byte";
  for (std::size_t size : {0, 1, 15, 16, 17, 31, 1000}) {
    std::string plaintext(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 7);
    auto sealed = aes256gcm_seal(key, nonce, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), size + GCM_TAG_SIZE);
    if (size > 0) {
      EXPECT_NE(sealed->substr(0, size), plaintext);
    }
    auto opened = aes256gcm_open(key, nonce, *sealed);
    ASSERT_TRUE(opened) << size << ": " << opened.error().message();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(Aes256Gcm, RefusesEveryTamperedByteWrongKeyWrongNonceAndTruncation) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  const std::string sealed = aes256gcm_seal(key, nonce, "{\"access_token\":\"secret\"}").value();

  auto expect_refused = [&](std::string_view k, std::string_view n, std::string_view data,
                            std::string_view what) {
    auto opened = aes256gcm_open(k, n, data);
    ASSERT_FALSE(opened) << what;
    EXPECT_EQ(opened.error().message(), "decryption failed") << what;
  };
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string tampered = sealed;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    expect_refused(key, nonce, tampered, "byte " + std::to_string(i) + " flipped");
  }
  std::string other_key = key;
  other_key[31] = 'K';
  expect_refused(other_key, nonce, sealed, "other key");
  std::string other_nonce = nonce;
  other_nonce[0] = 'N';
  expect_refused(key, other_nonce, sealed, "other nonce");
  expect_refused(key, nonce, sealed.substr(0, sealed.size() - 1), "last byte removed");
  expect_refused(key, nonce, sealed + "x", "byte appended");
  expect_refused(key, nonce, sealed.substr(0, GCM_TAG_SIZE - 1), "shorter than a tag");
  expect_refused(key, nonce, "", "empty");
}

TEST(Aes256Gcm, RefusesKeysAndNoncesOfTheWrongSize) {
  EXPECT_FALSE(aes256gcm_seal(std::string(31, 'k'), ZERO_NONCE, "x"));
  EXPECT_FALSE(aes256gcm_seal(std::string(33, 'k'), ZERO_NONCE, "x"));
  EXPECT_FALSE(aes256gcm_seal(ZERO_KEY, std::string(16, 'n'), "x"));
  EXPECT_FALSE(aes256gcm_open(std::string(16, 'k'), ZERO_NONCE, std::string(32, 'x')));
  EXPECT_FALSE(aes256gcm_open(ZERO_KEY, std::string(8, 'n'), std::string(32, 'x')));
}

}  // namespace
}  // namespace norvane

// Tests of the cryptographic primitives, run against both implementations (OpenSSL, and BCrypt in
// the Windows build): published SHA-256 and AES-256-GCM vectors in both directions, round trips,
// and the refusal of every tampered, truncated or mis-keyed ciphertext.
#include "support/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace norvane {
namespace {

// Checks the random, SHA-256 and AES-256-GCM functions against fixed expected outputs and against
// required behaviour. Expected values are written as lower-case hex: hex turns results into text
// for comparison, and unhex turns written vectors into input bytes. The sealing tests compare the
// exact ciphertext and tag, then open the result again. The refusal tests flip each byte, change
// the key and the nonce, and cut or extend the input, and they expect the single message
// "decryption failed" every time.
std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// Hex digits to bytes; the vectors below are written the way they are published.
std::string unhex(std::string_view digits) {
  // Maps only 0-9 and lower-case a-f; the vectors in this file use nothing else.
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  // Reads whole digit pairs only, so an odd trailing digit is dropped.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(value(digits[i]) * 16 + value(digits[i + 1]));
  }
  return out;
}

const std::string ZERO_KEY(32, '\0');
const std::string ZERO_NONCE(12, '\0');

TEST(Sha256, MatchesPublishedDigests) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks once padded, and a long message of many blocks.
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha256(std::string(1'000'000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(RandomBytes, GivesTheRequestedCountAndDifferentDraws) {
  std::set<std::string> draws;
  // Eight 12-byte draws must all differ; a repeat points to a source giving fixed or reused
  // output.
  for (int i = 0; i < 8; ++i) {
    auto bytes = random_bytes(12);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), 12u);
    draws.insert(*bytes);
  }
  EXPECT_EQ(draws.size(), 8u);
  // A zero count must succeed and give an empty string.
  EXPECT_EQ(random_bytes(0).value(), "");
}

// The AES-256 cases of the original GCM test vectors (zero key and nonce).
TEST(Aes256Gcm, MatchesPublishedVectors) {
  // An empty plaintext seals to the tag alone, which is why 32 hex digits (16 bytes) are expected.
  auto empty = aes256gcm_seal(ZERO_KEY, ZERO_NONCE, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");

  // One 16-byte block seals to 16 ciphertext bytes followed by the tag, and opening must give the
  // block back.
  auto block = aes256gcm_seal(ZERO_KEY, ZERO_NONCE, std::string(16, '\0'));
  ASSERT_TRUE(block);
  EXPECT_EQ(hex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(aes256gcm_open(ZERO_KEY, ZERO_NONCE, *block).value(), std::string(16, '\0'));
}

// Published vectors with a real key and nonce, and no associated data: sealing gives exactly the
// published ciphertext and tag, and opening them gives the plaintext back.
TEST(Aes256Gcm, SealsAndOpensPublishedVectorsWithKeyAndNonce) {
  // Each case is checked both ways: seal must reproduce `sealed` exactly, and open must return the
  // plaintext.
  struct Case {
    std::string_view name;
    std::string_view key;
    std::string_view nonce;
    std::string_view plaintext;
    std::string_view sealed;  // ciphertext || tag
  } cases[] = {
      {"GCM test case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"CAVS 256-bit key, 128-bit text",
       "31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22",
       "0d18e06c7c725ac9e362e1ce", "2db5168e932556f8089a0622981d017d",
       "fa4362189661d163fcd6a56d8bf0405ad636ac1bbedd5cc3ee727dc2ab4a9489"},
  };
  for (const auto& c : cases) {
    const std::string key = unhex(c.key);
    const std::string nonce = unhex(c.nonce);
    auto sealed = aes256gcm_seal(key, nonce, unhex(c.plaintext));
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().message();
    EXPECT_EQ(hex(*sealed), c.sealed) << c.name;
    auto opened = aes256gcm_open(key, nonce, unhex(c.sealed));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    EXPECT_EQ(hex(*opened), c.plaintext) << c.name;
  }
}

TEST(Aes256Gcm, RoundTripsEveryLengthAroundTheBlockSize) {
  // Any 32-byte key and 12-byte nonce will do here, since seal and open check only the lengths.
  const std::string key = "Qw3mLx9TzPb6HsVy2GcFk8RnWd5XjUa1";
  const std::string nonce = "nonce-12byte";
  // Lengths at and around the 16-byte block edge, plus zero and a multi-block size, cover empty,
  // partial and whole final blocks.
  for (std::size_t size : {0, 1, 15, 16, 17, 31, 1000}) {
    std::string plaintext(size, '\0');
    // Bytes i*7, wrapping in char, give a varied plaintext, so an output that merely copies its
    // input would show.
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 7);
    auto sealed = aes256gcm_seal(key, nonce, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), size + GCM_TAG_SIZE);
    // The ciphertext part must differ from the plaintext; an empty plaintext has nothing to
    // compare.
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
  // Flipping the low bit of any single byte, in the ciphertext or in the tag, must fail
  // authentication.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string tampered = sealed;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    expect_refused(key, nonce, tampered, "byte " + std::to_string(i) + " flipped");
  }
  std::string other_key = key;
  // Changing only the last key byte must still be enough to be refused.
  other_key[31] = 'K';
  expect_refused(other_key, nonce, sealed, "other key");
  std::string other_nonce = nonce;
  other_nonce[0] = 'N';
  expect_refused(key, other_nonce, sealed, "other nonce");
  // Removing or appending a byte moves where the tag is read from, so both must fail.
  expect_refused(key, nonce, sealed.substr(0, sealed.size() - 1), "last byte removed");
  expect_refused(key, nonce, sealed + "x", "byte appended");
  // This input hits the early length check and must still give the same message as a tag mismatch.
  expect_refused(key, nonce, sealed.substr(0, GCM_TAG_SIZE - 1), "shorter than a tag");
  expect_refused(key, nonce, "", "empty");
}

// Keys one byte off 32 and nonces of 16 or 8 bytes must be refused by seal and open alike.
TEST(Aes256Gcm, RefusesKeysAndNoncesOfTheWrongSize) {
  EXPECT_FALSE(aes256gcm_seal(std::string(31, 'k'), ZERO_NONCE, "x"));
  EXPECT_FALSE(aes256gcm_seal(std::string(33, 'k'), ZERO_NONCE, "x"));
  EXPECT_FALSE(aes256gcm_seal(ZERO_KEY, std::string(16, 'n'), "x"));
  EXPECT_FALSE(aes256gcm_open(std::string(16, 'k'), ZERO_NONCE, std::string(32, 'x')));
  EXPECT_FALSE(aes256gcm_open(ZERO_KEY, std::string(8, 'n'), std::string(32, 'x')));
}

}  // namespace
}  // namespace norvane

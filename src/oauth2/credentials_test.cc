// Tests of the credential records, the encrypted envelope, the file names and the file
// operations. File tests keep the credential files in a folder of their own temporary folder, with
// NV_CREDENTIAL_KEY unset, and restore the environment afterwards.
#include "oauth2/credential_envelope.h"
#include "oauth2/credential_files.h"
#include "oauth2/credential_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "sites/sites.h"
#include "support/crypto.h"
#include "support/encoding.h"
#include "tests/support/test_support.h"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;

// The environment every credential test runs in: the default key, and an application folder
// that does not exist yet inside the test's own temporary folder.
class CredentialTest : public ::testing::Test {
 protected:
  // Points every credential file function at the fixture's application folder before each test
  // body runs. The folder itself is not created here, so the save tests also check that saving
  // makes it.
  CredentialTest() { oauth2::set_credentials_dir(norvane_dir()); }

  // Parent of the application folder. SaveFailsWhenTheFolderCannotBeMade puts a regular file at
  // this path so that the folder below it cannot be created.
  fs::path local_app_data() const { return temp_.path() / "local"; }
  fs::path norvane_dir() const { return local_app_data() / "Norvane"; }

  // Declared before key_, so it is destroyed after it: the environment variable is restored first
  // and the temporary folder removed last.
  TempDir temp_;
  // Unsets the key variable for the fixture's lifetime, so credential_key falls back to
  // DEFAULT_CREDENTIAL_KEY. Tests switch keys with key_.set, and the previous value comes back
  // when the fixture is destroyed.
  ScopedEnv key_{"NV_CREDENTIAL_KEY", std::nullopt};
};

using std::chrono::sys_days;
using namespace std::chrono_literals;

// The half-second fraction shows how the token writer prints sub-second parts: as ".500Z" in the
// expected JSON.
const UtcTime EXPIRY = UtcTime{sys_days{2026y / std::chrono::January / 21}} + 10h + 500ms;

// The access token holds double quotes so the writer's escaping is exercised. The fields are, in
// order: access token, token type, lifetime in seconds, refresh token and expiry.
oauth2::TokenResponse full_token() { return {"at-\"1\"", "Bearer", 3600, "rt-1", EXPIRY}; }

// registered_at carries a microsecond part (123456us), which the writer must keep as six digits.
// The host is taken by value and moved into the last field, mcp_domain, unchanged.
oauth2::ClientRegistration registration_for(std::string host) {
  return {"client-1",
          "Norvane MCP CLI",
          "https://app.norvane.eu/oauth2/v1/authorize",
          "https://app.norvane.eu/oauth2/v1/token",
          UtcTime{sys_days{2025y / std::chrono::December / 1}} + 8h + 123456us,
          std::move(host)};
}

}  // namespace
}  // namespace norvane::testing

namespace norvane::oauth2 {

// Failure messages show records as their JSON text. Internal linkage: found by argument-dependent
// lookup from GoogleTest without clashing with other test files.
static void PrintTo(const TokenResponse& token, std::ostream* out) { *out << to_json(token); }
// Same purpose as the TokenResponse overload: an EXPECT_EQ on registrations prints both sides as
// compact JSON.
static void PrintTo(const ClientRegistration& registration, std::ostream* out) {
  *out << to_json(registration);
}

namespace {

using testing::CredentialTest;
using testing::EXPIRY;
using testing::full_token;
using testing::HAS_POSIX_MODES;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::registration_for;
using testing::ScopedEnv;
using testing::utf8_of;
using testing::write_file;
namespace fs = std::filesystem;

// Exactly 32 ASCII characters, so it is a valid key that differs from the default. The bad keys
// below are built by trimming or extending it.
constexpr std::string_view OTHER_KEY = "Zz9yXx8wVv7uTt6sRr5qPp4oNn3mLl2k";

// --- Records -----------------------------------------------------------------------------------

TEST(CredentialJson, WritesCompactRecordsInFieldOrderWithNulls) {
  // Field order is fixed and there is no whitespace at all. The embedded quote comes out as \" and
  // the expiry as UTC with a "Z" suffix.
  EXPECT_EQ(to_json(full_token()),
            R"({"access_token":"at-\"1\"","token_type":"Bearer","expires_in":3600,)"
            R"("refresh_token":"rt-1","expiration_date":"2026-01-21T10:00:00.500Z"})");
  // Absent optional fields are written as explicit nulls, not left out, so every record has all
  // five keys.
  EXPECT_EQ(to_json(TokenResponse{"a", "bearer", 0, std::nullopt, std::nullopt}),
            R"({"access_token":"a","token_type":"bearer","expires_in":0,)"
            R"("refresh_token":null,"expiration_date":null})");
  // Non-ASCII UTF-8 is written as raw bytes and only the newline is escaped. UINT64_MAX is printed
  // as all 20 digits, and an empty refresh token stays "" rather than becoming null.
  EXPECT_EQ(to_json(TokenResponse{"\xC3\xA9\n", "t", UINT64_MAX, "", std::nullopt}),
            "{\"access_token\":\"\xC3\xA9\\n\",\"token_type\":\"t\",\"expires_in\":"
            "18446744073709551615,\"refresh_token\":\"\",\"expiration_date\":null}");
  // The registration's timestamp keeps all six fractional digits (.123456Z), where the token
  // example above prints three (.500Z).
  EXPECT_EQ(to_json(registration_for("mcp.norvane.eu")),
            R"({"client_id":"client-1","client_name":"Norvane MCP CLI",)"
            R"("authorization_endpoint":"https://app.norvane.eu/oauth2/v1/authorize",)"
            R"("token_endpoint":"https://app.norvane.eu/oauth2/v1/token",)"
            R"("registered_at":"2025-12-01T08:00:00.123456Z","mcp_domain":"mcp.norvane.eu"})");
}

// Each record is written and read back, and it must compare equal field by field, including the
// extremes UINT64_MAX and UtcTime::max().
TEST(CredentialJson, WrittenRecordsReadBackUnchanged) {
  const TokenResponse tokens[] = {
      full_token(),
      {"a", "b", 0, std::nullopt, std::nullopt},
      {"\xE2\x82\xAC", "", UINT64_MAX, "", UtcTime::max()},
  };
  // ASSERT inside the loop stops at the first record that fails to parse, before *read would be
  // used on an error.
  for (const auto& token : tokens) {
    auto read = token_response_from_json(to_json(token));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, token);
  }
  // The mcp_domain value is kept as is: upper case and the slash survive the round trip.
  const auto registration = registration_for("MCP.Example.org/x");
  EXPECT_EQ(client_registration_from_json(to_json(registration)).value(), registration);
}

TEST(CredentialJson, TokenReaderAcceptsAnyLayoutAndRefusesBadRecords) {
  // Only the three required fields are set. The two optionals are nullopt, which a reader must
  // produce both for missing keys and for explicit nulls.
  const TokenResponse bare{"a", "t", 5, std::nullopt, std::nullopt};
  TokenResponse converted = bare;
  // Expected result of the offset case. "12:00:00.5+02:00" minus two hours gives 10:00:00.500 UTC,
  // which is EXPIRY.
  converted.expiration_date = EXPIRY;
  TokenResponse largest = bare;
  largest.expires_in = UINT64_MAX;
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<TokenResponse> expected;  // none: refused
    // When left empty, the find below matches any message, because searching for "" always returns
    // position 0.
    std::string_view error = "";            // part of the error message
  } cases[] = {
      {"any layout and order, unknown keys",
       " {\n\"expires_in\" : 5 ,\"scope\":{\"x\":1,\"x\":2},\t\"token_type\":\"t\",\r\n"
       "\"access_token\":\"a\",\"id_token\":null} \n",
       bare},
      {"null optionals",
       R"({"access_token":"a","token_type":"t","expires_in":5,)"
       R"("refresh_token":null,"expiration_date":null})",
       bare},
      {"expiry with an offset",
       R"({"access_token":"a","token_type":"t","expires_in":5,)"
       R"("expiration_date":"2026-01-21T12:00:00.5+02:00"})",
       converted},
      {"largest lifetime",
       R"({"access_token":"a","token_type":"t","expires_in":18446744073709551615})", largest},
      {"missing access_token", R"({"token_type":"t","expires_in":5})", std::nullopt,
       "missing field `access_token`"},
      {"missing token_type", R"({"access_token":"a","expires_in":5})", std::nullopt,
       "missing field `token_type`"},
      {"missing expires_in", R"({"access_token":"a","token_type":"t"})", std::nullopt,
       "missing field `expires_in`"},
      {"null required", R"({"access_token":null,"token_type":"t","expires_in":5})", std::nullopt,
       "field `access_token` must be a string"},
      {"duplicate known key",
       R"({"access_token":"a","token_type":"t","expires_in":5,"access_token":"b"})", std::nullopt,
       "duplicate field `access_token`"},
      {"duplicate unknown key",
       R"({"access_token":"a","token_type":"t","expires_in":5,"x":1,"x":1})", std::nullopt,
       "duplicate field `x`"},
      {"trailing text", R"({"access_token":"a","token_type":"t","expires_in":5} x)", std::nullopt},
      {"second object", R"({"access_token":"a","token_type":"t","expires_in":5}{})", std::nullopt},
      {"array", R"([{"access_token":"a","token_type":"t","expires_in":5}])", std::nullopt,
       "expected a JSON object"},
      {"empty text", "", std::nullopt},
      {"negative lifetime", R"({"access_token":"a","token_type":"t","expires_in":-1})",
       std::nullopt, "field `expires_in` must be a non-negative 64-bit integer"},
      {"fractional lifetime", R"({"access_token":"a","token_type":"t","expires_in":1.5})",
       std::nullopt, "expires_in"},
      {"exponent lifetime", R"({"access_token":"a","token_type":"t","expires_in":1e3})",
       std::nullopt, "expires_in"},
      {"lifetime beyond 64 bits",
       R"({"access_token":"a","token_type":"t","expires_in":18446744073709551616})", std::nullopt,
       "expires_in"},
      {"lifetime as text", R"({"access_token":"a","token_type":"t","expires_in":"5"})",
       std::nullopt, "expires_in"},
      {"number as token", R"({"access_token":5,"token_type":"t","expires_in":5})", std::nullopt,
       "access_token"},
      {"number as refresh token",
       R"({"access_token":"a","token_type":"t","expires_in":5,"refresh_token":1})", std::nullopt,
       "refresh_token"},
      {"expiry not a timestamp",
       R"({"access_token":"a","token_type":"t","expires_in":5,"expiration_date":"tomorrow"})",
       std::nullopt, "expiration_date"},
      {"impossible expiry",
       R"({"access_token":"a","token_type":"t","expires_in":5,)"
       R"("expiration_date":"2026-02-30T00:00:00Z"})",
       std::nullopt, "expiration_date"},
  };
  // Cases with an expected record must parse to exactly that record. The others must fail with a
  // message containing the case's error fragment.
  for (const auto& c : cases) {
    auto read = token_response_from_json(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, *c.expected) << c.name;
    } else {
      // ASSERT_FALSE guards the error() call on the next line, which is only valid on a failed
      // result.
      ASSERT_FALSE(read) << c.name;
      EXPECT_NE(read.error().message().find(c.error), std::string::npos)
          << c.name << ": " << read.error().message();
    }
  }
}

// Errors give the line and column but never echo the input, so a token that is half-parsed does
// not leak into logs.
TEST(CredentialJson, ParseErrorsNameThePlaceButQuoteNoInput) {
  // The column is the byte position. In the first case the text is 29 bytes long and the error is
  // at column 30, just past its end. In the third, 52 bytes of object plus a space put
  // "secret-value" at column 54.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"access_token":"secret-value)",
       "invalid token response JSON: parse error at line 1, column 30: syntax error while parsing "
       "value - invalid string: missing closing quote"},
      {"{\"access_token\":\"secret-value\xFF\"}",
       "invalid token response JSON: parse error at line 1, column 30: syntax error while parsing "
       "value - invalid string: ill-formed UTF-8 byte"},
      {R"({"access_token":"a","token_type":"t","expires_in":5} secret-value)",
       "invalid token response JSON: parse error at line 1, column 54: syntax error while parsing "
       "value - invalid literal"},
  };
  for (const auto& c : cases) {
    auto read = token_response_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error);
  }
}

// Each of the six fields is removed in turn from an otherwise valid record. Every removal must be
// refused, with a message naming that field.
TEST(CredentialJson, RegistrationNeedsEveryFieldIncludingRegisteredAt) {
  const std::string valid = to_json(registration_for("mcp.norvane.com"));
  ASSERT_TRUE(client_registration_from_json(valid));
  for (std::string_view field : {"client_id", "client_name", "authorization_endpoint",
                                 "token_endpoint", "registered_at", "mcp_domain"}) {
    // Parsing and re-dumping with nlohmann keeps the rest of the record intact, so the missing key
    // is the only fault.
    auto object = nlohmann::json::parse(valid);
    object.erase(std::string(field));
    auto read = client_registration_from_json(object.dump());
    ASSERT_FALSE(read) << field;
    EXPECT_EQ(read.error().message(),
              "invalid client registration: missing field `" + std::string(field) + "`");
  }
  auto null_time = client_registration_from_json(
      R"({"client_id":"c","client_name":"n","authorization_endpoint":"a","token_endpoint":"t",)"
      R"("registered_at":null,"mcp_domain":"m"})");
  // registered_at, unlike the token's expiry, may not be null.
  EXPECT_FALSE(null_time);
  auto offset = client_registration_from_json(
      R"({"client_id":"c","client_name":"n","authorization_endpoint":"a","token_endpoint":"t",)"
      R"("registered_at":"2025-12-01T09:00:00.123456+01:00","mcp_domain":"m","extra":[]})");
  ASSERT_TRUE(offset) << offset.error().message();
  // 09:00:00.123456+01:00 converts to 08:00:00.123456 UTC, the time registration_for uses. The
  // unknown "extra" key is ignored.
  EXPECT_EQ(offset->registered_at, registration_for("").registered_at);
}

// HEAD leaves the object open, so each tail can add fields and must close it.
TEST(CredentialJson, RegistrationResponseListsRedirectUrisWhenGiven) {
  constexpr std::string_view HEAD =
      R"({"client_id":"c","client_name":"n","authorization_endpoint":"a","token_endpoint":"t")";
  auto read = [&](std::string_view tail) {
    return registration_response_from_json(std::string(HEAD) + std::string(tail));
  };
  // With no redirect_uris key the list comes back empty. Null does the same, and other unknown
  // keys such as grant_types are ignored.
  EXPECT_EQ(read("}").value(), (RegistrationResponse{"c", "n", "a", "t", {}}));
  EXPECT_EQ(read(R"(,"redirect_uris":null,"grant_types":["x"]})").value(),
            (RegistrationResponse{"c", "n", "a", "t", {}}));
  EXPECT_EQ(read(R"(,"redirect_uris":["http://127.0.0.1:9124/callback","b"]})").value(),
            (RegistrationResponse{"c", "n", "a", "t", {"http://127.0.0.1:9124/callback", "b"}}));
  // The list must be an array of strings: a number inside it or a bare string is refused.
  EXPECT_FALSE(read(R"(,"redirect_uris":[1]})"));
  EXPECT_FALSE(read(R"(,"redirect_uris":"http://127.0.0.1:9124/callback"})"));
  // Repeating client_id is refused just as a duplicate token field is.
  EXPECT_FALSE(read(R"(,"client_id":"d"})"));
  EXPECT_FALSE(read("} trailing"));
  // The other required fields are missing here, so the record is refused.
  EXPECT_FALSE(registration_response_from_json(R"({"client_id":"c"})"));
}

// --- Key and envelope --------------------------------------------------------------------------

TEST_F(CredentialTest, KeyComesFromTheEnvironmentOrTheDefault) {
  // With the variable unset by the fixture, the built-in default is returned.
  EXPECT_EQ(credential_key().value(), DEFAULT_CREDENTIAL_KEY);
  key_.set(std::string(OTHER_KEY));
  EXPECT_EQ(credential_key().value(), OTHER_KEY);

  // Length is counted in bytes and every byte must be ASCII. The é entry is 30 ASCII bytes plus
  // two bytes, and the € entry is 29 plus three, so both are 32 bytes yet contain non-ASCII. The
  // empty string is a set-but-empty variable, not an unset one.
  const std::string bad_keys[] = {
      "",
      std::string(OTHER_KEY.substr(1)),
      std::string(OTHER_KEY) + "x",
      std::string(OTHER_KEY.substr(2)) + "\xC3\xA9",  // 32 bytes, 31 characters
      std::string(OTHER_KEY.substr(3)) + "\xE2\x82\xAC",
  };
  for (const auto& bad : bad_keys) {
    key_.set(bad);
    auto key = credential_key();
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().message(), "NV_CREDENTIAL_KEY must be exactly 32 ASCII characters");
    // Both envelope operations fetch the key themselves, so a bad key makes them fail too,
    // whatever the input.
    EXPECT_FALSE(encrypt_credential("{}"));
    EXPECT_FALSE(decrypt_credential("AAAA"));
  }
}

// Two envelopes of the same JSON are made so the nonces can be compared.
TEST_F(CredentialTest, EnvelopeIsNonceCiphertextAndTagInBase64url) {
  const std::string json = to_json(full_token());
  auto first = encrypt_credential(json);
  auto second = encrypt_credential(json);
  ASSERT_TRUE(first && second);

  // 12 + n + 16 bytes, unpadded, no line end.
  const std::size_t bytes = 12 + json.size() + 16;
  const std::size_t extra[] = {0, 2, 3};
  EXPECT_EQ(first->size(), 4 * (bytes / 3) + extra[bytes % 3]);
  EXPECT_EQ(
      first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  // A fresh nonce every time: the 16 characters that hold the 12 nonce bytes differ.
  EXPECT_NE(first->substr(0, 16), second->substr(0, 16));
  EXPECT_EQ(decrypt_credential(*first).value(), json);
  EXPECT_EQ(decrypt_credential(*second).value(), json);

  // The layout, checked against the primitives with the default key used as the AES key as is.
  const std::string decoded = base64url_decode(*first).value();
  EXPECT_EQ(
      aes256gcm_open(DEFAULT_CREDENTIAL_KEY, decoded.substr(0, 12), decoded.substr(12)).value(),
      json);
  // Exactly 12 bytes, the GCM nonce size. Sealing with a chosen nonce and prefixing it builds an
  // envelope by hand that decrypt_credential must accept.
  const std::string nonce = "fixed-nonce!";
  const std::string built =
      base64url_encode(nonce + aes256gcm_seal(DEFAULT_CREDENTIAL_KEY, nonce, json).value());
  EXPECT_EQ(decrypt_credential(built).value(), json);
}

TEST_F(CredentialTest, DamagedEnvelopesFailWithoutCrashing) {
  // A 7-byte plaintext gives 35 bytes, or 4 * 11 + 3 = 47 characters. That is enough for the 37-
  // and 36-character cuts below to be real truncations.
  const std::string good = encrypt_credential("{\"a\":1}").value();
  ASSERT_GE(good.size(), 38u);
  std::string flipped = good;
  // Character 20 lies in the group for bytes 15 to 17, past the nonce's 16 characters. So this
  // changes the ciphertext, which the tag check must catch.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"37 characters", good.substr(0, 37)},
      {"36 characters", good.substr(0, 36)},
      {"last character removed", good.substr(0, good.size() - 1)},
      {"last two characters removed", good.substr(0, good.size() - 2)},
      {"line feed appended", good + "\n"},
      {"CR LF appended", good + "\r\n"},
      {"padding appended", good + "="},
      {"one character changed", flipped},
      {"two envelopes", good + good},
      {"standard alphabet", "+/+/" + good.substr(4)},
  };
  for (const auto& c : cases) {
    auto plaintext = decrypt_credential(c.text);
    EXPECT_FALSE(plaintext) << c.name;
  }
  // Valid base64url of fewer than 28 bytes can hold no nonce and tag.
  EXPECT_EQ(decrypt_credential(base64url_encode(std::string(27, 'x'))).error().message(),
            "decryption failed");
  EXPECT_EQ(decrypt_credential(flipped).error().message(), "decryption failed");
}

TEST_F(CredentialTest, AnotherKeyCannotDecrypt) {
  // Sealed under the default key, since the fixture left the variable unset.
  const std::string written = encrypt_credential("{}").value();
  key_.set(std::string(OTHER_KEY));
  EXPECT_EQ(decrypt_credential(written).error().message(), "decryption failed");
  const std::string rewritten = encrypt_credential("{}").value();
  EXPECT_EQ(decrypt_credential(rewritten).value(), "{}");
  // Setting the variable to the default's own text gives the same key as leaving it unset, so the
  // first envelope opens again.
  key_.set(std::string(DEFAULT_CREDENTIAL_KEY));  // the default spelled out is the same key
  EXPECT_EQ(decrypt_credential(written).value(), "{}");
}

TEST_F(CredentialTest, PlaintextMustBeUtf8) {
  // The encrypting side does not check UTF-8, so a plaintext holding the byte 0xFF seals fine. The
  // check happens only after decryption.
  auto plaintext = decrypt_credential(encrypt_credential("{\"a\":\"\xFF\"}").value());
  ASSERT_FALSE(plaintext);
  EXPECT_EQ(plaintext.error().message(), "decrypted credential is not valid UTF-8");
}

// A token file exactly as the Linux program wrote it (save_token, default key), and its record.
// Credential files are the same on every system, so that a profile copied from one machine to
// another keeps its login: this file must open wherever the program runs.
constexpr std::string_view LINUX_TOKEN_FILE =
    "7DiFBD2klDXsm25lcgK4LsYuzJ2ZBWRc5dQTejUZmTKDFRrYp0OtRphnkirm7X3BN03ivOfDctK4npIZCOnCb8wfNa4R"
    "vlhlfdANRUfcS4eu0ezmKNGOw056Y2Qe1qMBL0m7-Iyo8iUpBcvRyA_LcagV0_VTDnk3Dc6QeUuJP0B-G2lQXmGFaEdY"
    "DK9ZUeoecy7-0IJe7PN_KmixANcHsMTtJUQQD99mKhMS2wsK";
// The exact plaintext inside LINUX_TOKEN_FILE. It also equals to_json of the expected record,
// which is asserted before the file is resealed.
constexpr std::string_view LINUX_TOKEN_JSON =
    "{\"access_token\":\"at-\xC3\xA9-\\\"fixed\\\"\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
    "\"refresh_token\":\"rt-fixed\",\"expiration_date\":\"2026-12-17T09:30:00.250Z\"}";

TEST_F(CredentialTest, TokenFileWrittenOnLinuxLoadsAndIsSealedToTheSameBytes) {
  using namespace std::chrono_literals;
  const TokenResponse expected{
      "at-\xC3\xA9-\"fixed\"", "Bearer", 3600, "rt-fixed",
      UtcTime{std::chrono::sys_days{2026y / std::chrono::December / 17}} + 9h + 30min + 250ms};
  // The file is written by hand, so the folder must exist first. create_directories returns true
  // only if it made the folder, which also proves it was absent.
  ASSERT_TRUE(fs::create_directories(norvane_dir()));
  write_file(norvane_dir() / "nv_oauth2_token_prod_eu", LINUX_TOKEN_FILE);
  EXPECT_EQ(decrypt_credential(LINUX_TOKEN_FILE).value(), LINUX_TOKEN_JSON);
  // The file name comes from token_key, so this also checks that the EU app host maps to
  // nv_oauth2_token_prod_eu.
  auto loaded = load_token(token_key("app.norvane.eu"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, expected);

  // The other direction: the record sealed here under the file's nonce is the file itself, byte
  // for byte, so what this system writes opens on Linux.
  ASSERT_EQ(to_json(expected), LINUX_TOKEN_JSON);
  // The file's first GCM_NONCE_SIZE decoded bytes are its nonce. Reusing it makes sealing
  // deterministic, so the result can be compared with the file byte for byte.
  const std::string nonce = base64url_decode(LINUX_TOKEN_FILE).value().substr(0, GCM_NONCE_SIZE);
  auto sealed = aes256gcm_seal(DEFAULT_CREDENTIAL_KEY, nonce, LINUX_TOKEN_JSON);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(base64url_encode(nonce + *sealed), LINUX_TOKEN_FILE);

  // Read under another key, the file fails as any foreign file does.
  key_.set(std::string(OTHER_KEY));
  // The error is the generic decryption failure, not a key-specific one, so a foreign key looks
  // like a damaged file.
  EXPECT_EQ(load_token(token_key("app.norvane.eu")).error().message(), "decryption failed");
}

// --- File names --------------------------------------------------------------------------------

TEST_F(CredentialTest, SiteAppHostsShareThreeTokenFiles) {
  // Only the eu1 site and the staging site get a name of their own. Every other site's app host
  // falls through to the custom production name.
  const std::map<std::string_view, std::string> expected = {
      {"us1", "nv_oauth2_token_prod_custom"},        {"us3", "nv_oauth2_token_prod_custom"},
      {"us5", "nv_oauth2_token_prod_custom"},        {"eu1", "nv_oauth2_token_prod_eu"},
      {"ap1", "nv_oauth2_token_prod_custom"},        {"ap2", "nv_oauth2_token_prod_custom"},
      {"staging", "nv_oauth2_token_staging_custom"},
  };
  std::set<fs::path> names;
  for (const Site& site : SITES) {
    // token_key turns a bare host into the key passed to token_file_path. The next check shows the
    // bare host alone gives the same path.
    const fs::path path = token_file_path(token_key(site.app_host));
    EXPECT_EQ(path, norvane_dir() / expected.at(site.id)) << site.id;
    // The bare domain, as logout and login pass it, names the same file.
    EXPECT_EQ(token_file_path(site.app_host), path) << site.id;
    names.insert(path.filename());
  }
  // The seven sites collapse to exactly three file names.
  EXPECT_EQ(names.size(), 3u);
}

// Rules are tried in order and the first match wins. The environment part (prod or staging) and
// the region part (eu, a US/AP region, or custom) are chosen independently.
TEST_F(CredentialTest, TokenFileNameFollowsTheSubstringRulesInOrder) {
  struct Case {
    std::string_view key;
    std::string_view name;
  } cases[] = {
      {"https://api.norvane.com", "prod_us"},
      {"https://api.norvane.eu", "prod_eu"},
      {"https://api.us3.norvane.com", "prod_us3"},
      {"https://api.us5.norvane.com", "prod_us5"},
      {"https://api.ap1.norvane.com", "prod_ap1"},
      {"https://api.ap2.norvane.com", "prod_ap2"},
      {"https://x.us5.example.eu", "prod_eu"},  // ".eu" is tested first
      {"https://x.eu.us5.example", "prod_eu"},
      {"https://x.europe.example", "prod_eu"},     // a plain substring test
      {"https://us3.norvane.com", "prod_custom"},  // no dot in front of the region
      {"https://api.norvane.com.example", "prod_us"},
      {"https://app.norvane-staging.com", "staging_custom"},
      {"https://api.norvane-staging.com", "staging_custom"},
      {"https://mcp.norvane-staging.com.eu", "staging_eu"},
      {"https://host.nvstage.net", "staging_custom"},
      {"https://hostnvstage.net", "staging_custom"},  // the suffix without its dot
      {"https://host.nvprd.io", "prod_custom"},
      {"https://example.org", "prod_custom"},
      {"", "prod_custom"},
  };
  for (const auto& c : cases) {
    // Only the file name is compared here. The folder part is covered by the site test above.
    EXPECT_EQ(token_file_path(c.key).filename(), "nv_oauth2_token_" + std::string(c.name)) << c.key;
  }
}

TEST_F(CredentialTest, TokenKeyLowerCasesTheDomain) {
  // Lower-casing covers non-ASCII letters too: É in UTF-8 becomes é.
  EXPECT_EQ(token_key("APP.Norvane.EU"), "https://app.norvane.eu");
  EXPECT_EQ(token_key("\xC3\x89.example"), "https://\xC3\xA9.example");
  EXPECT_EQ(token_file_path(token_key("App.Norvane.EU")).filename(), "nv_oauth2_token_prod_eu");
  // Without lower-casing the EU rule would not hold.
  EXPECT_EQ(token_file_path("https://app.norvane.EU").filename(), "nv_oauth2_token_prod_custom");
}

TEST_F(CredentialTest, RegistrationFileNameStripsSchemesAndReplacesDotsAndSlashes) {
  struct Case {
    std::string_view host;
    std::string_view name;
  } cases[] = {
      {"mcp.norvane.com", "mcp_norvane_com"},
      {"mcp.us3.norvane.com", "mcp_us3_norvane_com"},
      {"https://MCP.Norvane.EU/", "MCP_Norvane_EU_"},
      {"http://localhost:8080/a/b.c", "localhost:8080_a_b_c"},
      {"https://http://x.y", "x_y"},
      {"hhttps://ttp://x", "x"},  // removing "https://" first leaves an "http://" to remove
      {"x/https://y/http://z", "x_y_z"},
      {"\xC3\x89.Host", "\xC3\x89_Host"},
  };
  for (const auto& c : cases) {
    const fs::path path = registration_file_path(c.host);
    EXPECT_EQ(path.parent_path(), norvane_dir()) << c.host;
    // utf8_of compares the file name as UTF-8 whatever native path encoding the platform uses, so
    // the É case checks the same bytes everywhere.
    EXPECT_EQ(utf8_of(path.filename()), "nv_mcp_client_registration_" + std::string(c.name))
        << c.host;
  }
}

// --- Files -------------------------------------------------------------------------------------

TEST_F(CredentialTest, SavedTokenIsOnePrivateEncryptedLineAndLoadsBack) {
  const std::string key = token_key("app.norvane.eu");
  // The folder does not exist yet, so the load fails. Saving must create the folder as well as the
  // file.
  ASSERT_FALSE(load_token(key));
  ASSERT_TRUE(save_token(full_token(), key));

  const fs::path file = norvane_dir() / "nv_oauth2_token_prod_eu";
  // Exactly one entry: no temporary file is left from writing the new file.
  EXPECT_EQ(names_in(norvane_dir()), std::vector<std::string>{"nv_oauth2_token_prod_eu"});
  // Owner-only modes are checked only where POSIX modes exist: 0600 for the file and 0700 for the
  // folder it created.
  if (HAS_POSIX_MODES) {
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(norvane_dir()), 0700u);
  }
  const std::string text = read_file(file);
  // No CR or LF anywhere: the file is the bare envelope, which readers refuse if a line end is
  // added.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(decrypt_credential(text).value(), to_json(full_token()));
  EXPECT_EQ(load_token(key).value(), full_token());

  // Saving again replaces the file with a new envelope and still leaves no temporary file.
  TokenResponse renewed = full_token();
  renewed.access_token = "at-2";
  renewed.refresh_token.reset();
  ASSERT_TRUE(save_token(renewed, key));
  // The record changed and a fresh nonce is drawn, so the stored text differs.
  EXPECT_NE(read_file(file), text);
  EXPECT_EQ(names_in(norvane_dir()), std::vector<std::string>{"nv_oauth2_token_prod_eu"});
  if (HAS_POSIX_MODES) {
    // Replacing the file keeps it owner-only.
    EXPECT_EQ(mode_of(file), 0600u);
  }
  EXPECT_EQ(load_token(key).value(), renewed);
}

TEST_F(CredentialTest, MissingOrDamagedTokenFilesFailToLoadAndStay) {
  const std::string key = token_key("app.norvane.com");
  const fs::path file = token_file_path(key);
  auto missing = load_token(key);
  ASSERT_FALSE(missing);
  // The error for a missing file names the full path it looked for.
  EXPECT_NE(missing.error().message().find(utf8_of(file)), std::string::npos)
      << missing.error().message();

  ASSERT_TRUE(save_token(full_token(), key));
  const std::string good = read_file(file);
  for (const std::string& damaged :
       {good + "\n", good.substr(0, good.size() - 1), good.substr(0, 37), std::string()}) {
    write_file(file, damaged);
    EXPECT_FALSE(load_token(key)) << damaged;
    EXPECT_TRUE(fs::exists(file));  // a failed load deletes nothing
  }

  write_file(file, good);
  key_.set(std::string(OTHER_KEY));
  // The intact file fails only because the key changed: the same generic message as in
  // AnotherKeyCannotDecrypt.
  EXPECT_EQ(load_token(key).error().message(), "decryption failed");
}

TEST_F(CredentialTest, StoredTokenWithNullOrMissingExpiryLoadsWithoutOne) {
  const std::string key = token_key("app.norvane.com");
  ASSERT_TRUE(fs::create_directories(norvane_dir()));
  for (std::string_view json :
       {R"({"access_token":"a","token_type":"Bearer","expires_in":60,"refresh_token":"r",)"
        R"("expiration_date":null})",
        R"({"access_token":"a","token_type":"Bearer","expires_in":60,"refresh_token":"r"})"}) {
    // The JSON is sealed directly instead of going through save_token, so a record with a null or
    // missing expiry can be put on disk.
    write_file(token_file_path(key), encrypt_credential(json).value());
    auto token = load_token(key);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, (TokenResponse{"a", "Bearer", 60, "r", std::nullopt}));
  }
}

TEST_F(CredentialTest, RegistrationIsFiledUnderItsMcpDomain) {
  // The stored mcp_domain keeps its scheme and upper case. Only the file name is derived from it.
  const auto registration = registration_for("https://MCP.Norvane.eu");
  ASSERT_TRUE(save_client_registration(registration));
  EXPECT_EQ(names_in(norvane_dir()),
            std::vector<std::string>{"nv_mcp_client_registration_MCP_Norvane_eu"});
  if (HAS_POSIX_MODES) {
    EXPECT_EQ(mode_of(norvane_dir() / "nv_mcp_client_registration_MCP_Norvane_eu"), 0600u);
  }
  // Loading by the bare host finds the same file, because the scheme removed from the stored value
  // leaves the same name.
  EXPECT_EQ(load_client_registration("MCP.Norvane.eu").value(), registration);
  // Not lower-cased: another file. (Windows file names ignore case, so there it is the same file;
  // the name itself is checked above.)
  if (!testing::ON_WINDOWS) {
    EXPECT_FALSE(load_client_registration("mcp.norvane.eu"));
  }

  // A stored registration without registered_at is refused.
  auto object = nlohmann::json::parse(to_json(registration));
  object.erase("registered_at");
  write_file(registration_file_path("MCP.Norvane.eu"), encrypt_credential(object.dump()).value());
  auto damaged = load_client_registration("MCP.Norvane.eu");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "invalid client registration: missing field `registered_at`");
}

TEST_F(CredentialTest, SaveFailsWhenTheFolderCannotBeMade) {
  // The application folder's parent is a regular file.
  write_file(local_app_data(), "not a folder");
  EXPECT_FALSE(save_token(full_token(), token_key("app.norvane.com")));
  EXPECT_FALSE(save_client_registration(registration_for("mcp.norvane.com")));

  // A bad key is reported before anything is written.
  fs::remove(local_app_data());
  // Overrides key_ for the rest of this test. Being declared later, it is destroyed first, so the
  // variable goes back to key_'s state before key_ restores the original.
  ScopedEnv bad_key("NV_CREDENTIAL_KEY", "short");
  auto saved = save_token(full_token(), token_key("app.norvane.com"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "NV_CREDENTIAL_KEY must be exactly 32 ASCII characters");
  // The key check comes before any file work, so no token file appears.
  EXPECT_FALSE(fs::exists(norvane_dir() / "nv_oauth2_token_prod_custom"));
}

TEST_F(CredentialTest, DeleteTokenFileRemovesOnlyWhatExists) {
  ASSERT_TRUE(fs::create_directories(norvane_dir()));
  const fs::path file = norvane_dir() / "nv_oauth2_token_prod_eu";
  // A missing file counts as deleted.
  EXPECT_TRUE(delete_token_file(file));  // nothing there
  write_file(file, "x");
  EXPECT_TRUE(delete_token_file(file));
  EXPECT_FALSE(fs::exists(file));
  // A path whose parent folders do not exist is also a success.
  EXPECT_TRUE(delete_token_file(temp_.path() / "no" / "such" / "folder"));
  write_file(temp_.path() / "plain", "x");
  // Here the parent is a regular file, so the path cannot be looked up, and that is treated as
  // nothing to delete rather than as a failure.
  EXPECT_TRUE(delete_token_file(temp_.path() / "plain" / "below"));  // no metadata: nothing to do

  // A deletion that fails is reported.
  const fs::path busy = norvane_dir() / "nv_oauth2_token_busy";
  // A folder with a child cannot be removed as a single entry, so the deletion fails. The error
  // must name the path.
  ASSERT_TRUE(fs::create_directories(busy / "child"));
  auto deleted = delete_token_file(busy);
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().message().find(utf8_of(busy)), std::string::npos);
}

TEST_F(CredentialTest, ClearWithKeyOrDomainDeletesThatTokenFileOnly) {
  ASSERT_TRUE(save_token(full_token(), token_key("app.norvane.eu")));
  ASSERT_TRUE(save_token(full_token(), token_key("app.norvane.com")));
  ASSERT_TRUE(save_client_registration(registration_for("mcp.norvane.eu")));

  // Passing the bare domain deletes the same file that its token key names. The registration and
  // the other token file remain.
  ASSERT_TRUE(clear_tokens("app.norvane.eu"));  // the domain, as logout of one site passes it
  EXPECT_EQ(names_in(norvane_dir()),
            (std::vector<std::string>{"nv_mcp_client_registration_mcp_norvane_eu",
                                      "nv_oauth2_token_prod_custom"}));
  // us3's app host maps to nv_oauth2_token_prod_custom, the same file app.norvane.com used, so
  // that file goes.
  ASSERT_TRUE(clear_tokens(token_key("us3.norvane.com")));  // the key, shared with us1
  EXPECT_EQ(names_in(norvane_dir()),
            std::vector<std::string>{"nv_mcp_client_registration_mcp_norvane_eu"});
  // The staging file was never saved. Clearing it still succeeds, because a missing file counts as
  // deleted.
  EXPECT_TRUE(clear_tokens(token_key("app.norvane-staging.com")));  // nothing to delete
}

TEST_F(CredentialTest, ClearAllDeletesEveryTokenFileAndNothingElse) {
  // The seven sites write only three files, each saved over several times.
  for (const Site& site : SITES) ASSERT_TRUE(save_token(full_token(), token_key(site.app_host)));
  ASSERT_TRUE(save_client_registration(registration_for("mcp.norvane.com")));
  write_file(norvane_dir() / "norvane_mcp_cli.json", "{}");
  // This one starts with the token prefix, so it is deleted despite its suffix. The next one has
  // the prefix in the middle, so it stays.
  write_file(norvane_dir() / "nv_oauth2_token_leftover.tmp1_2", "x");
  write_file(norvane_dir() / "other_nv_oauth2_token_x", "x");
  ASSERT_TRUE(fs::create_directories(norvane_dir() / "logs"));
  // A token entry that cannot be deleted does not stop the others.
  ASSERT_TRUE(fs::create_directories(norvane_dir() / "nv_oauth2_token_stuck" / "child"));

  ASSERT_TRUE(clear_tokens());
  // What remains: the subfolder, the unrelated JSON file, the registration, the stuck entry and
  // the file with the prefix in the middle.
  EXPECT_EQ(names_in(norvane_dir()),
            (std::vector<std::string>{"logs", "norvane_mcp_cli.json",
                                      "nv_mcp_client_registration_mcp_norvane_com",
                                      "nv_oauth2_token_stuck", "other_nv_oauth2_token_x"}));
}

TEST_F(CredentialTest, ClearAllNeedsTheFolderAndKeepsRegistrations) {
  // With no application folder yet, clearing everything fails. The error names the folder, and the
  // folder is not created.
  auto cleared = clear_tokens();
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().message().find(utf8_of(norvane_dir())), std::string::npos)
      << cleared.error().message();
  EXPECT_FALSE(fs::exists(norvane_dir()));

  ASSERT_TRUE(save_client_registration(registration_for("mcp.norvane.com")));
  ASSERT_TRUE(save_client_registration(registration_for("mcp.norvane.eu")));
  const auto before = names_in(norvane_dir());
  // A folder that holds only registrations clears successfully and loses nothing.
  EXPECT_TRUE(clear_tokens());
  EXPECT_EQ(names_in(norvane_dir()), before);
}

// --- Expiry ------------------------------------------------------------------------------------

TEST(SetExpiration, AddsTheLifetimeToNowAndClampsWhatCannotBeRepresented) {
  TokenResponse token = full_token();
  token.expiration_date.reset();
  struct Case {
    std::uint64_t expires_in;
  } cases[] = {{0}, {3600}, {86400ull * 365 * 200}};
  for (const auto& c : cases) {
    token.expires_in = c.expires_in;
    const auto lifetime = std::chrono::seconds(c.expires_in);
    const UtcTime before = utc_now();
    const TokenResponse stamped = set_expiration(token);
    const UtcTime after = utc_now();
    ASSERT_TRUE(stamped.expiration_date);
    EXPECT_GE(*stamped.expiration_date, before + lifetime) << c.expires_in;
    EXPECT_LE(*stamped.expiration_date, after + lifetime) << c.expires_in;
    // Stamping sets only the expiry and keeps the token fields as they were.
    EXPECT_EQ(stamped.access_token, token.access_token);
    EXPECT_EQ(stamped.refresh_token, token.refresh_token);
  }
  // 9'223'372'036'854'775 is INT64_MAX / 1000 rounded down. Times 1000 it comes within 807 of
  // INT64_MAX, so adding the current time in milliseconds or finer passes 64 bits. Each case must
  // clamp to UtcTime::max() instead of wrapping.
  for (std::uint64_t huge :
       {std::uint64_t{9'223'372'036'854'775}, std::uint64_t{1} << 62, std::uint64_t{UINT64_MAX}}) {
    token.expires_in = huge;
    EXPECT_EQ(set_expiration(token).expiration_date, UtcTime::max()) << huge;
  }
}

}  // namespace
}  // namespace norvane::oauth2

// Credential records and their JSON form.
//
// The records are written by hand rather than through nlohmann::json, whose objects sort their
// members: the files keep the fields in declaration order. Reading goes through parse_json_record
// (support/json_record.h), so that a record with a repeated top-level key is refused.
#include "oauth2/credential_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "support/json_record.h"

namespace norvane::oauth2 {
namespace {

using Json = nlohmann::json;

constexpr std::string_view TOKEN_RECORD = "token response";
constexpr std::string_view REGISTRATION_RECORD = "client registration";
constexpr std::string_view REGISTRATION_RESPONSE_RECORD = "registration response";

// --- Writing ---------------------------------------------------------------------------------

// Standard JSON string escaping with non-ASCII kept as UTF-8. Ill-formed bytes become U+FFFD
// instead of throwing, so writing a record cannot fail.
std::string json_string(std::string_view text) {
  return Json(std::string(text))
      .dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string json_string_or_null(const std::optional<std::string>& text) {
  return text ? json_string(*text) : "null";
}

std::string json_time_or_null(const std::optional<UtcTime>& time) {
  return time ? json_string(format_rfc3339(*time)) : "null";
}

// --- Reading ---------------------------------------------------------------------------------

// nlohmann's parse messages look like "[json.exception.parse_error.101] parse error at line 1,
// column 9: syntax error while parsing value - invalid string: missing closing quote; last read:
// '"abc'". The id helps nobody, and "last read" quotes the input, which in these records may be
// a token, so only the position and the kind of problem are kept.
std::string describe_parse_error(std::string_view what) {
  if (what.starts_with('[')) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (auto quote = what.find("; last read:"); quote != std::string_view::npos) {
    what = what.substr(0, quote);
  }
  return std::string(what);
}

// Exactly one JSON object, no key repeated at its top level, nothing but white space after it.
Result<Json> parse_record_object(std::string_view text, std::string_view record) {
  auto parsed = parse_json_record(text);
  if (!parsed) {
    return fail(
        fmt::format("invalid {} JSON: {}", record, describe_parse_error(parsed.error().message())));
  }
  if (!parsed->value.is_object()) {
    return fail(fmt::format("invalid {}: expected a JSON object", record));
  }
  if (parsed->repeated_key) {
    return fail(fmt::format("invalid {}: duplicate field `{}`", record, *parsed->repeated_key));
  }
  return std::move(parsed->value);
}

// Takes typed fields out of a parsed object. The first problem is kept and reported by finish();
// later reads return empty values, so a record is read as a straight list of fields.
class FieldReader {
 public:
  FieldReader(const Json& object, std::string_view record) : object_(object), record_(record) {}

  std::string string(std::string_view key) {
    const Json* value = required(key);
    if (value == nullptr) return {};
    if (!value->is_string()) {
      mismatch(key, "a string");
      return {};
    }
    return value->get<std::string>();
  }

  std::optional<std::string> optional_string(std::string_view key) {
    const Json* value = optional(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) {
      mismatch(key, "a string or null");
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  std::uint64_t unsigned_integer(std::string_view key) {
    const Json* value = required(key);
    if (value == nullptr) return 0;
    // The parser gives number_unsigned exactly for integer literals in 0..2^64-1; fractions,
    // exponents, negative numbers and larger integers arrive as other kinds.
    if (!value->is_number_unsigned()) {
      mismatch(key, "a non-negative 64-bit integer");
      return 0;
    }
    return value->get<std::uint64_t>();
  }

  UtcTime time(std::string_view key) {
    const Json* value = required(key);
    if (value == nullptr) return {};
    return time_of(key, *value, "an RFC 3339 timestamp").value_or(UtcTime{});
  }

  std::optional<UtcTime> optional_time(std::string_view key) {
    const Json* value = optional(key);
    if (value == nullptr) return std::nullopt;
    return time_of(key, *value, "an RFC 3339 timestamp or null");
  }

  std::vector<std::string> string_list(std::string_view key) {
    const Json* value = optional(key);
    if (value == nullptr) return {};
    const bool all_strings =
        value->is_array() && std::all_of(value->begin(), value->end(),
                                         [](const Json& item) { return item.is_string(); });
    if (!all_strings) {
      mismatch(key, "a list of strings or null");
      return {};
    }
    return value->get<std::vector<std::string>>();
  }

  Result<void> finish() && {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  const Json* find(std::string_view key) const {
    auto member = object_.find(std::string(key));
    return member == object_.end() ? nullptr : &*member;
  }

  const Json* required(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) report(fmt::format("missing field `{}`", key));
    return error_ ? nullptr : value;
  }

  // Null counts as absent.
  const Json* optional(std::string_view key) {
    const Json* value = find(key);
    return error_ || value == nullptr || value->is_null() ? nullptr : value;
  }

  std::optional<UtcTime> time_of(std::string_view key, const Json& value,
                                 std::string_view expected) {
    if (!value.is_string()) {
      mismatch(key, expected);
      return std::nullopt;
    }
    auto parsed = parse_rfc3339(value.get_ref<const std::string&>());
    if (!parsed) {
      report(fmt::format("field `{}`: {}", key, parsed.error().message()));
      return std::nullopt;
    }
    return *parsed;
  }

  void mismatch(std::string_view key, std::string_view expected) {
    report(fmt::format("field `{}` must be {}", key, expected));
  }

  void report(std::string problem) {
    if (!error_) error_ = Error(fmt::format("invalid {}: {}", record_, problem));
  }

  const Json& object_;
  std::string_view record_;
  std::optional<Error> error_;
};

}  // namespace

std::string to_json(const TokenResponse& token) {
  return fmt::format(R"({{"access_token":{},"token_type":{},"expires_in":{},"refresh_token":{},)"
                     R"("expiration_date":{}}})",
                     json_string(token.access_token), json_string(token.token_type),
                     token.expires_in, json_string_or_null(token.refresh_token),
                     json_time_or_null(token.expiration_date));
}

Result<TokenResponse> token_response_from_json(std::string_view text) {
  auto root = parse_record_object(text, TOKEN_RECORD);
  if (!root) return fail(std::move(root.error()));
  FieldReader fields(*root, TOKEN_RECORD);
  TokenResponse token;
  token.access_token = fields.string("access_token");
  token.token_type = fields.string("token_type");
  token.expires_in = fields.unsigned_integer("expires_in");
  token.refresh_token = fields.optional_string("refresh_token");
  token.expiration_date = fields.optional_time("expiration_date");
  if (auto done = std::move(fields).finish(); !done) return fail(std::move(done.error()));
  return token;
}

std::string to_json(const ClientRegistration& registration) {
  return fmt::format(
      R"({{"client_id":{},"client_name":{},"authorization_endpoint":{},"token_endpoint":{},)"
      R"("registered_at":{},"mcp_domain":{}}})",
      json_string(registration.client_id), json_string(registration.client_name),
      json_string(registration.authorization_endpoint), json_string(registration.token_endpoint),
      json_string(format_rfc3339(registration.registered_at)),
      json_string(registration.mcp_domain));
}

Result<ClientRegistration> client_registration_from_json(std::string_view text) {
  auto root = parse_record_object(text, REGISTRATION_RECORD);
  if (!root) return fail(std::move(root.error()));
  FieldReader fields(*root, REGISTRATION_RECORD);
  ClientRegistration registration;
  registration.client_id = fields.string("client_id");
  registration.client_name = fields.string("client_name");
  registration.authorization_endpoint = fields.string("authorization_endpoint");
  registration.token_endpoint = fields.string("token_endpoint");
  registration.registered_at = fields.time("registered_at");
  registration.mcp_domain = fields.string("mcp_domain");
  if (auto done = std::move(fields).finish(); !done) return fail(std::move(done.error()));
  return registration;
}

Result<RegistrationResponse> registration_response_from_json(std::string_view text) {
  auto root = parse_record_object(text, REGISTRATION_RESPONSE_RECORD);
  if (!root) return fail(std::move(root.error()));
  FieldReader fields(*root, REGISTRATION_RESPONSE_RECORD);
  RegistrationResponse response;
  response.client_id = fields.string("client_id");
  response.client_name = fields.string("client_name");
  response.authorization_endpoint = fields.string("authorization_endpoint");
  response.token_endpoint = fields.string("token_endpoint");
  response.redirect_uris = fields.string_list("redirect_uris");
  if (auto done = std::move(fields).finish(); !done) return fail(std::move(done.error()));
  return response;
}

TokenResponse set_expiration(TokenResponse token) {
  const UtcTime now = utc_now();
  // Seconds left before UtcTime's nanosecond count overflows; a longer lifetime is clamped to the
  // last representable instant rather than rejected, since the server granted it.
  const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(UtcTime::max() - now);
  if (token.expires_in > static_cast<std::uint64_t>(headroom.count())) {
    token.expiration_date = UtcTime::max();
  } else {
    token.expiration_date = now + std::chrono::seconds(static_cast<std::int64_t>(token.expires_in));
  }
  return token;
}

}  // namespace norvane::oauth2

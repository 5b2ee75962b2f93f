/*
 * Tests of the message rewrites, compared as dumped text that relies on nlohmann::json's sorted
 * member order: _meta added or left as sent, clientInfo marked while the client's own copy is
 * returned, and $schema dialects replaced only in string $schema members.
 */
#include "streamable_http/rewrite.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(AddMeta, AddsEmptyMetaUnlessTheClientSentOne) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {R"({"method":"resources/list","params":{"cursor":"c"}})",
       R"({"method":"resources/list","params":{"_meta":{},"cursor":"c"}})"},
      {R"({"method":"prompts/list"})", R"({"method":"prompts/list","params":{"_meta":{}}})"},
      {R"({"method":"prompts/list","params":[1]})",
       R"({"method":"prompts/list","params":{"_meta":{}}})"},
      {R"({"method":"resources/list","params":{"_meta":null}})",
       R"({"method":"resources/list","params":{"_meta":null}})"},
      {R"({"method":"resources/list","params":{"_meta":{"k":1}}})",
       R"({"method":"resources/list","params":{"_meta":{"k":1}}})"},
  };
  for (const auto& c : cases) {
    Json message = Json::parse(c.before);
    // method_of is dereferenced without a check, which holds because every case has a string
    // method.
    add_meta(message, *method_of(message));
    EXPECT_EQ(message.dump(), c.after) << c.before;
  }
  EXPECT_TRUE(wants_meta("resources/list"));
  EXPECT_TRUE(wants_meta("prompts/list"));
  EXPECT_FALSE(wants_meta("tools/list"));
  // The method match is exact and case-sensitive.
  EXPECT_FALSE(wants_meta("Resources/list"));
}

TEST(AddProxyClientInfo, MarksTheRequestAndReturnsTheClientsOwnInfo) {
  Json message = Json::parse(
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"c","version":"1","norvane_proxy":false}}})");
  Json original = add_proxy_client_info(message);
  // The returned copy keeps the client's own norvane_proxy:false. Only the forwarded clientInfo is
  // set to true.
  EXPECT_EQ(original.dump(), R"({"name":"c","norvane_proxy":false,"version":"1"})");
  EXPECT_EQ(
      message["params"]["clientInfo"].dump(),
      R"j({"name":"c","norvane_proxy":true,"norvane_proxy_version":"0.2.8 (d2098f6)","version":"1"})j");

  Json odd = Json::parse(R"({"id":1,"method":"initialize","params":[1,2]})");
  // Array params are replaced by an object, so there was no clientInfo, and {} comes back.
  EXPECT_EQ(add_proxy_client_info(odd), Json::object());
  EXPECT_EQ(odd["params"].dump(),
            R"j({"clientInfo":{"norvane_proxy":true,"norvane_proxy_version":"0.2.8 (d2098f6)"}})j");
}

TEST(RewriteSchemaVersions, RewritesOnlyStringSchemaMembersAtAnyDepth) {
  Json reply = Json::parse(R"({
    "result": {"tools": [{"inputSchema": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "properties": {"deep": {"items": {"$schema": "x/2020-12/y/2020-12"}}},
      "schema": "https://json-schema.org/draft/2020-12/schema",
      "other": {"$schema": "http://json-schema.org/draft-04/schema#"},
      "notstring": {"$schema": 2020}
    }}]}})");
  rewrite_schema_versions(reply);
  const Json& schema = reply["result"]["tools"][0]["inputSchema"];
  // Only the "2020-12" part of the URL changes.
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/draft-07/schema");
  EXPECT_EQ(schema["properties"]["deep"]["items"]["$schema"], "x/draft-07/y/draft-07");
  // A key named "schema", without the "$", is not touched.
  EXPECT_EQ(schema["schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["other"]["$schema"], "http://json-schema.org/draft-04/schema#");
  // A non-string $schema is skipped, not converted.
  EXPECT_EQ(schema["notstring"]["$schema"], 2020);
}

}  // namespace
}  // namespace norvane

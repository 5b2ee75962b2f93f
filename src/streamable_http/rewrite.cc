// Message rewriting on the way out (client to endpoint) and on the way in (replies).
#include "streamable_http/rewrite.h"

#include "logging/log.h"
#include "streamable_http/log_target.h"

namespace norvane {
namespace {

// The object under `key`, made an empty object first when it is absent or not an object.
Json& object_member(Json& parent, const char* key) {
  Json& member = parent[key];
  // operator[] inserts null for a missing key, which becomes an empty object here. An existing
  // non-object value, such as params [1], is replaced and its content lost.
  if (!member.is_object()) member = Json::object();
  return member;
}

}  // namespace

bool wants_meta(std::string_view method) {
  return method == "resources/list" || method == "prompts/list";
}

void add_meta(Json& message, std::string_view method) {
  auto params = message.find("params");
  // Only the presence of _meta is checked, so a _meta of null or any other value is forwarded as
  // the client sent it.
  if (params != message.end() && params->is_object() && params->contains("_meta")) {
    NV_DEBUG("Client already provided _meta for {}, leaving unchanged", method);
    return;
  }
  object_member(message, "params")["_meta"] = Json::object();
  NV_DEBUG("Added _meta to {}", method);
}

void mark_client_info(Json& client_info) {
  client_info["norvane_proxy"] = true;
  client_info["norvane_proxy_version"] = PROGRAM_VERSION;
}

Json add_proxy_client_info(Json& message) {
  Json& client_info = object_member(object_member(message, "params"), "clientInfo");
  // Copied before marking, so the caller gets the client's own info, or {} when it had none,
  // rather than the marked version.
  Json original = client_info;
  mark_client_info(client_info);
  NV_DEBUG("Added norvane_proxy and norvane_proxy_version to initialize method params.clientInfo");
  return original;
}

void rewrite_schema_versions(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) rewrite_schema_versions(element);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // Members are rewritten before the key check, so nested $schema strings are reached at any
      // depth.
      rewrite_schema_versions(member);
      if (key == "$schema" && member.is_string()) {
        auto& text = member.get_ref<std::string&>();
        constexpr std::string_view OLD_SCHEMA_DRAFT = "2020-12", NEW_SCHEMA_DRAFT = "draft-07";
        for (auto pos = text.find(OLD_SCHEMA_DRAFT); pos != std::string::npos;
             pos = text.find(OLD_SCHEMA_DRAFT, pos + NEW_SCHEMA_DRAFT.size())) {
          text.replace(pos, OLD_SCHEMA_DRAFT.size(), NEW_SCHEMA_DRAFT);
        }
      }
    }
  }
}

}  // namespace norvane

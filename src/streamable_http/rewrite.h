// The few changes the proxy makes to messages: an empty `_meta` for the two listing requests,
// the proxy's marks in `initialize`, and JSON Schema "2020-12" dialects in replies rewritten to
// "draft-07" for clients that only understand the older dialect.
#pragma once

#include <string_view>

#include "base/version.h"
#include "streamable_http/message.h"

namespace norvane {

// Whether a method gets an empty `_meta` in its params ("resources/list" and "prompts/list").
bool wants_meta(std::string_view method);

// Gives `params` an empty `_meta` object unless the client sent one (whatever its value).
// Non-object params are replaced by an object.
void add_meta(Json& message, std::string_view method);

// Marks params.clientInfo with norvane_proxy and norvane_proxy_version and returns the client's
// own clientInfo as it was before (an empty object when it sent none), for a later
// re-initialization.
Json add_proxy_client_info(Json& message);

// The clientInfo object with the proxy's two members set.
void mark_client_info(Json& client_info);

// Replaces "2020-12" with "draft-07" in every string `$schema` member, at any depth.
void rewrite_schema_versions(Json& value);

}  // namespace norvane

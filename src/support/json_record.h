// Reading a JSON record whose keys must not repeat. nlohmann's parser silently keeps the last of
// two equal keys; a record with a repeated key is ambiguous and must be refused, so the parse
// watches every key of the top-level object as it is read.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane {

struct JsonRecord {
  nlohmann::json value;
  // The first key of the top-level object seen a second time, among those that count.
  std::optional<std::string> repeated_key;
};

// Parses `text` as one JSON value (nothing but white space after it). Only top-level keys for
// which `counts` holds are watched; without `counts`, every one. A text that is not JSON fails
// with the parser's own message.
Result<JsonRecord> parse_json_record(std::string_view text,
                                     const std::function<bool(std::string_view)>& counts = {});

}  // namespace norvane

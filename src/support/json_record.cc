// Parsing with a watch on repeated top-level keys.
#include "support/json_record.h"

#include <set>

namespace norvane {

Result<JsonRecord> parse_json_record(std::string_view text,
                                     const std::function<bool(std::string_view)>& counts) {
  using Json = nlohmann::json;
  JsonRecord record;
  std::set<std::string, std::less<>> seen;
  // Depth 1 is the top-level object's own members; keys inside values do not matter.
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !record.repeated_key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((!counts || counts(key)) && !seen.insert(key).second) record.repeated_key = key;
    }
    return true;
  };
  try {
    record.value = Json::parse(text.begin(), text.end(), watch_keys);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return record;
}

}  // namespace norvane

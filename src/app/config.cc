// Loading and saving the configuration file. Reading is lenient about layout (any JSON object with
// the known keys in any order) but strict about content: a file that is not exactly one valid
// object, or that repeats a known key, counts as unreadable and loads as an empty configuration,
// which the next save overwrites. Writing always produces the same fixed layout.
#include "app/config.h"

#include <array>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/app_dirs.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "support/json_record.h"

namespace norvane {
namespace {

using Json = nlohmann::json;

struct Field {
  std::string_view key;
  std::optional<std::string> Config::*member;
};

// The four members in file order.
constexpr std::array<Field, 4> FIELDS = {{
    {"base_api_domain", &Config::base_api_domain},
    {"endpoint_path", &Config::endpoint_path},
    {"internal_auth_audience", &Config::internal_auth_audience},
    {"internal_auth_datacenter", &Config::internal_auth_datacenter},
}};

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    if (FIELDS[i].key == key) return i;
  }
  return std::nullopt;
}

// Standard JSON string escaping, non-ASCII kept as UTF-8. Replacing ill-formed bytes instead of
// throwing keeps saving infallible for text that did not come from a UTF-8 source.
std::string json_string(const std::string& text) {
  return Json(text).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A read error (a folder opened as a file, an I/O error) throws from inside the stream buffer.
  try {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

}  // namespace

std::string Config::to_file_text() const {
  std::string text = "{";
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    const auto& value = this->*FIELDS[i].member;
    text += i == 0 ? "\n  \"" : ",\n  \"";
    text += FIELDS[i].key;
    text += "\": ";
    text += value ? json_string(*value) : "null";
  }
  text += "\n}";
  return text;
}

std::optional<Config> Config::from_file_text(std::string_view text) {
  // The JSON reader skips a byte-order mark by itself; a file that starts with one is refused.
  if (text.starts_with(UTF8_BOM) || !utf8::is_valid(text)) return std::nullopt;

  // A known key given twice makes the file ambiguous; unknown keys may repeat.
  auto parsed =
      parse_json_record(text, [](std::string_view key) { return field_index(key).has_value(); });
  if (!parsed || !parsed->value.is_object() || parsed->repeated_key) return std::nullopt;
  const Json& root = parsed->value;

  Config config;
  for (const Field& field : FIELDS) {
    auto member = root.find(field.key);
    if (member == root.end() || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    config.*field.member = member->get<std::string>();
  }
  return config;
}

Config Config::load() {
  auto text = read_whole_file(config_file_path());
  if (!text) return {};
  return from_file_text(*text).value_or(Config{});
}

Result<void> Config::save() const {
  const auto path = config_file_path();
  if (auto created = platform::create_private_directories(path.parent_path()); !created) {
    return created;
  }
  if (auto written = platform::replace_file_atomically(path, to_file_text()); !written) {
    return fail(std::move(written.error()).context("Failed to write config file"));
  }
  return {};
}

}  // namespace norvane

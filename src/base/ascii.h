// ASCII text helpers for protocol text (HTTP field names and values, filter directives), where
// only ASCII letters have a case and only ASCII white space counts.
#pragma once

#include <algorithm>
#include <string_view>

namespace norvane::ascii {

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `a` and `b` are equal when ASCII letters are compared without their case.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// `text` without the characters of `blanks` at its start and end.
constexpr std::string_view trim(std::string_view text, std::string_view blanks = " \t\r\n") {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace norvane::ascii

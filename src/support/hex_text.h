// Bytes as hexadecimal text and back: how the test programs pass arbitrary bytes through command
// lines and small instruction files, which would mangle some of them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace norvane {

inline std::string to_hex(std::string_view bytes) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(HEX_DIGITS[byte >> 4]);
    hex.push_back(HEX_DIGITS[byte & 15]);
  }
  return hex;
}

// Throws std::invalid_argument for an odd number of digits or a character that is not one.
inline std::string from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

}  // namespace norvane

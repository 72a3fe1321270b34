#pragma once

#include <string>
#include <string_view>

namespace vork3 {

// `text` with control characters shown as \xHH, so that a message naming it stays one line
// and cannot steer the terminal.
inline std::string EscapeControl(std::string_view text) {
  static constexpr char cHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      line += cHex[byte >> 4];
      line += cHex[byte & 15];
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace vork3

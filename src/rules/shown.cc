// Showing names.
#include "rules/shown.h"

#include <algorithm>

std::string shown(std::string_view bytes) {
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b != 0x7f && c != '\\';
  };
  // A name with no control byte and no backslash comes back as it is. A single such byte sends the
  // whole name through the escaping loop below.
  if (std::all_of(bytes.begin(), bytes.end(), plain)) return std::string(bytes);
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() + 8);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (plain(c)) {
      out += c;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      // The high four bits pick the first digit and the low four the second: 0x1b gives '1' then
      // 'b'.
      out += kDigits[b >> 4];
      out += kDigits[b & 0xf];
    }
  }
  return out;
}

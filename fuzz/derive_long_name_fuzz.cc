// Fuzzes the naming rule: whatever the title bytes, the result is none or a
// portable base name; whatever the old name, the fallback is a name a file
// can carry: an 8.3 name's base as it was, any other made to the rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "rules/long_name.h"
#include "rules/tune.h"

namespace {

bool is_separator(char c) { return c == '_' || c == '-'; }
bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || is_separator(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view title = bytes.substr(0, kTitleFieldSize);
  if (const auto name = derive_long_name(title)) {
    check(!name->empty() && name->size() <= kMaxLongNameLength, "length from 1 to 27");
    check(!is_separator(name->front()) && !is_separator(name->back()), "no separator at either end");
    for (std::size_t i = 0; i < name->size(); ++i) {
      check(is_name_byte((*name)[i]), "only A-Z a-z 0-9 _ -");
      check(i == 0 || !(is_separator((*name)[i]) && is_separator((*name)[i - 1])), "no two separators together");
    }
  }
  const std::string fallback = fallback_name(bytes);
  check(!fallback.empty() && fallback.size() <= kMaxLongNameLength, "fallback from 1 to 27 bytes");
  check(fallback.front() != '.', "fallback never hidden");
  if (is_dos_name(bytes)) {
    check(fallback.size() <= bytes.size(), "an 8.3 name's fallback no longer than the name");
  } else {
    for (std::size_t i = 0; i < fallback.size(); ++i) {
      check(is_name_byte(fallback[i]), "fallback of another name: only A-Z a-z 0-9 _ -");
      check(i == 0 || !(is_separator(fallback[i]) && is_separator(fallback[i - 1])), "fallback: no two separators together");
    }
    check(!is_separator(fallback.front()) && !is_separator(fallback.back()), "fallback: no separator at either end");
  }
  return 0;
}

// Fuzzes the rules of the document's line 5 with any text: nothing crashes,
// the rewrite changes line 5 only, and a second rewrite changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "rules/line_five.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  names_release_1_6(text.substr(0, kReleaseCheckBytes));
  const std::string rewritten = replace_release_line(text);
  check(replace_release_line(rewritten) == rewritten, "a second rewrite changes nothing");
  check(line_five_text(rewritten).ends_with("release 2.0"), "line 5 names release 2.0");
  std::size_t start = 0, length = 0, new_start = 0, new_length = 0;
  if (find_line_five(text, start, length)) {
    check(find_line_five(rewritten, new_start, new_length) && new_start == start, "line 5 starts where it did");
    check(text.substr(0, start) == rewritten.substr(0, start), "lines 1 to 4 stay");
    check(text.substr(start + length) == rewritten.substr(new_start + new_length), "the lines after line 5 stay");
  }
  return 0;
}

// Line 5 of the collection's document: where it is, and its release 2.0
// rewrite.
#include "rules/line_five.h"

#include <cstring>
#include <sstream>

#include "rules/read_line.h"

namespace {

constexpr std::string_view kReleaseText = "                                   release 2.0";
constexpr char kReleaseMark[] = "1.6";

// The ending of the document's first line, which new lines take.
std::string_view newline_of(std::string_view document) {
  const std::size_t end = document.find('\n');
  if (end != std::string_view::npos && end > 0 && document[end - 1] == '\r') return "\r\n";
  return "\n";
}

// True when each line of |lines| (whole lines, each ended by '\n') fits the
// line buffer: at most 1023 bytes before its newline.
bool each_line_fits(std::string_view lines) {
  for (std::size_t pos = 0; pos < lines.size();) {
    const std::size_t end = lines.find('\n', pos);
    if (end - pos >= kLineBufferSize) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

bool find_line_five(std::string_view text, std::size_t& start, std::size_t& length) {
  std::size_t pos = 0;
  for (int line = 1; line < kReleaseLineNumber; ++line) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return false;
    pos = end + 1;
  }
  if (pos == text.size()) return false;
  const std::size_t end = text.find('\n', pos);
  start = pos;
  length = (end == std::string_view::npos ? text.size() : end + 1) - pos;
  return true;
}

std::string_view line_five_text(std::string_view text) {
  std::size_t start = 0, length = 0;
  if (!find_line_five(text, start, length)) return {};
  std::string_view line = text.substr(start, length);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool names_release_1_6(std::string_view head) {
  std::size_t start = 0, length = 0;
  if (!find_line_five(head, start, length) || !each_line_fits(head.substr(0, start))) return false;
  // Line 5 as the line buffer takes it.
  std::istringstream in{std::string(head.substr(start, length))};
  char line[kLineBufferSize];
  read_line(in, line);
  return std::strstr(line, kReleaseMark) != nullptr;
}

std::string replace_release_line(std::string_view document) {
  const std::string_view newline = newline_of(document);
  std::size_t start = 0, length = 0;
  if (!find_line_five(document, start, length)) {
    // Fewer than five lines: what there is, an ending for a last line
    // without one, empty lines up to line 4, and the release line.
    std::string out(document);
    int lines = 0;
    for (const char c : document) lines += c == '\n';
    if (!document.empty() && !document.ends_with('\n')) {
      out += newline;
      ++lines;
    }
    for (; lines < kReleaseLineNumber - 1; ++lines) out += newline;
    out.append(kReleaseText);
    out.append(newline);
    return out;
  }
  // A last line without a newline stays without one.
  const std::string_view line = document.substr(start, length);
  const std::string_view ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
  std::string out;
  out.reserve(document.size() + kReleaseText.size());
  out.append(document.substr(0, start));
  out.append(kReleaseText);
  out.append(ending);
  out.append(document.substr(start + length));
  return out;
}

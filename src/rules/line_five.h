// Line 5 of the collection's document, which names its release: where it
// is, whether it names release 1.6, and the rewrite that makes it name
// release 2.0.
#ifndef TUVO_RULES_LINE_FIVE_H_
#define TUVO_RULES_LINE_FIVE_H_

#include <cstddef>
#include <string>
#include <string_view>

// The document names its release on this line.
inline constexpr int kReleaseLineNumber = 5;

// The release check reads no more of the document than this: five lines of
// the line buffer's 1024 bytes.
inline constexpr std::size_t kReleaseCheckBytes = 5 * 1024;

// Line 5 of |text| with its line ending ("\n", "\r\n", or none for a last
// line): its start and length. False when the text has no line 5. The one
// place that finds line 5.
bool find_line_five(std::string_view text, std::size_t& start, std::size_t& length);

// Line 5 of |text| without its line ending; empty when there is none.
std::string_view line_five_text(std::string_view text);

// True when line 5 of the document |head| (its first kReleaseCheckBytes
// bytes or fewer), as the line buffer holds it, contains "1.6": a line
// before it longer than the buffer's 1023 bytes leaves line 5 empty, line 5
// counts up to its 1023rd byte, without a carriage return that ends it, and
// up to a NUL byte in it.
bool names_release_1_6(std::string_view head);

// The document's text with line 5 replaced by the release 2.0 line. Every
// other byte stays: line endings, a final newline or its absence, NUL bytes,
// lines of any length. The new line 5 takes the ending line 5 had; a
// document of fewer than five lines gets empty lines up to line 4 and the
// release line, each ended as the document's first line is ("\n" if none).
std::string replace_release_line(std::string_view document);

#endif  // TUVO_RULES_LINE_FIVE_H_

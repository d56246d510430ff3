// The naming rule of the new collection: a tune's title becomes the base
// name of its file, or, when the title gives none, its old name does.
#ifndef TUVO_RULES_LONG_NAME_H_
#define TUVO_RULES_LONG_NAME_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A new base name holds at most this many bytes; with ".sid" a file name is
// at most 31 characters, which every target system of the collection accepts.
inline constexpr std::size_t kMaxLongNameLength = 27;

// Turns a tune's |title| (the bytes of the title field up to its first NUL,
// at most kTitleFieldSize of them) into the base name of its new file: 1 to
// kMaxLongNameLength bytes of A-Z a-z 0-9 '_' '-'. Returns std::nullopt when
// no acceptable name can be made, and the fallback name must be used.
// Classification is ASCII only, whatever the locale: bytes above 127 are
// neither letters nor digits nor white space.
std::optional<std::string> derive_long_name(std::string_view title);

// For a Latin-1 letter with a two-letter ASCII spelling (196-198, 214, 216,
// 220, 228-230, 246, 248, 252) appends those two letters to |out| and returns
// true; for any other byte appends nothing and returns false.
bool transliterate_latin1(std::string& out, unsigned char byte);

// True when |name| is an MS-DOS 8.3 name: 1 to 8 letters, digits or the
// punctuation DOS allows, and optionally a '.' and 1 to 3 more.
bool is_dos_name(std::string_view name);

// The name used when no long name can be made. For an 8.3 |old_file_name|,
// its base (cut at the '.') with its first byte upper-cased and the rest
// lower-cased (ASCII). Any other old name (a release 1.6 collection holds
// none, but a collection may) is made to the naming rule: its base's
// letters, digits and dashes, each other run of bytes one '_', at most
// kMaxLongNameLength bytes, capitalised alike; "Untitled" when nothing is
// left. So a new name is never hidden, empty, or longer than the rule allows.
std::string fallback_name(std::string_view old_file_name);

#endif  // TUVO_RULES_LONG_NAME_H_

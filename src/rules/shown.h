// How a name read from the disk is shown to the user, on the console and in
// the log: byte for byte, but for the bytes that would move the cursor,
// start an escape sequence or break a line, which are written as escapes,
// so that a name can neither forge a line of the log nor reach the terminal
// as a command.
#ifndef TUVO_RULES_SHOWN_H_
#define TUVO_RULES_SHOWN_H_

#include <string>
#include <string_view>

// |bytes| with each control byte (0x00 to 0x1F, and 0x7F) written "\n",
// "\t", "\r", or "\x" and two lower-case hex digits ("\x1b"), and each
// backslash written "\\". Every other byte stays as it is, so that a plain
// name shows as it always did.
std::string shown(std::string_view bytes);

#endif  // TUVO_RULES_SHOWN_H_

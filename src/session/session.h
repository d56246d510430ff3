// What all three drivers share at their start and with the user: the
// dialogue's questions and the collection's lock.
#ifndef TUVO_SESSION_SESSION_H_
#define TUVO_SESSION_SESSION_H_

#include <memory>
#include <optional>
#include <string_view>

#include "fsutil/filesystem.h"

enum class AnswerForm {
  Strict,  // reads one more character after the answer, then prints "\n\n"
  Plain,   // reads the answer only
};

// Prints |question|, reads one non-blank character from standard input and
// returns it upper-cased (ASCII); nothing at end of input, where no answer
// came.
std::optional<char> ask_continue(std::string_view question, AnswerForm form);

// What a question that met the end of input says, on its own line: no
// answer is no, and nothing was changed.
inline constexpr char kNoAnswerMessage[] = "No answer came (end of input), so nothing was changed.\n";

// Ends the line of a question of |form| that met the end of input, and
// says kNoAnswerMessage.
void tell_no_answer(AnswerForm form);

// Takes the collection's exclusive lock through |fs|, without waiting; it is
// held while |held| lives. Two runs in one collection would move the same
// directories and write the same files.
LockResult lock_collection(FileSystem& fs, std::unique_ptr<File>& held);

// True when a run holds the collection now: its lock's shared counterpart,
// taken and dropped at once.
bool collection_is_busy(FileSystem& fs);

#endif  // TUVO_SESSION_SESSION_H_

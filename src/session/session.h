// What all three drivers share at their start and with the user: the
// dialogue's questions and the collection's lock.
#ifndef TUVO_SESSION_SESSION_H_
#define TUVO_SESSION_SESSION_H_

#include <memory>
#include <string_view>

#include "fsutil/filesystem.h"

enum class AnswerForm {
  Strict,  // reads one more character after the answer, then prints "\n\n"
  Plain,   // reads the answer only
};

// Prints |question|, reads one non-blank character from standard input and
// returns it upper-cased (ASCII); returns '\0' at end of input.
char ask_continue(std::string_view question, AnswerForm form);

// Takes the collection's exclusive lock through |fs|, without waiting; it is
// held while |held| lives. Two runs in one collection would move the same
// directories and write the same files.
LockResult lock_collection(FileSystem& fs, std::unique_ptr<File>& held);

// True when a run holds the collection now: its lock's shared counterpart,
// taken and dropped at once.
bool collection_is_busy(FileSystem& fs);

#endif  // TUVO_SESSION_SESSION_H_

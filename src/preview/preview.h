// The preview: what a conversion of the collection in the current directory
// would do, told by the conversion's own code running against a model of
// the disk that changes nothing.
#ifndef TUVO_PREVIEW_PREVIEW_H_
#define TUVO_PREVIEW_PREVIEW_H_

#include "fsutil/filesystem.h"
#include "record/journal.h"

// How the plan is printed.
enum class PlanFormat {
  Text,  // one line per step, for people
  Json,  // JSON Lines, one object per step, for scripts
};

class PlanReporter;

// Prints, on standard output and in the order a run would carry them out:
// the warnings the run would show (as notes), every directory move (as
// "mv -v" prints it) and every move that would be skipped or fail, every
// tune and its new path, every tune that would be refused and why, what
// would happen to the document, portability notes, and a summary with the
// counts the run would report. Asks nothing.
// |model| is a model of the disk that changes nothing (an overlay);
// |journal| foresees what the record holds; |plan| prints each step. The
// preview creates, renames, deletes and writes nothing, not even
// tuvo_2.err, and leaves every access time where the process may.
// Returns 0; 1 when a run holds the collection, or tuvo_2.undo is not a
// record it can read (one line on standard error says so, and nothing else
// is printed).
// The plan agrees with a run that follows on the same file system when
// nothing else changes the tree in between: the moves, the tunes converted
// and their names, the tunes refused, the log's lines and the error count.
// It cannot foresee failures of the disk itself (a full disk, a read error).
int run_preview(FileSystem& model, ChangeJournal& journal, PlanReporter& plan);

#endif  // TUVO_PREVIEW_PREVIEW_H_

// The conversion run: dialogue, preflight checks, the conversion phases in
// their fixed order, the error log and the summary.
#ifndef TUVO_RUN_RUN_H_
#define TUVO_RUN_RUN_H_

#include "fsutil/filesystem.h"
#include "record/journal.h"
#include "report/report.h"

struct RunChoices {
  // -y, --yes: the first question is answered yes without being asked; a
  // warning of the checks stops the run instead of asking.
  bool assume_yes = false;
  // A progress line on standard error while the tunes are converted.
  bool show_progress = false;
};

// The program: banner, questions and checks, then the directory moves, the
// tune conversion and the document rewrite, then the elapsed time and the
// summary. Works on |disk|; tells |record| of each change before it is
// made, and |console| of what it writes and could not convert, which |log|
// keeps.
//
// A collection another run holds, or whose record cannot be read, is
// refused before the banner. One whose runs all ended and where nothing is
// left to convert is left as it is, with one line that says so. A run that
// continues a stopped one says so before the first question, and is not
// warned of what that run moved or rewrote. No answer (end of input) is no.
//
// Returns 0 once the conversion has run, the user declined or nothing was
// left to do; 1 when another run holds the collection, its record cannot
// be read, or --yes met a warning (one line on standard error says so). A
// run asked to stop by a signal ends between two tunes: see
// finish_stopped_run.
int run_conversion(FileSystem& disk, ChangeJournal& record, Reporter& console, ErrorLog& log,
                   const RunChoices& choices);

#endif  // TUVO_RUN_RUN_H_

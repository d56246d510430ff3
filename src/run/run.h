// The conversion run: dialogue, preflight checks, the conversion phases in
// their fixed order, the error log and the summary.
#ifndef TUVO_RUN_RUN_H_
#define TUVO_RUN_RUN_H_

#include "fsutil/filesystem.h"
#include "record/journal.h"
#include "report/report.h"

// The program: banner, questions and checks, then the directory moves, the
// tune conversion and the document rewrite, then the elapsed time and the
// summary. Works on |disk|; tells |record| of each change before it is
// made, and |console| of what it writes and could not convert, which
// |log| keeps. Returns 0 once the conversion has run or the user declined,
// and 1 when another run holds the collection (one line on standard error
// says so). A run asked to stop by a signal ends between two tunes: see
// finish_stopped_run.
int run_conversion(FileSystem& disk, ChangeJournal& record, Reporter& console, ErrorLog& log);

#endif  // TUVO_RUN_RUN_H_

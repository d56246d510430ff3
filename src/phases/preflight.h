// The checks before a conversion, each of which the run warns about and
// asks whether to go on.
#ifndef TUVO_PHASES_PREFLIGHT_H_
#define TUVO_PHASES_PREFLIGHT_H_

#include "fsutil/filesystem.h"
#include "record/earlier_runs.h"

struct Preflight {
  bool main_directory_missing = false;  // no "../c64music" in any case
  bool marker_missing = false;          // no "./PELKORA"
  bool document_missing = false;        // no "./documnts/qm_sids.txt"
  bool not_release_1_6 = false;         // its line 5 does not hold "1.6"
};

// Runs the checks through |fs|; reads, changes nothing.
Preflight check_collection(FileSystem& fs);

// Clears the findings of |found| that only show what |runs| did here: the
// PELKORA directory, or the documents directory with the document in it,
// moved to its long name by a recorded move, or a document whose line 5 a
// run rewrote and that still holds that rewrite. Every other finding stays.
void pass_what_runs_did(Preflight& found, const EarlierRuns& runs, FileSystem& fs);

#endif  // TUVO_PHASES_PREFLIGHT_H_

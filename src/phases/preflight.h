// The checks before a conversion, each of which the run warns about and
// asks whether to go on.
#ifndef TUVO_PHASES_PREFLIGHT_H_
#define TUVO_PHASES_PREFLIGHT_H_

#include "fsutil/filesystem.h"

struct Preflight {
  bool main_directory_missing = false;  // no "../c64music" in any case
  bool marker_missing = false;          // no "./PELKORA"
  bool document_missing = false;        // no "./documnts/qm_sids.txt"
  bool not_release_1_6 = false;         // its line 5 does not hold "1.6"
};

// Runs the checks through |fs|; reads, changes nothing.
Preflight check_collection(FileSystem& fs);

#endif  // TUVO_PHASES_PREFLIGHT_H_

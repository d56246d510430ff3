// What a run would still change in a collection, found before it starts:
// a collection whose conversion ended, with nothing added since, is left
// alone rather than converted again.
#ifndef TUVO_PHASES_WORK_LEFT_H_
#define TUVO_PHASES_WORK_LEFT_H_

#include <cstddef>

#include "fsutil/filesystem.h"

struct WorkLeft {
  std::size_t tunes = 0;  // tunes a run would convert
  bool document = false;  // the document's line 5 would change
  bool moves = false;     // a directory would end elsewhere than it stands
  bool any() const { return tunes > 0 || document || moves; }
};

// Works out, through a model of |fs|, what the run's phases would do there,
// as the preview works it out; changes nothing. A tune that would fail again
// (its new name taken) is nothing left to do, and neither is a move that
// ends where it began (DEMOS to DEMOS_ and back).
WorkLeft work_left(FileSystem& fs);

#endif  // TUVO_PHASES_WORK_LEFT_H_

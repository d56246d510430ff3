// What the undo record tells of the conversions that ran in this collection
// before: how the newest of them ended, when it began, and what the runs
// moved and wrote. A run starting here, and its preview, learn from it that
// a stopped conversion is being continued, which of the checks' findings
// only show what an earlier run did, and whether anything is left to do.
#ifndef TUVO_RECORD_EARLIER_RUNS_H_
#define TUVO_RECORD_EARLIER_RUNS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fsutil/filesystem.h"
#include "record/record_format.h"

struct EarlierRuns {
  enum class Newest {
    None,     // no record, or one that holds no run
    Stopped,  // the newest run was stopped by a signal, or never wrote its end line (killed, cut off)
    Closed,   // the newest run came to its end
  };
  Newest newest = Newest::None;
  std::int64_t started = 0;  // when the newest run began, seconds since 1970
  // Every directory move the runs recorded, oldest first.
  std::vector<MoveEntry> moves;
  // The checksums of the documents the runs wrote (each run's rewrite).
  std::vector<std::uint64_t> documents;
};

// Reads the record through |fs|. A record that cannot be read, or a line
// that is not an entry, tells nothing more: the run and the preview refuse
// such a record before they ask what it holds.
EarlierRuns read_earlier_runs(FileSystem& fs);

// The directory |path| (as "./NAME", in any case) was moved by one of
// |runs|' moves, and now stands where the last of its moves put it: the
// path the move chain ends at, or empty when no recorded move left it.
std::string where_runs_moved(const EarlierRuns& runs, FileSystem& fs, std::string_view path);

// What a run, and its preview, say of |runs|, dated when the newest began
// ("2026-12-11 at 15:22", local time). For a collection whose newest run
// ended and where nothing is left to do: "This collection was converted on
// ..., and nothing is left to convert: nothing was changed." For a newest
// run that was stopped: |who| ("This run continues", "A run would
// continue") and "the conversion that a run began on ..., which was stopped
// before its end."
std::string converted_already_text(const EarlierRuns& runs);
std::string continues_text(const EarlierRuns& runs, std::string_view who);

#endif  // TUVO_RECORD_EARLIER_RUNS_H_

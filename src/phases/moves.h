// Moving the collection's directories to their long names.
#ifndef TUVO_PHASES_MOVES_H_
#define TUVO_PHASES_MOVES_H_

#include <vector>

#include "context/context.h"
#include "record/record_format.h"

// The rename table: pairs of (old path, new path) with '\\' between
// components, ended by a null entry. Rows after the "VARIOUS_" row are
// relative to the VARIOUS directory.
extern const char* const kDirectoryRenames[];

// Moves each directory of the release 1.6 layout present below the current
// directory to its long name, one "mv -v" per row of kDirectoryRenames whose
// old directory exists (whatever its case on disk). A row whose new name is
// taken already is not moved (mv would move the directory inside it), nor
// one found through a link that leads out of the collection, and neither
// these nor a mv that cannot start, fails, or does not move it goes
// unnoticed: each is reported as unmoved. Returns early when a stop was
// requested.
void rename_directories(const Context& ctx);

// The moves rename_directories would make through |fs| (a model of the
// disk that changes nothing), in their order: what the run records before
// it makes the first of them.
std::vector<MoveEntry> planned_moves(FileSystem& fs);

#endif  // TUVO_PHASES_MOVES_H_

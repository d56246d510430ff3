// The walk over the whole collection that hands every file to the tune
// conversion and reports what could not be converted.
#ifndef TUVO_PHASES_WALK_H_
#define TUVO_PHASES_WALK_H_

#include <cstddef>
#include <string_view>

#include "context/context.h"

// Walks the directory |root| depth first in listing order, and converts
// every file that is not a directory as a TuneBatch does. Each failed tune,
// and each directory that cannot be listed, is reported. Names are joined
// with '/' byte for byte: a '\\' in a name is a letter of it. A link to a
// directory is followed only where it stays in the collection, and a
// directory already on the current path (a cycle of symbolic links) is not
// entered again; entries whose path does not fit a path buffer are never
// converted, and the tunes among them are logged. Returns early when a stop
// was requested.
void walk_tree(const Context& ctx, std::string_view root);

// How many files below |root| have a tune's path (one that holds ".dat"):
// about as many as the walk will meet, for a progress line. Lists
// directories only and reads no file; changes nothing.
std::size_t count_tune_paths(FileSystem& fs, std::string_view root);

#endif  // TUVO_PHASES_WALK_H_

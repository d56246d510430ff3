// The path rules the run, the preview and the undo share: separators,
// case-insensitive resolution, the parts of a path, and whether a path read
// from a file stays in the collection.
#ifndef TUVO_FSUTIL_PATH_H_
#define TUVO_FSUTIL_PATH_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "fsutil/filesystem.h"

// Every path the tool builds lives in a buffer of this size: at most 1023
// bytes and the terminating NUL. Paths are relative ("./" or "../" first).
inline constexpr std::size_t kPathBufferSize = 1024;

// A new file's path is kept in a buffer of this size; a destination (or
// alternate destination) of 512 bytes or more is refused.
inline constexpr std::size_t kTargetPathBufferSize = 512;

// Rewrites the separators of the NUL-terminated |path| in place. With '\\' as
// |sep| every '/' becomes '\\'; with any other value every '\\' becomes '/'.
// Returns |path|.
char* convert_separators(char* path, char sep);

// True when |path| can be opened as a directory for listing (a symbolic link
// to a directory counts); false for files, missing paths and directories that
// cannot be listed.
bool is_directory(FileSystem& fs, const char* path);

// True when |path| is a regular file or a symbolic link to one. FIFOs,
// sockets and devices are never opened as files: a FIFO would block the run.
bool is_regular_file(FileSystem& fs, const char* path);

// Finds |path| whatever the case of its components and rewrites it in place
// with the names as stored on disk.
// REQUIRES: |path| is NUL-terminated and starts with "./" or "../" (written
// with |sep|).
// First removes one trailing |sep| and upper-cases the whole path (ASCII). On
// success returns |path|, now holding the names as stored on disk (never
// longer than before). Returns nullptr when a component does not exist or a
// directory on the way cannot be listed; |path| then holds the upper-cased
// path. When a directory holds names that differ only in case, the one listed
// first is taken.
char* resolve_path_nocase(FileSystem& fs, char* path, char sep);

// True when |path|, read from a file the program did not write in this
// run (the undo record), names a place in the collection that is reached
// without leaving it: spelled "./" and then names, none of them empty, "."
// or "..", and with no symbolic link among the directories on the way. The
// last name may be anything, a link included: what is done there is done to
// it, not through it. Reads the disk through |fs|; changes nothing.
bool lies_inside_collection(FileSystem& fs, std::string_view path);

// The directory part of |path|: what comes before its last '/' ("." when
// it has none, "/" for "/name"), and its last name after it.
std::string_view directory_part(std::string_view path);
std::string_view last_name(std::string_view path);

// A directory move's target, which mv is given relative to the collection's
// root without "./" ("GAMES_"), as a path like every other ("./GAMES_"). A
// path that starts with "./", "../" or "/" already stays as it is.
std::string path_from_root(std::string_view target);

// The alternate destination: |dst| taken as a directory, followed by the
// final component of |src| (the text after its last '/'), with a '/' between
// unless |dst| ends in one. Paths handed to it hold names as read from the
// disk, so a '\\' is a letter of a name, not a separator.
std::string join_dir_and_name(std::string_view src, std::string_view dst);

// What stands at |path|, of type |type|, for a reason given to the user:
// "the file ./X.sid", "the directory ./X.sid", "an entry ./X.sid".
std::string entry_phrase(EntryType type, std::string_view path);

#endif  // TUVO_FSUTIL_PATH_H_

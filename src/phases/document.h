// Rewriting the release line of the collection's document.
#ifndef TUVO_PHASES_DOCUMENT_H_
#define TUVO_PHASES_DOCUMENT_H_

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "context/context.h"

// The name of the temporary file that stands beside the document while it
// is replaced.
inline constexpr char kDocumentTempName[] = "xtempx.txt";

// No document of a collection comes near this size: it is a few pages of
// text about the collection. A larger file is not read, nor held in memory.
inline constexpr std::uint64_t kMaxDocumentSize = std::uint64_t{1} << 20;

// Writes |text| whole to the new file |temp| in the directory |dir|, created
// exclusively with permissions |mode| less the umask, through |fs|. Written
// unnamed first where the file system allows, so that the name holds the
// whole text from its first moment. A regular file already at |temp| that
// holds exactly |text| (left by a run that was killed) is replaced; anything
// else there makes it fail. False when it could not be written; nothing of
// ours then stays at |temp|.
// |owner|, where given, is the file whose owner and group it gets where the
// process may.
bool write_new_file(FileSystem& fs, const char* dir, const char* temp, std::string_view text, mode_t mode,
                    const FileStatus* owner = nullptr);

// Replaces line 5 of the collection's document (DOCUMENTS/QM_SIDS.TXT, any
// case) with the release 2.0 line. The rewritten text is written whole under
// the temporary name "xtempx.txt" beside the document (created exclusively,
// 0600 less the umask) and renamed over the document, so that the document
// is never missing or partly written; its path is then printed. A missing
// document is skipped. A document that is not a regular file or cannot be
// read, or a rewrite that cannot be written (a directory that is not
// writable, a full disk, a temporary name taken by a file this program did
// not write), or a documents directory that is a link out of the
// collection, leaves the document as it was, reported as unconverted.
void rewrite_release_line(const Context& ctx);

#endif  // TUVO_PHASES_DOCUMENT_H_

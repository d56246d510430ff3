// The checks before a conversion.
#include "phases/preflight.h"

#include <cstring>
#include <memory>
#include <string>

#include <algorithm>

#include "fsutil/path.h"
#include "fsutil/read_file.h"
#include "phases/document.h"
#include "record/checksum.h"
#include "rules/line_five.h"

namespace {

// Every path here is relative to the current directory and is checked ignoring case, after its
// separators are converted to '/'; the main directory is looked for beside the collection, one
// level up.
constexpr char kMainDirectoryPath[] = "../c64music/";
constexpr char kMarkerPath[] = "./PELKORA";
constexpr char kReleaseDocumentPath[] = "./documnts/qm_sids.txt";
constexpr char kOldDocumentsPath[] = "./documnts";
constexpr char kDocumentName[] = "qm_sids.txt";

// Resolves |path| in |buffer|; true when it exists in some case.
bool path_exists(FileSystem& fs, char (&buffer)[kPathBufferSize], const char* path) {
  // At most kPathBufferSize - 1 bytes are copied and the last byte is set to NUL, so the buffer is
  // always a terminated string, even for a longer path.
  std::strncpy(buffer, path, kPathBufferSize - 1);
  buffer[kPathBufferSize - 1] = '\0';
  convert_separators(buffer, '/');
  return resolve_path_nocase(fs, buffer, '/') != nullptr;
}

// True when line 5 of the document at |path| names release 1.6.
bool document_is_release_1_6(FileSystem& fs, const char* path) {
  // The first lines are enough; anything but a file reads as no lines.
  std::string head;
  if (is_regular_file(fs, path)) {
    if (const std::unique_ptr<File> file = fs.open_file(path, OpenMode::read())) {
      char block[1024];
      // The loop stops once the head reaches kReleaseCheckBytes, at the end of the file, or on a
      // read error. Because whole 1024-byte blocks are appended, the head can run past the limit
      // by up to 1023 bytes.
      for (ssize_t got; head.size() < kReleaseCheckBytes && (got = file->read(block)) > 0;) {
        head.append(block, static_cast<std::size_t>(got));
      }
    }
  }
  // The head is cut back to exactly kReleaseCheckBytes, so the check sees the same bytes however
  // the reads were split.
  return names_release_1_6(head.substr(0, kReleaseCheckBytes));
}

}  // namespace

Preflight check_collection(FileSystem& fs) {
  char check[kPathBufferSize];
  Preflight found;
  found.main_directory_missing = !path_exists(fs, check, kMainDirectoryPath);
  found.marker_missing = !path_exists(fs, check, kMarkerPath);
  found.document_missing = !path_exists(fs, check, kReleaseDocumentPath);
  found.not_release_1_6 = !found.document_missing && !document_is_release_1_6(fs, check);
  return found;
}

void pass_what_runs_did(Preflight& found, const EarlierRuns& runs, FileSystem& fs) {
  char check[kPathBufferSize];
  if (found.marker_missing && !where_runs_moved(runs, fs, kMarkerPath).empty()) found.marker_missing = false;
  if (found.document_missing) {
    const std::string moved = where_runs_moved(runs, fs, kOldDocumentsPath);
    // The check counts the slash and the name with its terminator: sizeof kDocumentName is 12 for
    // its 11 letters. The joined path must fit a path buffer before path_exists copies it.
    if (!moved.empty() && moved.size() + 1 + sizeof kDocumentName <= kPathBufferSize &&
        path_exists(fs, check, (moved + '/' + kDocumentName).c_str())) {
      found.document_missing = false;
    }
  }
  // path_exists resolves the document path into |check| once more, for the open below.
  if (found.not_release_1_6 && path_exists(fs, check, kReleaseDocumentPath)) {
    std::string text;
    FileStatus st;
    // The document is opened without following links and read whole up to kMaxDocumentSize. Only a
    // checksum of the full text that matches one in the runs' record clears the finding.
    const std::unique_ptr<File> file = fs.open_file(check, OpenMode::read(/*follow_links=*/false));
    if (file != nullptr && read_whole_file(*file, kMaxDocumentSize, text, st) == ReadResult::Read &&
        std::find(runs.documents.begin(), runs.documents.end(), content_checksum(text)) != runs.documents.end()) {
      found.not_release_1_6 = false;
    }
  }
}

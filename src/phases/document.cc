// Rewriting the release line of the collection's document.
#include "phases/document.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fsutil/path.h"
#include "fsutil/read_file.h"
#include "rules/line_five.h"

namespace {

constexpr char kDocumentPath[] = ".\\DOCUMENTS\\QM_SIDS.TXT";
// Where the document stands before the directory moves.
constexpr char kOldDocumentPath[] = "./documnts/qm_sids.txt";
// The new document's permissions, before the umask, as for every new file.
constexpr mode_t kDocumentMode = 0600;

void report_unconverted(const Context& ctx, const char* path, std::string_view why) {
  ctx.report.failed(Failure::UnconvertedDocument, path, why);
}

// True when |path| is a regular file holding exactly |text|: the temporary
// file of an earlier run of ours that was killed before it could rename it.
// Removing it loses nothing, since |text| is about to be written again.
bool is_own_leftover(FileSystem& fs, const char* path, std::string_view text) {
  const std::unique_ptr<File> file = fs.open_file(path, OpenMode::read(/*follow_links=*/false));
  std::string held;
  FileStatus st;
  return file != nullptr && read_whole_file(*file, text.size(), held, st) == ReadResult::Read && held == text;
}

}  // namespace

bool write_new_file(FileSystem& fs, const char* dir, const char* temp, std::string_view text, mode_t mode,
                    const FileStatus* owner) {
  if (std::unique_ptr<File> file = fs.begin_new_file(dir, mode)) {
    if (owner != nullptr) give_owner(fs, *file, owner->owner, owner->group);
    // Its bytes reach the disk before it is named, and so before it can
    // replace anything.
    bool ok = file->write_all(text) && file->sync();
    if (ok) {
      ok = file->give_name(temp);
      if (!ok && errno == EEXIST && is_own_leftover(fs, temp, text) && fs.remove(temp)) ok = file->give_name(temp);
    }
    if (!file->close() && ok) {
      fs.remove(temp);
      ok = false;
    }
    return ok;
  }
  std::unique_ptr<File> file = fs.create_exclusive(temp, mode);
  if (file == nullptr && errno == EEXIST && is_own_leftover(fs, temp, text) && fs.remove(temp)) {
    file = fs.create_exclusive(temp, mode);
  }
  if (file == nullptr) return false;
  if (owner != nullptr) give_owner(fs, *file, owner->owner, owner->group);
  bool ok = file->write_all(text) && file->sync();
  if (!file->close()) ok = false;
  if (!ok) {
    const int error = errno;
    fs.remove(temp);
    errno = error;
  }
  return ok;
}

namespace {

constexpr char kUnwritten[] = "its rewrite cannot be written";

// Writes |change|'s rewrite to the temporary file |temp| beside the
// document, with |owner|'s owner: complete and on the disk, with the
// record's entries for it and the document, before the document can be
// replaced. Where the disk has unnamed files, the rewrite is written
// unnamed, then both entries and its bytes reach the disk with one flush,
// then it is named; elsewhere the temporary name is recorded first, then
// the file is made under it, then the document's entry and its bytes reach
// the disk together. False, with the reason, when it could not be done;
// nothing of ours then stays at |temp|.
bool write_rewrite(const Context& ctx, const std::string& dir, const std::string& temp, const DocumentChange& change,
                   const FileStatus& owner, std::string& why) {
  FileSystem& fs = ctx.fs;
  const std::string_view text = change.rewritten;
  const bool recorded = ctx.journal.keeps_record();
  const auto failed = [&](const std::string& what, bool record) {
    why = record ? "the undo record cannot be written" : what + " to " + temp + ": " + std::strerror(errno);
    return false;
  };
  if (std::unique_ptr<File> file = fs.begin_new_file(dir.c_str(), kDocumentMode)) {
    give_owner(fs, *file, owner.owner, owner.group);
    if (!file->write_all(text)) return failed(kUnwritten, false);
    if (!ctx.journal.will_replace_document(change, temp.c_str(), *file)) return failed(kUnwritten, recorded);
    bool named = file->give_name(temp.c_str());
    if (!named && errno == EEXIST && is_own_leftover(fs, temp.c_str(), text) && fs.remove(temp.c_str())) {
      named = file->give_name(temp.c_str());
    }
    if (!named) return failed("its rewrite cannot be named", false);
    if (!file->close()) {
      const int error = errno;
      fs.remove(temp.c_str());
      errno = error;
      return failed("its rewrite cannot be closed", false);
    }
    return true;
  }
  if (!ctx.journal.will_name_temporary(temp.c_str(), text)) return failed("", true);
  std::unique_ptr<File> file = fs.create_exclusive(temp.c_str(), kDocumentMode);
  if (file == nullptr && errno == EEXIST && is_own_leftover(fs, temp.c_str(), text) && fs.remove(temp.c_str())) {
    file = fs.create_exclusive(temp.c_str(), kDocumentMode);
  }
  if (file == nullptr) return failed(kUnwritten, false);
  give_owner(fs, *file, owner.owner, owner.group);
  const auto undone = [&](const std::string& what, bool record) {
    const int error = errno;
    file.reset();
    fs.remove(temp.c_str());
    errno = error;
    return failed(what, record);
  };
  if (!file->write_all(text)) return undone(kUnwritten, false);
  if (!ctx.journal.will_replace_document(change, nullptr, *file)) return undone(kUnwritten, recorded);
  if (!file->close()) return undone("its rewrite cannot be closed", false);
  return true;
}

// Reads the document at |path| whole into |text|, with its status in
// |st|: true, or false once it is reported as left unconverted (a link, not
// a regular file, or larger than any document can be).
bool read_document(const Context& ctx, const char* path, std::string& text, FileStatus& st) {
  FileSystem& fs = ctx.fs;
  // A document that is a symbolic link is left as it is, link and file: the
  // rewrite would put a file in the link's place.
  if (fs.status(path, /*follow_links=*/false, st) && st.type == EntryType::Link) {
    report_unconverted(ctx, path, "it is a symbolic link, and the file it leads to is left as it is");
    return false;
  }
  const std::unique_ptr<File> document = fs.open_file(path, OpenMode::read(/*follow_links=*/false));
  const ReadResult read = document != nullptr ? read_whole_file(*document, kMaxDocumentSize, text, st)
                                              : ReadResult::Failed;
  if (read == ReadResult::TooLarge) {
    report_unconverted(ctx, path, "it is larger than any document can be (" + std::to_string(kMaxDocumentSize) +
                                      " bytes)");
    return false;
  }
  if (read != ReadResult::Read) {
    report_unconverted(ctx, path, "it is not a regular file that can be read");
    return false;
  }
  return true;
}

}  // namespace

void rewrite_release_line(const Context& ctx) {
  FileSystem& fs = ctx.fs;
  char path[kPathBufferSize];
  std::snprintf(path, sizeof path, "%s", kDocumentPath);
  convert_separators(path, '/');
  if (resolve_path_nocase(fs, path, '/') == nullptr) {
    // A documents directory that could not move still holds the document,
    // which is then not rewritten: the user must hear of it.
    std::snprintf(path, sizeof path, "%s", kOldDocumentPath);
    if (resolve_path_nocase(fs, path, '/') != nullptr) {
      report_unconverted(ctx, path, "its directory was not moved to DOCUMENTS");
    }
    return;
  }

  std::string text;
  FileStatus st;
  if (!read_document(ctx, path, text, st)) return;
  const std::string rewritten = replace_release_line(text);

  // The temporary file stands beside the document, so that renaming it over
  // the document replaces it in one step.
  const std::string dir(directory_part(path));
  // A documents directory that is a link out of the collection holds
  // someone else's file.
  if (!fs.inside_root(dir.c_str())) {
    report_unconverted(ctx, path, "it lies outside the collection, through a link");
    return;
  }
  const std::string temp = dir + "/" + kDocumentTempName;
  if (temp.size() >= kPathBufferSize) {
    report_unconverted(ctx, path, "its temporary file's path would be too long");
    return;
  }
  DocumentChange change;
  change.path = path;
  change.original = text;
  change.rewritten = rewritten;
  change.mode = st.mode;
  change.mtime = st.mtime;
  change.owner = st.owner;
  change.group = st.group;
  std::string why;
  if (!write_rewrite(ctx, dir, temp, change, st, why)) {
    report_unconverted(ctx, path, why);
    return;
  }
  if (!fs.rename_over(temp.c_str(), path)) {
    const int error = errno;
    fs.remove(temp.c_str());
    report_unconverted(ctx, path, std::string("its rewrite cannot be renamed over it: ") + std::strerror(error));
    return;
  }
  ctx.report.document_rewritten(path, line_five_text(text), line_five_text(rewritten));
}

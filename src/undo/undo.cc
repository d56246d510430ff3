// tuvo_2 --undo: the record read back, and every change reversed, newest
// first, through the disk (or the preview's file system, for --undo
// --preview).
#include "undo/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fsutil/filesystem.h"
#include "fsutil/path.h"
#include "fsutil/read_file.h"
#include "phases/document.h"
#include "record/checksum.h"
#include "record/read.h"
#include "record/record_file.h"
#include "record/record_format.h"
#include "record/undo_record.h"
#include "report/report.h"
#include "rules/line_five.h"
#include "rules/shown.h"
#include "session/session.h"
#include "sid/scratch.h"
#include "undo/restore.h"

namespace {

constexpr char kUndoQuestion[] = "Do you wish to continue? (Y/N) > ";
// What a line of the record that cannot be read shows of itself: its start
// tells which it is.
constexpr std::size_t kShownLineLength = 200;
// What the undo cannot know of a run that was killed, or of a record that
// lost its end: the two look the same.
constexpr char kNeverEnded[] =
    " A run it recorded never came to its end, so what that run changed after its last entry, if anything,"
    " would not be known.";

// The path an entry left is reported by: a tune's new name, else the first.
const std::string& path_of(const Entry& e) {
  if (const auto* t = std::get_if<TuneEntry>(&e.change)) return t->to;
  if (const auto* m = std::get_if<MoveEntry>(&e.change)) return m->from;
  if (const auto* d = std::get_if<DocumentEntry>(&e.change)) return d->path;
  if (const auto* s = std::get_if<ScratchEntry>(&e.change)) return s->path;
  return std::get<TemporaryEntry>(e.change).path;
}

enum class Outcome { Restored, NothingToDo, Left };

struct Result {
  Outcome outcome;
  std::string why;  // for Left
};

Result left_because(std::string_view what, int error) {
  return {Outcome::Left, std::string(what) + ": " + std::strerror(error)};
}

Result taken_again_or(const std::string& old_name, std::string_view what) {
  if (errno == EEXIST) return {Outcome::Left, "its old name " + old_name + " is taken again"};
  return left_because(what, errno);
}

// Gives the file at |path|, which must be the file |inode| (the one just
// renamed there), the mode and time |t| kept: through a descriptor opened
// without following a link, so that a link swapped in meanwhile is never
// what is changed.
bool set_mode_and_time(FileSystem& fs, const std::string& path, ino_t inode, const TuneEntry& t) {
  const std::unique_ptr<File> file = fs.open_file(path.c_str(), OpenMode::read(/*follow_links=*/false));
  FileStatus st;
  if (file == nullptr || !file->status(st)) return false;
  if (st.type != EntryType::RegularFile || (inode != 0 && st.id.inode != inode)) {
    errno = ESTALE;
    return false;
  }
  // Its owner as well, where the record keeps one and the process may.
  if (t.has_owner) give_owner(fs, *file, t.owner, t.group);
  return file->set_mode_and_time(static_cast<mode_t>(t.mode), t.mtime);
}

Result restore_tune(FileSystem& fs, const TuneEntry& t) {
  const FileState now = file_state(fs, t.to), old = file_state(fs, t.from);
  const Decision d = decide_tune(t, now, old);
  switch (d.step) {
    case Step::SetModeAndTime:
      if (!set_mode_and_time(fs, t.from, old.inode, t)) return left_because("its mode and time cannot be set", errno);
      return {Outcome::Restored, {}};
    case Step::RemoveCopy:
      if (!fs.remove(t.to.c_str())) return {Outcome::Left, "its old name " + t.from + " is taken again"};
      return {Outcome::Restored, {}};
    case Step::LinkAgain:
      // The link is made again, with its own time, and the copy goes.
      if (!fs.make_link(t.link.c_str(), t.from.c_str(), t.mtime)) {
        return taken_again_or(t.from, "its link cannot be made again");
      }
      if (!fs.remove(t.to.c_str())) {
        const int error = errno;
        fs.remove(t.from.c_str());
        return left_because("it cannot be removed", error);
      }
      return {Outcome::Restored, {}};
    case Step::RenameBack:
      // Renamed first: a tune that cannot go back keeps its mode and time,
      // so that what is left is left untouched.
      if (!fs.rename_no_replace(t.to.c_str(), t.from.c_str())) return taken_again_or(t.from, "it cannot be renamed");
      if (!set_mode_and_time(fs, t.from, now.inode, t)) {
        const int error = errno;
        fs.rename_no_replace(t.from.c_str(), t.to.c_str());
        return left_because("its mode and time cannot be set", error);
      }
      return {Outcome::Restored, {}};
    case Step::Leave:
      return {Outcome::Left, d.why};
    default:
      return {Outcome::NothingToDo, {}};
  }
}

Result restore_move(FileSystem& fs, const MoveEntry& m, bool moved_back) {
  const bool now_is_directory = fs.kind(m.to.c_str()) == EntryKind::Directory && fs.exists(m.to.c_str());
  const Decision d = decide_move(m, moved_back, now_is_directory, fs.exists(m.from.c_str()));
  if (d.step == Step::Leave) return {Outcome::Left, d.why};
  if (d.step != Step::MoveBack) return {Outcome::NothingToDo, {}};
  if (!fs.rename_no_replace(m.to.c_str(), m.from.c_str())) return taken_again_or(m.from, "it cannot be renamed");
  return {Outcome::Restored, {}};
}

// The document's text before the run, from |now| (the rewrite) and the
// entry; false when the entry cannot give it.
bool original_text(const DocumentEntry& d, const std::string& now, std::string& text) {
  if (d.whole) {
    text = d.kept;
    return true;
  }
  // Line 5 of the rewrite, the release line, and its ending give way to
  // line 5 as it was, with its own.
  std::size_t start = 0, length = 0;
  if (!find_line_five(now, start, length)) return false;
  text = now.substr(0, start) + d.kept + now.substr(start + length);
  return true;
}

Result restore_document(FileSystem& fs, const DocumentEntry& d) {
  const Decision decision = decide_document(d, file_state(fs, d.path));
  if (decision.step == Step::Leave) return {Outcome::Left, decision.why};
  if (decision.step != Step::WriteOriginal) return {Outcome::NothingToDo, {}};
  std::string rewritten;
  FileStatus st;
  const std::unique_ptr<File> file = fs.open_file(d.path.c_str(), OpenMode::read(/*follow_links=*/false));
  if (file == nullptr || read_whole_file(*file, d.new_size, rewritten, st) != ReadResult::Read) {
    return left_because("it cannot be read", errno);
  }
  std::string text;
  if (!original_text(d, rewritten, text) || content_checksum(text) != d.xxh3) {
    return {Outcome::Left, "its record does not give back the original"};
  }
  const std::string dir(directory_part(d.path));
  const std::string temp = dir + "/" + kDocumentTempName;
  const mode_t mode = static_cast<mode_t>(d.mode);
  FileStatus owner;
  owner.owner = d.owner;
  owner.group = d.group;
  if (!write_new_file(fs, dir.c_str(), temp.c_str(), text, mode & 0777, d.has_owner ? &owner : nullptr)) {
    return {Outcome::Left, "its restored text cannot be written to " + temp};
  }
  const std::unique_ptr<File> restored = fs.open_file(temp.c_str(), OpenMode::read(/*follow_links=*/false));
  if (restored == nullptr || !restored->set_mode_and_time(mode, d.mtime) ||
      !fs.rename_over(temp.c_str(), d.path.c_str())) {
    const int error = errno;
    fs.remove(temp.c_str());
    return left_because("its restored text cannot be put in place", error);
  }
  return {Outcome::Restored, {}};
}

// A temporary file a run left: removed when it is still what the run wrote.
Result remove_temporary(FileSystem& fs, const TemporaryEntry& t) {
  if (decide_temporary(t, file_state(fs, t.path)).step == Step::RemoveTemporary) fs.remove(t.path.c_str());
  return {Outcome::NothingToDo, {}};
}

// The scratch directory a run left, with the copies in it: each is of a
// tune whose old file is still there.
Result remove_scratch(FileSystem& fs, const ScratchEntry& s) {
  // The record names it: it is this program's to remove.
  class Recorded : public NullJournal {
   public:
    explicit Recorded(std::string_view path) : path_(path) {}
    bool owns_scratch(std::string_view path) override { return path == path_; }

   private:
    std::string_view path_;
  } journal(s.path);
  SilentReporter silent;
  ScratchDirectory::remove({fs, journal, silent});
  return {Outcome::NothingToDo, {}};
}

// True when every path of |e| lies in the collection: a record may name
// any path, and the undo acts on none outside.
bool inside_collection(FileSystem& fs, Entry& e) {
  bool inside = true;
  for_each_path(e, [&](const std::string& path) { inside = inside && lies_inside_collection(fs, path); });
  return inside;
}

Result restore(FileSystem& fs, Entry& e) {
  if (!inside_collection(fs, e)) {
    return {Outcome::Left, "it lies outside the collection (its path leaves it, or passes through a symbolic link)"};
  }
  if (const auto* m = std::get_if<MoveEntry>(&e.change)) return restore_move(fs, *m, e.moved_back);
  if (const auto* t = std::get_if<TuneEntry>(&e.change)) return restore_tune(fs, *t);
  if (const auto* d = std::get_if<DocumentEntry>(&e.change)) return restore_document(fs, *d);
  if (const auto* s = std::get_if<ScratchEntry>(&e.change)) return remove_scratch(fs, *s);
  return remove_temporary(fs, std::get<TemporaryEntry>(e.change));
}

// Once everything is back: the log of the runs undone goes (if it is a
// plain file), then the record. In this order, an undo killed between the
// two leaves the record, and the next undo finishes; the other way round it
// would leave the log with nothing to remove it.
void remove_record_and_log(FileSystem& disk) {
  FileStatus st;
  if (disk.status(kErrorLogName, /*follow_links=*/false, st) && st.type == EntryType::RegularFile) {
    disk.remove_file(kErrorLogName, st.id);
  }
  disk.remove(kUndoRecordName);
}

// True once every change of the undo is on the disk, so that its last
// line never says more than a power cut would leave; otherwise it says so.
bool synced(FileSystem& disk) {
  if (disk.sync_all()) return true;
  std::cout << "\nThe disk did not confirm that every change reached it: " << std::strerror(errno)
            << ". Undo again to see what stands.\n";
  return false;
}

// Replaces the record by one that holds |left| only, as one run, closed
// when every run it held was.
bool keep_only(FileSystem& disk, const RecordEntries& entries, std::span<const std::size_t> left, bool closed) {
  std::vector<Entry> kept(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!entries.load(left[i], kept[i])) return false;
  }
  const std::string text = encode_record(kept, closed);
  const std::string temp = std::string(kUndoRecordName) + ".new";
  disk.remove(temp.c_str());
  return write_new_file(disk, ".", temp.c_str(), text, 0600) && disk.rename_over(temp.c_str(), kUndoRecordName);
}

void say_bad_line(std::string line) {
  // A line of junk may be of any length; its start tells which it is.
  if (line.size() > kShownLineLength) line = line.substr(0, kShownLineLength) + "...";
  std::cerr << "tuvo_2: " << kUndoRecordName << " holds a line that cannot be read, so nothing was undone: "
            << shown(line) << '\n';
}

void say_no_record() {
  std::cerr << "tuvo_2: there is no " << kUndoRecordName << " here, so there is nothing to undo\n";
}

// Says what the record holds and what undoing it gives back.
void describe(const RecordEntries& entries, const RecordHealth& health, bool preview) {
  std::cout << kUndoRecordName << " records " << entries.how_many<MoveEntry>() << " directory moves, "
            << entries.how_many<TuneEntry>() << " converted tunes and " << entries.how_many<DocumentEntry>()
            << " rewrites of the document's line 5.\n";
  if (!health.damage.empty()) {
    std::cout << "It is damaged: " << health.damage << ". Undoing restores what the files show can be restored"
              << " safely, and keeps the record as it is.\n"
              << (preview ? "\n" : "");
  } else if (!health.all_closed) {
    std::cout << "A run it records never came to its end (it was killed, or the power failed), or the record"
              << " lost its end: undoing " << (preview ? "would give" : "gives") << " back everything it holds.\n"
              << (preview ? "\n" : "");
  } else {
    std::cout << (preview ? "Undoing them would give back the collection as it was:\n\n"
                          : "Undoing them gives back the collection as it was.\n");
  }
}

// What an undo did, entry by entry.
struct Tally {
  int restored = 0;
  std::vector<std::size_t> left;  // the entries left, newest first
};

constexpr char kRecordFull[] = "the record cannot take another line; undo again once the disk has room";

// Restores every entry of |entries|, newest first, printing each.
Tally restore_all(FileSystem& fs, RecordEntries& entries, bool preview) {
  const char* done = preview ? "would restore " : "restored ";
  Tally tally;
  // A directory's steps back (GAMES to GAMES_ to games) are one unit: a
  // step is never taken when the one after it in the run was left, as what
  // stands under its name then is not the collection's directory.
  std::vector<std::string> not_back;  // where directories left behind should have come back
  // Set when the record could not note a directory moved back: the entries
  // older than it name paths the record could no longer follow, so they
  // wait for an undo with room on the disk.
  bool record_full = false;
  Entry e;
  for (std::size_t i = entries.entry_count(); i-- > 0;) {
    if (!entries.load(i, e)) {
      // Only another program writing to the record, which is held, could
      // change a line that was read whole a moment ago.
      std::cout << (preview ? "would leave " : "left ") << "an entry of " << kUndoRecordName
                << ": its line can no longer be read\n";
      tally.left.push_back(i);
      continue;
    }
    const auto* move = std::get_if<MoveEntry>(&e.change);
    const bool waits = move != nullptr && std::find(not_back.begin(), not_back.end(), move->to) != not_back.end();
    Result r = record_full ? Result{Outcome::Left, kRecordFull}
               : waits     ? Result{Outcome::Left, "its directory has not come back to " + move->to + " yet"}
                           : restore(fs, e);
    // A directory moved back is noted at once, as the entries after it name
    // paths in it; one the record cannot note goes forward again.
    if (!preview && move != nullptr && r.outcome == Outcome::Restored && !append_moved_back(fs, e.line)) {
      fs.rename_no_replace(move->from.c_str(), move->to.c_str());
      r = {Outcome::Left, kRecordFull};
      record_full = true;
    }
    if (move != nullptr && r.outcome == Outcome::Left) not_back.push_back(move->from);
    if (r.outcome == Outcome::Restored) {
      ++tally.restored;
      if (move != nullptr) {
        std::cout << done << "directory " << shown(move->from) << " (from " << shown(move->to) << ")\n";
        // The entries after it that were left name paths in it.
        entries.rebase(i + 1, entries.entry_count(), move->to, move->from);
      } else if (const auto* t = std::get_if<TuneEntry>(&e.change)) {
        std::cout << done << shown(t->from) << '\n';
      } else if (const auto* d = std::get_if<DocumentEntry>(&e.change)) {
        std::cout << done << "line 5 of " << shown(d->path) << '\n';
      }
    }
    if (r.outcome == Outcome::Left) {
      std::cout << (preview ? "would leave " : "left ") << shown(path_of(e)) << ": " << shown(r.why) << '\n';
      tally.left.push_back(i);
    }
  }
  return tally;
}

// The undo's last line, once what it did is on the disk; its exit status.
int conclude(FileSystem& fs, const RecordEntries& entries, const RecordHealth& health, const Tally& tally) {
  if (!health.damage.empty()) {
    // Only the files can say what the lost lines held: the record stays as
    // it is, for whoever looks into it.
    if (!synced(fs)) return 1;
    std::cout << "\nRestored " << tally.restored << " items; " << tally.left.size() << " were left as they are. "
              << kUndoRecordName << " is damaged (" << health.damage
              << "), so it was kept as it is: what the lost lines held cannot be restored.\n";
    return 1;
  }
  if (tally.left.empty()) {
    remove_record_and_log(fs);
    if (!synced(fs)) return 1;
    if (!health.all_closed) {
      std::cout << "\nRestored " << tally.restored << " items: everything " << kUndoRecordName
                << " held is back, and it was removed." << kNeverEnded << '\n';
    } else {
      std::cout << "\nRestored " << tally.restored << " items: the collection is as it was. " << kUndoRecordName
                << " was removed.\n";
    }
    return 0;
  }
  const std::vector<std::size_t> oldest_first(tally.left.rbegin(), tally.left.rend());
  // Where nothing was restored, the record already holds what is left.
  const bool kept = tally.restored == 0 || keep_only(fs, entries, oldest_first, health.all_closed);
  if (!synced(fs)) return 1;
  std::cout << "\nRestored " << tally.restored << " items; " << tally.left.size() << " were left as they are"
            << (kept ? ", and " + std::string(kUndoRecordName) + " keeps them."
                     : ". " + std::string(kUndoRecordName) + " could not be rewritten and still holds every entry.")
            << (health.all_closed ? "" : kNeverEnded) << '\n';
  return 1;
}

// True when something in the collection is as the record says a run left
// it, or an undo put it back: a tune's new or old file holding its bytes, or
// a line of an earlier undo; for a record of no tune, the document holding
// its text before or after (every collection's document may read alike). A
// record copied in from another collection matches none of it, and undoing
// its moves by name alone would strand this collection's tunes. A record of
// moves alone cannot tell, and is taken as it is.
bool describes_this_collection(FileSystem& fs, const RecordEntries& entries) {
  if (entries.has_moved_back()) return true;
  bool could_tell = false, document_matches = false;
  Entry e;
  for (std::size_t i = entries.entry_count(); i-- > 0;) {
    if (!entries.load(i, e)) continue;
    // An entry whose paths leave the collection tells nothing of it: the
    // undo leaves it, and says so.
    if (const auto* t = std::get_if<TuneEntry>(&e.change)) {
      if (!lies_inside_collection(fs, t->to) || !lies_inside_collection(fs, t->from)) continue;
      could_tell = true;
      if (holds(file_state(fs, t->to), t->size, t->xxh3) || holds(file_state(fs, t->from), t->size, t->xxh3)) {
        return true;
      }
    } else if (const auto* d = std::get_if<DocumentEntry>(&e.change)) {
      if (!lies_inside_collection(fs, d->path) || entries.how_many<TuneEntry>() > 0) continue;
      could_tell = true;
      const FileState now = file_state(fs, d->path);
      document_matches = document_matches || holds(now, d->size, d->xxh3) || holds(now, d->new_size, d->new_xxh3);
    }
  }
  return !could_tell || document_matches;
}

}  // namespace

int run_undo(FileSystem& fs, bool preview, bool assume_yes) {
  std::string why, bad_line;
  switch (check_record(fs, why, bad_line)) {
    case RecordState::Missing:
      say_no_record();
      return kExitNoRecord;
    case RecordState::Unreadable:
      if (!bad_line.empty()) {
        say_bad_line(bad_line);
      } else {
        std::cerr << unreadable_record_text(why) << ", so nothing was undone.\n";
      }
      std::cerr << "tuvo_2: if it is not this program's record, move it out of the collection\n";
      return 1;
    case RecordState::Readable:
      break;
  }
  std::unique_ptr<File> lock;
  if (preview ? collection_is_busy(fs) : lock_collection(fs, lock) == LockResult::Busy) {
    std::cerr << "tuvo_2: a run is converting this collection; undo it when it has finished\n";
    return 1;
  }
  // Read again now that the collection is held: a run that ended between
  // the first read and the lock may have added to it.
  std::unique_ptr<RecordFile> record = RecordFile::open_to_read(fs);
  if (record == nullptr) {
    say_no_record();
    return kExitNoRecord;
  }
  RecordEntries entries;
  RecordHealth health;
  bad_line.clear();
  if (!entries.read_lines(std::move(record), bad_line, health)) {
    say_bad_line(bad_line);
    return 1;
  }
  entries.follow_moves_undone(fs);
  if (!describes_this_collection(fs, entries)) {
    std::cerr << "tuvo_2: " << kUndoRecordName << " does not describe this collection: none of the tunes and documents"
              << " it records is here as a run left it, so nothing was undone. If it comes from another collection,"
              << " move it out of this one.\n";
    return 1;
  }
  describe(entries, health, preview);
  if (!preview && assume_yes) {
    std::cout << kUndoQuestion << "\n\n";
  } else if (!preview) {
    const std::optional<char> answer = ask_continue(kUndoQuestion, AnswerForm::Strict);
    if (!answer) tell_no_answer(AnswerForm::Strict);
    if (answer != 'Y') return 0;
  }

  const Tally tally = restore_all(fs, entries, preview);
  if (preview) {
    std::cout << "\nWould restore " << tally.restored << " items and leave " << tally.left.size()
              << ". Nothing was changed.\n";
    return tally.left.empty() && health.damage.empty() ? 0 : 1;
  }
  return conclude(fs, entries, health, tally);
}

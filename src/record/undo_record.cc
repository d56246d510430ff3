// Writing the undo record as the run goes, and finding in it the tunes an
// earlier run left in hand.
#include "record/undo_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "record/checksum.h"
#include "record/read.h"
#include "record/record_format.h"
#include "rules/line_five.h"
#include "rules/shown.h"

namespace {

// A tune an earlier run announced last: the one it had in hand if it was
// stopped before deleting the old file.
struct InHand {
  TuneEntry tune;
  bool used = false;
};

// True when |t| is one of the tunes |in_hand|, whose old file holds |size|
// bytes of |checksum|: the file under its new name is then that run's very
// copy (its inode, where known, and its bytes), and the tune is taken.
bool finished_in_hand(FileSystem& fs, std::vector<InHand>& in_hand, const TuneEntry& t, std::uint64_t size,
                      std::uint64_t checksum) {
  for (InHand& h : in_hand) {
    if (h.used || h.tune.from != t.from || h.tune.to != t.to || h.tune.size != size || h.tune.xxh3 != checksum) {
      continue;
    }
    const FileState copy = file_state(fs, t.to);
    const bool same = holds(copy, h.tune.size, h.tune.xxh3) && (h.tune.inode == 0 || copy.inode == h.tune.inode);
    if (same) h.used = true;
    return same;
  }
  return false;
}

std::vector<InHand> tunes_in_hand(RecordFile* record, std::vector<std::string>* scratch = nullptr);

class UndoRecord : public ChangeJournal {
 public:
  explicit UndoRecord(FileSystem& fs) : fs_(fs) {}

  bool will_move(const char* source, const char* target) override {
    // Announced with the others already: its entry is on the disk.
    while (next_announced_ < announced_moves_.size()) {
      const MoveEntry& m = announced_moves_[next_announced_++];
      if (m.from == source && m.to == target) return true;
    }
    line_.clear();
    encode_entry(MoveEntry{source, target}, line_, number_ + 1);
    return write_entries(line_, 1) && durable({});
  }

  bool will_move_in_order(std::span<const MoveEntry> moves) override {
    if (moves.empty()) return true;
    line_.clear();
    std::uint64_t number = number_;
    for (const MoveEntry& m : moves) encode_entry(MoveEntry{m.from, m.to, /*planned=*/true}, line_, ++number);
    if (!write_entries(line_, moves.size()) || !durable({})) return false;
    announced_moves_.assign(moves.begin(), moves.end());
    next_announced_ = 0;
    return true;
  }

  bool will_name_tunes(std::span<const TuneEntry* const> tunes, std::span<File* const> files) override {
    // The batch's line says how many entries were written with it: the
    // tunes a stopped run had in hand are among them.
    line_.clear();
    std::uint64_t number = number_;
    encode_entry(BatchEntry{tunes.size()}, line_, ++number);
    for (const TuneEntry* t : tunes) encode_entry(*t, line_, ++number);
    return write_entries(line_, 1 + tunes.size()) && durable(files);
  }

  bool will_name_tune(const TuneEntry& tune, File* file) override {
    line_.clear();
    encode_entry(tune, line_, number_ + 1);
    File* const files[] = {file};
    return write_entries(line_, 1) && durable({files, file != nullptr ? 1u : 0u});
  }

  void name_refused(const std::string& to) override {
    line_.clear();
    encode_entry(CancelEntry{to}, line_, number_ + 1);
    // On the disk before the next change, as every entry is: an undo that
    // missed it would take the name for this tune's.
    if (write_entries(line_, 1)) durable({});
  }

  bool will_name_temporary(const char* path, std::string_view text) override {
    line_.clear();
    encode_entry(TemporaryEntry{path, text.size(), content_checksum(text)}, line_, number_ + 1);
    return write_entries(line_, 1) && durable({});
  }

  bool will_replace_document(const DocumentChange& c, const char* temporary, File& file) override;

  bool will_make_scratch(const char* path) override {
    line_.clear();
    encode_entry(ScratchEntry{path}, line_, number_ + 1);
    if (!write_entries(line_, 1) || !durable({})) return false;
    scratch_.emplace_back(path);
    return true;
  }

  bool owns_scratch(std::string_view path) override {
    learn_earlier_runs();
    return std::find(scratch_.begin(), scratch_.end(), path) != scratch_.end();
  }

  bool run_finished(bool stopped) override {
    // A run that recorded nothing has no lines to close.
    if (record_ == nullptr) return true;
    line_.clear();
    encode_entry(EndEntry{number_, stopped}, line_);
    const bool ended = write_entries(line_, 0);
    const int error = errno;
    const bool closed = record_->file().close();
    record_.reset();
    failed_ = true;  // nothing more is recorded
    if (!ended) errno = error;
    return ended && closed;
  }

  bool finished_before(const TuneEntry& t) override {
    learn_earlier_runs();
    return finished_in_hand(fs_, in_hand_, t, t.size, t.xxh3);
  }

 private:
  // Reads the record as earlier runs and undos left it, once, before this
  // run's first change: the tunes a stopped run had in hand, and a move back
  // a stopped undo made without saying so, which is said now, before this
  // run's own moves would hide it.
  void learn_earlier_runs();
  // The record's entries so far, and the bytes of |files|, reach the disk:
  // one flush for each file system they lie on, or of the record alone when
  // there are none.
  bool durable(std::span<File* const> files);
  bool open_record();
  // Appends |line|, which holds |numbered| numbered lines; false when it
  // cannot be written whole, and then nothing of it stays.
  bool write_entries(const std::string& line, std::uint64_t numbered);

  std::string line_;  // the entries of one write, its memory kept
  FileSystem& fs_;
  std::unique_ptr<RecordFile> record_;
  std::uint64_t number_ = 0;  // numbered lines this run has written
  bool failed_ = false;
  std::vector<InHand> in_hand_;
  bool learned_ = false;
  // The scratch directories the record names.
  std::vector<std::string> scratch_;
  // The moves recorded together, and the first not yet made.
  std::vector<MoveEntry> announced_moves_;
  std::size_t next_announced_ = 0;
};

void UndoRecord::learn_earlier_runs() {
  if (learned_) return;
  learned_ = true;
  RecordEntries entries;
  std::string bad_line;
  RecordHealth health;
  std::size_t line = 0;
  if (std::unique_ptr<RecordFile> record = RecordFile::open_to_read(fs_);
      record != nullptr && entries.read_lines(std::move(record), bad_line, health)) {
    entries.follow_moves_undone(fs_);
    if (entries.newest_move_moved_back_unsaid(line)) append_moved_back(fs_, line);
    Entry e;
    const bool any_scratch = entries.how_many<ScratchEntry>() > 0;
    for (std::size_t i = 0; any_scratch && i < entries.entry_count(); ++i) {
      if (entries.is<ScratchEntry>(i) && entries.load(i, e)) scratch_.push_back(std::get<ScratchEntry>(e.change).path);
    }
  }
  in_hand_ = tunes_in_hand(RecordFile::open_to_read(fs_).get());
}

bool UndoRecord::open_record() {
  if (record_ != nullptr) return true;
  if (failed_) return false;
  learn_earlier_runs();
  record_ = RecordFile::open_to_append(fs_);
  if (record_ == nullptr) {
    failed_ = true;
    return false;
  }
  std::string lines;
  if (record_->whole_length() == 0) encode_entry(RecordHeader{}, lines);
  encode_entry(RunEntry{static_cast<std::int64_t>(std::time(nullptr))}, lines);
  if (write_entries(lines, 0)) return true;
  // Nothing of this run is in the record: it begins again at the next
  // change, with its header where the record is new.
  record_.reset();
  return false;
}

bool UndoRecord::write_entries(const std::string& line, std::uint64_t numbered) {
  if (failed_ || (record_ == nullptr && !open_record())) return false;
  // One write per entry, or per batch: it reaches the file before the
  // change is made.
  bool cut = true;
  if (!record_->append(line, cut)) {
    if (!cut) failed_ = true;
    return false;
  }
  number_ += numbered;
  return true;
}

bool UndoRecord::will_replace_document(const DocumentChange& c, const char* temporary, File& file) {
  line_.clear();
  std::uint64_t number = number_;
  if (temporary != nullptr) {
    encode_entry(TemporaryEntry{temporary, c.rewritten.size(), content_checksum(c.rewritten)}, line_, ++number);
  }
  DocumentEntry e;
  e.path = c.path;
  // A document with a line 5 keeps it, with its ending; a shorter one,
  // padded by the rewrite, is kept whole.
  std::size_t start = 0, length = 0;
  e.whole = !find_line_five(c.original, start, length);
  e.kept = e.whole ? c.original : c.original.substr(start, length);
  e.mode = static_cast<std::uint32_t>(c.mode);
  e.mtime = c.mtime;
  e.has_owner = true;
  e.owner = c.owner;
  e.group = c.group;
  e.size = c.original.size();
  e.xxh3 = content_checksum(c.original);
  e.new_size = c.rewritten.size();
  e.new_xxh3 = content_checksum(c.rewritten);
  encode_entry(e, line_, ++number);
  File* const files[] = {&file};
  return write_entries(line_, number - number_) && durable(files);
}

bool UndoRecord::durable(std::span<File* const> files) {
  // The record alone: syncing its own bytes is far cheaper than syncing
  // the whole file system, which may hold other programs' writes.
  if (files.empty()) return record_->sync();
  std::vector<File*> all{&record_->file()};
  all.insert(all.end(), files.begin(), files.end());
  return fs_.make_durable(all);
}

// The tunes each run of |record| had in hand when it ended: those of its
// last batch, and any named on their own after it, less those taken back.
// Before a run's first batch line each tune stands alone, as in records of
// releases that wrote no batch lines. Lines that cannot be read are passed
// over here; the undo refuses them.
std::vector<InHand> tunes_in_hand(RecordFile* record, std::vector<std::string>* scratch) {
  std::vector<InHand> found;
  if (record == nullptr) return found;
  std::vector<Entry> tunes;  // the run's last batch
  bool batched = false;
  const auto keep = [&] {
    for (Entry& e : tunes) found.push_back({std::move(std::get<TuneEntry>(e.change))});
    tunes.clear();
    batched = false;
  };
  RecordEntry entry;
  record->read_lines(kMaxRecordLineLength, [&](std::string_view line, std::uint64_t, bool too_long) {
    // A record with a line longer than any entry is no record to go on
    // reading: the run and the preview refuse it.
    if (too_long) return false;
    if (!decode_entry(line, entry)) return true;
    if (std::holds_alternative<BatchEntry>(entry)) {
      tunes.clear();
      batched = true;
    } else if (TuneEntry* tune = std::get_if<TuneEntry>(&entry)) {
      if (!batched) tunes.clear();
      tunes.push_back({std::move(*tune)});
    } else if (const CancelEntry* cancel = std::get_if<CancelEntry>(&entry)) {
      cancel_tune(tunes, cancel->to);
    } else if (std::holds_alternative<RunEntry>(entry)) {
      keep();
    } else if (std::holds_alternative<EndEntry>(entry)) {
      // A run that ended normally left nothing in hand.
      tunes.clear();
    } else if (const ScratchEntry* s = std::get_if<ScratchEntry>(&entry); s != nullptr && scratch != nullptr) {
      scratch->push_back(s->path);
    }
    return true;
  });
  keep();
  return found;
}

// The preview's journal: it records nothing, and foresees which tunes a
// run would finish from the record, as the run's own journal decides.
class RecordForPreview : public NullJournal {
 public:
  RecordForPreview(FileSystem& fs, RecordFile* record) : fs_(fs), in_hand_(tunes_in_hand(record, &scratch_)) {}

  bool owns_scratch(std::string_view path) override {
    return std::find(scratch_.begin(), scratch_.end(), path) != scratch_.end();
  }

  bool finished_before(const TuneEntry& t) override {
    // The old file's checksum is worked out only for a tune in hand: the
    // preview reads no more of the other tunes than their headers.
    const auto in_hand = [&t](const InHand& h) { return !h.used && h.tune.from == t.from && h.tune.to == t.to; };
    if (std::none_of(in_hand_.begin(), in_hand_.end(), in_hand)) return false;
    const std::unique_ptr<File> file = fs_.open_file(t.from.c_str(), OpenMode::read());
    std::uint64_t size = 0, checksum = 0;
    return file != nullptr && checksum_of_file(*file, size, checksum) &&
           finished_in_hand(fs_, in_hand_, t, size, checksum);
  }

 private:
  FileSystem& fs_;
  std::vector<std::string> scratch_;
  std::vector<InHand> in_hand_;
};

}  // namespace

std::unique_ptr<ChangeJournal> foresee_from_record(FileSystem& fs) {
  return std::make_unique<RecordForPreview>(fs, RecordFile::open_to_read(fs).get());
}

bool append_moved_back(FileSystem& disk, std::uint64_t line) {
  const std::unique_ptr<RecordFile> record = RecordFile::open_to_append(disk);
  if (record == nullptr) return false;
  std::string text;
  encode_entry(MovedBackEntry{line}, text);
  bool cut = true;
  // The line reaches the disk before the next step back, so that a power
  // cut leaves at most the newest move back unnoted, as a kill does.
  const bool ok = record->append(text, cut) && record->sync();
  if (!ok && !cut) errno = ENOSPC;
  return ok;
}

std::unique_ptr<ChangeJournal> start_undo_record(FileSystem& disk) { return std::make_unique<UndoRecord>(disk); }

RecordState check_record(FileSystem& fs, std::string& why, std::string& bad_line) {
  FileStatus st;
  if (!fs.status(kUndoRecordName, /*follow_links=*/false, st)) {
    if (errno == ENOENT) return RecordState::Missing;
    why = std::string("it cannot be looked at: ") + std::strerror(errno);
    return RecordState::Unreadable;
  }
  if (st.type != EntryType::RegularFile) {
    why = st.type == EntryType::Link ? "it is a symbolic link" : "it is not a plain file";
    return RecordState::Unreadable;
  }
  std::unique_ptr<RecordFile> record = RecordFile::open_to_read(fs);
  if (record == nullptr) {
    why = std::string("it cannot be opened: ") + std::strerror(errno);
    return RecordState::Unreadable;
  }
  // A record's first line is its header, whole or cut short by a kill
  // while it was written: anything else was never a record of this
  // program's, and its last line is no torn entry of ours to cut back.
  constexpr std::string_view kHeaderStart = "{\"tuvo_2_undo\":";
  std::string start;
  if (st.size > 0 &&
      (!record->read_exactly(0, std::min<std::uint64_t>(st.size, kHeaderStart.size()), start) ||
       !kHeaderStart.starts_with(start))) {
    why = "it does not begin as an undo record does";
    return RecordState::Unreadable;
  }
  RecordEntries entries;
  RecordHealth health;
  if (!entries.read_lines(std::move(record), bad_line, health)) {
    constexpr std::size_t kShown = 80;
    why = "it holds a line that is not an entry of this program's: " + bad_line.substr(0, kShown) +
          (bad_line.size() > kShown ? "..." : "");
    return RecordState::Unreadable;
  }
  return RecordState::Readable;
}

std::string unreadable_record_text(std::string_view why) {
  return std::string("tuvo_2: ") + kUndoRecordName + " here is not an undo record this program can read (" +
         shown(why) + ")";
}

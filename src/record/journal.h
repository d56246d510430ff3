// The changes a conversion makes to the collection, told to a journal just
// before each becomes visible, so that a record can undo them.
#ifndef TUVO_RECORD_JOURNAL_H_
#define TUVO_RECORD_JOURNAL_H_

#include <sys/types.h>
#include <time.h>

#include <span>
#include <string>
#include <string_view>

#include "fsutil/filesystem.h"
#include "record/record_format.h"

// The document, about to be replaced by its rewrite.
struct DocumentChange {
  const char* path = nullptr;
  std::string_view original;
  std::string_view rewritten;
  mode_t mode = 0;   // the original's permissions
  timespec mtime{};  // and modification time
  uid_t owner = 0;   // and owner and group
  gid_t group = 0;
};

class ChangeJournal {
 public:
  virtual ~ChangeJournal() = default;
  // Each is called just before the change becomes visible, and returns once
  // the entry is on the disk, so that a power cut never leaves a change
  // that the record does not hold; false when it cannot be recorded, and
  // the change must then not be made.
  virtual bool will_move(const char* source, const char* target) = 0;
  // The moves a run is about to make, in their order, all recorded with
  // one write: each will_move that follows one of them asks for nothing
  // more. A move that does not happen after all leaves its entry, which
  // the undo passes over, as the disk shows it never moved.
  virtual bool will_move_in_order(std::span<const MoveEntry> moves) {
    static_cast<void>(moves);
    return true;
  }
  // Tunes whose copies are complete and about to be named, in this order;
  // none of them is named before this returns. One call, one write, and
  // one flush that takes the bytes of their new files |files| to the disk
  // as well.
  virtual bool will_name_tunes(std::span<const TuneEntry* const> tunes, std::span<File* const> files) = 0;
  // One more tune of the batch in hand, under another name (its first was
  // taken), or one named on its own; |file| is its new file, whose bytes
  // reach the disk with the entry (nullptr when it is created later).
  virtual bool will_name_tune(const TuneEntry& tune, File* file) = 0;
  // The name announced as |to| could not be given after all (it is taken),
  // or was taken back. Like the others, it is on the disk when this returns.
  virtual void name_refused(const std::string& to) = 0;
  // The scratch directory |path| is about to be made.
  virtual bool will_make_scratch(const char* path) = 0;
  // True when the record says that |path| is a scratch directory of this
  // program's, made by this run or an earlier one: what it holds is this
  // program's to remove.
  virtual bool owns_scratch(std::string_view path) = 0;
  // A temporary file holding |text| is about to appear at |path|.
  virtual bool will_name_temporary(const char* path, std::string_view text) = 0;
  // The document is about to be replaced by the temporary file |file|,
  // complete, whose bytes reach the disk with the entry. With |temporary|,
  // the temporary file has no name yet, and is about to get that one: both
  // are told with one write and one flush.
  virtual bool will_replace_document(const DocumentChange& change, const char* temporary, File& file) = 0;
  // False for a journal that keeps no record (the preview's): copies are
  // then not held back in batches, and what only a record needs of the old
  // file (its mode, time and checksum) is not worked out.
  virtual bool keeps_record() const { return true; }
  // The run has made its last change, whether it ended or was |stopped|
  // (by a signal, between two tunes): what was told is the whole run. False
  // (errno set) when the record's last line could not be written, or the
  // record could not be closed cleanly.
  virtual bool run_finished(bool stopped) {
    static_cast<void>(stopped);
    return true;
  }
  // True when |tune|, whose new name is taken, was made already by an
  // earlier run that was stopped before it could delete the old file: the
  // file at tune.to is that run's complete copy of these very bytes.
  virtual bool finished_before(const TuneEntry& tune) = 0;
};

// The journal of a conversion that keeps no record: every change may go
// ahead, and none was made before.
class NullJournal : public ChangeJournal {
 public:
  bool will_move(const char*, const char*) override { return true; }
  bool will_name_tunes(std::span<const TuneEntry* const>, std::span<File* const>) override { return true; }
  bool will_name_tune(const TuneEntry&, File*) override { return true; }
  void name_refused(const std::string&) override {}
  bool will_name_temporary(const char*, std::string_view) override { return true; }
  bool will_make_scratch(const char*) override { return true; }
  bool owns_scratch(std::string_view) override { return false; }
  // The rewrite's bytes still reach the disk before it replaces the
  // document.
  bool will_replace_document(const DocumentChange&, const char*, File& file) override { return file.sync(); }
  bool keeps_record() const override { return false; }
  bool finished_before(const TuneEntry&) override { return false; }
};

#endif  // TUVO_RECORD_JOURNAL_H_

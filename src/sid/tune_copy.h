// One tune on its way from its old name to its new one: the write protocol
// every converted tune follows, in one type with named states. A new file
// never overwrites an existing one, which is how duplicate tune names are
// found; it appears under its name only once it is complete and its record
// entry is on the disk; the old file goes only after that.
#ifndef TUVO_SID_TUNE_COPY_H_
#define TUVO_SID_TUNE_COPY_H_

#include <memory>
#include <span>
#include <string>

#include "fsutil/filesystem.h"
#include "context/context.h"
#include "record/record_format.h"
#include "report/report.h"
#include "sid/scratch.h"

// Why a tune's copy failed. Any value other than Copied is a failure.
// A tune is read whole before it is copied: a C64 tune's data fits in its
// 64 KiB of memory, so no tune file is larger than this.
inline constexpr std::size_t kMaxTuneFileSize = std::size_t{64} * 1024 + 1024;

enum class CopyResult {
  Copied,
  SourceMissing,  // the tune cannot be read as it was opened; nothing created
  TargetExists,   // neither its new name nor the alternate could be taken
  WriteFailed,    // a write failed or fell short (a full disk); nothing stays
  CloseFailed,    // the new file could not be closed cleanly; nothing stays
  ReadFailed,     // a read of the tune failed; nothing stays
};

class TuneCopy {
 public:
  enum class State {
    Empty,      // holds no tune
    Read,       // the whole tune is in memory, with what the record keeps of it
    Refused,    // stopped before its copy was complete; nothing was created
    Written,    // its copy is complete in a new file not yet named
    Announced,  // and the record holds it, on the disk
    Named,      // it stands under its new name, still open; the old file stays
    Done,       // closed, and the old file removed: converted
    Failed,     // it could not be named or finished; the old file stays
  };

  TuneCopy() = default;
  TuneCopy(TuneCopy&&) = default;
  TuneCopy& operator=(TuneCopy&&) = default;

  // Reads the tune |source| at |src| whole into |buffer|, whose first
  // |head_size| bytes were read from it already, and works out what the
  // record keeps of it: Read, or Refused with the failure kept. |opened| is
  // what |source| was as it was opened, before that first read, or nullptr
  // when it could not be told. |dst| is the name it asks for; |may_be_link|
  // says that |src| may be a symbolic link (its listing did not show a plain
  // file): the record then keeps what the link was. |buffer| must hold its
  // bytes until the copy is Written.
  void read(const Context& ctx, std::unique_ptr<File> source, const FileStatus* opened, std::span<char> buffer,
            std::size_t head_size, std::string src, std::string dst, bool may_be_link);
  // Writes a Read tune into a new file begun unnamed in the directory of
  // its new name, or, on a disk without unnamed files, in |scratch|:
  // Written, or Refused. Returns false when neither can be had there:
  // copy_under_name must then make the copy at once. A copy Refused because
  // its write failed (a full disk) is written again.
  bool write(const Context& ctx, ScratchDirectory* scratch);

  // Tells the journal, with one write and one flush, of every copy of
  // |copies| that is Written (they become Announced). A copy that asks for
  // the name an earlier one of them asked for (a title shared in one
  // directory) will find it taken unless that one failed: it is not
  // announced under it, so that no entry has to be taken back.
  static void announce(const Context& ctx, std::span<TuneCopy* const> copies);

  // Names a Written or Announced copy (or gives it the alternate name
  // inside a directory that holds its name) and prints the path: Named, or
  // Failed with the new file gone. A copy that was Refused prints the path
  // it was meant for, where it shows one.
  CopyResult name(const Context& ctx);
  // Closes a Named copy and removes the old file: Done, or Failed. A close
  // that fails (its data cannot be trusted) takes the name back; so does an
  // old file that changed since it was copied, or that cannot be deleted
  // (an immutable file, a directory that only takes new names): only the
  // old file stays then, or both when the copy cannot be taken back
  // either. Only closes and removes, so it may run on a thread of its own.
  CopyResult complete(const Context& ctx);
  // Where write returned false: the copy created under its name at once,
  // written, synced and closed: Named (closed already), or Failed.
  CopyResult copy_under_name(const Context& ctx);
  // Removes the old file of a copy that is Named and closed: Done, or
  // Failed as complete() says.
  void remove_old_file(const Context& ctx);

  State state() const { return state_; }
  // The bytes of the tune.
  std::size_t tune_bytes() const { return bytes_.size(); }
  CopyResult outcome() const { return outcome_; }
  const std::string& source_path() const { return src_; }
  // The name it was given, once Named or Done.
  const std::string& target() const { return target_; }
  // What its failure is, for the log, and why, for the preview.
  Failure failure() const { return failure_; }
  const std::string& reason() const { return reason_; }

 private:
  void refuse(CopyResult outcome, Failure failure, std::string reason);
  // The copy failed after it was named: its name is taken back, and the
  // record told so, when that can be done; the failure is then |failure|,
  // else |kept|.
  void take_back(const Context& ctx, Failure failure, Failure kept, std::string reason);
  // Tells the journal of |target|, named on its own (an alternate name, or
  // a file created under its name).
  bool journal_will_name(const Context& ctx, const std::string& target, File& file, bool first_of_batch);
  // True when |target|, which is taken, holds this very tune already,
  // copied by an earlier run that was stopped before it deleted the old file.
  bool done_before(const Context& ctx, const std::string& target);
  // The alternate destination, when |dst_| is a directory the copy may go
  // into; empty when there is none.
  std::string alternate(const Context& ctx);
  void name_taken(const Context& ctx, const std::string& path);
  // Lets go of the new file; one in the scratch directory goes.
  void drop_file(const Context& ctx);
  // Learns the new file's number, and gives it the old file's owner where
  // the process may.
  void take_over(const Context& ctx);

  State state_ = State::Empty;
  CopyResult outcome_ = CopyResult::Copied;
  Failure failure_ = Failure::DuplicateFile;
  std::string reason_;
  std::string src_, dst_, target_;
  std::string link_;  // the old file was a symbolic link to this
  TuneEntry entry_;   // what the record keeps of it
  FileStatus before_;  // the old file as it was opened
  FileId old_id_;      // what stands under the old name: the file, or the link to it
  FileId new_id_;      // the new file, once it is known
  bool taken_ = false;  // the last name tried was taken
  std::span<const char> bytes_;  // the whole tune, until it is written
  std::unique_ptr<File> source_, file_;
  std::string scratch_path_;  // where the new file is, while it is in the scratch directory
  bool show_target_ = false;     // a failure that still prints the destination
  bool held_back_ = false;  // not announced with its batch: its name was asked for, or taken
};

#endif  // TUVO_SID_TUNE_COPY_H_

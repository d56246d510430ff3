// The write protocol of one tune.
#include "sid/tune_copy.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fsutil/path.h"
#include "record/checksum.h"
#include "rules/ascii.h"

namespace {

// New files are private to the owner until the user decides otherwise.
constexpr mode_t kNewFileMode = 0600;

bool fits_target(const std::string& path) { return path.size() < kTargetPathBufferSize; }

constexpr char kTooLong[] = "its new path would be longer than 511 bytes";
constexpr char kNoRecord[] = "the undo record cannot be written";

// Why a new file could not be made or named at |path|, from errno.
std::string why_not_made(const std::string& path, int error) {
  if (error == EACCES || error == EPERM || error == EROFS) {
    return "the directory " + std::string(directory_part(path)) + " cannot be written";
  }
  if (error == ENOENT) return "there is no directory " + std::string(directory_part(path));
  return std::string("it cannot be written: ") + std::strerror(error);
}

// Which of a batch's new names something stands under already. Where a
// batch asks for many names in one directory, one listing of it serves
// them all, where a look-up of each would cost a system call each (and on a
// FUSE disk a round trip to its daemon, which keeps no answer for a name
// that is not there); a directory asked for few names has them looked up.
// Listed names are compared as a disk that ignores case compares them; on
// one that does not, a name that stands only in another case is taken for
// standing, and is then looked at again, alone, when it is given. The
// answer only spares the record names it would have to take back: each
// name is tried again, by the disk, as it is given.
class StandingNames {
 public:
  // Below this many names asked in a directory, looking each up costs less
  // than listing the directory, which may hold hundreds.
  static constexpr std::size_t kListedFrom = 8;

  explicit StandingNames(FileSystem& fs) : fs_(fs) {}

  // Notes that |path| will be asked about.
  void will_ask(const std::string& path) { ++asked_[std::string(directory_part(path))]; }

  bool holds(const std::string& path) {
    const std::string dir(directory_part(path));
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) it = dirs_.emplace(dir, asked_[dir] >= kListedFrom ? listed(dir) : std::nullopt).first;
    if (!it->second) return fs_.exists(path.c_str());
    return it->second->count(upper_ascii(last_name(path))) > 0;
  }

 private:
  using Names = std::unordered_set<std::string>;

  // The names |dir| lists, upper-cased; nothing when it cannot be listed.
  std::optional<Names> listed(const std::string& dir) {
    const std::unique_ptr<DirectoryListing> listing = fs_.list(dir.c_str());
    if (listing == nullptr) return std::nullopt;
    Names names;
    while (const char* name = listing->next()) names.insert(upper_ascii(name));
    return names;
  }

  FileSystem& fs_;
  std::map<std::string, std::size_t> asked_;
  std::map<std::string, std::optional<Names>> dirs_;
};

}  // namespace

void TuneCopy::drop_file(const Context& ctx) {
  file_.reset();
  if (!scratch_path_.empty()) ctx.fs.remove(scratch_path_.c_str());
  scratch_path_.clear();
}

void TuneCopy::refuse(CopyResult outcome, Failure failure, std::string reason) {
  state_ = State::Refused;
  outcome_ = outcome;
  failure_ = failure;
  reason_ = std::move(reason);
  file_.reset();
}

void TuneCopy::take_back(const Context& ctx, Failure failure, Failure kept, std::string reason) {
  state_ = State::Failed;
  outcome_ = CopyResult::TargetExists;
  reason_ = std::move(reason);
  // The copy goes only when it is still the file named there; the record
  // then forgets the name.
  if (new_id_.inode != 0 && ctx.fs.remove_file(target_.c_str(), new_id_)) {
    failure_ = failure;
    ctx.journal.name_refused(target_);
  } else {
    failure_ = kept;
    reason_ += ", and its copy " + target_ + " cannot be taken back: both stay";
  }
}

void TuneCopy::read(const Context& ctx, std::unique_ptr<File> source, const FileStatus* opened,
                    std::span<char> buffer, std::size_t head_size, std::string src, std::string dst,
                    bool may_be_link) {
  state_ = State::Read;
  outcome_ = CopyResult::Copied;
  reason_.clear();
  scratch_path_.clear();
  src_ = std::move(src);
  dst_ = std::move(dst);
  target_.clear();
  link_.clear();
  entry_ = TuneEntry{};
  source_ = std::move(source);
  file_.reset();
  show_target_ = false;
  held_back_ = false;

  new_id_ = {};
  taken_ = false;
  failure_ = Failure::DuplicateFile;
  // What the undo record keeps of the tune is known before any name appears.
  if (opened != nullptr) {
    before_ = *opened;
  } else if (!source_->status(before_)) {
    return refuse(CopyResult::SourceMissing, Failure::UnreadableFile,
                  std::string("it cannot be looked at: ") + std::strerror(errno));
  }
  // A file larger than any tune (a sparse file of gigabytes that starts
  // with the magic, say) is not read at all.
  const std::string too_large = "it is larger than any tune can be (" + std::to_string(kMaxTuneFileSize) + " bytes)";
  if (before_.size > kMaxTuneFileSize) return refuse(CopyResult::SourceMissing, Failure::OversizedFile, too_large);
  old_id_ = before_.id;
  // A tune that is a link is copied from the file it points to, and the
  // link goes: the undo must make the link again, not a file.
  FileStatus link;
  const bool is_link = may_be_link && ctx.fs.status(src_.c_str(), false, link) && link.type == EntryType::Link;
  if (is_link) old_id_ = link.id;
  if (ctx.journal.keeps_record()) {
    const FileStatus& own = is_link ? link : before_;
    entry_.mode = own.mode;
    entry_.mtime = own.mtime;
    entry_.owner = own.owner;
    entry_.group = own.group;
    entry_.has_owner = true;
    if (is_link && ctx.fs.read_link(src_.c_str(), link_)) entry_.link = link_;
  }
  std::size_t size = head_size;
  // The whole tune, up to the end of the file, never only what the first
  // read gave: a file system may give less before the end. A first read that
  // gave all the open file held needs no other to tell: should the file
  // grow after it, it is found changed before its old name goes.
  if (ctx.fs.holds_bytes() && size != before_.size) {
    for (;;) {
      const ssize_t got = source_->read(buffer.subspan(size));
      if (got < 0) {
        show_target_ = fits_target(dst_);
        return refuse(CopyResult::ReadFailed, Failure::UnreadableFile,
                      std::string("it cannot be read: ") + std::strerror(errno));
      }
      if (got == 0) break;
      size += static_cast<std::size_t>(got);
      if (size == buffer.size()) break;
    }
  }
  if (size > kMaxTuneFileSize) return refuse(CopyResult::SourceMissing, Failure::OversizedFile, too_large);
  // The copy is of the file as it was opened, to its end: a file that grew
  // or shrank meanwhile (one still being written) keeps its old name.
  if (ctx.fs.holds_bytes() && size != before_.size) {
    return refuse(CopyResult::SourceMissing, Failure::ChangingFile, "it changed while it was copied");
  }
  bytes_ = {buffer.data(), size};
  if (ctx.journal.keeps_record()) {
    entry_.size = size;
    entry_.xxh3 = content_checksum({bytes_.data(), bytes_.size()});
  }
}

bool TuneCopy::write(const Context& ctx, ScratchDirectory* scratch) {
  if (state_ == State::Refused && outcome_ == CopyResult::WriteFailed) {
    state_ = State::Read;
    outcome_ = CopyResult::Copied;
    show_target_ = false;
  }
  if (state_ != State::Read) return true;
  const std::string dir(directory_part(dst_));
  file_ = ctx.fs.begin_new_file(dir.c_str(), kNewFileMode);
  // Where the disk has no unnamed files, the copy waits in the scratch
  // directory instead, under a name no one else gives a file.
  if (file_ == nullptr && scratch != nullptr && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    file_ = scratch->new_file(ctx, dir, scratch_path_);
  }
  if (file_ == nullptr) return false;
  // Its extended attributes too, where the disk keeps them; one it cannot
  // take does not keep the tune from its new name.
  file_->copy_attributes_from(*source_);
  // What the record keeps of the new file is asked before it is written,
  // while its creation's answer still stands: on a FUSE disk a look after a
  // write is a round trip to the file system's daemon.
  if (ctx.journal.keeps_record()) take_over(ctx);
  if (!file_->write_all({bytes_.data(), bytes_.size()})) {
    // As with a named copy that stops early, the path it was meant for is
    // shown; nothing was ever named, so nothing is left behind.
    show_target_ = fits_target(dst_);
    const std::string why = std::string("its copy cannot be written: ") + std::strerror(errno);
    drop_file(ctx);
    refuse(CopyResult::WriteFailed, Failure::UncopiedFile, why);
    return true;
  }
  // The old file is not held open while the copy waits: what it is when it
  // is deleted is looked at then.
  source_.reset();
  state_ = State::Written;
  return true;
}

void TuneCopy::take_over(const Context& ctx) {
  // The new file's own number tells it from any other with these bytes.
  FileStatus st;
  if (!file_->status(st)) return;
  entry_.inode = st.id.inode;
  new_id_ = st.id;
  // Converted by root in someone else's collection, it is still theirs.
  if ((st.owner != before_.owner || st.group != before_.group) && ctx.fs.may_set_owners()) {
    file_->set_owner(before_.owner, before_.group);
  }
}

void TuneCopy::announce(const Context& ctx, std::span<TuneCopy* const> copies) {
  // Only copies written whole are named under the name they were meant for;
  // one whose name does not fit is never named there.
  const auto ready = [](const TuneCopy& copy) { return copy.state_ == State::Written && fits_target(copy.dst_); };
  std::vector<const TuneEntry*> entries;
  std::vector<File*> files;
  entries.reserve(copies.size());
  files.reserve(copies.size());
  // A copy whose name an earlier copy of the batch asked for, or that
  // something holds already, is held back: should the name be free when its
  // turn comes, it is announced on its own then. A name found taken here
  // costs no entry, and no flush to take the entry back.
  // Without a record there is nothing to spare: each name is tried as it
  // is given.
  const bool recorded = ctx.journal.keeps_record();
  std::unordered_set<std::string_view> asked;
  StandingNames standing(ctx.fs);
  for (const TuneCopy* copy : copies) {
    if (recorded && ready(*copy)) standing.will_ask(copy->dst_);
  }
  for (TuneCopy* copy : copies) {
    if (!ready(*copy)) continue;
    if (!asked.insert(copy->dst_).second || (recorded && standing.holds(copy->dst_))) {
      copy->held_back_ = true;
      continue;
    }
    copy->entry_.from = copy->src_;
    copy->entry_.to = copy->dst_;
    entries.push_back(&copy->entry_);
    files.push_back(copy->file_.get());
  }
  if (entries.empty()) return;
  if (!ctx.journal.will_name_tunes(entries, files)) return;
  for (TuneCopy* copy : copies) {
    if (ready(*copy) && !copy->held_back_) copy->state_ = State::Announced;
  }
}

bool TuneCopy::journal_will_name(const Context& ctx, const std::string& target, File& file, bool first_of_batch) {
  entry_.from = src_;
  entry_.to = target;
  bool recorded = false;
  if (first_of_batch) {
    const TuneEntry* const entries[] = {&entry_};
    File* const files[] = {&file};
    recorded = ctx.journal.will_name_tunes(entries, files);
  } else {
    recorded = ctx.journal.will_name_tune(entry_, &file);
  }
  if (!recorded) reason_ = kNoRecord;
  return recorded;
}

bool TuneCopy::done_before(const Context& ctx, const std::string& target) {
  entry_.from = src_;
  entry_.to = target;
  return ctx.journal.finished_before(entry_);
}

std::string TuneCopy::alternate(const Context& ctx) {
  // Only a directory (or a link to one) under the name takes the copy, into
  // it under its own name; anything else there would refuse it, so nothing
  // is announced for it.
  if (ctx.fs.kind(dst_.c_str()) != EntryKind::Directory) return {};
  std::string inside = join_dir_and_name(src_, dst_);
  if (!fits_target(inside)) {
    reason_ = kTooLong;
    taken_ = true;
    return {};
  }
  return inside;
}

void TuneCopy::name_taken(const Context& ctx, const std::string& path) {
  const int error = errno;
  taken_ = error == EEXIST;
  if (error != EEXIST) {
    if (reason_.empty()) reason_ = why_not_made(path, error);
    return;
  }
  const std::string what = ctx.fs.what_stands(path.c_str());
  if (reason_.empty()) {
    reason_ = "its new name " + path + " is taken by " + what;
  } else if (what.ends_with(path)) {
    reason_ += ", and by " + what + " in it";
  } else {
    reason_ += ", and " + path + " by " + what;
  }
}

CopyResult TuneCopy::name(const Context& ctx) {
  if (state_ == State::Refused) {
    if (show_target_) ctx.report.written(dst_);
    return outcome_;
  }
  reason_.clear();
  const bool fits = fits_target(dst_);
  if (!fits) {
    reason_ = kTooLong;
    taken_ = true;  // reported as a name it cannot have
  }
  bool named = false;
  // A copy its batch could not announce (the record's write failed, a full
  // disk) is announced on its own, as it is about to be named.
  const bool taken_in_batch = fits && held_back_ && ctx.fs.taken(dst_.c_str());
  if (taken_in_batch) {
    errno = EEXIST;
    name_taken(ctx, dst_);
  }
  if (fits && !taken_in_batch &&
      (state_ == State::Announced || journal_will_name(ctx, dst_, *file_, /*first_of_batch=*/true))) {
    entry_.to = dst_;
    named = file_->give_name(dst_.c_str());
    if (!named) {
      name_taken(ctx, dst_);
      const int error = errno;
      ctx.journal.name_refused(dst_);
      errno = error;
    }
  }
  if (!named && fits && done_before(ctx, dst_)) {
    drop_file(ctx);
    target_ = dst_;
    ctx.report.written(target_);
    state_ = State::Named;
    return CopyResult::Copied;
  }
  if (!named) {
    const std::string inside = alternate(ctx);
    if (!inside.empty() && journal_will_name(ctx, inside, *file_, /*first_of_batch=*/false)) {
      named = file_->give_name(inside.c_str());
      if (named) {
        target_ = inside;
      } else {
        name_taken(ctx, inside);
        ctx.journal.name_refused(inside);
      }
    }
  } else {
    target_ = dst_;
  }
  if (!named) {
    drop_file(ctx);
    state_ = State::Failed;
    outcome_ = CopyResult::TargetExists;
    failure_ = taken_ ? Failure::DuplicateFile : Failure::UncopiedFile;
    return outcome_;
  }
  // Named, it has left the scratch directory.
  scratch_path_.clear();
  reason_.clear();
  ctx.report.written(target_);
  state_ = State::Named;
  return CopyResult::Copied;
}

CopyResult TuneCopy::complete(const Context& ctx) {
  if (state_ != State::Named) return outcome_;
  if (file_ != nullptr) {
    const bool closed = file_->close();
    file_.reset();
    if (!closed) {
      take_back(ctx, Failure::UncopiedFile, Failure::UndeletableFileKept, "its copy could not be closed cleanly");
      return CopyResult::CloseFailed;
    }
  }
  remove_old_file(ctx);
  return state_ == State::Done ? CopyResult::Copied : CopyResult::TargetExists;
}

void TuneCopy::remove_old_file(const Context& ctx) {
  // The old file goes only when it is still the file copied, as it was
  // copied: one written to since (a download still running, say) keeps its
  // name, and the copy goes.
  source_.reset();
  constexpr char kChanged[] = "it changed while it was copied";
  // A plain file is looked at and removed in one step.
  if (ctx.fs.holds_bytes() && old_id_ == before_.id) {
    if (!ctx.fs.remove_unchanged(src_.c_str(), before_)) {
      if (errno == ESTALE) {
        take_back(ctx, Failure::ChangingFile, Failure::UndeletableFileKept, kChanged);
      } else {
        const std::string why = std::string("its old file cannot be deleted: ") + std::strerror(errno);
        take_back(ctx, Failure::UndeletableFile, Failure::UndeletableFileKept, why);
      }
      return;
    }
    state_ = State::Done;
    return;
  }
  // A link goes when the file it leads to is still as it was copied.
  FileStatus now;
  if (ctx.fs.holds_bytes() &&
      !(ctx.fs.status(src_.c_str(), /*follow_links=*/true, now) && FileSystem::same_file_unchanged(now, before_))) {
    take_back(ctx, Failure::ChangingFile, Failure::UndeletableFileKept, kChanged);
    return;
  }
  if (!ctx.fs.remove_file(src_.c_str(), old_id_)) {
    const std::string why = std::string("its old file cannot be deleted: ") + std::strerror(errno);
    take_back(ctx, Failure::UndeletableFile, Failure::UndeletableFileKept, why);
    return;
  }
  state_ = State::Done;
}

CopyResult TuneCopy::copy_under_name(const Context& ctx) {
  if (state_ != State::Read) return outcome_;
  reason_.clear();
  const bool fits = fits_target(dst_);
  if (!fits) {
    reason_ = kTooLong;
    taken_ = true;  // reported as a name it cannot have
  }
  std::string target = dst_;
  // The journal is told first, then the name is created.
  const auto create = [&](const std::string& path, bool first) -> bool {
    entry_.from = src_;
    entry_.to = path;
    const TuneEntry* const entries[] = {&entry_};
    const bool recorded = first ? ctx.journal.will_name_tunes(entries, {}) : ctx.journal.will_name_tune(entry_, nullptr);
    if (!recorded) {
      reason_ = kNoRecord;
      return false;
    }
    file_ = ctx.fs.create_exclusive(path.c_str(), kNewFileMode);
    if (file_ != nullptr) return true;
    name_taken(ctx, path);
    const int error = errno;
    ctx.journal.name_refused(path);
    errno = error;
    return false;
  };
  bool created = fits && create(dst_, /*first=*/true);
  if (!created && fits && errno == EEXIST && done_before(ctx, dst_)) {
    target_ = dst_;
    ctx.report.written(target_);
    state_ = State::Named;
    return CopyResult::Copied;
  }
  if (!created) {
    target = alternate(ctx);
    created = !target.empty() && create(target, /*first=*/false);
    if (!created) {
      state_ = State::Failed;
      outcome_ = CopyResult::TargetExists;
      failure_ = taken_ ? Failure::DuplicateFile : Failure::UncopiedFile;
      return outcome_;
    }
  }
  target_ = target;
  if (ctx.journal.keeps_record()) take_over(ctx);
  file_->copy_attributes_from(*source_);
  CopyResult result = file_->write_all({bytes_.data(), bytes_.size()}) ? CopyResult::Copied : CopyResult::WriteFailed;
  ctx.report.written(target_);
  // The old file is deleted next: the copy's bytes reach the disk first.
  if (result == CopyResult::Copied && ctx.journal.keeps_record() && !file_->sync()) result = CopyResult::WriteFailed;
  if (!file_->close() && result == CopyResult::Copied) result = CopyResult::CloseFailed;
  file_.reset();
  // A copy that stopped early must not leave a truncated file under the new
  // name: the caller keeps the original instead.
  if (result != CopyResult::Copied) {
    ctx.fs.remove(target_.c_str());
    state_ = State::Failed;
    outcome_ = result;
    failure_ = Failure::UncopiedFile;
    reason_ = "its copy cannot be written";
    return result;
  }
  state_ = State::Named;
  return result;
}

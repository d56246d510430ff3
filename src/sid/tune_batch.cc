// Converting tunes in batches, with a thread that names them.
#include "sid/tune_batch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "fsutil/path.h"
#include "rules/long_name.h"
#include "rules/tune.h"
#include "stop/stop.h"

namespace {

// Files the walk and the rest of the run may hold open besides the
// batches: one directory per level of the walk, the log, the record.
constexpr rlim_t kFilesLeftForTheWalk = 256;

// Each tune of a batch holds its new file open while it waits (an unnamed
// file is nothing but that), and a batch is filled while the one before is
// being named.
constexpr rlim_t kFilesPerWaitingTune = 2;

// Tunes per batch, so that the batches leave kFilesLeftForTheWalk files of
// the process's limit for the rest. The limit is first raised as far as the
// system lets the process raise it itself.
std::size_t batch_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kTuneBatchSize;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kTuneBatchSize;
  if (limit.rlim_cur <= kFilesLeftForTheWalk + kFilesPerWaitingTune) return 1;
  return std::min<std::size_t>(kTuneBatchSize, (limit.rlim_cur - kFilesLeftForTheWalk) / kFilesPerWaitingTune);
}

// The new path of the tune |path| whose first bytes are |head|: its title's
// long name, or its old name's fallback, with ".sid", in its directory.
// Nothing, with the reason, when there is none.
std::optional<std::string> new_path_of(std::string_view path, std::string_view head, std::string& reason) {
  // A header cut inside the title field reads as NUL-padded.
  char title[kTitleFieldSize] = {};
  if (head.size() > kTitleFieldOffset) {
    std::memcpy(title, head.data() + kTitleFieldOffset, std::min(kTitleFieldSize, head.size() - kTitleFieldOffset));
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    reason = "its path has no directory part";
    return std::nullopt;
  }
  std::string name =
      derive_long_name(std::string_view(title, sizeof title)).value_or(fallback_name(path.substr(slash + 1)));
  name += kNewTuneExtension;
  if (slash + 1 + name.size() >= kPathBufferSize) {
    reason = "its new path would be longer than 1023 bytes";
    return std::nullopt;
  }
  return std::string(path.substr(0, slash + 1)) + name;
}

}  // namespace

// The thread that names a full batch's copies, prints them, closes them
// and deletes the old files, while the walk writes the next batch: a
// second processor does nearly half of the work per tune meanwhile.
class TuneBatch::Namer {
 public:
  // The thread, or nullptr when none can be started (the batch then does
  // the work itself). Signals sent to the process are left to the run's own
  // thread; a closed output (SIGPIPE) is caught by whichever thread writes.
  static std::unique_ptr<Namer> start(const TuneBatch& batch) {
    auto namer = std::make_unique<Namer>(batch);
    const sigset_t sent = stop_signals_sent_to_the_process();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &sent, &before);
    try {
      namer->thread_ = std::thread(&Namer::run, namer.get());
    } catch (const std::system_error&) {
      namer.reset();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return namer;
  }

  explicit Namer(const TuneBatch& batch) : batch_(batch) {}

  ~Namer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void begin(std::span<TuneCopy> tunes) {
    {
      const std::lock_guard lock(mutex_);
      tunes_ = tunes;
      busy_ = true;
    }
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
      lock.unlock();
      batch_.name_and_clean(tunes_);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  const TuneBatch& batch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<TuneCopy> tunes_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

TuneBatch::TuneBatch(const Context& ctx) : limit_(batch_limit()), ctx_(ctx), buffer_(kMaxTuneFileSize + 1) {}

TuneCopy& TuneBatch::slot(std::size_t index) {
  Batch& batch = batches_[filling_];
  if (index == batch.size()) batch.emplace_back();
  return batch[index];
}

TuneBatch::~TuneBatch() { finish(); }

ConvertResult TuneBatch::convert_open_file(std::unique_ptr<File> file, const char* path, bool may_be_link) {
  FileSystem& fs = ctx_.fs;
  // The file as it was opened, asked before it is read: on a FUSE disk a
  // read makes the next look at it a round trip to the file system's
  // daemon.
  FileStatus opened;
  const bool known = file->status(opened);
  // One read serves the header check and the first block of the copy.
  const std::size_t wanted = std::min(buffer_.size(), fs.first_read_size());
  const ssize_t got = file->read({buffer_.data(), wanted});
  if (got < 0) {
    failed(path, Failure::UnreadableFile, std::string("it cannot be read: ") + std::strerror(errno));
    return ConvertResult::Failed;
  }
  const std::size_t size = static_cast<std::size_t>(got);
  if (!is_tune(path, {buffer_.data(), size})) return ConvertResult::NotSid;

  std::string reason;
  std::optional<std::string> new_path = new_path_of(path, {buffer_.data(), size}, reason);
  if (!new_path) {
    failed(path, Failure::DuplicateFile, reason);
    return ConvertResult::Failed;
  }
  TuneCopy* copy = &slot(count_);
  copy->read(ctx_, std::move(file), known ? &opened : nullptr, buffer_, size, path, std::move(*new_path),
             may_be_link);
  bool written = copy->write(ctx_, &scratch_);
  if ((!written || copy->state() == TuneCopy::State::Refused) && has_waiting()) {
    // The tunes in hand take room that their old files give back once they
    // are done (a full disk, or no file may be opened): with them finished,
    // the copy is tried again, as it would have been made after them.
    TuneCopy retried = std::move(*copy);
    finish();
    copy = &slot(count_);
    *copy = std::move(retried);
    written = copy->write(ctx_, &scratch_);
  }
  if (written) {
    // Written, or refused before anything was named: either is told in its
    // turn, after the tunes before it.
    if (count_ == 0 && ctx_.journal.keeps_record()) {
      started_ = std::chrono::steady_clock::now();
      // Asked again only where a batch begins in another directory.
      const std::string_view dir = directory_part(path);
      if (dir != batch_dir_) {
        batch_dir_ = dir;
        batch_time_ = fs.forgets_answers_soon(batch_dir_.c_str()) ? kBatchTimeWhereAnswersExpire : kBatchTime;
      }
    }
    ++count_;
    pending_bytes_ += copy->tune_bytes();
    return ConvertResult::Pending;
  }
  // No unnamed file can be made here: the copy is made under its name at
  // once, after the tunes before it.
  finish();
  if (copy->copy_under_name(ctx_) == CopyResult::Copied) copy->remove_old_file(ctx_);
  if (copy->state() != TuneCopy::State::Done) {
    failed(path, copy->failure(), copy->reason());
    return ConvertResult::Failed;
  }
  ctx_.report.converted(path, copy->target());
  return ConvertResult::Converted;
}

ConvertResult TuneBatch::convert(const char* path, bool known_regular, bool known_plain) {
  if (!is_tune_path(path)) return ConvertResult::NotSid;

  // FIFOs, sockets and devices are never opened: opening one can block the
  // run or disturb the device.
  if (!known_regular && ctx_.fs.kind(path) != EntryKind::RegularFile) return ConvertResult::NotSid;

  // Opened non-blocking: should the file have been swapped for a FIFO since
  // it was looked at, the open still returns at once.
  std::unique_ptr<File> file = ctx_.fs.open_file(path, OpenMode::read());
  if (file == nullptr) {
    // A file that vanished is nothing to convert; one that exists but cannot
    // be read may be a tune, and the user must hear of it.
    if (errno == ENOENT) return ConvertResult::NotSid;
    failed(path, Failure::UnreadableFile, std::string("it cannot be opened: ") + std::strerror(errno));
    return ConvertResult::Failed;
  }
  const ConvertResult result = convert_open_file(std::move(file), path, !known_plain);
  if (result != ConvertResult::Pending) return result;
  // Without an undo record there is nothing to gain by waiting.
  if (!ctx_.journal.keeps_record()) {
    finish();
  } else if (count_ == limit_ || pending_bytes_ >= kBatchBytes ||
             std::chrono::steady_clock::now() - started_ >= batch_time_) {
    name_waiting(/*in_background=*/true);
  }
  return result;
}

void TuneBatch::failed(const char* path, Failure failure, std::string_view reason) {
  finish();
  ctx_.report.failed(failure, path, reason);
}

void TuneBatch::finish() {
  if (count_ > 0) name_waiting(/*in_background=*/false);
  settle();
}

void TuneBatch::name_waiting(bool in_background) {
  // The tunes named before must be done before any of these is announced.
  settle();
  const std::span<TuneCopy> tunes(batches_[filling_].data(), count_);
  in_flight_ = count_;
  count_ = 0;
  pending_bytes_ = 0;
  filling_ = 1 - filling_;
  if (in_background && namer_ == nullptr) namer_ = Namer::start(*this);
  if (in_background && namer_ != nullptr) {
    namer_->begin(tunes);
  } else {
    name_and_clean(tunes);
  }
}

void TuneBatch::name_and_clean(std::span<TuneCopy> tunes) const {
  std::vector<TuneCopy*> copies(tunes.size());
  for (std::size_t i = 0; i < tunes.size(); ++i) copies[i] = &tunes[i];
  TuneCopy::announce(ctx_, {copies.data(), tunes.size()});
  for (TuneCopy& tune : tunes) {
    // Only a complete copy replaces the tune.
    if (tune.name(ctx_) == CopyResult::Copied) tune.complete(ctx_);
  }
}

void TuneBatch::settle() {
  if (in_flight_ == 0) return;
  if (namer_ != nullptr) namer_->wait();
  const std::span<TuneCopy> tunes(batches_[1 - filling_].data(), in_flight_);
  in_flight_ = 0;
  for (TuneCopy& tune : tunes) {
    if (tune.state() == TuneCopy::State::Done) {
      ctx_.report.converted(tune.source_path(), tune.target());
    } else {
      ctx_.report.failed(tune.failure(), tune.source_path(), tune.reason());
    }
  }
}

// Converting the collection's tunes in batches: each release 1.6 tune file
// is replaced by its long-named ".sid" copy, the copies of many tunes named
// after one write of their record entries and one flush.
#ifndef TUVO_SID_TUNE_BATCH_H_
#define TUVO_SID_TUNE_BATCH_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "context/context.h"
#include "record/record_format.h"
#include "sid/scratch.h"
#include "sid/tune_copy.h"

// What became of a file handed to the batch.
enum class ConvertResult : int {
  Converted = 0,  // new file written, old file deleted
  NotSid = 1,     // not a tune; the file is left unchanged
  Failed = -1,    // a tune that could not be written under its new name
  Pending = 2,    // a tune whose copy waits in the batch, not yet named
};

// While a run keeps an undo record, every tune's entry, and its new file's
// bytes, must be on the disk before its new name appears: a batch writes the
// entries of its tunes with one write and makes them durable with one flush,
// which saves most of what the record and the flush cost per tune. A flush
// is dear on a USB stick or an SD card (tens of milliseconds), so a batch
// grows until its copies hold this many bytes, or it has waited this long,
// or it holds the most tunes a batch line announces, or as many as the files
// the process may open allow. A run killed while it names a batch may leave
// its tunes under both names.
inline constexpr std::size_t kBatchBytes = std::size_t{32} << 20;
inline constexpr std::chrono::milliseconds kBatchTime{2000};
// Where the kernel forgets a file system's answers after a second (FUSE),
// a batch is named within that second of its first tune's look-ups, which
// the naming then finds answered still: half a second of tunes, and the
// time its naming takes.
inline constexpr std::chrono::milliseconds kBatchTimeWhereAnswersExpire{500};
inline constexpr std::size_t kTuneBatchSize = kMaxBatchTunes;

// Tunes converted in the order they are handed over, with the naming of
// their copies put off so that the undo record takes their entries
// together. Only a regular file (or a link to one) whose lower-cased path
// contains ".dat" and whose first four bytes are "PSID" is a tune; it is
// copied to "<its directory>/<name>.sid", where name comes from
// derive_long_name of its title, or fallback_name of its old file name.
// A tune's copy is written whole (unnamed) when it is handed over. When the
// batch is full, a thread of the batch's own announces its copies, names and
// prints them in order, closes them and deletes their old files, while the
// walk writes the next batch; that thread is done, and its failures
// reported, before the next batch is handed to it, so only the tunes of the
// last batch are ever in hand, and nothing else is printed meanwhile.
// finish() does all of it at once. Without an undo record each tune is
// finished as it comes. Each tune converted, and each that cannot be, is
// told to the context's reporter, in order.
class TuneBatch {
 public:
  explicit TuneBatch(const Context& ctx);
  TuneBatch(const TuneBatch&) = delete;
  TuneBatch& operator=(const TuneBatch&) = delete;
  ~TuneBatch();

  // Converts the file at |path| (relative, with '/' separators, as built by
  // the walk), or starts it and returns Pending. |known_regular| says that
  // the caller has seen a regular file there (from its directory listing),
  // which saves a look-up; |known_plain| that it saw a plain file, not a
  // link. Anything else, FIFOs, sockets and devices among them, is NotSid
  // and never opened.
  ConvertResult convert(const char* path, bool known_regular = false, bool known_plain = false);
  // Names every waiting copy, deletes their old files and reports them;
  // everything handed over is done when it returns.
  void finish();

 private:
  class Namer;
  using Batch = std::vector<TuneCopy>;

  ConvertResult convert_open_file(std::unique_ptr<File> file, const char* path, bool may_be_link);
  void failed(const char* path, Failure failure, std::string_view reason);
  bool has_waiting() const { return count_ > 0 || in_flight_ > 0; }
  // Hands the waiting copies to the namer's thread (|in_background|), or
  // names them here.
  void name_waiting(bool in_background);
  // Waits for the namer, then reports the tunes it had, in order.
  void settle();
  void name_and_clean(std::span<TuneCopy> tunes) const;

  // The tune at |index| of the batch the walk fills, made when it is new.
  TuneCopy& slot(std::size_t index);

  std::array<Batch, 2> batches_;
  std::size_t filling_ = 0;    // the batch the walk fills
  std::size_t count_ = 0;      // its tunes
  std::size_t pending_bytes_ = 0;  // the bytes of their copies
  std::chrono::steady_clock::time_point started_;  // when its first tune came
  std::chrono::milliseconds batch_time_{kBatchTime};  // how long it may wait, for its first tune's disk
  std::string batch_dir_;  // the directory of the first tune of the last batch begun
  std::size_t in_flight_ = 0;  // tunes of the other batch not yet reported
  std::size_t limit_;          // tunes per batch: fewer where few files may be open
  // A copy: the context is three references, and a caller may build it in place.
  const Context ctx_;
  // Where each tune is read whole, one at a time.
  std::vector<char> buffer_;
  // Where copies wait on a disk without unnamed files.
  ScratchDirectory scratch_;
  std::unique_ptr<Namer> namer_;
};

#endif  // TUVO_SID_TUNE_BATCH_H_

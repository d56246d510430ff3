// The undo record's file, "tuvo_2.undo" in the collection's root, as the
// run's writer, the reader and the undo all open it: never through a link,
// only as a plain file, read line by line without being held whole, and
// appended to a whole entry at a time.
#ifndef TUVO_RECORD_RECORD_FILE_H_
#define TUVO_RECORD_RECORD_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fsutil/filesystem.h"

inline constexpr char kUndoRecordName[] = "tuvo_2.undo";

class RecordFile {
 public:
  // The record opened for reading, or nullptr when there is none, or
  // anything but a plain file stands under its name. Its access time is left
  // as it is where the process may: --undo --preview changes nothing.
  static std::unique_ptr<RecordFile> open_to_read(FileSystem& fs);
  // The record opened to be added to (created, 0600 less the umask, when
  // missing), cut back to its last whole line: a kill while an entry was
  // written leaves it without its newline, and the change it announced was
  // never made. A record with more names than this one (a snapshot made with
  // hard links) is first given a file of its own, a synced copy renamed
  // over it, so that the other names keep their bytes. nullptr (errno set)
  // when it cannot be opened so, or is anything but a plain file.
  static std::unique_ptr<RecordFile> open_to_append(FileSystem& fs);

  // Calls |line| for each whole line, in order, with the offset where it
  // starts; a line longer than |max_length| is handed over with |too_long|
  // set as soon as it is known to be, cut to its first few hundred bytes,
  // and never held whole. A last
  // line without its newline is passed over. Stops early when |line|
  // returns false. False (errno set) when the record cannot be read.
  using LineHandler = std::function<bool(std::string_view line, std::uint64_t start, bool too_long)>;
  bool read_lines(std::size_t max_length, const LineHandler& line);
  // |length| bytes at |offset|, whole, into |out|; false when they cannot be
  // read.
  bool read_exactly(std::uint64_t offset, std::size_t length, std::string& out);

  // Appends |text|: whole, or, when a write fails (a full disk), not at all,
  // so that no torn line is left for the next entry to follow. False when
  // it could not; |cut| is then false when what got in could not be taken
  // out again.
  bool append(std::string_view text, bool& cut);
  // What was appended reaches the disk.
  bool sync() { return file_->sync(); }
  File& file() { return *file_; }
  // The record's length: after its last whole entry, once opened to append.
  std::uint64_t whole_length() const { return size_; }

 private:
  explicit RecordFile(std::unique_ptr<File> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  // Cuts the record back to its last whole line.
  bool drop_torn_line();

  std::unique_ptr<File> file_;
  std::uint64_t size_ = 0;
};

#endif  // TUVO_RECORD_RECORD_FILE_H_

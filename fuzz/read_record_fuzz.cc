// Fuzzes the reading of a whole undo record: no record crashes it, and
// every entry it takes can be loaded again with the limits the decoder
// promises.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fsutil/real_filesystem.h"
#include "fuzz_check.h"
#include "record/read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The record, in memory, read as the undo reads the one in the
  // collection: through the disk's file system, in a directory of its own.
  static const bool in_place = [] {
    char dir[] = "/tmp/fuzz_record.XXXXXX";
    return mkdtemp(dir) != nullptr && chdir(dir) == 0;
  }();
  if (!in_place) return 0;
  const int fd = open("tuvo_2.undo", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (!written) return 0;
  RealFileSystem disk;
  std::unique_ptr<RecordFile> record = RecordFile::open_to_read(disk);
  check(record != nullptr, "the record opens");
  RecordEntries entries;
  std::string bad_line;
  RecordHealth health;
  if (!entries.read_lines(std::move(record), bad_line, health)) {
    check(bad_line.size() <= kMaxRecordLineLength, "a refused line is never held beyond the longest entry");
    return 0;
  }
  check(entries.entry_count() <= size, "no more entries than bytes");
  Entry entry;
  for (std::size_t i = 0; i < entries.entry_count(); ++i) {
    check(entries.load(i, entry), "an entry read once loads again");
    for_each_path(entry, [](const std::string& path) {
      check(!path.empty() && path.find('\0') == std::string::npos, "a loaded path is a path");
    });
  }
  return 0;
}

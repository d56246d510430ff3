// Reading a whole small file.
#include "fsutil/read_file.h"

#include <cerrno>

ReadResult read_whole_file(File& file, std::uint64_t max_size, std::string& text, FileStatus& status) {
  text.clear();
  if (!file.status(status)) return ReadResult::Failed;
  if (status.type != EntryType::RegularFile) return ReadResult::NotAFile;
  if (status.size > max_size) return ReadResult::TooLarge;
  // Up to the end, whatever the size said: a file may grow as it is read,
  // and then one byte more than the limit is enough to tell.
  char block[16 * 1024];
  for (;;) {
    const ssize_t got = file.read(block);
    if (got < 0) return ReadResult::Failed;
    if (got == 0) return ReadResult::Read;
    text.append(block, static_cast<std::size_t>(got));
    if (text.size() > max_size) {
      text.clear();
      return ReadResult::TooLarge;
    }
  }
}

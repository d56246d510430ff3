// Reading a whole file that is small by nature (the document, a temporary
// file), never more of it than a limit.
#ifndef TUVO_FSUTIL_READ_FILE_H_
#define TUVO_FSUTIL_READ_FILE_H_

#include <cstdint>
#include <string>

#include "fsutil/filesystem.h"

enum class ReadResult {
  Read,       // |text| holds the whole file
  NotAFile,   // it is not a regular file
  TooLarge,   // it is larger than the limit; nothing was read
  Failed,     // a read failed (errno set)
};

// The whole of the open file |file| into |text|, when it is a regular file
// of at most |max_size| bytes; its status into |status|.
ReadResult read_whole_file(File& file, std::uint64_t max_size, std::string& text, FileStatus& status);

#endif  // TUVO_FSUTIL_READ_FILE_H_

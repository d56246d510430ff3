// The checksum that tells later whether a file is still the one the run
// wrote: XXH3, 64 bits.
#ifndef TUVO_RECORD_CHECKSUM_H_
#define TUVO_RECORD_CHECKSUM_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "fsutil/filesystem.h"

// A 64-bit XXH3 checksum of |bytes|.
std::uint64_t content_checksum(std::string_view bytes);

// The checksum of bytes handed over in pieces, as a copy reads them.
class Checksum {
 public:
  Checksum();
  ~Checksum();
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;
  void add(std::string_view bytes);
  std::uint64_t value() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The size and checksum of the whole of the open file |file|, read from
// offset 0 (its read position is left as it is). False when it cannot be
// read.
bool checksum_of_file(File& file, std::uint64_t& size, std::uint64_t& checksum);

#endif  // TUVO_RECORD_CHECKSUM_H_

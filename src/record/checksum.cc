// The checksum of files the record keeps.
#include "record/checksum.h"

#include <xxhash.h>
#if defined(__x86_64__)
// The same checksum, computed with the widest vector unit the processor has.
#include <xxh_x86dispatch.h>
#endif

#include <vector>

namespace {

// Files are read in blocks of this many bytes: a whole tune at once.
constexpr std::size_t kReadBlockSize = 64 * 1024 + 1024;

}  // namespace

struct Checksum::State {
  XXH3_state_t* xxh = XXH3_createState();
  ~State() { XXH3_freeState(xxh); }
};

std::uint64_t content_checksum(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

Checksum::Checksum() : state_(std::make_unique<State>()) { XXH3_64bits_reset(state_->xxh); }
Checksum::~Checksum() = default;

void Checksum::add(std::string_view bytes) { XXH3_64bits_update(state_->xxh, bytes.data(), bytes.size()); }

std::uint64_t Checksum::value() const { return XXH3_64bits_digest(state_->xxh); }

bool checksum_of_file(File& file, std::uint64_t& size, std::uint64_t& checksum) {
  Checksum sum;
  std::vector<char> block(kReadBlockSize);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t got = file.read_at(offset, block);
    if (got < 0) return false;
    if (got == 0) break;
    sum.add({block.data(), static_cast<std::size_t>(got)});
    offset += static_cast<std::uint64_t>(got);
  }
  size = offset;
  checksum = sum.value();
  return true;
}

// Where a run writes the new files of a batch on a disk that has no unnamed
// files (exFAT and NTFS through FUSE, FAT, network shares): one directory at
// the collection's root that the record names before it is made. Each new
// file is written there, its entry and bytes reach the disk with the
// batch's one flush, and only then is it renamed to its name; so all the
// directory ever holds are copies of tunes whose old files are still there,
// which a rerun and the undo remove.
#ifndef TUVO_SID_SCRATCH_H_
#define TUVO_SID_SCRATCH_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "context/context.h"

inline constexpr char kScratchPath[] = "./.tuvo_2.new";

class ScratchDirectory {
 public:
  // A new file in the scratch directory for a tune of the directory |dir|,
  // its path in |path|; nullptr when the scratch directory cannot serve
  // there: it cannot be made, stands there as someone else's, or |dir| lies
  // on another file system (a rename cannot reach it). The first call
  // records the directory and makes it, or empties the one an earlier run
  // left.
  std::unique_ptr<File> new_file(const Context& ctx, const std::string& dir, std::string& path);

  // Removes the scratch directory and what it holds, where the record says
  // it is this program's; leaves anything else that stands there.
  static void remove(const Context& ctx);

 private:
  bool set_up(const Context& ctx);

  enum class State { Unknown, Ready, Unusable };
  State state_ = State::Unknown;
  dev_t device_ = 0;
  std::uint64_t next_ = 0;
  // The tune directory looked at last, and the file system it is on.
  std::string last_dir_;
  dev_t last_device_ = 0;
};

#endif  // TUVO_SID_SCRATCH_H_

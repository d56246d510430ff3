// The scratch directory of a run on a disk without unnamed files.
#include "sid/scratch.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

// The scratch directory is the program's own: no one else is let in.
constexpr mode_t kScratchMode = 0700;
constexpr mode_t kScratchFileMode = 0600;

// True for a name the scratch directory gives its files: digits only.
bool is_scratch_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the files of the scratch directory; true when it is then empty.
bool empty_it(FileSystem& fs) {
  const std::unique_ptr<DirectoryListing> listing = fs.list(kScratchPath);
  if (listing == nullptr) return false;
  bool empty = true;
  while (const char* name = listing->next()) {
    const std::string_view n(name);
    if (n == "." || n == "..") continue;
    const std::string path = std::string(kScratchPath) + "/" + name;
    FileStatus st;
    if (!is_scratch_name(n) || !fs.status(path.c_str(), false, st) || st.type != EntryType::RegularFile ||
        !fs.remove_file(path.c_str(), st.id)) {
      empty = false;
    }
  }
  return empty;
}

}  // namespace

bool ScratchDirectory::set_up(const Context& ctx) {
  FileSystem& fs = ctx.fs;
  FileStatus st;
  if (fs.status(kScratchPath, /*follow_links=*/false, st)) {
    // One an earlier run left is emptied and used again; anything else
    // under that name is not ours.
    if (st.type != EntryType::Directory || !ctx.journal.owns_scratch(kScratchPath) || !empty_it(fs)) return false;
    if (!ctx.journal.will_make_scratch(kScratchPath)) return false;
  } else if (!ctx.journal.will_make_scratch(kScratchPath) || !fs.make_directory(kScratchPath, kScratchMode) ||
             !fs.status(kScratchPath, false, st)) {
    return false;
  }
  device_ = st.id.device;
  return true;
}

std::unique_ptr<File> ScratchDirectory::new_file(const Context& ctx, const std::string& dir, std::string& path) {
  if (state_ == State::Unknown) state_ = set_up(ctx) ? State::Ready : State::Unusable;
  if (state_ != State::Ready) return nullptr;
  // A rename reaches only directories of the scratch directory's own file
  // system.
  if (dir != last_dir_) {
    FileStatus st;
    if (!ctx.fs.status(dir.c_str(), /*follow_links=*/true, st)) return nullptr;
    last_dir_ = dir;
    last_device_ = st.id.device;
  }
  if (last_device_ != device_) return nullptr;
  path = std::string(kScratchPath) + "/" + std::to_string(++next_);
  return ctx.fs.create_exclusive(path.c_str(), kScratchFileMode);
}

void ScratchDirectory::remove(const Context& ctx) {
  FileStatus st;
  if (!ctx.fs.status(kScratchPath, false, st) || st.type != EntryType::Directory ||
      !ctx.journal.owns_scratch(kScratchPath)) {
    return;
  }
  if (empty_it(ctx.fs)) ctx.fs.remove_directory(kScratchPath);
}

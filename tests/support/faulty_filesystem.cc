// A file system that fails on cue.
#include "support/faulty_filesystem.h"

#include <vector>

namespace test {

namespace {

// A file of the disk whose calls may fail on cue.
class FaultyFile : public File {
 public:
  // path_ is the name this file's faults are matched against.
  FaultyFile(FaultyFileSystem& fs, std::unique_ptr<File> file, std::string path)
      : fs_(fs), file_(std::move(file)), path_(std::move(path)) {}

  // Gives the disk's own file, so that calls handing files back to the target never pass it a
  // wrapper.
  File& inner() { return *file_; }

  // A ShortRead fault is only consulted for requests larger than kShortReadBytes, so only those
  // reads count toward its call number: a 4096-byte request that hits it reads at most 64 bytes,
  // and a 40-byte request never counts.
  ssize_t read(std::span<char> into) override {
    if (fails(Op::Read)) return -1;
    if (into.size() > kShortReadBytes && fails(Op::ShortRead)) into = into.first(kShortReadBytes);
    return file_->read(into);
  }
  // Positioned reads have no ShortRead; only a Read fault affects them.
  ssize_t read_at(std::uint64_t offset, std::span<char> into) override {
    return fails(Op::Read) ? -1 : file_->read_at(offset, into);
  }
  // The fault is checked first, so a failing call never reaches the disk, and each call counts
  // toward the fault whether or not it fails.
  bool write_all(std::string_view bytes) override { return !fails(Op::Write) && file_->write_all(bytes); }
  bool status(FileStatus& status) override { return !fails(Op::Status) && file_->status(status); }
  bool truncate(std::uint64_t size) override { return !fails(Op::Truncate) && file_->truncate(size); }
  bool sync() override { return !fails(Op::Sync) && file_->sync(); }
  bool set_owner(uid_t owner, gid_t group) override { return !fails(Op::SetOwner) && file_->set_owner(owner, group); }
  bool set_mode_and_time(mode_t mode, const timespec& mtime) override {
    return !fails(Op::SetModeAndTime) && file_->set_mode_and_time(mode, mtime);
  }
  // No fault applies here; a FaultyFile source is unwrapped so the target gets a file of its own
  // kind.
  bool copy_attributes_from(File& source) override {
    auto* faulty = dynamic_cast<FaultyFile*>(&source);
    return file_->copy_attributes_from(faulty != nullptr ? faulty->inner() : source);
  }
  // The fault is matched against the new name; on success path_ takes that name, so later faults
  // on this file match where it now lives.
  bool give_name(const char* path) override {
    if (fs_.fails(Op::GiveName, path)) return false;
    if (!file_->give_name(path)) return false;
    path_ = path;
    return true;
  }
  bool close() override {
    // The file is closed either way, as with a close that reports an error
    // of a write the disk could not make.
    const bool closed = file_->close();
    // The Close fault is counted after the real close, so the file is closed even when the call is
    // made to fail.
    return !fails(Op::Close) && closed;
  }

 private:
  // Every file shares its file system's counters, so a fault's Nth call counts calls across all
  // files whose paths match.
  bool fails(Op op) { return fs_.fails(op, path_); }

  FaultyFileSystem& fs_;
  std::unique_ptr<File> file_;
  std::string path_;
};

// A listing whose files may fail on cue.
class FaultyListing : public DirectoryListing {
 public:
  FaultyListing(FaultyFileSystem& fs, std::unique_ptr<DirectoryListing> listing, std::string path)
      : fs_(fs), listing_(std::move(listing)), path_(std::move(path)) {}
  const char* next() override { return name_ = listing_->next(); }
  EntryKind kind() override { return listing_->kind(); }
  bool plain_file() override { return listing_->plain_file(); }
  bool plain_directory() override { return listing_->plain_directory(); }
  bool id(FileId& id) override { return listing_->id(id); }
  // A List fault on the child's path is checked before it opens, and the child is wrapped, so
  // faults reach every level below.
  std::unique_ptr<DirectoryListing> open_subdirectory(const char* name) override {
    const std::string path = path_ + "/" + name;
    if (fs_.fails(Op::List, path)) return nullptr;
    std::unique_ptr<DirectoryListing> sub = listing_->open_subdirectory(name);
    if (sub == nullptr) return nullptr;
    return std::make_unique<FaultyListing>(fs_, std::move(sub), path);
  }
  // A file opened through a listing is named as the directory's path, then "/", then the name;
  // faults match that path.
  std::unique_ptr<File> open_file(const char* name) override {
    const std::string path = path_ + "/" + name;
    if (fs_.fails(Op::OpenFile, path)) return nullptr;
    std::unique_ptr<File> file = listing_->open_file(name);
    if (file == nullptr) return nullptr;
    return std::make_unique<FaultyFile>(fs_, std::move(file), path);
  }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<DirectoryListing> listing_;
  std::string path_;
  const char* name_ = nullptr;
};

}  // namespace

// calls_ holds one counter per fault at the same index, each starting at zero.
FaultyFileSystem::FaultyFileSystem(FileSystem& target, std::vector<Fault> faults)
    : target_(target), faults_(std::move(faults)), calls_(faults_.size(), 0) {}

// Every fault is checked, not just the first that matches, and each matching one counts the call
// even if another already fails it; a path matches when it contains the fault's text. For example,
// Fault(Op::Write, 2, ENOSPC, ".sid") fails the second write made under any path containing
// ".sid". When several faults fire, errno holds the last one's error, and call 0 fires every time.
bool FaultyFileSystem::fails(Op op, const std::string& path) {
  bool fail = false;
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    const Fault& fault = faults_[i];
    if (fault.op != op || (!fault.path.empty() && path.find(fault.path) == std::string::npos)) continue;
    const int call = ++calls_[i];
    if (fault.call == 0 || call == fault.call) {
      errno = fault.error;
      fail = true;
    }
  }
  return fail;
}

// A null from the target passes straight back, leaving the errno the target set.
std::unique_ptr<File> FaultyFileSystem::wrap(std::unique_ptr<File> file, std::string path) {
  if (file == nullptr) return nullptr;
  return std::make_unique<FaultyFile>(*this, std::move(file), std::move(path));
}

std::unique_ptr<DirectoryListing> FaultyFileSystem::list(const char* path) {
  if (fails(Op::List, path)) return nullptr;
  std::unique_ptr<DirectoryListing> listing = target_.list(path);
  if (listing == nullptr) return nullptr;
  return std::make_unique<FaultyListing>(*this, std::move(listing), path);
}

std::unique_ptr<File> FaultyFileSystem::open_file(const char* path, const OpenMode& mode) {
  if (fails(Op::OpenFile, path)) return nullptr;
  return wrap(target_.open_file(path, mode), path);
}

// A new file has no name yet, so it is wrapped as its directory plus "/"; faults match that path
// until give_name renames it.
std::unique_ptr<File> FaultyFileSystem::begin_new_file(const char* dir, mode_t mode) {
  if (fails(Op::BeginNewFile, dir)) return nullptr;
  return wrap(target_.begin_new_file(dir, mode), std::string(dir) + "/");
}

std::unique_ptr<File> FaultyFileSystem::create_exclusive(const char* path, mode_t mode) {
  if (fails(Op::CreateExclusive, path)) return nullptr;
  return wrap(target_.create_exclusive(path, mode), path);
}

// This call is matched against an empty path, so a fault that names a path text can never hit it;
// the files are unwrapped before they go to the target.
bool FaultyFileSystem::make_durable(std::span<File* const> files) {
  if (fails(Op::MakeDurable, "")) return false;
  std::vector<File*> inner;
  for (File* file : files) {
    auto* faulty = dynamic_cast<FaultyFile*>(file);
    inner.push_back(faulty != nullptr ? &faulty->inner() : file);
  }
  return target_.make_durable(inner);
}

}  // namespace test

// A model of the run's changes: reads through to the disk, records changes.
#include "fsutil/overlay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "fsutil/path.h"
#include "rules/ascii.h"
#include "rules/tune.h"

namespace {

// A tune's first read only needs its header: the magic and the title.
constexpr std::size_t kHeaderReadSize = kTitleFieldOffset + kTitleFieldSize;

// Adds a single "/" and normalises nothing, so a directory "./A" and a name "x" give "./A/x"; both
// the model's paths and the disk's real paths are built this way.
std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// A file as the model has it: the disk's file it stands for, read through,
// and changes that only the model takes.
class ModelFile : public File {
 public:
  // |disk| is the disk's file whose bytes it holds (nullptr for a new file
  // without them), at |origin|; |name| is its name in the model, empty while
  // it has none.
  ModelFile(OverlayFileSystem& fs, std::unique_ptr<File> disk, std::string origin, std::string name = {})
      : fs_(fs), disk_(std::move(disk)), origin_(std::move(origin)), name_(std::move(name)) {}

  // A model file with no disk file behind it (a new file, a rewrite, a link made again) reads as
  // empty: 0 at once, as at the end of a file.
  ssize_t read(std::span<char> into) override { return disk_ != nullptr ? disk_->read(into) : 0; }
  ssize_t read_at(std::uint64_t offset, std::span<char> into) override {
    return disk_ != nullptr ? disk_->read_at(offset, into) : 0;
  }
  // With no disk file, the answer matches what OverlayFileSystem::status gives a New name: a
  // regular file with one link, and zero for size, id, times and owner.
  bool status(FileStatus& status) override {
    if (disk_ != nullptr) return disk_->status(status);
    status = FileStatus{};
    status.type = EntryType::RegularFile;
    status.links = 1;
    return true;
  }
  // What the run would write, set and sync happens in the model only.
  bool write_all(std::string_view) override { return true; }
  bool truncate(std::uint64_t) override { return true; }
  bool sync() override { return true; }
  bool set_owner(uid_t, gid_t) override { return true; }
  bool set_mode_and_time(mode_t, const timespec&) override { return true; }
  // Only another ModelFile passes anything on. This file takes that file's origin, the disk path
  // whose bytes it now stands for. If this file is already named, the overlay's entry for that
  // name is updated too, so later opens read those bytes. Any other source leaves the origin as it
  // was and still succeeds.
  bool copy_attributes_from(File& source) override {
    if (const auto* from = dynamic_cast<ModelFile*>(&source)) {
      origin_ = from->origin_;
      if (!name_.empty()) fs_.set_origin(name_, origin_);
    }
    return true;
  }
  // A file from begin_new_file has no name yet and is claimed at |path| with its origin. One from
  // create_exclusive already has a name and is renamed without replacing anything. name_ changes
  // only on success, so after a failure the file keeps its old name.
  bool give_name(const char* path) override {
    const bool named = name_.empty() ? fs_.claim(path, origin_) : fs_.rename_new(name_, path);
    if (named) name_ = path;
    return named;
  }
  bool close() override { return true; }

 private:
  OverlayFileSystem& fs_;
  // nullptr for a file whose bytes are not on the disk; read and status then answer without it.
  std::unique_ptr<File> disk_;
  // Empty when no disk file's bytes stand behind it.
  std::string origin_;
  std::string name_;
};

// A directory as the run would list it: its entries on disk (under the
// names the moves gave them, without those deleted), then the new files
// named in it before the listing was opened. Files named in it while it is
// listed are not shown: they are ".sid" files, which the walk passes over.
class OverlayListing : public DirectoryListing {
 public:
  // created_ is a copy taken now through created_in(), so names claimed in this directory later do
  // not reach this listing.
  OverlayListing(OverlayFileSystem& fs, std::unique_ptr<DirectoryListing> real, FileId id, std::string path,
                 std::string real_path)
      : fs_(fs),
        real_(std::move(real)),
        id_(id),
        path_(std::move(path)),
        real_path_(std::move(real_path)),
        created_(fs.created_in(id)) {}

  // Two passes. First come the disk's entries: names the model deleted are skipped, and each name
  // is shown as the moves left it. Then come the names created here. The pointer returned points
  // into current_, so it holds only until the next call.
  const char* next() override {
    while (!real_done_) {
      const char* name = real_->next();
      if (name == nullptr) {
        real_done_ = true;
        break;
      }
      const std::string real_name = name;
      if (fs_.is_deleted(id_, real_name)) continue;
      current_ = fs_.name_after_moves(id_, real_name);
      return current_.c_str();
    }
    // created_in_ keeps a name after it is removed or renamed away, so each one is shown only
    // while created_ still maps it.
    while (next_created_ < created_.size()) {
      current_ = created_[next_created_++];
      if (fs_.created_from(id_, current_) != nullptr) return current_.c_str();
    }
    return nullptr;
  }

  // Both answers concern disk entries only. For created names they are false, and callers fall
  // back to kind().
  bool plain_directory() override { return !real_done_ && real_->plain_directory(); }
  bool plain_file() override { return !real_done_ && real_->plain_file(); }

  // Created names are always regular files. A disk entry not known to be plain, such as a link or
  // an entry the listing cannot type, is followed through the model under its name after moves. A
  // link whose target the run moved or converted is then answered as the run would find it.
  EntryKind kind() override {
    EntryKind kind = real_done_ ? EntryKind::RegularFile : real_->kind();
    // A link leads where the run's changes so far leave its target.
    if (!real_done_ && !real_->plain_file() && !real_->plain_directory()) {
      kind = fs_.kind_through_link(path_ + "/" + current_, kind);
    }
    return kind;
  }

  bool id(FileId& id) override {
    id = id_;
    return true;
  }

  // The model's name is turned back into the disk's name. A name that was moved away has no disk
  // name and opens nothing. The new listing keeps both the model's path and the disk's path, so
  // its own entries resolve in both worlds.
  std::unique_ptr<DirectoryListing> open_subdirectory(const char* name) override {
    const std::optional<std::string> real = fs_.real_name(id_, name);
    std::unique_ptr<DirectoryListing> sub = real ? real_->open_subdirectory(real->c_str()) : nullptr;
    FileId sub_id;
    if (sub == nullptr || !sub->id(sub_id)) return nullptr;
    return std::make_unique<OverlayListing>(fs_, std::move(sub), sub_id, path_ + "/" + name, real_path_ + "/" + *real);
  }

  // A created name opens its origin through the disk's file system by path, not through this
  // listing. The model file takes that path as its origin, so a copy made from it points at the
  // same bytes.
  std::unique_ptr<File> open_file(const char* name) override {
    if (const std::string* source = fs_.created_from(id_, name)) {
      return std::make_unique<ModelFile>(fs_, fs_.disk().open_file(source->c_str(), OpenMode::read()), *source);
    }
    // Disk names are translated back before opening; a deleted name gives ENOENT, as a removed
    // file would.
    const std::optional<std::string> real = fs_.real_name(id_, name);
    if (!real || fs_.is_deleted(id_, name)) {
      errno = ENOENT;
      return nullptr;
    }
    std::unique_ptr<File> file = real_->open_file(real->c_str());
    if (file == nullptr) return nullptr;
    return std::make_unique<ModelFile>(fs_, std::move(file), real_path_ + "/" + *real);
  }

 private:
  OverlayFileSystem& fs_;
  std::unique_ptr<DirectoryListing> real_;
  FileId id_;
  std::string path_;       // the directory's path as the run names it
  std::string real_path_;  // and as it is on the disk now
  // Snapshot of the names created in this directory, taken when the listing was opened.
  std::vector<std::string> created_;
  std::size_t next_created_ = 0;
  // Set once the disk listing is exhausted; from then on next() yields created names and kind()
  // reports regular files.
  bool real_done_ = false;
  std::string current_;
};

// |dir|/|relative| with "." and ".." taken away where a name before them
// allows, as the kernel takes them in a link's target.
std::string lexically_joined(const std::string& dir, const std::string& relative) {
  std::vector<std::string> names;
  std::string all = relative.starts_with('/') ? relative : dir + "/" + relative;
  const bool absolute = all.starts_with('/');
  std::size_t start = 0;
  // Using <= takes the last name, after the final slash. start = end + 1 then passes the size and
  // ends the loop; empty names from "//" or a trailing "/" are skipped.
  while (start <= all.size()) {
    std::size_t end = all.find('/', start);
    if (end == std::string::npos) end = all.size();
    const std::string name = all.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == ".." && !names.empty() && names.back() != "..") {
      names.pop_back();
      continue;
    }
    if (name == ".." && absolute) continue;
    names.push_back(name);
  }
  std::string joined = absolute ? "" : ".";
  for (const std::string& name : names) joined += "/" + name;
  return joined.empty() ? "/" : joined;
}

}  // namespace

// Equal keys (same directory id, same name) hash alike. Names are compared as key_of stored them,
// upper-cased on disks that ignore case.
std::size_t EntryKeyHash::operator()(const EntryKey& key) const {
  const std::size_t h = std::hash<std::string>{}(key.name);
  return h ^ (std::hash<ino_t>{}(key.dir.inode) * 0x9e3779b97f4a7c15ULL) ^ std::hash<dev_t>{}(key.dir.device);
}

std::size_t FileIdHash::operator()(const FileId& id) const {
  return std::hash<ino_t>{}(id.inode) * 0x9e3779b97f4a7c15ULL ^ std::hash<dev_t>{}(id.device);
}

OverlayFileSystem::OverlayFileSystem(FileSystem& disk) : disk_(disk) {}

// Hands over every note gathered so far and leaves none, so each note is taken once.
std::vector<OverlayNote> OverlayFileSystem::take_notes() { return std::exchange(notes_, {}); }

void OverlayFileSystem::note(std::string text, std::string directory) {
  notes_.push_back({std::move(text), std::move(directory)});
}

// Upper-casing is applied only once a device is known to ignore case. Until learn_case_rule has an
// answer for the device, names are keyed exactly as spelled. "Song.sid" and "SONG.SID" share a key
// only on a case-ignoring device.
EntryKey OverlayFileSystem::key_of(const FileId& dir, std::string_view name) const {
  const auto rule = ignores_case_.find(dir.device);
  if (rule != ignores_case_.end() && rule->second) return {dir, upper_ascii(name)};
  return {dir, std::string(name)};
}

// The first answer for a device is kept for good. A directory whose names give nothing to try
// leaves the device unknown for a later directory to decide.
void OverlayFileSystem::learn_case_rule(const std::string& real_path, dev_t device) {
  if (ignores_case_.count(device) != 0) return;
  // A directory without a name to try leaves it to the next one.
  if (const std::optional<bool> ignores = disk_.ignores_case(real_path.c_str())) {
    ignores_case_.emplace(device, *ignores);
  }
}

// Returns a copy, so callers such as OverlayListing keep a fixed snapshot.
std::vector<std::string> OverlayFileSystem::created_in(const FileId& dir) const {
  const auto it = created_in_.find(dir);
  return it == created_in_.end() ? std::vector<std::string>{} : it->second;
}

const std::string* OverlayFileSystem::created_from(const FileId& dir, const std::string& name) const {
  const auto it = created_.find(key_of(dir, name));
  return it == created_.end() ? nullptr : &it->second;
}

// After a move of A to B in one directory, moved_to_[A] is B and moved_from_[B] is A. real_name(B)
// then gives A, real_name(A) gives nothing because it was moved away, and an untouched C gives C.
std::optional<std::string> OverlayFileSystem::real_name(const FileId& dir, const std::string& name) const {
  if (const auto it = moved_from_.find(key_of(dir, name)); it != moved_from_.end()) return it->second;
  if (moved_to_.count(key_of(dir, name)) != 0) return std::nullopt;  // moved away
  return name;
}

std::string OverlayFileSystem::name_after_moves(const FileId& dir, const std::string& real) const {
  const auto it = moved_to_.find(key_of(dir, real));
  return it == moved_to_.end() ? real : it->second;
}

// The empty check skips building a key, which may upper-case the name, while nothing is deleted.
bool OverlayFileSystem::is_deleted(const FileId& dir, const std::string& name) const {
  return !deleted_.empty() && deleted_.count(key_of(dir, name)) != 0;
}

void OverlayFileSystem::split(const std::string& path, std::string& parent, std::string& name) {
  parent = directory_part(path);
  name = last_name(path);
}

// Resolves a model path to its disk path and id, one component at a time, starting from ".", ".."
// or "/". A component fails when it was moved away or deleted, or when it is a created file. Links
// are followed by status, and a result that is not a directory fails. Answers are cached by model
// path until rename_entry clears the cache.
std::optional<OverlayFileSystem::Directory> OverlayFileSystem::directory(const std::string& path) {
  if (const auto it = directories_.find(path); it != directories_.end()) return it->second;
  std::string real_path;
  if (path == "." || path == ".." || path == "/") {
    real_path = path;
  } else {
    std::string parent, name;
    split(path, parent, name);
    const std::optional<Directory> up = directory(parent);
    if (!up) return std::nullopt;
    const std::optional<std::string> real = real_name(up->id, name);
    if (!real || is_deleted(up->id, name) || created_.count(key_of(up->id, name)) != 0) return std::nullopt;
    real_path = join(up->real_path, spelled_as_listed(*up, *real));
  }
  FileStatus st;
  if (!disk_.status(real_path.c_str(), /*follow_links=*/true, st) || st.type != EntryType::Directory) {
    return std::nullopt;
  }
  // The first directory reached on a device decides, where it can, how names there are keyed.
  learn_case_rule(real_path, st.id.device);
  Directory dir{real_path, st.id};
  directories_.emplace(path, dir);
  return dir;
}

// On a case-ignoring disk, each call lists the whole directory to find the listed spelling. When
// no entry matches or the listing cannot open, the name is used as given.
std::string OverlayFileSystem::spelled_as_listed(const Directory& dir, const std::string& name) {
  // Where the disk ignores case, one directory reached by two spellings
  // (./X/Sea_Song.sid and ./X/SEA_SONG.SID) may show two numbers through
  // FUSE, whose daemon numbers names: the one the directory lists is used.
  const auto rule = ignores_case_.find(dir.id.device);
  if (rule == ignores_case_.end() || !rule->second) return name;
  if (const std::unique_ptr<DirectoryListing> listing = disk_.list(dir.real_path.c_str())) {
    while (const char* entry = listing->next()) {
      if (equal_ignoring_ascii_case(entry, name)) return entry;
    }
  }
  return name;
}

// New is checked before deleted: a disk name removed and then claimed again stands as the new
// file. Real fills |real| from the model's view alone and does not check that the disk still has
// the entry; callers ask the disk next.
OverlayFileSystem::Standing OverlayFileSystem::standing(const std::string& path, std::string& real) {
  std::string parent, name;
  split(path, parent, name);
  const std::optional<Directory> dir = directory(parent);
  if (!dir) return Standing::Nothing;
  if (created_.count(key_of(dir->id, name)) != 0) return Standing::New;
  if (is_deleted(dir->id, name)) return Standing::Nothing;
  const std::optional<std::string> real_name = this->real_name(dir->id, name);
  if (!real_name) return Standing::Nothing;
  real = join(dir->real_path, *real_name);
  return Standing::Real;
}

std::unique_ptr<DirectoryListing> OverlayFileSystem::list(const char* path) {
  const std::optional<Directory> dir = directory(path);
  if (!dir) {
    // As opendir would say: gone, or not a directory.
    std::string real;
    // Only a disk entry that exists but is not a directory gives ENOTDIR; a created file or a
    // missing name gives ENOENT.
    errno = standing(path, real) == Standing::Real && disk_.exists(real.c_str()) ? ENOTDIR : ENOENT;
    return nullptr;
  }
  std::unique_ptr<DirectoryListing> real = disk_.list(dir->real_path.c_str());
  if (real == nullptr) return nullptr;
  // Tunes the run copied into this directory (its alternate destination)
  // stand in its listing where the disk puts them, which is the disk's
  // own choice (ext4 orders by a hash of the names).
  if (!noted_order_.count(dir->id)) {
    const auto copied = created_in_.find(dir->id);
    if (copied != created_in_.end() &&
        std::any_of(copied->second.begin(), copied->second.end(), [](const std::string& name) { return is_tune_path(name); })) {
      noted_order_.insert(dir->id);
      note(std::string(path) +
               " holds tunes the run copies into it before it lists it: where the disk lists them among "
               "the others is the disk's own choice, so the order in which the run meets its tunes, and "
               "which of two with the same new name it converts, cannot be foreseen",
           path);
    }
  }
  return std::make_unique<OverlayListing>(*this, std::move(real), dir->id, path, dir->real_path);
}

EntryKind OverlayFileSystem::kind(const char* path) {
  std::string real;
  switch (standing(path, real)) {
    case Standing::New:
      return EntryKind::RegularFile;
    case Standing::Nothing:
      return EntryKind::Other;
    case Standing::Real:
      break;
  }
  return disk_.kind(real.c_str());
}

bool OverlayFileSystem::status(const char* path, bool follow_links, FileStatus& status) {
  std::string real;
  switch (standing(path, real)) {
    case Standing::New:
      status = FileStatus{};
      status.type = EntryType::RegularFile;
      status.links = 1;
      return true;
    case Standing::Nothing:
      status = FileStatus{};
      errno = ENOENT;
      return false;
    case Standing::Real:
      break;
  }
  return disk_.status(real.c_str(), follow_links, status);
}

bool OverlayFileSystem::exists(const char* path) {
  std::string real;
  switch (standing(path, real)) {
    case Standing::New:
      return true;
    case Standing::Nothing:
      return false;
    case Standing::Real:
      break;
  }
  return disk_.exists(real.c_str());
}

std::string OverlayFileSystem::what_stands(const char* path) {
  std::string real;
  switch (standing(path, real)) {
    case Standing::New:
      return "a tune converted before it";
    case Standing::Nothing:
      return entry_phrase(EntryType::Missing, path);
    case Standing::Real:
      break;
  }
  FileStatus st;
  return entry_phrase(disk_.status(real.c_str(), false, st) ? st.type : EntryType::Missing, path);
}

// Each hop reads the link on the disk and resolves its target lexically against the link's own
// directory in the model. A created file ends the chain as a regular file. A name the model took
// away ends it as Other, with a note when the disk would have found something there.
EntryKind OverlayFileSystem::kind_through_link(const std::string& path, EntryKind on_disk) {
  // Links of links are followed as far as the kernel would.
  constexpr int kMaxLinks = 40;
  std::string at = path, real, target;
  for (int links = 0; links < kMaxLinks; ++links) {
    switch (standing(at, real)) {
      case Standing::New:
        return EntryKind::RegularFile;
      case Standing::Nothing:
        if (at != path && on_disk != EntryKind::Other) {
          note(path + " is a link whose target " + at +
               " the run converted or moved before it: the run would find nothing there and leave the "
               "link as it is");
        }
        return EntryKind::Other;
      case Standing::Real:
        break;
    }
    // read_link fails where the entry is no link. At the first step the listing's answer stands;
    // further along, the disk's kind of the final target is used.
    if (!disk_.read_link(real.c_str(), target)) return at == path ? on_disk : disk_.kind(real.c_str());
    std::string parent, name;
    split(at, parent, name);
    at = lexically_joined(parent, target);
  }
  return on_disk;
}

// Only disk entries the model leaves in place can be links; created names and removed ones are
// not.
bool OverlayFileSystem::read_link(const char* path, std::string& target) {
  std::string real;
  return standing(path, real) == Standing::Real && disk_.read_link(real.c_str(), target);
}

// A directory the model cannot resolve counts as inside, as the interface's rule asks for a path
// that cannot be opened.
bool OverlayFileSystem::inside_root(const char* path) {
  const std::optional<Directory> dir = directory(path);
  return !dir || disk_.inside_root(dir->real_path.c_str());
}

// A directory the model cannot resolve is never writable.
bool OverlayFileSystem::may_write_in(const char* dir) {
  const std::optional<Directory> d = directory(dir);
  return d && disk_.may_write_in(d->real_path.c_str());
}

// Only reads are modelled. Writing opens fail with EROFS, so nothing on the disk changes through
// the model.
std::unique_ptr<File> OverlayFileSystem::open_file(const char* path, const OpenMode& mode) {
  if (mode.access != OpenMode::Access::Read) {
    // The model writes no file of its own.
    errno = EROFS;
    return nullptr;
  }
  std::string real, origin;
  switch (standing(path, real)) {
    case Standing::New: {
      // A new file holds its tune's bytes, which are still on disk.
      std::string parent, name;
      split(path, parent, name);
      // standing() returned New, which needs directory(parent) to resolve and its answer is
      // cached, so the dereference finds it.
      origin = *created_from(directory(parent)->id, name);
      // One without a tune's bytes (a rewrite, a link made again) has none
      // on the disk to read.
      if (origin.empty()) return std::make_unique<ModelFile>(*this, nullptr, origin, path);
      real = origin;
      break;
    }
    case Standing::Nothing:
      errno = ENOENT;
      return nullptr;
    case Standing::Real:
      origin = real;
      break;
  }
  std::unique_ptr<File> file = disk_.open_file(real.c_str(), mode);
  if (file == nullptr) return nullptr;
  return std::make_unique<ModelFile>(*this, std::move(file), origin);
}

// Only the magic and title are read, since the model copies no bytes.
std::size_t OverlayFileSystem::first_read_size() { return kHeaderReadSize; }

// The new file has no disk file and no origin until copy_attributes_from. give_name then claims
// its name in the model.
std::unique_ptr<File> OverlayFileSystem::begin_new_file(const char* dir, mode_t) {
  if (!directory(dir)) {
    errno = ENOENT;
    return nullptr;
  }
  if (!may_write_in(dir)) {
    errno = EACCES;
    return nullptr;
  }
  return std::make_unique<ModelFile>(*this, nullptr, std::string());
}

// Permissions are checked only where the parent resolves. An unresolved parent is left to claim(),
// which reports ENOENT.
std::unique_ptr<File> OverlayFileSystem::create_exclusive(const char* path, mode_t) {
  std::string parent, name;
  split(path, parent, name);
  if (directory(parent) && !may_write_in(parent.c_str())) {
    errno = EACCES;
    return nullptr;
  }
  if (!claim(path, std::string())) return nullptr;
  return std::make_unique<ModelFile>(*this, nullptr, std::string(), path);
}

// Refuses with EEXIST where a created file stands, or where the disk still has anything under the
// model's name for |path|. A disk name the model deleted is free. On success the name maps to
// |origin| and joins its directory's created list, and any case clash is noted.
bool OverlayFileSystem::claim(const std::string& path, const std::string& origin) {
  std::string parent, name;
  split(path, parent, name);
  const std::optional<Directory> dir = directory(parent);
  if (!dir) {
    errno = ENOENT;
    return false;
  }
  std::string real;
  switch (standing(path, real)) {
    case Standing::New:
      errno = EEXIST;
      return false;
    case Standing::Real:
      if (disk_.exists(real.c_str())) {
        errno = EEXIST;
        return false;
      }
      break;
    case Standing::Nothing:
      break;
  }
  created_.emplace(key_of(dir->id, name), origin);
  created_in_[dir->id].push_back(name);
  note_case_collisions(*dir, parent, name);
  return true;
}

// Does nothing when the parent does not resolve or no created file stands at |path|.
void OverlayFileSystem::set_origin(const std::string& path, const std::string& origin) {
  std::string parent, name;
  split(path, parent, name);
  if (const std::optional<Directory> dir = directory(parent)) {
    if (const auto it = created_.find(key_of(dir->id, name)); it != created_.end()) it->second = origin;
  }
}

bool OverlayFileSystem::rename_new(const std::string& from, const std::string& to) {
  return rename_no_replace(from.c_str(), to.c_str());
}

// The tables hold one directory at a time and are rebuilt when a claim lands in a different
// directory from the last. Subdirectories come from the disk listing under their names after
// moves, without deleted ones. Example: claiming "Song.sid" and then "SONG.sid" in one directory
// notes the pair; claiming the same name twice does not.
void OverlayFileSystem::note_case_collisions(const Directory& dir, const std::string& parent,
                                             const std::string& name) {
  // Where the disk ignores case, a second such name is refused as taken.
  if (const auto rule = ignores_case_.find(dir.id.device); rule != ignores_case_.end() && rule->second) return;
  const std::string up = upper_ascii(name);
  if (!upper_known_ || !(upper_of_ == dir.id)) {
    upper_of_ = dir.id;
    upper_known_ = true;
    created_upper_.clear();
    subdirectories_upper_.clear();
    if (std::unique_ptr<DirectoryListing> listing = disk_.list(dir.real_path.c_str())) {
      while (const char* entry = listing->next()) {
        if (is_deleted(dir.id, entry) || listing->kind() != EntryKind::Directory) continue;
        const std::string now = name_after_moves(dir.id, entry);
        subdirectories_upper_.emplace(upper_ascii(now), now);
      }
    }
  }
  const auto [it, fresh] = created_upper_.try_emplace(up, name);
  if (!fresh && it->second != name) {
    note(join(parent, it->second) + " and " + join(parent, name) +
         " differ only in case: they cannot both exist on FAT, Windows or macOS file systems");
  }
  if (const auto d = subdirectories_upper_.find(up); d != subdirectories_upper_.end() && d->second != name) {
    note(join(parent, name) + " differs only in case from the directory " + join(parent, d->second) +
         ": they cannot both exist on FAT, Windows or macOS file systems");
  }
}

// A created name is forgotten, and a disk name is marked deleted. The call succeeds whenever the
// parent resolves, even if nothing stood there.
bool OverlayFileSystem::remove(const char* path) {
  std::string parent, name;
  split(path, parent, name);
  const std::optional<Directory> dir = directory(parent);
  if (!dir) return false;
  if (created_.erase(key_of(dir->id, name)) == 0) deleted_.insert(key_of(dir->id, name));
  return true;
}

// The model tracks names, not ids, so the id is not checked.
bool OverlayFileSystem::remove_file(const char* path, const FileId&) { return remove(path); }

bool OverlayFileSystem::rename_over(const char* from, const char* to) {
  // Only the document's rewrite is renamed over a file: the document stands
  // where it was, with other bytes.
  static_cast<void>(to);
  // Only |from| leaves the model; |to| keeps its standing, so reads of it still reach the disk's
  // bytes.
  remove(from);
  return true;
}

// Checks in order that mv is found, that both ends lie in one directory, that the directory is
// writable, and that the old name still stands in the model. Each failure gives its own |why|.
// |signal| is never set.
MoveResult OverlayFileSystem::move_directory(const char* source, const char* target, int& signal,
                                             std::string& why) {
  static_cast<void>(signal);
  if (!disk_.finds_mv()) {
    why = "mv is not on PATH";
    return MoveResult::Failed;
  }
  std::string parent, old_name;
  split(source, parent, old_name);
  const std::string to = path_from_root(target);
  std::string to_parent, new_name;
  split(to, to_parent, new_name);
  const std::optional<Directory> dir = directory(parent);
  const std::optional<Directory> into = directory(to_parent);
  if (!dir || !into || !(dir->id == into->id)) {
    why = "the preview follows moves within one directory only";
    return MoveResult::Failed;
  }
  if (!disk_.may_write_in(dir->real_path.c_str())) {
    why = "the directory " + parent + " cannot be written";
    return MoveResult::Failed;
  }
  if (!real_name(dir->id, old_name)) {
    why = "mv would not find it";
    return MoveResult::Failed;
  }
  rename_entry(*dir, old_name, new_name);
  return MoveResult::Moved;
}

// Chained moves keep one disk name: A to B, then B to C, leaves moved_to_[A] = C and
// moved_from_[C] = A. Moving back to A erases both mappings and restores the disk's state. The
// path cache is cleared because paths through the old or new name now resolve differently.
void OverlayFileSystem::rename_entry(const Directory& dir, const std::string& old_name, const std::string& new_name) {
  const std::optional<std::string> real = real_name(dir.id, old_name);
  if (!real) return;
  moved_from_.erase(key_of(dir.id, old_name));
  if (new_name == *real) {
    moved_to_.erase(key_of(dir.id, *real));
  } else {
    moved_to_[key_of(dir.id, *real)] = new_name;
    moved_from_[key_of(dir.id, new_name)] = *real;
  }
  directories_.clear();
}

// Gives ENOENT when a parent does not resolve or |from| does not stand, and EEXIST when anything
// stands at |to|. Directories become entries in the move tables. Files become created entries in
// the target directory.
bool OverlayFileSystem::rename_no_replace(const char* from, const char* to) {
  std::string parent, old_name, to_parent, new_name;
  split(from, parent, old_name);
  split(to, to_parent, new_name);
  const std::optional<Directory> dir = directory(parent);
  const std::optional<Directory> into = directory(to_parent);
  if (!dir || !into || !exists(from)) {
    errno = ENOENT;
    return false;
  }
  if (exists(to)) {
    errno = EEXIST;
    return false;
  }
  if (kind(from) == EntryKind::Directory) {
    // Directories move within their directory only, as the table's do.
    if (!(dir->id == into->id)) {
      errno = EXDEV;
      return false;
    }
    rename_entry(*dir, old_name, new_name);
    return true;
  }
  // A file, which may go back from the directory it was copied into: it
  // stands under its new name with the same bytes.
  std::string real;
  const Standing was = standing(from, real);
  // The origin is read before remove(), which erases a created name's entry. A disk file passes on
  // its own disk path.
  const std::string source = was == Standing::New ? *created_from(dir->id, old_name) : real;
  remove(from);
  created_.emplace(key_of(into->id, new_name), source);
  created_in_[into->id].push_back(new_name);
  return true;
}

// Only the name is claimed, with no origin. The target and time are not kept, so the model later
// reports the link as a regular file.
bool OverlayFileSystem::make_link(const char* target, const char* path, const timespec& mtime) {
  static_cast<void>(target);
  static_cast<void>(mtime);
  // It stands there from now on, as a file without bytes of a tune.
  return claim(path, std::string());
}

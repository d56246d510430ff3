// The disk side of the file-system interface: every operation acts.
#include "fsutil/real_filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

#include "fsutil/path.h"
#include "rules/ascii.h"

extern char** environ;

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

namespace {

// Levels looked at above a directory before it is taken to lie outside the
// collection: more than a path of PATH_MAX (4096) bytes can hold.
constexpr int kMaxDirectoryDepth = 2048;

// Flags of every open: a FIFO put where a file was expected must not block
// the run, nor a terminal become its controlling one.
constexpr int kCommonFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Extended attributes are copied from this namespace only: the others are
// the system's (security labels, ACLs) or need privileges.
constexpr std::string_view kUserAttributes = "user.";
// The largest list of attribute names, and value, that is copied.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::RegularFile;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  return S_ISREG(mode) ? EntryKind::RegularFile : EntryKind::Other;
}

// What the program asks of a file's status: all but its access time, which
// it never uses. On a FUSE disk a read makes the kernel distrust the access
// time it holds, and asking for it is then a round trip to the daemon; the
// rest it keeps for the time the daemon allows, and refreshes after any
// change made through it.
constexpr unsigned kStatusMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_MTIME |
                                 STATX_INO | STATX_SIZE;

// Fills |st| with the status of |path| relative to |dir_fd| (or of |dir_fd|
// itself, with AT_EMPTY_PATH in |flags|), as fstatat would, but for the
// access time. False (errno set) when it cannot be had.
bool look(int dir_fd, const char* path, int flags, struct stat& st) {
  struct statx sx;
  if (statx(dir_fd, path, flags, kStatusMask, &sx) != 0) return false;
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  return true;
}

bool look_at_fd(int fd, struct stat& st) { return look(fd, "", AT_EMPTY_PATH, st); }
bool look_at_path(const char* path, bool follow_links, struct stat& st) {
  return look(AT_FDCWD, path, follow_links ? 0 : AT_SYMLINK_NOFOLLOW, st);
}

void fill_status(const struct stat& st, FileStatus& status) {
  status.type = type_of_mode(st.st_mode);
  status.mode = st.st_mode & 07777;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.mtime = st.st_mtim;
  status.id = {st.st_dev, st.st_ino};
  status.links = st.st_nlink;
  status.owner = st.st_uid;
  status.group = st.st_gid;
}

// Opens with O_NOATIME where |keep_times| asks for it and the process may.
int open_keeping_times(int dir_fd, const char* path, int flags, mode_t mode, bool keep_times) {
  if (keep_times && (flags & O_ACCMODE) == O_RDONLY) {
    const int fd = openat(dir_fd, path, flags | O_NOATIME, mode);
    if (fd >= 0 || errno != EPERM) return fd;
  }
  return openat(dir_fd, path, flags, mode);
}

// errno values of a link() refused because the file system has no hard
// links at all.
bool no_hard_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// True for the file system a statfs or fstatfs that returned |result| told
// of, when it is reached through FUSE.
bool is_fuse(int result, const struct statfs& fs) {
  return result == 0 && static_cast<unsigned long>(fs.f_type) == FUSE_SUPER_MAGIC;
}

bool is_fuse(int fd) {
  struct statfs fs;
  return is_fuse(fstatfs(fd, &fs), fs);
}

// True when the directory of |path| lists a name that equals its last name
// but for the case of ASCII letters; true also when the directory cannot be
// listed, as the answer that changes nothing.
bool listed_in_any_case(const char* path) {
  const std::string dir(directory_part(path));
  const std::string_view name = last_name(path);
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return true;
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    if (equal_ignoring_ascii_case(entry->d_name, name)) {
      found = true;
      break;
    }
  }
  closedir(listing);
  return found;
}

}  // namespace

// An open file of the disk.
class RealFile : public File {
 public:
  // |path| is the file's name where it has one of ours to rename; empty for
  // a file begun unnamed or one only read.
  RealFile(RealFileSystem* fs, int fd, bool unnamed, std::string path)
      : fs_(fs), fd_(fd), unnamed_(unnamed), path_(std::move(path)) {}
  ~RealFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  RealFile(const RealFile&) = delete;
  RealFile& operator=(const RealFile&) = delete;

  int fd() const { return fd_; }

  // The device the file lives on, which never changes while it is open:
  // told once, by the first look at it, and then kept.
  bool device(dev_t& device) {
    if (!device_known_ && !learn_device()) return false;
    device = device_;
    return true;
  }

  ssize_t read(std::span<char> into) override {
    for (;;) {
      const ssize_t got = ::read(fd_, into.data(), into.size());
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  ssize_t read_at(std::uint64_t offset, std::span<char> into) override {
    for (;;) {
      const ssize_t got = pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  bool write_all(std::string_view bytes) override {
    changed();
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        if (wrote == 0) errno = ENOSPC;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
  }

  bool status(FileStatus& status) override {
    struct stat st;
    if (!look_at_fd(fd_, st)) return false;
    fill_status(st, status);
    device_ = st.st_dev;
    device_known_ = true;
    return true;
  }

  bool truncate(std::uint64_t size) override {
    changed();
    return ftruncate(fd_, static_cast<off_t>(size)) == 0;
  }

  bool sync() override { return fdatasync(fd_) == 0; }

  bool set_owner(uid_t owner, gid_t group) override {
    changed();
    return fchown(fd_, owner, group) == 0;
  }

  bool set_mode_and_time(mode_t mode, const timespec& mtime) override {
    changed();
    // A disk without permissions refuses a mode that its owner asks for
    // (vfat does; exFAT and NTFS through FUSE accept it and keep nothing).
    if (fchmod(fd_, mode) != 0) {
      const int error = errno;
      struct stat st;
      const bool owner = fstat(fd_, &st) == 0 && (geteuid() == 0 || geteuid() == st.st_uid);
      if (!(error == EPERM && owner)) {
        errno = error;
        return false;
      }
    }
    const timespec times[2] = {{0, UTIME_NOW}, mtime};
    return futimens(fd_, times) == 0;
  }

  bool copy_attributes_from(File& source) override {
    const auto* from = dynamic_cast<RealFile*>(&source);
    if (from == nullptr) return true;
    std::vector<char> names(kMaxAttributeBytes);
    const ssize_t listed = flistxattr(from->fd_, names.data(), names.size());
    if (listed < 0) return errno == ENOTSUP || errno == ERANGE;
    std::vector<char> value(kMaxAttributeBytes);
    for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
      const char* name = names.data() + at;
      at += std::strlen(name) + 1;
      if (!std::string_view(name).starts_with(kUserAttributes)) continue;
      const ssize_t got = fgetxattr(from->fd_, name, value.data(), value.size());
      if (got < 0) continue;  // gone meanwhile, or too large to be copied
      changed();
      if (fsetxattr(fd_, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
        // A disk that keeps no attributes loses nothing it could keep.
        if (errno == ENOTSUP) return true;
        return false;
      }
    }
    return true;
  }

  bool give_name(const char* path) override {
    changed();
    if (unnamed_) {
      if (!fs_->link_unnamed(fd_, path)) return false;
      unnamed_ = false;
    } else {
      if (path_.empty()) {
        errno = EINVAL;
        return false;
      }
      // A file of ours, so what it is and where it lives need no look-up.
      if (!device_known_ && !learn_device()) return false;
      if (!fs_->rename_without_replacing(path_.c_str(), path, device_, /*is_directory=*/false)) return false;
    }
    path_ = path;
    return true;
  }

  bool close() override {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  bool learn_device() {
    struct stat st;
    if (!look_at_fd(fd_, st)) return false;
    device_ = st.st_dev;
    device_known_ = true;
    return true;
  }

  // Tells the file system that this file's device changed.
  void changed() {
    if (!device_known_ && !learn_device()) return;
    fs_->changed(device_, fd_, true);
  }

  RealFileSystem* fs_;
  int fd_;
  bool unnamed_;
  std::string path_;
  dev_t device_ = 0;
  bool device_known_ = false;
};

namespace {

class RealListing : public DirectoryListing {
 public:
  RealListing(RealFileSystem* fs, DIR* dir, bool keep_times) : fs_(fs), dir_(dir), keep_times_(keep_times) {}
  ~RealListing() override { closedir(dir_); }

  const char* next() override {
    entry_ = readdir(dir_);
    return entry_ == nullptr ? nullptr : entry_->d_name;
  }

  EntryKind kind() override {
    // The listing's own type saves a look-up for plain files and
    // directories.
    if (entry_->d_type == DT_DIR) return EntryKind::Directory;
    if (entry_->d_type == DT_REG) return EntryKind::RegularFile;
    struct stat st;
    if (fstatat(dirfd(dir_), entry_->d_name, &st, 0) != 0) return EntryKind::Other;
    return kind_of_mode(st.st_mode);
  }

  bool plain_file() override { return entry_->d_type == DT_REG; }
  bool plain_directory() override { return entry_->d_type == DT_DIR; }

  bool id(FileId& id) override {
    struct stat st;
    if (fstat(dirfd(dir_), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
  }

  std::unique_ptr<DirectoryListing> open_subdirectory(const char* name) override {
    return open_listing(fs_, dirfd(dir_), name, keep_times_);
  }

  std::unique_ptr<File> open_file(const char* name) override {
    const int fd = open_keeping_times(dirfd(dir_), name, O_RDONLY | kCommonFlags, 0, keep_times_);
    if (fd < 0) return nullptr;
    return std::make_unique<RealFile>(fs_, fd, false, std::string());
  }

  static std::unique_ptr<DirectoryListing> open_listing(RealFileSystem* fs, int dir_fd, const char* path,
                                                        bool keep_times) {
    const int fd = open_keeping_times(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, keep_times);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return nullptr;
    }
    return std::make_unique<RealListing>(fs, dir, keep_times);
  }

 private:
  RealFileSystem* fs_;
  DIR* dir_;
  const dirent* entry_ = nullptr;
  bool keep_times_;
};

// How an unnamed file gets its name: directly where the process may (it
// needs CAP_DAC_READ_SEARCH, which root has), else through /proc. The first
// attempt tells which; the answer is kept.
enum class LinkWay { Unknown, EmptyPath, Proc };
std::atomic<LinkWay> g_link_way{LinkWay::Unknown};

bool link_through_proc(int fd, const char* path) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

enum class Reach { Inside, Outside, Unknown };

// The kernel resolves |dir| beneath the current directory and refuses any
// symbolic link on the way.
Reach reach_with_openat2(const std::string& dir) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return Reach::Inside;
  }
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) return Reach::Unknown;  // no openat2, or filtered
  return errno == ELOOP || errno == EXDEV ? Reach::Outside : Reach::Inside;
}

// The same, one name at a time, for kernels without openat2 (before 5.6):
// a link among the directories on the way is refused.
Reach reach_by_components(const std::string& dir) {
  int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Reach::Inside;  // nothing can be reached at all
  std::size_t pos = 2;  // after "./"
  Reach reach = Reach::Inside;
  while (pos < dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    const std::string name = dir.substr(pos, slash - pos);
    pos = slash + 1;
    const int next = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next < 0 || fstat(next, &st) != 0) {
      if (next >= 0) ::close(next);
      break;  // missing: nothing lies beyond it to act on
    }
    ::close(fd);
    fd = next;
    if (S_ISLNK(st.st_mode)) {
      reach = Reach::Outside;
      break;
    }
    if (!S_ISDIR(st.st_mode)) break;
  }
  ::close(fd);
  return reach;
}

bool same_directory(const std::string& a, const std::string& b);

}  // namespace

// Where mv is found: the first executable regular file of that name in the
// absolute directories of PATH (/bin:/usr/bin when PATH is not set). An
// empty or relative entry, which a shell would take for the current
// directory or one below it, is passed over, and so is a directory in the
// collection: a program in the collection must never run in place of mv.
// Looked up once.
std::optional<std::string> RealFileSystem::find_mv() {
  if (mv_looked_up_) return mv_;
  mv_looked_up_ = true;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (dir.starts_with('/') && !inside_root(dir.c_str())) {
      const std::string candidate = dir + "/mv";
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        mv_ = candidate;
        return mv_;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

namespace {

bool same_directory(const std::string& a, const std::string& b) {
  // One path names one directory (most moves are within the root, "."),
  // without two look-ups, which are round trips on a FUSE disk.
  if (a == b) return true;
  struct stat sa, sb;
  return look_at_path(a.c_str(), /*follow_links=*/true, sa) && look_at_path(b.c_str(), /*follow_links=*/true, sb) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

RealFileSystem::RealFileSystem() = default;

RealFileSystem::~RealFileSystem() {
  if (writer_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      writer_ends_ = true;
    }
    writer_wakes_.notify_all();
    writer_.join();
  }
  for (const int fd : written_out_) ::close(fd);
  for (const auto& [id, dev] : devices_) {
    if (dev.handle >= 0) ::close(dev.handle);
  }
}

void RealFileSystem::make_standard_streams_valid() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open returns the lowest free descriptor: the closed one.
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

std::unique_ptr<DirectoryListing> RealFileSystem::list(const char* path) {
  return RealListing::open_listing(this, AT_FDCWD, path, keep_access_times_);
}

EntryKind RealFileSystem::kind(const char* path) {
  struct stat st;
  if (!look_at_path(path, /*follow_links=*/true, st)) return EntryKind::Other;
  return kind_of_mode(st.st_mode);
}

bool RealFileSystem::status(const char* path, bool follow_links, FileStatus& status) {
  struct stat st;
  if (!look_at_path(path, follow_links, st)) {
    status = FileStatus{};
    return false;
  }
  fill_status(st, status);
  return true;
}

bool RealFileSystem::exists(const char* path) {
  struct stat st;
  return look_at_path(path, /*follow_links=*/false, st);
}

bool RealFileSystem::taken(const char* path) {
  // A look-up that finds nothing is believed; one that finds something is
  // confirmed by the listing, which a name left in a cache is not in.
  struct stat st;
  return look_at_path(path, /*follow_links=*/false, st) && listed_in_any_case(path);
}

bool RealFileSystem::read_link(const char* path, std::string& target) {
  char text[PATH_MAX];
  const ssize_t got = readlink(path, text, sizeof text);
  if (got < 0 || static_cast<std::size_t>(got) >= sizeof text) return false;
  target.assign(text, static_cast<std::size_t>(got));
  return true;
}

std::string RealFileSystem::what_stands(const char* path) {
  struct stat st;
  return entry_phrase(lstat(path, &st) == 0 ? type_of_mode(st.st_mode) : EntryType::Missing, path);
}

std::optional<bool> RealFileSystem::ignores_case(const char* dir) {
  std::vector<std::string> names;
  {
    const std::unique_ptr<DirectoryListing> listing = list(dir);
    if (listing == nullptr) return std::nullopt;
    while (const char* name = listing->next()) names.emplace_back(name);
  }
  for (const std::string& name : names) {
    // Every other letter changed, "dEmOs" for "demos": a spelling no one
    // uses, so the name it may leave in a cache is never asked for again.
    std::string other = name;
    bool change = true, changed = false;
    for (char& c : other) {
      if (!is_ascii_letter(c)) continue;
      if (change) c = c == ascii_upper(c) ? ascii_lower(c) : ascii_upper(c);
      changed = changed || change;
      change = !change;
    }
    if (!changed || std::find(names.begin(), names.end(), other) != names.end()) continue;
    struct stat st;
    return lstat((std::string(dir) + "/" + other).c_str(), &st) == 0;
  }
  return std::nullopt;
}

bool RealFileSystem::forgets_answers_soon(const char* dir) {
  struct statfs fs;
  return is_fuse(statfs(dir, &fs), fs);
}

bool RealFileSystem::may_write_in(const char* dir) { return access(dir, W_OK) == 0; }

bool RealFileSystem::may_set_owners() {
  static const bool root = geteuid() == 0;
  return root;
}

bool RealFileSystem::finds_mv() { return find_mv().has_value(); }

bool RealFileSystem::root_id(FileId& id) {
  const std::lock_guard lock(mutex_);
  if (!root_known_) {
    struct stat st;
    if (!look_at_path(".", /*follow_links=*/true, st)) return false;
    root_ = {st.st_dev, st.st_ino};
    root_known_ = true;
  }
  id = root_;
  return true;
}

bool RealFileSystem::inside_root(const char* path) {
  FileId root;
  struct stat st;
  if (!root_id(root)) return false;
  int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  // Up through "..", which is where the directory really is, whatever
  // links led to it: the root is met on the way, or "/" is reached.
  bool inside = false;
  for (int level = 0; level < kMaxDirectoryDepth && fstat(fd, &st) == 0; ++level) {
    if (st.st_dev == root.device && st.st_ino == root.inode) {
      inside = true;
      break;
    }
    const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    if (up < 0 || fstat(up, &above) != 0 || (above.st_dev == st.st_dev && above.st_ino == st.st_ino)) {
      if (up >= 0) ::close(up);
      break;
    }
    ::close(fd);
    fd = up;
  }
  ::close(fd);
  return inside;
}

bool RealFileSystem::reached_without_links(const std::string& dir) {
  if (dir == ".") return true;
  static bool has_openat2 = true;
  if (has_openat2) {
    const Reach reach = reach_with_openat2(dir);
    if (reach != Reach::Unknown) return reach == Reach::Inside;
    has_openat2 = false;
  }
  return reach_by_components(dir) == Reach::Inside;
}

std::unique_ptr<File> RealFileSystem::open_file(const char* path, const OpenMode& mode) {
  int flags = kCommonFlags;
  switch (mode.access) {
    case OpenMode::Access::Read:
      flags |= O_RDONLY;
      break;
    case OpenMode::Access::Write:
      flags |= O_WRONLY;
      break;
    case OpenMode::Access::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (mode.create) flags |= O_CREAT;
  if (mode.create && mode.exclusive) flags |= O_EXCL;
  if (mode.append) flags |= O_APPEND;
  if (!mode.follow_links) flags |= O_NOFOLLOW;
  const int fd = open_keeping_times(AT_FDCWD, path, flags, mode.mode, keep_access_times_);
  if (fd < 0) return nullptr;
  // A file this program creates is a change of names in its directory.
  if (mode.create) changed_at(path);
  return std::make_unique<RealFile>(this, fd, false, mode.access == OpenMode::Access::Read ? std::string() : path);
}

std::size_t RealFileSystem::first_read_size() { return std::size_t{64} * 1024 + 1024; }

std::unique_ptr<File> RealFileSystem::begin_new_file(const char* dir, mode_t mode) {
  // Without /proc, a process without the capability could not name it.
  static const bool can_name = access("/proc/self/fd", X_OK) == 0 || geteuid() == 0;
  if (!can_name) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  {
    // A directory that could not hold one before cannot now: the call is
    // not made again for each tune of it.
    const std::lock_guard lock(mutex_);
    if (dir == no_unnamed_dir_) {
      errno = EOPNOTSUPP;
      return nullptr;
    }
  }
  const int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      const int error = errno;
      const std::lock_guard lock(mutex_);
      no_unnamed_dir_ = dir;
      errno = error;
    }
    return nullptr;
  }
  return std::make_unique<RealFile>(this, fd, true, std::string());
}

std::unique_ptr<File> RealFileSystem::create_exclusive(const char* path, mode_t mode) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<RealFile>(this, fd, false, path);
  if (dev_t device = 0; file->device(device)) {
    changed_on(device, path);
  } else {
    changed_at(path);
  }
  return file;
}

bool RealFileSystem::remove(const char* path) {
  changed_at(path);
  return unlink(path) == 0;
}

bool RealFileSystem::remove_file(const char* path, const FileId& id) {
  struct stat st;
  if (!look_at_path(path, /*follow_links=*/false, st)) return false;
  if (st.st_dev != id.device || st.st_ino != id.inode) {
    errno = ESTALE;
    return false;
  }
  changed_on(st.st_dev, path);
  return unlink(path) == 0;
}

bool RealFileSystem::remove_unchanged(const char* path, const FileStatus& seen) {
  // One look, not the two of the plain check: each is a system call per
  // tune.
  struct stat st;
  if (!look_at_path(path, /*follow_links=*/false, st)) return false;
  FileStatus now;
  fill_status(st, now);
  if (!same_file_unchanged(now, seen)) {
    errno = ESTALE;
    return false;
  }
  changed_on(st.st_dev, path);
  return unlink(path) == 0;
}

bool RealFileSystem::rename_over(const char* from, const char* to) {
  changed_at(to);
  return rename(from, to) == 0;
}

bool RealFileSystem::link_unnamed(int fd, const char* path) {
  if (g_link_way != LinkWay::Proc) {
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) {
      g_link_way = LinkWay::EmptyPath;
      return true;
    }
    // Refused for want of the capability, which the first attempt learns.
    if (g_link_way == LinkWay::EmptyPath || (errno != ENOENT && errno != EPERM)) return false;
    g_link_way = LinkWay::Proc;
  }
  return link_through_proc(fd, path);
}

bool RealFileSystem::rename_without_replacing(const char* from, const char* to, dev_t dev, bool is_directory) {
  const auto known = [this, dev](const std::vector<dev_t>& devices) {
    const std::lock_guard lock(mutex_);
    return std::find(devices.begin(), devices.end(), dev) != devices.end();
  };
  const auto learn = [this, dev](std::vector<dev_t>& devices) {
    const std::lock_guard lock(mutex_);
    devices.push_back(dev);
  };
  if (!known(no_rename_flags_)) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    learn(no_rename_flags_);
  }
  // A file system that cannot refuse by itself: a file is linked, which
  // refuses, then unlinked. Without hard links, as for a directory, the
  // name is looked up (as the disk compares names) and then renamed.
  if (!is_directory && !known(no_hard_links_)) {
    if (link(from, to) == 0) return unlink(from) == 0;
    if (!no_hard_links(errno)) return false;
    learn(no_hard_links_);
  }
  if (taken(to)) {
    errno = EEXIST;
    return false;
  }
  return rename(from, to) == 0;
}

bool RealFileSystem::rename_no_replace(const char* from, const char* to) {
  changed_at(to);
  struct stat st;
  if (lstat(from, &st) != 0) return false;
  return rename_without_replacing(from, to, st.st_dev, S_ISDIR(st.st_mode));
}

bool RealFileSystem::make_link(const char* target, const char* path, const timespec& mtime) {
  changed_at(path);
  if (symlink(target, path) != 0) return false;
  // The link's own time: the file it points to is not touched.
  const timespec times[2] = {{0, UTIME_NOW}, mtime};
  return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RealFileSystem::make_directory(const char* path, mode_t mode) {
  changed_at(path);
  return mkdir(path, mode) == 0;
}

bool RealFileSystem::remove_directory(const char* path) {
  changed_at(path);
  return rmdir(path) == 0;
}

MoveResult RealFileSystem::move_directory(const char* source, const char* target, int& signal, std::string& why) {
  // The child writes to the same terminal or pipe: what we printed must be
  // out first.
  std::cout.flush();
  std::fflush(stdout);
  const std::optional<std::string> program = find_mv();
  if (!program) {
    why = "mv is not in any of PATH's absolute directories";
    return MoveResult::Failed;
  }
  struct stat before;
  if (lstat(source, &before) != 0) {
    why = std::string("it cannot be looked at: ") + std::strerror(errno);
    return MoveResult::Failed;
  }
  changed_at(source);
  std::string source_arg(source), target_arg(target);
  char mv[] = "mv";
  char verbose[] = "-v";
  char* argv[] = {mv, verbose, source_arg.data(), target_arg.data(), nullptr};
  pid_t pid;
  // Started directly: no shell reads the names.
  if (posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv, environ) != 0) {
    why = "mv could not be started";
    return MoveResult::Failed;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      why = "mv could not be waited for";
      return MoveResult::Failed;
    }
  }
  // Ctrl-C reaches mv too, and mv dies of a closed output pipe as the run
  // would: whether it moved or not, the run stops.
  if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
    return MoveResult::Interrupted;
  }
  // What mv says is not taken on trust, either way: the disk decides. mv
  // also fails when it moved but could not print the move (an output that
  // is full). The source must be gone and the very entry it was (the
  // directory, or the link to one) stand under the target, in the same
  // parent directory.
  struct stat after;
  const std::string to = path_from_root(target);
  const bool source_gone = lstat(source, &after) != 0 && errno == ENOENT;
  const bool arrived = lstat(to.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
                       after.st_ino == before.st_ino;
  if (source_gone && arrived &&
      same_directory(std::string(directory_part(source)), std::string(directory_part(to)))) {
    return MoveResult::Moved;
  }
  if (WEXITSTATUS(status) == 0) why = "mv said it moved it, but the disk shows it did not";
  return MoveResult::Failed;
}

RealFileSystem::Device& RealFileSystem::device(dev_t id, int fd) {
  const auto [it, fresh] = devices_.try_emplace(id);
  if (fresh) it->second.fuse = is_fuse(fd);
  return it->second;
}

void RealFileSystem::changed(dev_t id, int fd, bool is_file) {
  const std::lock_guard lock(mutex_);
  Device& dev = device(id, fd);
  // A FUSE file system over a block device (exFAT or NTFS on a stick) has
  // that device's number; one served otherwise has an anonymous one, whose
  // major number is 0.
  if (dev.fuse && !dev.written_out && major(id) != 0) {
    dev.written_out = true;
    write_out_in_background(fd);
  }
  // A FUSE file system is flushed through a file of its own: syncing a
  // directory there may reach nothing.
  if (dev.handle >= 0 && (dev.handle_is_file || !is_file || !dev.fuse)) return;
  const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return;
  if (dev.handle >= 0) ::close(dev.handle);
  dev.handle = kept;
  dev.handle_is_file = is_file;
}

void RealFileSystem::changed_on(dev_t id, const char* path) {
  {
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it != devices_.end() && it->second.handle >= 0) return;
  }
  changed_at(path);
}

void RealFileSystem::changed_at(const char* path) {
  const std::string dir(directory_part(path));
  {
    const std::lock_guard lock(mutex_);
    if (dir == last_changed_dir_ && devices_.count(last_changed_device_) != 0) return;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    changed(st.st_dev, fd, false);
    const std::lock_guard lock(mutex_);
    last_changed_dir_ = dir;
    last_changed_device_ = st.st_dev;
  }
  ::close(fd);
}

void RealFileSystem::write_out_in_background(int fd) {
  const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return;
  written_out_.push_back(kept);
  if (writer_.joinable()) return;
  // The writer takes no signal: they are the run's to handle.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    writer_ = std::thread(&RealFileSystem::write_out, this);
  } catch (const std::system_error&) {
    // Without the writer, each flush writes out the whole cache itself.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void RealFileSystem::write_out() {
  std::unique_lock lock(mutex_);
  while (!writer_wakes_.wait_for(lock, kWriteOutInterval, [this] { return writer_ends_; })) {
    const std::vector<int> fds = written_out_;
    lock.unlock();
    // syncfs writes the device's cache out without the daemon and sends
    // the device no flush: that is still the batch's, through the daemon.
    for (const int fd : fds) syncfs(fd);
    lock.lock();
  }
}

bool RealFileSystem::flush(bool fuse, int fd, bool is_file) {
  // syncfs stops at a FUSE file system's daemon; a sync of one of its files
  // makes the daemons of exFAT and NTFS flush all they hold to the device.
  if (!fuse) return syncfs(fd) == 0;
  // Where the daemon keeps a block device (exFAT and NTFS on a stick), its
  // writes wait in the kernel's cache of that device, and the daemon's
  // flush writes them out while it serves nothing else. syncfs writes them
  // without the daemon, which meanwhile goes on serving the run's other
  // thread, so its flush is left with little but the flush itself. It
  // flushes nothing, so the sync below still does.
  syncfs(fd);
  if (is_file) return fsync(fd) == 0;
  // Only a directory is known there (an undo that only renamed): a sync of
  // a directory reaches the device through some daemons only, so a file in
  // it is synced, where there is one.
  const int listed = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return fsync(fd) == 0;
  }
  bool ok = false, synced = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const int file = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | kCommonFlags);
    if (file < 0) continue;
    struct stat st;
    if (fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
      ok = fsync(file) == 0;
      synced = true;
    }
    ::close(file);
    if (synced) break;
  }
  closedir(dir);
  return synced ? ok : fsync(fd) == 0;
}

bool RealFileSystem::make_durable(std::span<File* const> files) {
  std::vector<dev_t> done;
  for (File* file : files) {
    auto* real = dynamic_cast<RealFile*>(file);
    dev_t id = 0;
    // The device each file was known on: looking at a file just written is
    // a round trip to the daemon of a FUSE disk.
    if (real == nullptr || !real->device(id)) return false;
    if (std::find(done.begin(), done.end(), id) != done.end()) continue;
    changed(id, real->fd(), true);
    bool fuse = false;
    {
      const std::lock_guard lock(mutex_);
      fuse = device(id, real->fd()).fuse;
    }
    if (!flush(fuse, real->fd(), true)) return false;
    done.push_back(id);
  }
  return true;
}

bool RealFileSystem::sync_all() {
  bool ok = true;
  changed_at("./.");
  const std::lock_guard lock(mutex_);
  for (const auto& [id, dev] : devices_) {
    if (dev.handle >= 0 && !flush(dev.fuse, dev.handle, dev.handle_is_file)) ok = false;
  }
  return ok;
}

LockResult RealFileSystem::lock_root(bool exclusive, std::unique_ptr<File>& held) {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LockResult::Unavailable;
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
    if (exclusive) {
      held = std::make_unique<RealFile>(this, fd, false, std::string());
    } else {
      ::close(fd);  // drops the lock
    }
    return LockResult::Locked;
  }
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK ? LockResult::Busy : LockResult::Unavailable;
}

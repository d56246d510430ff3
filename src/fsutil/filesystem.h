// The file system behind one interface, as LevelDB's Env is: every open,
// read, write, sync, look-up, link, rename, removal and lock the program
// makes goes through a FileSystem, and an open file is a File object that
// closes itself. The disk's is RealFileSystem; the preview's models the
// run's changes over it; tests wrap either to fail any call on cue.
#ifndef TUVO_FSUTIL_FILESYSTEM_H_
#define TUVO_FSUTIL_FILESYSTEM_H_

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What an entry is, its links followed.
enum class EntryKind {
  Directory,    // a directory, or a link to one
  RegularFile,  // a regular file, or a link to one
  Other,        // FIFOs, sockets, devices, broken links, vanished entries
};

// What an entry is itself, a link not followed.
enum class EntryType { Missing, Directory, RegularFile, Link, Other };

// Where a file or directory lives on disk, which stays the same when it is
// renamed.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// What the disk says of a file.
struct FileStatus {
  EntryType type = EntryType::Missing;
  mode_t mode = 0;  // the permission bits (07777)
  std::uint64_t size = 0;
  timespec mtime{};
  FileId id;
  std::uint64_t links = 0;  // names the file has
  uid_t owner = 0;
  gid_t group = 0;
};

// The result of moving a directory with "mv -v".
enum class MoveResult {
  Moved,        // the directory stands under its new name, its old name gone
  Failed,       // mv could not start, failed, or did not move it
  Interrupted,  // mv was ended by a signal; the run must stop
};

enum class LockResult {
  Locked,       // this process holds the collection while the lock lives
  Busy,         // another run holds it
  Unavailable,  // the file system cannot lock it; the run goes on unlocked
};

// How a file is opened. Every open is non-blocking (a FIFO put where a file
// was expected never blocks the run) and never takes a terminal for the
// process's own.
struct OpenMode {
  enum class Access { Read, Write, ReadWrite };
  Access access = Access::Read;
  bool create = false;     // created when missing, with |mode| less the umask
  bool exclusive = false;  // with |create|: fails (EEXIST) when anything stands there
  bool append = false;     // every write goes to the end
  bool follow_links = true;  // false: a symbolic link is refused (ELOOP)
  mode_t mode = 0600;

  static OpenMode read(bool follow_links = true) {
    OpenMode m;
    m.follow_links = follow_links;
    return m;
  }
};

// An open file, closed when it is destroyed. Each call that fails returns
// false (or -1) with errno set, as the system call did.
class File {
 public:
  virtual ~File() = default;
  // Reads up to |into|'s size at the read position: the count, 0 at the
  // end, -1 on failure. An interrupted read is retried.
  virtual ssize_t read(std::span<char> into) = 0;
  // The same at |offset|, leaving the read position as it is.
  virtual ssize_t read_at(std::uint64_t offset, std::span<char> into) = 0;
  // Writes all of |bytes|, retrying interrupted and short writes; false when
  // a write fails (a full disk, say) or writes nothing.
  virtual bool write_all(std::string_view bytes) = 0;
  virtual bool status(FileStatus& status) = 0;
  virtual bool truncate(std::uint64_t size) = 0;
  // What was written to the file reaches the disk.
  virtual bool sync() = 0;
  // Gives the file the owner and group |owner| and |group|.
  virtual bool set_owner(uid_t owner, gid_t group) = 0;
  // Gives the file the permissions |mode| and the modification time |mtime|
  // as far as the disk keeps them: one that keeps no permissions (FAT,
  // exFAT, NTFS without them) refusing a change of mode is no failure, and
  // one with coarse times keeps what it can. The access time is set to now.
  virtual bool set_mode_and_time(mode_t mode, const timespec& mtime) = 0;
  // Makes this new file a copy of |source| in all but its bytes, which the
  // caller writes: it gets the extended attributes of the user's namespace
  // that |source| has, where the disk keeps them (a disk without them is no
  // failure). A model of the disk, which holds no bytes, learns from it
  // which file's bytes this one stands for.
  virtual bool copy_attributes_from(File& source) = 0;
  // Names the file |path|: a new file begun unnamed is linked there, one
  // that has a name is renamed to it. Fails (EEXIST) when anything stands
  // at |path|, and never replaces it.
  virtual bool give_name(const char* path) = 0;
  // Closes the file; false when what was written to it cannot be trusted.
  // The destructor closes a file not closed, and ignores the result.
  virtual bool close() = 0;
};

// One open directory listing, in the directory's own order.
class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  // The next entry's name ("." and ".." included), or nullptr at the end.
  virtual const char* next() = 0;
  // What the entry last returned by next() is, following links.
  virtual EntryKind kind() = 0;
  // True when that entry is known, without a look-up, to be a regular file
  // and not a link: what it is cannot change with other names of the
  // directory.
  virtual bool plain_file() { return false; }
  // True when that entry is known, without a look-up, to be a directory
  // and not a link to one.
  virtual bool plain_directory() { return false; }
  // The listed directory itself; false when it cannot be told.
  virtual bool id(FileId& id) = 0;
  // The subdirectory |name| of this directory, or nullptr (errno set).
  virtual std::unique_ptr<DirectoryListing> open_subdirectory(const char* name) = 0;
  // The file |name| of this directory opened for reading, or nullptr
  // (errno set).
  virtual std::unique_ptr<File> open_file(const char* name) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // ---- Reading. |path| is relative, "/" between components.

  // Opens the directory |path| for listing, or nullptr (errno set).
  virtual std::unique_ptr<DirectoryListing> list(const char* path) = 0;
  // What |path| is, following links; Other when it does not exist.
  virtual EntryKind kind(const char* path) = 0;
  // What stands at |path|, a link followed when |follow_links|; false
  // (errno set) when nothing does.
  virtual bool status(const char* path, bool follow_links, FileStatus& status) = 0;
  // True when anything, even a broken link, stands at |path|.
  virtual bool exists(const char* path) = 0;
  // True when |path|'s directory lists an entry that the disk takes for
  // |path|. Unlike exists(), a cache cannot answer it: a FUSE file system
  // that ignores case may leave the kernel a name in another case that
  // still points to a directory for a second after it was renamed.
  virtual bool taken(const char* path) { return exists(path); }
  // True when |path| is a symbolic link; its target is then in |target|.
  virtual bool read_link(const char* path, std::string& target) = 0;
  // What stands at |path|, for a reason given to the user: "the file
  // ./X.sid", "the directory ./X.sid", or what a model knows of it ("a
  // tune converted before it").
  virtual std::string what_stands(const char* path) = 0;
  // True when the directory |path|, its links followed, lies in the
  // collection: the current directory or below it. A link may lead out of
  // the collection, where the run must change nothing. A |path| that cannot
  // be opened counts as inside: nothing can be done through it, and what
  // the caller tries next fails and is reported.
  virtual bool inside_root(const char* path) = 0;
  // True when the directory |dir|, spelled "./" and names, is reached from
  // the current directory without passing a symbolic link (the kernel
  // resolves it beneath the current directory where it can). A directory
  // on the way that does not exist counts as reached: nothing lies beyond
  // it to act on.
  virtual bool reached_without_links(const std::string& dir) = 0;
  // Whether the file system of the directory |dir| takes two names that
  // differ only in the case of ASCII letters for one. Nothing when |dir|
  // lists no name with a letter to try. Reads only.
  virtual std::optional<bool> ignores_case(const char* dir) = 0;
  // True when this process may create and remove names in the directory
  // |dir|, as far as its permissions tell.
  virtual bool may_write_in(const char* dir) = 0;
  // True when this process may give a file it makes another owner (root
  // may): a new file then gets the owner of the file it replaces.
  virtual bool may_set_owners() = 0;
  // True when mv can be found to move directories with (see
  // move_directory).
  virtual bool finds_mv() = 0;
  // True when the kernel keeps what the file system of the directory |dir|
  // answers about names and files for about a second only, as it does for
  // a FUSE file system (exFAT and NTFS as Linux usually mounts them): a
  // look-up after that is a round trip to the file system's daemon, so work
  // that comes back to names it looked up should come back soon.
  virtual bool forgets_answers_soon(const char* dir) {
    static_cast<void>(dir);
    return false;
  }
  // |path| opened as |mode| says, or nullptr (errno set).
  virtual std::unique_ptr<File> open_file(const char* path, const OpenMode& mode) = 0;
  // How many bytes a tune's first read asks for: the whole tune where it is
  // copied, its header where the copy is only modelled.
  virtual std::size_t first_read_size() = 0;
  // False for a file system that only models the run's changes: a new file
  // there holds no bytes, and a copy reads no more than the first read.
  virtual bool holds_bytes() { return true; }

  // ---- Writing.

  // A new file begun unnamed in the directory |dir| (permissions |mode| less
  // the umask), to be written and then named with give_name; nullptr
  // (errno EOPNOTSUPP, among others) where no unnamed file can be begun.
  virtual std::unique_ptr<File> begin_new_file(const char* dir, mode_t mode) = 0;
  // |path| created for writing, exclusively (EEXIST when anything stands
  // there, a link included), with permissions |mode| less the umask.
  virtual std::unique_ptr<File> create_exclusive(const char* path, mode_t mode) = 0;
  virtual bool remove(const char* path) = 0;
  // Removes the file |path| when it is still the file |id|; fails (ESTALE)
  // when something else stands there now.
  virtual bool remove_file(const char* path, const FileId& id) = 0;
  // Removes the file |path| (not a link) when it is still the file |seen|
  // describes, with the size and modification time it had then; fails
  // (ESTALE) when something else stands there now, or it changed since.
  virtual bool remove_unchanged(const char* path, const FileStatus& seen) {
    FileStatus now;
    if (!status(path, /*follow_links=*/false, now)) return false;
    if (!same_file_unchanged(now, seen)) {
      errno = ESTALE;
      return false;
    }
    return remove_file(path, seen.id);
  }

  // True when |now| is the file |then| was, with the same size and
  // modification time.
  static bool same_file_unchanged(const FileStatus& now, const FileStatus& then) {
    return now.type == EntryType::RegularFile && now.id == then.id && now.size == then.size &&
           now.mtime.tv_sec == then.mtime.tv_sec && now.mtime.tv_nsec == then.mtime.tv_nsec;
  }
  // Renames |from| over |to| in one step.
  virtual bool rename_over(const char* from, const char* to) = 0;
  // Renames the file or directory |from| to |to|; fails (EEXIST) when
  // anything stands at |to|. Where the disk can refuse by itself it never
  // replaces anything. Where it has neither such a rename nor hard links
  // (exFAT, FAT, many network shares), |to| is looked up first and then
  // renamed: the collection's lock keeps this program's runs out of that
  // gap, not a program that ignores the lock.
  virtual bool rename_no_replace(const char* from, const char* to) = 0;
  // Makes |path| a symbolic link to |target| with the modification time
  // |mtime|; fails (EEXIST) when anything stands at |path|.
  virtual bool make_link(const char* target, const char* path, const timespec& mtime) = 0;
  virtual bool make_directory(const char* path, mode_t mode) = 0;
  virtual bool remove_directory(const char* path) = 0;
  // Runs "mv -v |source| |target|", which prints the move, with mv found in
  // PATH's absolute directories only. Moved only when the disk shows it
  // moved: |source| gone, a directory at |target|, in the same directory.
  // On Failed, |why| says why where mv does not say it itself; on
  // Interrupted, |signal| is the signal that ended mv.
  virtual MoveResult move_directory(const char* source, const char* target, int& signal, std::string& why) = 0;

  // ---- Durability. A power cut keeps the changes of names in the order
  // they were made, but a file's bytes only once they were synced. False
  // (errno set) when the disk reports that they may not have reached it.

  // What was written to |files|, and every change of names made so far on
  // their file systems, reaches the device: one flush for each file system.
  virtual bool make_durable(std::span<File* const> files) = 0;
  // Every change made so far on every file system this program changed
  // reaches the device.
  virtual bool sync_all() = 0;

  // ---- The collection's lock: an advisory lock on the current directory
  // (the collection's root), which leaves no file behind and goes with the
  // process however it ends. Exclusive, it is held while |held| lives; a
  // shared one is taken and dropped at once, to tell whether a run holds
  // the collection now (Busy).
  virtual LockResult lock_root(bool exclusive, std::unique_ptr<File>& held) = 0;
};

// Gives |file| the owner and group |owner| and |group| where they differ
// from its own and |fs| may (root converting someone else's collection):
// what the program writes there stays its owner's. Does nothing otherwise.
inline void give_owner(FileSystem& fs, File& file, uid_t owner, gid_t group) {
  FileStatus st;
  if (fs.may_set_owners() && file.status(st) && (st.owner != owner || st.group != group)) file.set_owner(owner, group);
}

// The same with the owner and group of the collection's root directory: the
// record and the log are the collection's owner's.
inline void give_root_owner(FileSystem& fs, File& file) {
  FileStatus root;
  if (fs.may_set_owners() && fs.status(".", /*follow_links=*/true, root)) give_owner(fs, file, root.owner, root.group);
}

#endif  // TUVO_FSUTIL_FILESYSTEM_H_

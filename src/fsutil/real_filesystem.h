// The disk side of the file-system interface: every operation acts, through
// system calls made here and nowhere else.
#ifndef TUVO_FSUTIL_REAL_FILESYSTEM_H_
#define TUVO_FSUTIL_REAL_FILESYSTEM_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fsutil/filesystem.h"

class RealFileSystem : public FileSystem {
 public:
  RealFileSystem();
  RealFileSystem(const RealFileSystem&) = delete;
  RealFileSystem& operator=(const RealFileSystem&) = delete;
  ~RealFileSystem() override;

  // Makes file descriptors 0, 1 and 2 valid: any that is closed is opened on
  // /dev/null, so that no file the program opens later takes its place (and
  // receives what is printed). Called first thing.
  static void make_standard_streams_valid();

  // Opens files and directories without touching their access times, where
  // the process may (the previews read, and must leave every time as it is).
  void set_keep_access_times(bool keep) { keep_access_times_ = keep; }

  std::unique_ptr<DirectoryListing> list(const char* path) override;
  EntryKind kind(const char* path) override;
  bool status(const char* path, bool follow_links, FileStatus& status) override;
  bool exists(const char* path) override;
  bool taken(const char* path) override;
  bool read_link(const char* path, std::string& target) override;
  std::string what_stands(const char* path) override;
  bool inside_root(const char* path) override;
  bool reached_without_links(const std::string& dir) override;
  std::optional<bool> ignores_case(const char* dir) override;
  bool may_write_in(const char* dir) override;
  bool may_set_owners() override;
  bool finds_mv() override;
  bool forgets_answers_soon(const char* dir) override;
  std::unique_ptr<File> open_file(const char* path, const OpenMode& mode) override;
  std::size_t first_read_size() override;
  std::unique_ptr<File> begin_new_file(const char* dir, mode_t mode) override;
  std::unique_ptr<File> create_exclusive(const char* path, mode_t mode) override;
  bool remove(const char* path) override;
  bool remove_file(const char* path, const FileId& id) override;
  bool remove_unchanged(const char* path, const FileStatus& seen) override;
  bool rename_over(const char* from, const char* to) override;
  bool rename_no_replace(const char* from, const char* to) override;
  bool make_link(const char* target, const char* path, const timespec& mtime) override;
  bool make_directory(const char* path, mode_t mode) override;
  bool remove_directory(const char* path) override;
  MoveResult move_directory(const char* source, const char* target, int& signal, std::string& why) override;
  bool make_durable(std::span<File* const> files) override;
  bool sync_all() override;
  LockResult lock_root(bool exclusive, std::unique_ptr<File>& held) override;

 private:
  friend class RealFile;
  // What is known of one file system this program changed.
  struct Device {
    bool fuse = false;  // reached through FUSE, where syncfs stops short of the device
    int handle = -1;    // a file (or, failing that, a directory) on it, kept open to flush it
    bool handle_is_file = false;
    bool written_out = false;  // handed to the background writer
  };

  // How often the background writer sends what a FUSE daemon left in the
  // cache of its block device on to the device. On a slow stick that keeps
  // the device writing while the run goes on, in small amounts that the
  // daemon's own reads of the device need not queue long behind; the batch's
  // flush is then left with little. Writing out every 50 to 250 ms measured
  // alike; every second, or without pause, measured slower.
  static constexpr std::chrono::milliseconds kWriteOutInterval{200};

  // Notes that a name in the directory of |path| changed.
  void changed_at(const char* path);
  // The same, where the directory is known to be on |device|: a device
  // already noted costs no look-up (on FUSE, each is a round trip to the
  // daemon).
  void changed_on(dev_t device, const char* path);
  // Notes that the open file |fd| on |device| was changed; |is_file| says it
  // is a file (which a FUSE file system flushes whole when it is synced).
  void changed(dev_t device, int fd, bool is_file);
  // REQUIRES: |mutex_| held.
  Device& device(dev_t id, int fd);
  // Flushes the file system of |fd|, an open file (|is_file|) or directory
  // on it.
  static bool flush(bool fuse, int fd, bool is_file);
  // Hands a FUSE file system over a block device, through |fd| on it, to
  // the background writer, starting the writer if it is not running yet.
  // REQUIRES: |mutex_| held.
  void write_out_in_background(int fd);
  // The background writer: until |writer_ends_|, writes out the block
  // device cache of each file system in |written_out_| at every interval.
  void write_out();
  // True when the kernel may link the unnamed file |fd| at |path|.
  bool link_unnamed(int fd, const char* path);
  // Renames |from|, a file (or with |is_directory| a directory) on the
  // device |device|, to |to|, never over anything that stands there.
  bool rename_without_replacing(const char* from, const char* to, dev_t device, bool is_directory);
  std::optional<std::string> find_mv();
  // The collection's root, the current directory, which stays the same
  // directory while the program runs: looked at once. False when it cannot
  // be looked at.
  bool root_id(FileId& id);

  bool keep_access_times_ = false;
  // The naming thread of a batch and the walk change files at once.
  std::mutex mutex_;
  std::map<dev_t, Device> devices_;
  // The directory whose device changed_at() looked up last, and that device.
  std::string last_changed_dir_;
  dev_t last_changed_device_ = 0;
  // The directory last found to hold no unnamed files.
  std::string no_unnamed_dir_;
  std::optional<std::string> mv_;
  bool mv_looked_up_ = false;
  FileId root_;  // guarded by |mutex_|
  bool root_known_ = false;
  // Devices known to refuse renameat2's flags, and hard links.
  std::vector<dev_t> no_rename_flags_, no_hard_links_;
  // The background writer's descriptors, one on each file system it writes
  // out, closed once it is stopped. Guarded by |mutex_|.
  std::vector<int> written_out_;
  std::condition_variable writer_wakes_;
  bool writer_ends_ = false;  // guarded by |mutex_|
  std::thread writer_;
};

#endif  // TUVO_FSUTIL_REAL_FILESYSTEM_H_

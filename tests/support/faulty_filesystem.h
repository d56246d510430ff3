// A file system for tests that fails where it is told to: every operation,
// and every call on a file it opened, goes through to another file system
// (the disk), except those named by its faults, each of which fails on its
// Nth call (on a path holding a given text, where one is given) with the
// errno given, as the disk would have failed it.
#ifndef TUVO_TESTS_SUPPORT_FAULTY_FILESYSTEM_H_
#define TUVO_TESTS_SUPPORT_FAULTY_FILESYSTEM_H_

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fsutil/filesystem.h"

namespace test {

// The calls a fault can hit.
enum class Op {
  // Of the file system.
  List, OpenFile, BeginNewFile, CreateExclusive, Remove, RemoveFile, RenameOver, RenameNoReplace, MakeLink,
  MakeDirectory, RemoveDirectory, MoveDirectory, MakeDurable, SyncAll, Lock,
  // Of a file it opened. ShortRead does not fail: it gives at most
  // kShortReadBytes, as a FUSE or network file system may give less than
  // asked before the end of a file.
  Read, ShortRead, Write, Status, Truncate, Sync, SetOwner, SetModeAndTime, GiveName, Close,
};

// What a ShortRead gives at the most: a tune's header, and no more.
inline constexpr std::size_t kShortReadBytes = 64;

struct Fault {
  Fault(Op op, int call = 1, int error = EIO, std::string path = {})
      : op(op), call(call), error(error), path(std::move(path)) {}
  Op op;
  int call;  // the matching call that fails, counted from 1; 0 for every one
  int error;
  // Only calls on a path that holds this text count (for a file, the path
  // it was opened under); empty for every path.
  std::string path;
};

class FaultyFileSystem : public FileSystem {
 public:
  FaultyFileSystem(FileSystem& target, std::vector<Fault> faults);

  // True when the next call of |op| on |path| is to fail; errno is then set.
  bool fails(Op op, const std::string& path);

  std::unique_ptr<DirectoryListing> list(const char* path) override;
  EntryKind kind(const char* path) override { return target_.kind(path); }
  bool status(const char* path, bool follow_links, FileStatus& status) override {
    return target_.status(path, follow_links, status);
  }
  bool exists(const char* path) override { return target_.exists(path); }
  bool taken(const char* path) override { return target_.taken(path); }
  bool read_link(const char* path, std::string& target) override { return target_.read_link(path, target); }
  std::string what_stands(const char* path) override { return target_.what_stands(path); }
  bool inside_root(const char* path) override { return target_.inside_root(path); }
  bool reached_without_links(const std::string& dir) override { return target_.reached_without_links(dir); }
  std::optional<bool> ignores_case(const char* dir) override { return target_.ignores_case(dir); }
  bool may_write_in(const char* dir) override { return target_.may_write_in(dir); }
  bool may_set_owners() override { return target_.may_set_owners(); }
  bool finds_mv() override { return target_.finds_mv(); }
  bool forgets_answers_soon(const char* dir) override { return target_.forgets_answers_soon(dir); }
  std::unique_ptr<File> open_file(const char* path, const OpenMode& mode) override;
  std::size_t first_read_size() override { return target_.first_read_size(); }
  bool holds_bytes() override { return target_.holds_bytes(); }
  std::unique_ptr<File> begin_new_file(const char* dir, mode_t mode) override;
  std::unique_ptr<File> create_exclusive(const char* path, mode_t mode) override;
  bool remove(const char* path) override { return !fails(Op::Remove, path) && target_.remove(path); }
  bool remove_file(const char* path, const FileId& id) override {
    return !fails(Op::RemoveFile, path) && target_.remove_file(path, id);
  }
  bool rename_over(const char* from, const char* to) override {
    return !fails(Op::RenameOver, to) && target_.rename_over(from, to);
  }
  bool rename_no_replace(const char* from, const char* to) override {
    return !fails(Op::RenameNoReplace, to) && target_.rename_no_replace(from, to);
  }
  bool make_link(const char* target, const char* path, const timespec& mtime) override {
    return !fails(Op::MakeLink, path) && target_.make_link(target, path, mtime);
  }
  bool make_directory(const char* path, mode_t mode) override {
    return !fails(Op::MakeDirectory, path) && target_.make_directory(path, mode);
  }
  bool remove_directory(const char* path) override {
    return !fails(Op::RemoveDirectory, path) && target_.remove_directory(path);
  }
  MoveResult move_directory(const char* source, const char* target, int& signal, std::string& why) override {
    if (fails(Op::MoveDirectory, source)) return MoveResult::Failed;
    return target_.move_directory(source, target, signal, why);
  }
  bool make_durable(std::span<File* const> files) override;
  bool sync_all() override { return !fails(Op::SyncAll, "") && target_.sync_all(); }
  LockResult lock_root(bool exclusive, std::unique_ptr<File>& held) override {
    if (fails(Op::Lock, "")) return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Unavailable;
    return target_.lock_root(exclusive, held);
  }

 private:
  std::unique_ptr<File> wrap(std::unique_ptr<File> file, std::string path);

  FileSystem& target_;
  std::vector<Fault> faults_;
  std::vector<int> calls_;  // matching calls so far, one count per fault
};

}  // namespace test

#endif  // TUVO_TESTS_SUPPORT_FAULTY_FILESYSTEM_H_

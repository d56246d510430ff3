// A model of the run's changes over the disk: the disk as it is, plus an
// in-memory record of what the run would have moved, created and deleted.
// It writes nothing and reports nothing; what it cannot foresee exactly it
// keeps as notes for whoever shows the plan.
#ifndef TUVO_FSUTIL_OVERLAY_H_
#define TUVO_FSUTIL_OVERLAY_H_

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fsutil/filesystem.h"

// A name in a directory, the directory told by where it lives on disk, so
// that a directory reached by two paths (through a link) is one directory,
// and a moved one keeps its entries.
struct EntryKey {
  FileId dir;
  std::string name;
  bool operator==(const EntryKey&) const = default;
};

struct EntryKeyHash {
  std::size_t operator()(const EntryKey& key) const;
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const;
};

// Something the model met that the plan should mention: a step it cannot
// foresee exactly, or a name that is not portable. |directory|, when not
// empty, is the directory it is about.
struct OverlayNote {
  std::string text;
  std::string directory;
};

// Reads through to |disk| and answers every change from its record. On a
// file system that ignores case (exFAT, FAT, NTFS through Windows' rules,
// most network shares) the record compares names as that disk does, so that
// a name in another case is the same name there too. Moves are renames
// within one directory, as every row of the rename table is. New files are
// not listed by the directories they are in while they are listed: they are
// ".sid" files, which the walk passes over.
class OverlayFileSystem : public FileSystem {
 public:
  explicit OverlayFileSystem(FileSystem& disk);

  std::unique_ptr<DirectoryListing> list(const char* path) override;
  EntryKind kind(const char* path) override;
  bool status(const char* path, bool follow_links, FileStatus& status) override;
  bool exists(const char* path) override;
  bool read_link(const char* path, std::string& target) override;
  std::string what_stands(const char* path) override;
  bool inside_root(const char* path) override;
  bool reached_without_links(const std::string& dir) override { return disk_.reached_without_links(dir); }
  std::optional<bool> ignores_case(const char* dir) override { return disk_.ignores_case(dir); }
  bool may_write_in(const char* dir) override;
  bool may_set_owners() override { return false; }
  bool finds_mv() override { return disk_.finds_mv(); }
  bool forgets_answers_soon(const char* dir) override { return disk_.forgets_answers_soon(dir); }
  std::unique_ptr<File> open_file(const char* path, const OpenMode& mode) override;
  std::size_t first_read_size() override;
  bool holds_bytes() override { return false; }
  std::unique_ptr<File> begin_new_file(const char* dir, mode_t mode) override;
  std::unique_ptr<File> create_exclusive(const char* path, mode_t mode) override;
  bool remove(const char* path) override;
  bool remove_file(const char* path, const FileId& id) override;
  bool rename_over(const char* from, const char* to) override;
  bool rename_no_replace(const char* from, const char* to) override;
  bool make_link(const char* target, const char* path, const timespec& mtime) override;
  bool make_directory(const char*, mode_t) override { return true; }
  bool remove_directory(const char*) override { return true; }
  MoveResult move_directory(const char* source, const char* target, int& signal, std::string& why) override;
  // The model writes nothing, so nothing needs to reach the disk.
  bool make_durable(std::span<File* const>) override { return true; }
  bool sync_all() override { return true; }
  LockResult lock_root(bool exclusive, std::unique_ptr<File>& held) override {
    return disk_.lock_root(exclusive, held);
  }

  // The notes met since the last call, in order.
  std::vector<OverlayNote> take_notes();

  // Names the new file |path|, whose bytes are those of the disk's file
  // |origin| (empty for a file without a tune's bytes), as the exclusive
  // create and the link do; false (errno EEXIST or ENOENT) when the name is
  // taken or its directory missing.
  bool claim(const std::string& path, const std::string& origin);
  // From now on the new file |path| holds the bytes of |origin|.
  void set_origin(const std::string& path, const std::string& origin);
  // Renames the new file |from| to |to|, as the model's rename does.
  bool rename_new(const std::string& from, const std::string& to);

  // The real name under which |name| of |dir| stands on disk, or nothing
  // when that name was moved away.
  std::optional<std::string> real_name(const FileId& dir, const std::string& name) const;
  // The name |real| of |dir| goes by after the moves.
  std::string name_after_moves(const FileId& dir, const std::string& real) const;
  bool is_deleted(const FileId& dir, const std::string& name) const;
  // What the entry |path| (as the run names it), which is |on_disk| on the
  // disk now, is once the run's changes so far are made: a link whose
  // target the run converted or moved leads nowhere, which a note tells.
  EntryKind kind_through_link(const std::string& path, EntryKind on_disk);
  // The new files named in |dir| so far, which a listing opened now shows.
  std::vector<std::string> created_in(const FileId& dir) const;
  // The disk path of the bytes of the new file |name| of |dir|, or nullptr.
  const std::string* created_from(const FileId& dir, const std::string& name) const;
  FileSystem& disk() { return disk_; }

 private:
  struct Directory {
    std::string real_path;  // where it is on disk now
    FileId id;
  };
  // The directory |path| (following links), or nothing.
  std::optional<Directory> directory(const std::string& path);
  // |name| of |dir| as the directory lists it, where the disk ignores case.
  std::string spelled_as_listed(const Directory& dir, const std::string& name);
  // |path| split into its directory and its last name.
  static void split(const std::string& path, std::string& parent, std::string& name);
  // What stands at |path|: a new file, nothing, or a real entry (|real| set).
  enum class Standing { New, Nothing, Real };
  Standing standing(const std::string& path, std::string& real);
  // Records that |old_name| of |dir| goes by |new_name| from now on.
  void rename_entry(const Directory& dir, const std::string& old_name, const std::string& new_name);
  void note(std::string text, std::string directory = {});
  void note_case_collisions(const Directory& dir, const std::string& parent, const std::string& name);
  // The key of |name| in |dir|, as |dir|'s file system compares names.
  EntryKey key_of(const FileId& dir, std::string_view name) const;
  // Learns, once for each file system, whether it ignores case, from the
  // directory |real_path| on it.
  void learn_case_rule(const std::string& real_path, dev_t device);

  FileSystem& disk_;
  std::vector<OverlayNote> notes_;

  std::unordered_map<EntryKey, std::string, EntryKeyHash> moved_to_;    // (dir, real name) -> name now
  std::unordered_map<EntryKey, std::string, EntryKeyHash> moved_from_;  // (dir, name now) -> real name
  // New files, with the disk path of the tune whose bytes they would hold,
  // and by directory in the order they were named.
  std::unordered_map<EntryKey, std::string, EntryKeyHash> created_;
  std::unordered_map<FileId, std::vector<std::string>, FileIdHash> created_in_;
  std::unordered_set<EntryKey, EntryKeyHash> deleted_;
  std::unordered_map<std::string, Directory> directories_;  // cache by path
  std::unordered_map<dev_t, bool> ignores_case_;  // by file system, once known
  std::unordered_set<FileId, FileIdHash> noted_order_;  // directories noted for their order

  // For the case notes, of the directory last named into only (the walk
  // finishes a directory's tunes before the next): its new names and its
  // subdirectories, by upper-cased name.
  FileId upper_of_;
  bool upper_known_ = false;
  std::unordered_map<std::string, std::string> created_upper_;
  std::unordered_map<std::string, std::string> subdirectories_upper_;
};

#endif  // TUVO_FSUTIL_OVERLAY_H_

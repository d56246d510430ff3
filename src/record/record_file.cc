// The undo record's file.
#include "record/record_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The record's bytes are read in blocks of this size.
constexpr std::size_t kReadBlockSize = 1 << 16;
// What is kept of a line longer than any entry, to show which it is.
constexpr std::size_t kShownLength = 256;
// Where the record's own copy is written before it is renamed over it.
constexpr char kRecordCopyName[] = "tuvo_2.undo.new";
// Permissions of the record before the umask: what it holds is the owner's.
constexpr mode_t kRecordMode = 0600;

OpenMode for_update() {
  OpenMode mode;
  mode.access = OpenMode::Access::ReadWrite;
  mode.create = true;
  mode.append = true;
  mode.follow_links = false;
  mode.mode = kRecordMode;
  return mode;
}

bool is_plain_file(File& file, FileStatus& st) {
  return file.status(st) && st.type == EntryType::RegularFile;
}

// Copies the whole of |from| to |to|.
bool copy_whole(File& from, File& to) {
  std::vector<char> block(kReadBlockSize);
  for (std::uint64_t offset = 0;;) {
    const ssize_t got = from.read_at(offset, block);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!to.write_all({block.data(), static_cast<std::size_t>(got)})) return false;
    offset += static_cast<std::uint64_t>(got);
  }
}

// Gives the record |shared|, which has other names, a file of its own: a
// copy of its bytes, synced, renamed over its name. The other names keep the
// bytes they had. Returns the copy, open for update, or nullptr.
std::unique_ptr<File> own_copy(FileSystem& fs, File& shared) {
  // A leftover copy of an earlier attempt is ours to replace.
  fs.remove(kRecordCopyName);
  std::unique_ptr<File> copy = fs.create_exclusive(kRecordCopyName, kRecordMode);
  if (copy == nullptr) return nullptr;
  if (!copy_whole(shared, *copy) || !copy->sync() || !copy->close() ||
      !fs.rename_over(kRecordCopyName, kUndoRecordName)) {
    const int error = errno;
    fs.remove(kRecordCopyName);
    errno = error;
    return nullptr;
  }
  return fs.open_file(kUndoRecordName, for_update());
}

}  // namespace

std::unique_ptr<RecordFile> RecordFile::open_to_read(FileSystem& fs) {
  std::unique_ptr<File> file = fs.open_file(kUndoRecordName, OpenMode::read(/*follow_links=*/false));
  FileStatus st;
  if (file == nullptr || !is_plain_file(*file, st)) return nullptr;
  return std::unique_ptr<RecordFile>(new RecordFile(std::move(file), st.size));
}

std::unique_ptr<RecordFile> RecordFile::open_to_append(FileSystem& fs) {
  // A link or anything but a plain file under the record's name is not
  // written through: a link could point out of the collection.
  std::unique_ptr<File> file = fs.open_file(kUndoRecordName, for_update());
  FileStatus st;
  if (file == nullptr) return nullptr;
  if (!is_plain_file(*file, st)) {
    errno = EINVAL;
    return nullptr;
  }
  if (st.links > 1) {
    file = own_copy(fs, *file);
    if (file == nullptr || !is_plain_file(*file, st) || st.links != 1) return nullptr;
  }
  give_root_owner(fs, *file);
  std::unique_ptr<RecordFile> record(new RecordFile(std::move(file), st.size));
  if (!record->drop_torn_line()) return nullptr;
  return record;
}

bool RecordFile::drop_torn_line() {
  std::uint64_t end = size_;
  char block[512];
  while (end > 0) {
    const std::uint64_t from = end > sizeof block ? end - sizeof block : 0;
    const std::size_t length = static_cast<std::size_t>(end - from);
    const ssize_t got = file_->read_at(from, {block, length});
    if (got != static_cast<ssize_t>(length)) return false;
    const char* newline = static_cast<const char*>(memrchr(block, '\n', length));
    if (newline != nullptr) {
      end = from + static_cast<std::uint64_t>(newline - block) + 1;
      break;
    }
    end = from;
  }
  if (end == size_) return true;
  if (!file_->truncate(end)) return false;
  size_ = end;
  return true;
}

bool RecordFile::read_lines(std::size_t max_length, const LineHandler& handle) {
  std::vector<char> block(kReadBlockSize);
  std::string line;
  bool too_long = false;
  std::uint64_t offset = 0, line_start = 0;
  for (;;) {
    const ssize_t got = file_->read_at(offset, block);
    if (got < 0) return false;
    if (got == 0) return true;
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      const std::string_view part = rest.substr(0, newline);
      // A line longer than any entry is handed over as soon as it is known
      // to be, without being held whole; the rest of it is passed over.
      if (!too_long && line.size() + part.size() > max_length) {
        too_long = true;
        line.append(part.substr(0, std::min(part.size(), kShownLength)));
        line.resize(std::min(line.size(), kShownLength));
        if (!handle(line, line_start, true)) return true;
      } else if (!too_long) {
        line.append(part);
      }
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
      const std::uint64_t start = line_start;
      line_start = offset - rest.size();
      if (!too_long && !handle(line, start, false)) return true;
      line.clear();
      too_long = false;
    }
  }
}

bool RecordFile::read_exactly(std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = file_->read_at(offset + done, {out.data() + done, length - done});
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool RecordFile::append(std::string_view text, bool& cut) {
  cut = true;
  if (file_->write_all(text)) {
    size_ += text.size();
    return true;
  }
  const int error = errno;
  cut = file_->truncate(size_);
  errno = error;
  return false;
}

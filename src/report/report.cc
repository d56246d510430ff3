// The run's reporting: printed paths and the error log.
#include "report/report.h"

#include <iostream>

#include "rules/shown.h"

namespace {

// Permissions of the log before the umask, as for a text file of the user.
constexpr mode_t kLogMode = 0664;

}  // namespace

std::string_view message_of(Failure failure) {
  switch (failure) {
    case Failure::DuplicateFile:
      return "Duplicate File?";
    case Failure::UnreadableFile:
      return "Unreadable File?";
    case Failure::OversizedFile:
      return "Oversized File?";
    case Failure::ChangingFile:
      return "Changing File?";
    case Failure::UncopiedFile:
      return "Uncopied File?";
    case Failure::UndeletableFile:
      return "Undeletable File?";
    case Failure::UndeletableFileKept:
      return "Undeletable File, Copy Kept?";
    case Failure::UnreadableDirectory:
      return "Unreadable Directory?";
    case Failure::UnmovedDirectory:
      return "Unmoved Directory?";
    case Failure::UnconvertedDocument:
      return "Unconverted Document?";
  }
  return {};
}

bool is_tune_failure(Failure failure) {
  switch (failure) {
    case Failure::UnreadableDirectory:
    case Failure::UnmovedDirectory:
    case Failure::UnconvertedDocument:
      return false;
    default:
      return true;
  }
}

bool ErrorLog::open() {
  // Opened once, without following a link (which could lead out of the
  // collection), and written through that descriptor only: the name is never
  // looked up again.
  OpenMode mode;
  mode.access = OpenMode::Access::Write;
  mode.create = true;
  mode.follow_links = false;
  mode.mode = kLogMode;
  file_ = fs_.open_file(kErrorLogName, mode);
  FileStatus st;
  if (file_ == nullptr || !file_->status(st) || st.type != EntryType::RegularFile) {
    file_.reset();
    return false;
  }
  if (st.links > 1) {
    // Another name of the same file (a snapshot made with hard links, or a
    // file of someone else's) keeps its bytes: the log gets a file of its
    // own instead of being emptied through that one.
    file_.reset();
    if (!fs_.remove_file(kErrorLogName, st.id)) return false;
    mode.exclusive = true;
    file_ = fs_.open_file(kErrorLogName, mode);
    if (file_ == nullptr) return false;
  } else if (!file_->truncate(0)) {
    file_.reset();
    return false;
  }
  give_root_owner(fs_, *file_);
  opened_ = true;
  return true;
}

void ErrorLog::close() {
  if (file_ != nullptr) file_->close();
  file_.reset();
}

void ErrorLog::remove_if_empty() {
  if (!opened_ || count_ > 0) return;
  // Only the log this run made: what stands under its name otherwise (a
  // FIFO, a link) is not ours.
  FileStatus st;
  if (fs_.status(kErrorLogName, /*follow_links=*/false, st) && st.type == EntryType::RegularFile && st.size == 0) {
    fs_.remove_file(kErrorLogName, st.id);
  }
}

void ErrorLog::log_error(std::string_view message, std::string_view path) {
  ++count_;
  // A name's control bytes are shown escaped: a newline in it must not
  // forge a line of the log.
  std::string line = std::string(message) + " : " + shown(path) + '\n';
  if (!on_stderr_) {
    if (file_ != nullptr && file_->write_all(line)) {
      lines_ += line;
      return;
    }
    // A log that cannot take the line (a full disk, or a log that never
    // opened) must not lose it: from now on every line goes to standard
    // error, those the log took first, so that all are in one place.
    on_stderr_ = true;
    line = std::move(lines_) + line;
    lines_.clear();
  }
  std::cerr << line << std::flush;
}

void ErrorLog::report_on_stderr(std::string_view text) {
  if (!on_stderr_) std::cerr << lines_;
  lines_.clear();
  on_stderr_ = true;
  std::cerr << text << std::flush;
  ++count_;
}

void ConsoleReporter::written(std::string_view path) { std::cout << shown(path) << '\n'; }

void ConsoleReporter::failed(Failure failure, std::string_view path, std::string_view) {
  log_.log_error(message_of(failure), path);
}

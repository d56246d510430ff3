// What a conversion tells the user as it goes: each file it writes, on
// standard output, and each thing it could not convert, as a line of the
// error log. The phases tell a Reporter; the run's prints and logs, the
// preview's prints the plan.
#ifndef TUVO_REPORT_REPORT_H_
#define TUVO_REPORT_REPORT_H_

#include <memory>
#include <string>
#include <string_view>

#include "fsutil/filesystem.h"

inline constexpr char kErrorLogName[] = "tuvo_2.err";

// What could not be converted, one kind per line of the log.
enum class Failure {
  DuplicateFile,        // a tune left under its old name: its new name is taken
  UnreadableFile,       // a tune (or maybe one) that could not be opened or read
  OversizedFile,        // a file larger than any tune can be, left as it is
  ChangingFile,         // a tune that changed while it was copied, left under its old name
  UncopiedFile,         // a tune whose copy could not be written (a full disk, say)
  UndeletableFile,      // a tune whose old file could not be deleted: its copy was taken back
  UndeletableFileKept,  // the same, and its copy could not be taken back: both stay
  UnreadableDirectory,  // a directory that could not be listed
  UnmovedDirectory,     // a directory left under its old name
  UnconvertedDocument,  // the document left as it was
};

// True for the failures that leave a tune (or the document's temporary
// file) under its old name.
bool is_tune_failure(Failure failure);

// The words the log gives |failure|.
std::string_view message_of(Failure failure);

class Reporter {
 public:
  virtual ~Reporter() = default;
  // The directory |from| now stands under |to|; mv printed the move.
  virtual void moved(std::string_view from, std::string_view to) {
    static_cast<void>(from);
    static_cast<void>(to);
  }
  // |path| was just written: the run prints it, one line each. A copy that
  // stops early tells the path it was meant for.
  virtual void written(std::string_view path) = 0;
  // The tune |old_path| was just replaced by |new_path|.
  virtual void converted(std::string_view old_path, std::string_view new_path) {
    static_cast<void>(old_path);
    static_cast<void>(new_path);
  }
  // The document |path| was rewritten; |before| and |after| are its line 5
  // without the line ending.
  virtual void document_rewritten(std::string_view path, std::string_view before, std::string_view after) {
    static_cast<void>(before);
    static_cast<void>(after);
    written(path);
  }
  // |path| could not be converted, because of |reason| (a few words).
  virtual void failed(Failure failure, std::string_view path, std::string_view reason) = 0;
  // The walk met the file |path|, which is not a directory, a tune or not.
  virtual void met_file(std::string_view path) { static_cast<void>(path); }
};

// The log of what could not be converted, "tuvo_2.err" in the current
// directory while a conversion runs: one line per failure, "<message> :
// <path>", each written at once so that it survives an interrupted run.
class ErrorLog {
 public:
  explicit ErrorLog(FileSystem& fs) : fs_(fs) {}
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  // Opens tuvo_2.err for writing, empty: a file it creates gets permissions
  // 0664 less the umask. A name that is a symbolic link or anything but a
  // regular file is not opened. Returns whether it is open.
  bool open();
  // Closes the log; its lines are on the disk with the next sync.
  void close();
  // Removes the log, when this run made it and it is empty.
  void remove_if_empty();
  bool opened() const { return opened_; }

  // Writes "<message> : <path>\n" and counts it. When the log cannot take
  // the line (it never opened, or the disk is full), that line, the lines
  // the log took before it, and every later line go to standard error
  // instead, so that the summary can point at one place.
  void log_error(std::string_view message, std::string_view path);
  // Says |text| on standard error, after every line logged before it (which
  // then go there too), and counts it as an error: a failure that belongs to
  // no path, told where the summary points.
  void report_on_stderr(std::string_view text);

  int error_count() const { return count_; }
  // True once the log failed to take a line, so that every line logged is
  // on standard error instead.
  bool lines_on_stderr() const { return on_stderr_; }

 private:
  FileSystem& fs_;
  std::unique_ptr<File> file_;
  bool opened_ = false;
  int count_ = 0;
  bool on_stderr_ = false;
  // The lines the log took so far, for standard error should it fail.
  std::string lines_;
};

// The run's: paths on standard output, failures in the error log.
class ConsoleReporter final : public Reporter {
 public:
  explicit ConsoleReporter(ErrorLog& log) : log_(log) {}
  void written(std::string_view path) override;
  void failed(Failure failure, std::string_view path, std::string_view reason) override;

 private:
  ErrorLog& log_;
};

// Tells nothing: for work whose outcome its caller reports.
class SilentReporter final : public Reporter {
 public:
  void written(std::string_view) override {}
  void failed(Failure, std::string_view, std::string_view) override {}
};

#endif  // TUVO_REPORT_REPORT_H_

// A one-line progress on standard error, for a run whose output goes to a
// file or a pipe while someone watches the terminal: how many tunes the
// walk has reached of all it will reach, the time since it began, and an
// estimate of the time left. Standard output is never touched.
#ifndef TUVO_REPORT_PROGRESS_H_
#define TUVO_REPORT_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <string_view>

#include "report/report.h"

// Redrawn no more often than this: a line redrawn faster reads as flicker,
// and each redraw is a write to the terminal.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Passes every report on to |inner|, and keeps the progress line on
// standard error up to date as the walk meets tunes (|total| is how many it
// will meet). The line is cleared before anything else may be written to
// standard error (the log's lines, should the log fail), and when the
// reporter is done with.
class ProgressReporter final : public Reporter {
 public:
  ProgressReporter(Reporter& inner, const ErrorLog& log, std::size_t total);
  ~ProgressReporter() override { erase_line(); }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void moved(std::string_view from, std::string_view to) override { inner_.moved(from, to); }
  void written(std::string_view path) override { inner_.written(path); }
  void converted(std::string_view old_path, std::string_view new_path) override {
    inner_.converted(old_path, new_path);
  }
  void document_rewritten(std::string_view path, std::string_view before, std::string_view after) override {
    inner_.document_rewritten(path, before, after);
  }
  void failed(Failure failure, std::string_view path, std::string_view reason) override;
  void met_file(std::string_view path) override;

  // Takes the line off the terminal; the next tune draws it again.
  void erase_line();

 private:
  void draw(std::chrono::steady_clock::time_point now);

  Reporter& inner_;
  const ErrorLog& log_;
  const std::size_t total_;
  std::size_t done_ = 0;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_{};
  bool shown_ = false;
};

#endif  // TUVO_REPORT_PROGRESS_H_

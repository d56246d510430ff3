// The progress line on standard error.
#include "report/progress.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "rules/tune.h"

namespace {

using Clock = std::chrono::steady_clock;

// The time left is guessed only once the walk has gone on this long: the
// first tunes say little of the pace.
constexpr std::chrono::seconds kEstimateAfter{2};

// "m:ss", or "h:mm:ss" from an hour on.
std::string clock_text(long long seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

// Writes |text| to standard error at once (it is unbuffered), so that it
// lands between the lines the program writes there itself. A terminal gone
// away is no failure: the line is only a help.
void write_stderr(std::string_view text) {
  if (!(std::cerr << text << std::flush)) std::cerr.clear();
}

}  // namespace

ProgressReporter::ProgressReporter(Reporter& inner, const ErrorLog& log, std::size_t total)
    : inner_(inner), log_(log), total_(total), start_(Clock::now()) {}

void ProgressReporter::failed(Failure failure, std::string_view path, std::string_view reason) {
  // A log that cannot take the line writes it to standard error.
  if (!log_.opened() || log_.lines_on_stderr()) erase_line();
  inner_.failed(failure, path, reason);
}

void ProgressReporter::met_file(std::string_view path) {
  inner_.met_file(path);
  if (!is_tune_path(path)) return;
  ++done_;
  const Clock::time_point now = Clock::now();
  if (now - drawn_ >= kProgressInterval) draw(now);
}

void ProgressReporter::draw(Clock::time_point now) {
  drawn_ = now;
  // A tree that grew while it was walked has more tunes than were counted.
  const std::size_t total = std::max(total_, done_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  std::string line = "\r" + std::to_string(done_) + " of " + std::to_string(total) + " tunes, " +
                     clock_text(elapsed.count());
  if (elapsed >= kEstimateAfter && done_ > 0) {
    const double per_tune = std::chrono::duration<double>(now - start_).count() / static_cast<double>(done_);
    line += ", about " + clock_text(static_cast<long long>(per_tune * static_cast<double>(total - done_) + 0.5)) +
            " left";
  }
  // Erases what a longer line before it left on the terminal.
  line += "\033[K";
  write_stderr(line);
  shown_ = true;
}

void ProgressReporter::erase_line() {
  if (!shown_) return;
  write_stderr("\r\033[K");
  shown_ = false;
}

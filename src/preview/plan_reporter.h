// The preview's plan: told each step by the phases, through the same
// reporter calls the run uses, and printed at once as text for people or
// JSON Lines for scripts.
#ifndef TUVO_PREVIEW_PLAN_REPORTER_H_
#define TUVO_PREVIEW_PLAN_REPORTER_H_

#include <memory>
#include <string_view>

#include "fsutil/overlay.h"
#include "preview/preview.h"
#include "report/report.h"

// The counts of the summary.
struct PlanCounts {
  int moves = 0;        // directories moved
  int converted = 0;    // tunes converted
  int refused = 0;      // tunes left under their old names
  int errors = 0;       // lines the run would log
  int other_files = 0;  // files that are not tunes, which stay
};

// Prints the steps of a plan, one call per step.
class PlanPrinter {
 public:
  virtual ~PlanPrinter() = default;
  // A note to the reader; |directory|, when not empty, is the directory
  // it is about.
  virtual void note(std::string_view text, std::string_view directory) = 0;
  // A directory move; |from| and |to| as "mv -v" gets them.
  virtual void move(std::string_view from, std::string_view to) = 0;
  // A step the run would log as "|log_line|" (message, " : ", path).
  virtual void skip_move(std::string_view from, std::string_view reason, std::string_view log_line) = 0;
  virtual void convert(std::string_view from, std::string_view to) = 0;
  // A tune (or a directory that cannot be listed) left as it is.
  virtual void refuse(std::string_view path, std::string_view reason, std::string_view log_line) = 0;
  // The document's line 5, without its line ending, before and after.
  virtual void document(std::string_view path, std::string_view before, std::string_view after) = 0;
  virtual void document_stays(std::string_view path, std::string_view reason, std::string_view log_line) = 0;
  virtual void summary(const PlanCounts& counts) = 0;
};

// The reporter of a preview: each step the phases tell it, and each note
// the model |overlay| kept before it, is printed at once.
class PlanReporter final : public Reporter {
 public:
  PlanReporter(PlanFormat format, OverlayFileSystem& overlay);
  ~PlanReporter() override;

  void moved(std::string_view from, std::string_view to) override;
  void written(std::string_view path) override;
  void converted(std::string_view old_path, std::string_view new_path) override;
  void document_rewritten(std::string_view path, std::string_view before, std::string_view after) override;
  void failed(Failure failure, std::string_view path, std::string_view reason) override;
  void met_file(std::string_view) override { ++files_met_; }

  // A note of the preview's own (a warning the run would ask about).
  void note(std::string_view text);
  // Prints the summary with the counts so far.
  void summary();

 private:
  // Prints the notes the model kept since the last step.
  void print_notes();
  // The printer, made (and its heading printed) with the first step.
  PlanPrinter& printer();

  PlanFormat format_;
  std::unique_ptr<PlanPrinter> printer_;
  OverlayFileSystem& overlay_;
  PlanCounts counts_;
  int files_met_ = 0;
};

#endif  // TUVO_PREVIEW_PLAN_REPORTER_H_

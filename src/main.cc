// Entry of tuvo_2: reads the command line, makes the file system each part
// works on, and hands it to the one driver the command line asks for: the
// conversion, its preview, or the undo.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "fsutil/overlay.h"
#include "fsutil/real_filesystem.h"
#include "options/options.h"
#include "preview/plan_reporter.h"
#include "preview/preview.h"
#include "record/undo_record.h"
#include "report/report.h"
#include "run/run.h"
#include "undo/undo.h"

namespace {

// The exit status of --help or --version that could not be written.
constexpr int kExitWriteError = 1;

}  // namespace

int main(int argc, char** argv) {
  RealFileSystem::make_standard_streams_valid();
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::cerr << "tuvo_2: " << error << '\n' << kUsageText;
    return kExitUsage;
  }
  if (options.help || options.version) {
    std::cout << (options.help ? kHelpText : version_text()) << std::flush;
    // A help that could not be written is no help: said, as coreutils do.
    if (!std::cout) {
      std::cerr << "tuvo_2: write error: " << std::strerror(errno) << '\n';
      return kExitWriteError;
    }
    return 0;
  }
  RealFileSystem disk;
  if (options.preview) {
    // A preview reads, and leaves every access time as it is.
    disk.set_keep_access_times(true);
    OverlayFileSystem model(disk);
    if (options.undo) return run_undo(model, /*preview=*/true, /*assume_yes=*/false);
    PlanReporter plan(options.json ? PlanFormat::Json : PlanFormat::Text, model);
    const std::unique_ptr<ChangeJournal> foreseen = foresee_from_record(model);
    return run_preview(model, *foreseen, plan);
  }
  if (options.undo) return run_undo(disk, /*preview=*/false, options.yes);
  ErrorLog log(disk);
  ConsoleReporter console(log);
  const std::unique_ptr<ChangeJournal> record = start_undo_record(disk);
  RunChoices choices;
  choices.assume_yes = options.yes;
  // Output that goes to a file or a pipe while a terminal watches: the
  // terminal is told how far the run has come.
  choices.show_progress = isatty(STDOUT_FILENO) == 0 && isatty(STDERR_FILENO) == 1;
  return run_conversion(disk, *record, console, log, choices);
}

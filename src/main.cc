// Entry of tuvo_2: reads the command line, makes the file system each part
// works on, and hands it to the one driver the command line asks for: the
// conversion, its preview, or the undo.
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

int main(int argc, char** argv) {
  RealFileSystem::make_standard_streams_valid();
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::cerr << "tuvo_2: " << error << '\n' << kUsageText;
    return kExitUsage;
  }
  if (options.help) {
    std::cout << kHelpText;
    return 0;
  }
  if (options.version) {
    std::cout << version_text();
    return 0;
  }
  RealFileSystem disk;
  if (options.preview) {
    // A preview reads, and leaves every access time as it is.
    disk.set_keep_access_times(true);
    OverlayFileSystem model(disk);
    if (options.undo) return run_undo(model, /*preview=*/true);
    PlanReporter plan(options.json ? PlanFormat::Json : PlanFormat::Text, model);
    const std::unique_ptr<ChangeJournal> foreseen = foresee_from_record(model);
    return run_preview(model, *foreseen, plan);
  }
  if (options.undo) return run_undo(disk, /*preview=*/false);
  ErrorLog log(disk);
  ConsoleReporter console(log);
  const std::unique_ptr<ChangeJournal> record = start_undo_record(disk);
  return run_conversion(disk, *record, console, log);
}

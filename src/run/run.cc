// The run driver: the dialogue, the preflight checks, the phases of the
// conversion in their fixed order, and the summary.
#include "run/run.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "fsutil/overlay.h"
#include "phases/document.h"
#include "phases/moves.h"
#include "phases/preflight.h"
#include "phases/walk.h"
#include "phases/work_left.h"
#include "record/earlier_runs.h"
#include "record/record_file.h"
#include "record/undo_record.h"
#include "report/progress.h"
#include "session/session.h"
#include "stop/stop.h"

namespace {

constexpr char kBanner[] =
    "TUVO_2/Linux \t\t\t\t\t\tDate: September 10, 1997\n\n"
    "For TUVO_2 to work correctly, you must unzip/copy the tool directly\n"
    "within the Quormel SIDs main directory (named 'c64music' if you haven't\n"
    "renamed it).  Once you have done this you should have the file under a\n"
    "similar path as the following:\tc64music/tuvo_2\n"
    "The device can vary as well as the name of the main QM SIDs directory.  In\n"
    "addition, the main QM SIDs directory doesn't have to be at the root.\n\n"
    "This tool will convert Quormel SID Collection (TUVO) 1.6 to long file\n"
    "names and long directory names.\n"
    "The file names will use 27 characters for the base filename, and 4 charcters\n"
    "for the extension (a total of 31 characters).  The new TUVO standard extension\n"
    "is \".sid\" which will also be handled by the this tool.  Directory names will be\n"
    "limited to 30 characters.  All of these numbers are based on a common\n"
    "denominator from four major OSes: Win95, AmigaOS, Linux/Unix, and MacOS.\n"
    "Further, all filenames will consist purely of the following characters:\n"
    "A-Z a-z 0-9 _ (underscore) - (dash) and a period (the extension separator).\n"
    "These choices should ensure future portability to other OSes.  MSDOS style\n"
    "filenames (8.3) will no longer be supported by the TUVO crew.  The audience for\n"
    "8.3 OSes is no longer large enough to focus on.  People using 8.3 OSes will\n"
    "still be able to hear the new sids in the updates, however.  A general long\n"
    "file sid renaming tool will be spawned from this tool in the very near future.\n\n";

constexpr char kBackupQuestion[] =
    "(Don't forget to backup QM SIDs!) Do you wish to continue? (Y/N) > ";
constexpr char kContinueQuestion[] = "Do you wish to continue? > ";

constexpr char kMainDirectoryWarning[] =
    "TUVO (when unzipped) creates a main directory named C64MUSIC.  This directory\n"
    "was not found one level higher from the current location of where the TUVO_2\n"
    "program was executed.  More than likely, you are executing the program from "
    "the\nwrong path.  However, the name of this directory can be changed to whatever\n"
    "name you desire without harming this or the UPDATE program.  If you have\n"
    "renamed the main directory, then it is recommended that you continue.  "
    "If you\nhave not renamed the main dir, it is recommended that you re-read the\n"
    "instructions at the start of this program.\n";

constexpr char kMarkerWarning[] =
    "\nPelkora directory not detected!\n"
    "Perhaps you did not follow the directions stated at the start of this "
    "program?\nThe TUVO_2 program must be run under the root directory of "
    "of TUVO.  Errors\nwill likely occur if you continue.\n";

constexpr char kReleaseWarning[] =
    "\nIt appears that you do not have TUVO 1.6.  In order to gaurentee "
    "successful\n updates in the future, it is highly recommended that you quit "
    "this program\n and update your collection.  Only then should you proceed "
    "with TUVO_2.\n";

constexpr char kDocumentWarning[] =
    "\nThe \"/documnts/qm_sids.txt\" file was not found.  TUVO_2 requires "
    "TUVO version\n1.6 in order gaurentee successful updates in the future.  "
    "If you are confident\nthat you have TUVO 1.6 AND you have (for whatever reason) "
    "removed the\naforementioned text file, then it is recommended that you proceed.  "
    "If this is\nnot the case, it is recommended that you exit now and update your "
    "collection\nbefore continuing.\n";

constexpr char kBusyMessage[] = "tuvo_2: another run is converting this collection; nothing was changed\n";
constexpr char kYesAnswersNoWarning[] =
    "tuvo_2: --yes does not answer warnings, so nothing was changed; start tuvo_2 without --yes to answer it\n";
// The exit status of a run that --yes could not take past a warning.
constexpr int kExitWarning = 1;
// The exit status of a run that found the collection held by another.
constexpr int kExitBusy = 1;
// And of one that found a record it cannot read.
constexpr int kExitBadRecord = 1;

// A disk that cannot confirm the run's changes makes the run a failure. It
// is said on standard error, after every line logged before it, so that the
// summary can point there.
void report_unsynced(ErrorLog& log, int error) {
  log.report_on_stderr(std::string("The disk did not confirm that every change reached it: ") + std::strerror(error) +
                   '\n');
}

// What became of the warnings of the checks.
enum class Warnings {
  GoOn,      // none, or the user answered each to go on
  Declined,  // the user answered one of them no
  NoAnswer,  // one of them met the end of input
  NotAnswered,  // --yes met one: it answers no warning
};

// Each warning the checks |found| gives is shown and asked about in turn.
// With |assume_yes| the first warning stops the run instead: a script's
// consent to convert is no answer to a warning.
Warnings answer_warnings(const Preflight& found, bool assume_yes) {
  const struct {
    bool given;
    const char* text;
    AnswerForm form;
  } warnings[] = {
      {found.main_directory_missing, kMainDirectoryWarning, AnswerForm::Strict},
      {found.marker_missing, kMarkerWarning, AnswerForm::Plain},
      {found.not_release_1_6, kReleaseWarning, AnswerForm::Plain},
      {!found.not_release_1_6 && found.document_missing, kDocumentWarning, AnswerForm::Plain},
  };
  for (const auto& w : warnings) {
    if (!w.given) continue;
    std::cout << w.text;
    if (assume_yes) {
      std::cout.flush();
      std::cerr << kYesAnswersNoWarning;
      return Warnings::NotAnswered;
    }
    const std::optional<char> answer = ask_continue(kContinueQuestion, w.form);
    if (!answer) {
      tell_no_answer(w.form);
      return Warnings::NoAnswer;
    }
    if (answer == 'N') return Warnings::Declined;
  }
  return Warnings::GoOn;
}

// The first question, or its answer given by --yes as a typed y would be.
// False when the run must not go on.
bool consents(bool assume_yes) {
  if (assume_yes) {
    std::cout << kBackupQuestion << "\n\n";
    return true;
  }
  const std::optional<char> answer = ask_continue(kBackupQuestion, AnswerForm::Strict);
  if (!answer) tell_no_answer(AnswerForm::Strict);
  return answer == 'Y';
}

// The run's last line: success, or the errors and where they are listed.
void print_summary(const ErrorLog& log) {
  if (log.error_count() < 1) {
    std::cout << "\nConversion was successful!  Enjoy TUVO 2.0!\n";
  } else if (log.opened() && !log.lines_on_stderr()) {
    std::cout << '\n' << log.error_count() << " errors detected.  Check the tuvo_2.err file for details.\n";
  } else {
    std::cout << '\n' << log.error_count() << " errors detected.  They are listed above on standard error.\n";
  }
}

}  // namespace

int run_conversion(FileSystem& disk, ChangeJournal& record, Reporter& console, ErrorLog& log,
                   const RunChoices& choices) {
  // The lock is held until the process ends; a collection another run holds
  // is said before anything is asked.
  std::unique_ptr<File> lock;
  if (lock_collection(disk, lock) == LockResult::Busy) {
    std::cerr << kBusyMessage;
    return kExitBusy;
  }
  // A record the run could not read to its end would take the run's entries
  // where no undo could find them.
  if (std::string why, bad_line; check_record(disk, why, bad_line) == RecordState::Unreadable) {
    std::cerr << unreadable_record_text(why)
              << ", so nothing was changed. Move it out of the collection, then start tuvo_2 again.\n";
    return kExitBadRecord;
  }
  // The record tells of the runs before this one.
  const EarlierRuns runs = read_earlier_runs(disk);
  if (runs.newest == EarlierRuns::Newest::Closed && !work_left(disk).any()) {
    std::cout << converted_already_text(runs) << '\n';
    return 0;
  }

  std::cout << kBanner;
  if (runs.newest == EarlierRuns::Newest::Stopped) std::cout << continues_text(runs, "This run continues") << '\n';
  if (!consents(choices.assume_yes)) return 0;

  Preflight found = check_collection(disk);
  pass_what_runs_did(found, runs, disk);
  switch (answer_warnings(found, choices.assume_yes)) {
    case Warnings::GoOn:
      break;
    case Warnings::Declined:
    case Warnings::NoAnswer:
      return 0;
    case Warnings::NotAnswered:
      return kExitWarning;
  }

  const std::time_t start = std::time(nullptr);
  log.open();
  catch_stop_signals();
  // Every change from here on is recorded first, so that it can be undone.
  const Context ctx{disk, record, console};

  // The moves' entries are written together, with one flush, before the
  // first of them is made: worked out on a model of the disk, as the
  // preview works them out.
  {
    OverlayFileSystem model(disk);
    const std::vector<MoveEntry> moves = planned_moves(model);
    record.will_move_in_order(moves);
  }
  rename_directories(ctx);
  if (!stop_requested()) {
    if (choices.show_progress) {
      ProgressReporter progress(console, log, count_tune_paths(disk, "."));
      walk_tree({disk, record, progress}, ".");
    } else {
      walk_tree(ctx, ".");
    }
  }
  if (!stop_requested()) rewrite_release_line(ctx);
  if (!record.run_finished(stop_requested())) {
    log.report_on_stderr(std::string("The undo record could not take its last line, or be closed: ") +
                         std::strerror(errno) + '\n');
  }
  log.close();
  // Only a log this run made, and that stayed empty, is removed, before the
  // last sync, so that the disk holds no trace of it either.
  if (!stop_requested()) log.remove_if_empty();
  // The summary speaks of what is on the disk: a power cut after it loses
  // nothing.
  if (!disk.sync_all()) report_unsynced(log, errno);
  if (stop_requested()) finish_stopped_run();

  const std::time_t end = std::time(nullptr);
  std::cout << "\nConversion time = " << std::difftime(end, start) << " seconds\n";
  print_summary(log);
  return 0;
}

// The preview's driver: the run's own phases against a model of the disk.
#include "preview/preview.h"

#include <iostream>

#include "context/context.h"
#include "phases/document.h"
#include "phases/moves.h"
#include "phases/preflight.h"
#include "phases/walk.h"
#include "phases/work_left.h"
#include "record/earlier_runs.h"
#include "preview/plan_reporter.h"
#include "record/record_file.h"
#include "record/undo_record.h"
#include "session/session.h"

namespace {

// The warnings of a plain run, as notes: the run would ask about each.
void note_preflight(const Preflight& found, PlanReporter& plan) {
  if (found.main_directory_missing) {
    plan.note("the directory above is not named c64music: the run would warn that it may not be "
              "in the collection's main directory, and ask whether to go on");
  }
  if (found.marker_missing) {
    plan.note("there is no PELKORA directory here: the run would warn that it may not be in the "
              "collection's main directory, and ask whether to go on");
  }
  if (found.not_release_1_6) {
    plan.note("line 5 of documnts/qm_sids.txt does not name release 1.6: the run would warn, and "
              "ask whether to go on");
  } else if (found.document_missing) {
    plan.note("documnts/qm_sids.txt was not found: the run would warn, and ask whether to go on");
  }
}

}  // namespace

int run_preview(FileSystem& model, ChangeJournal& journal, PlanReporter& plan) {
  if (collection_is_busy(model)) {
    std::cerr << "tuvo_2: a run is converting this collection; preview it when it has finished\n";
    return 1;
  }
  if (std::string why, bad_line; check_record(model, why, bad_line) == RecordState::Unreadable) {
    std::cerr << unreadable_record_text(why)
              << ": a run would stop before any change. Move it out of the collection, then preview again.\n";
    return 1;
  }
  // What the record tells of earlier runs, as the run would say it.
  const EarlierRuns runs = read_earlier_runs(model);
  if (runs.newest == EarlierRuns::Newest::Closed && !work_left(model).any()) {
    plan.note(converted_already_text(runs));
    return 0;
  }
  if (runs.newest == EarlierRuns::Newest::Stopped) plan.note(continues_text(runs, "A run would continue"));
  const Context ctx{model, journal, plan};
  Preflight found = check_collection(model);
  pass_what_runs_did(found, runs, model);
  note_preflight(found, plan);
  // The run's phases, in the run's order; nothing is logged to a file.
  rename_directories(ctx);
  walk_tree(ctx, ".");
  rewrite_release_line(ctx);
  plan.summary();
  return 0;
}

// Moving the collection's directories to their long names.
#include "phases/moves.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fsutil/path.h"
#include "stop/stop.h"

namespace {

// Rows after the one that moves into this name are relative to VARIOUS.
constexpr char kVariousIntermediate[] = "VARIOUS_";

// The journal of a plan: every move it is told of is kept, none is made.
class PlanJournal : public NullJournal {
 public:
  explicit PlanJournal(std::vector<MoveEntry>& moves) : moves_(moves) {}
  bool will_move(const char* source, const char* target) override {
    moves_.push_back({source, target});
    return true;
  }

 private:
  std::vector<MoveEntry>& moves_;
};

}  // namespace

void rename_directories(const Context& ctx) {
  FileSystem& fs = ctx.fs;
  char source[kPathBufferSize];
  char target[kPathBufferSize];
  bool in_various = false;

  for (const char* const* row = kDirectoryRenames; row[0] != nullptr; row += 2) {
    if (stop_requested()) return;
    const char* old_path = row[0];
    const char* new_path = row[1];
    if (in_various) {
      std::snprintf(source, sizeof source, ".\\VARIOUS\\%s", old_path);
      std::snprintf(target, sizeof target, "VARIOUS\\%s", new_path);
    } else {
      std::snprintf(source, sizeof source, ".\\%s", old_path);
      std::snprintf(target, sizeof target, "%s", new_path);
      // Takes effect from the next row: VARIOUS itself moves at the root.
      if (std::strstr(source, kVariousIntermediate) != nullptr) in_various = true;
    }
    convert_separators(source, '/');
    convert_separators(target, '/');

    // A directory that is not there (absent, or converted already) is
    // skipped.
    if (resolve_path_nocase(fs, source, '/') == nullptr) continue;
    // A directory found through a link that leads out of the collection
    // (its parent, GAMES say, a link to a folder elsewhere) is not the
    // collection's to move.
    const std::string parent(directory_part(source));
    if (!fs.inside_root(parent.c_str())) {
      ctx.report.failed(Failure::UnmovedDirectory, source, "it lies outside the collection, through a link");
      continue;
    }
    // mv would move the directory into one that stands under the new name
    // (documnts into DOCUMENTS/documnts), or over a file.
    if (fs.taken(target)) {
      ctx.report.failed(Failure::UnmovedDirectory, source, std::string("its new name ") + target + " is taken");
      continue;
    }
    // The undo record learns of the move before it happens.
    if (!ctx.journal.will_move(source, target)) {
      ctx.report.failed(Failure::UnmovedDirectory, source, "the undo record cannot be written");
      continue;
    }
    int signal = 0;
    std::string why;
    switch (fs.move_directory(source, target, signal, why)) {
      case MoveResult::Moved:
        ctx.report.moved(source, target);
        break;
      case MoveResult::Failed:
        ctx.report.failed(Failure::UnmovedDirectory, source, why.empty() ? "mv failed" : why);
        break;
      case MoveResult::Interrupted:
        request_stop(signal);
        return;
    }
  }
}

std::vector<MoveEntry> planned_moves(FileSystem& fs) {
  std::vector<MoveEntry> moves;
  PlanJournal journal(moves);
  SilentReporter silent;
  rename_directories({fs, journal, silent});
  return moves;
}

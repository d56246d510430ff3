// What the undo record tells of earlier runs.
#include "record/earlier_runs.h"

#include <time.h>

#include <ctime>
#include <memory>

#include "record/record_file.h"
#include "rules/ascii.h"

namespace {

// Tune lines are nearly all of a record and tell nothing here: a line whose
// kind, just after its number, is "tune" is passed over undecoded.
bool is_tune_line(std::string_view line) {
  const std::size_t kind = line.find(",\"");
  return kind != std::string_view::npos && kind < 32 && line.substr(kind + 2).starts_with("tune\"");
}

// A recorded path without its leading "./": a move's target is written as
// mv was given it, without one.
std::string_view bare(std::string_view path) {
  if (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

}  // namespace

EarlierRuns read_earlier_runs(FileSystem& fs) {
  EarlierRuns runs;
  const std::unique_ptr<RecordFile> record = RecordFile::open_to_read(fs);
  if (record == nullptr) return runs;
  RecordEntry entry;
  record->read_lines(kMaxRecordLineLength, [&](std::string_view line, std::uint64_t, bool too_long) {
    if (too_long) return false;
    if (is_tune_line(line)) return true;
    if (!decode_entry(line, entry)) return false;
    if (const RunEntry* run = std::get_if<RunEntry>(&entry)) {
      runs.newest = EarlierRuns::Newest::Stopped;
      runs.started = run->started;
    } else if (const EndEntry* end = std::get_if<EndEntry>(&entry)) {
      if (runs.newest == EarlierRuns::Newest::Stopped && !end->stopped) runs.newest = EarlierRuns::Newest::Closed;
    } else if (MoveEntry* move = std::get_if<MoveEntry>(&entry)) {
      runs.moves.push_back(std::move(*move));
    } else if (const DocumentEntry* document = std::get_if<DocumentEntry>(&entry)) {
      runs.documents.push_back(document->new_xxh3);
    }
    return true;
  });
  return runs;
}

std::string where_runs_moved(const EarlierRuns& runs, FileSystem& fs, std::string_view path) {
  // The places the directory was moved to, in order: the first move of it
  // is found in any case, as the checks look for it; each later one takes
  // it from where the one before put it.
  std::vector<std::string> chain;
  for (const MoveEntry& m : runs.moves) {
    const std::string_view at = chain.empty() ? bare(path) : std::string_view(chain.back());
    const bool of_it = chain.empty() ? equal_ignoring_ascii_case(bare(m.from), at) : bare(m.from) == at;
    if (of_it) chain.emplace_back(bare(m.to));
  }
  // A run stopped among the steps leaves the directory at the last one made.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string now = "./" + *it;
    if (fs.kind(now.c_str()) == EntryKind::Directory) return now;
  }
  return {};
}

namespace {

std::string date_text(std::int64_t started) {
  const time_t t = static_cast<time_t>(started);
  tm local{};
  char text[64];
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d at %H:%M", &local) == 0) {
    return "an unknown date";
  }
  return text;
}

}  // namespace

std::string converted_already_text(const EarlierRuns& runs) {
  return "This collection was converted on " + date_text(runs.started) +
         ", and nothing is left to convert: nothing was changed.";
}

std::string continues_text(const EarlierRuns& runs, std::string_view who) {
  return std::string(who) + " the conversion that a run began on " + date_text(runs.started) +
         ", which was stopped before its end.";
}

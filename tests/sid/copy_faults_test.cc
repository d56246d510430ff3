// The copy's failure paths, reached through a file system that fails on
// cue: whatever fails, the tune stays whole under one of its names, and
// the undo record tells exactly what was named.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fsutil/real_filesystem.h"
#include "record/record_file.h"
#include "record/record_format.h"
#include "record/undo_record.h"
#include "sid/scratch.h"
#include "sid/tune_batch.h"
#include "support/collection.h"
#include "support/context.h"
#include "support/faulty_filesystem.h"

namespace {

using test::Fault;
using test::Op;

// The record's changes, one line each: its kind and paths.
std::vector<std::string> record_lines() {
  std::vector<std::string> lines;
  RealFileSystem disk;
  const std::unique_ptr<RecordFile> record = RecordFile::open_to_read(disk);
  if (record == nullptr) return lines;
  record->read_lines(kMaxRecordLineLength, [&](std::string_view line, std::uint64_t, bool) {
    RecordEntry entry;
    if (!decode_entry(line, entry)) {
      lines.push_back("unreadable");
      return true;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, BatchEntry>) lines.push_back("batch " + std::to_string(e.count));
          if constexpr (std::is_same_v<T, TuneEntry>) lines.push_back("tune " + e.from + " " + e.to);
          if constexpr (std::is_same_v<T, CancelEntry>) lines.push_back("cancel " + e.to);
        },
        entry);
    return true;
  });
  return lines;
}

// Converts each of |paths| in one batch, through |fs|, with the undo record;
// whether each was converted.
std::vector<ConvertResult> convert_in_one_batch(FileSystem& fs, const std::vector<std::string>& paths) {
  const std::unique_ptr<ChangeJournal> record = start_undo_record(fs);
  SilentReporter quiet;
  test::RecordingReporter report;
  const Context ctx{fs, *record, report};
  {
    TuneBatch batch(ctx);
    for (const std::string& path : paths) batch.convert(path.c_str());
  }
  // As the walk does when its batches are done.
  ScratchDirectory::remove(ctx);
  std::vector<ConvertResult> results;
  for (const std::string& path : paths) {
    const bool failed = std::find(report.failed_.begin(), report.failed_.end(), path) != report.failed_.end();
    results.push_back(failed ? ConvertResult::Failed : ConvertResult::Converted);
  }
  return results;
}

TEST(CopyFaultsTest, EachFailureLeavesTheTuneWholeAndTheRecordTrue) {
  const std::string old_name = "./d/OLD.DAT", new_name = "./d/Title.sid";
  const std::string announced = "tune " + old_name + " " + new_name;
  // A copy whose name is taken by a directory goes into it.
  const std::string alternate = new_name + "/OLD.DAT";
  const std::vector<std::string> old_only = {"d/", "d/OLD.DAT", "tuvo_2.undo"};
  const std::vector<std::string> new_only = {"d/", "d/Title.sid", "tuvo_2.undo"};
  struct Row {
    const char* what;
    std::vector<Fault> faults;
    bool new_name_is_a_directory;
    ConvertResult result;
    std::vector<std::string> files;
    std::vector<std::string> record;
  } rows[] = {
      {"no fault", {}, false, ConvertResult::Converted, new_only, {"batch 1", announced}},
      {"the new name is a directory",
       {},
       true,
       ConvertResult::Converted,
       {"d/", "d/Title.sid/", "d/Title.sid/OLD.DAT", "tuvo_2.undo"},
       {"tune " + old_name + " " + alternate}},
      {"the new file cannot be closed cleanly: its name is taken back",
       {{Op::Close, 1, EIO, "Title.sid"}},
       false,
       ConvertResult::Failed,
       old_only,
       {"batch 1", announced, "cancel " + new_name}},
      {"the batch cannot be announced: announced again on its own",
       {{Op::MakeDurable, 1, EIO}},
       false,
       ConvertResult::Converted,
       new_only,
       {"batch 1", announced, "batch 1", announced}},
      {"the record never reaches the disk",
       {{Op::MakeDurable, 0, EIO}},
       false,
       ConvertResult::Failed,
       old_only,
       {"batch 1", announced, "batch 1", announced}},
      {"the name is taken at the moment of naming",
       {{Op::GiveName, 1, EEXIST}},
       false,
       ConvertResult::Failed,
       old_only,
       {"batch 1", announced, "cancel " + new_name}},
      {"no unnamed file: written in the scratch directory, then renamed",
       {{Op::BeginNewFile, 0, EOPNOTSUPP}},
       false,
       ConvertResult::Converted,
       new_only,
       {"batch 1", announced}},
      {"no unnamed file, and the name is taken at the rename",
       {{Op::BeginNewFile, 0, EOPNOTSUPP}, {Op::GiveName, 1, EEXIST}},
       false,
       ConvertResult::Failed,
       old_only,
       {"batch 1", announced, "cancel " + new_name}},
      {"no unnamed file, no scratch directory: created under its name",
       {{Op::BeginNewFile, 0, EOPNOTSUPP}, {Op::MakeDirectory, 0, EACCES}},
       false,
       ConvertResult::Converted,
       new_only,
       {"batch 1", announced}},
      {"no unnamed file, no scratch directory, and the name is taken",
       {{Op::BeginNewFile, 0, EOPNOTSUPP}, {Op::MakeDirectory, 0, EACCES}, {Op::CreateExclusive, 1, EEXIST, "Title"}},
       false,
       ConvertResult::Failed,
       old_only,
       {"batch 1", announced, "cancel " + new_name}},
      {"the record's first write fails: the batch is announced again on its own",
       {{Op::Write, 1, ENOSPC, "tuvo_2.undo"}},
       false,
       ConvertResult::Converted,
       new_only,
       {"batch 1", announced}},
      {"no unnamed file, and the record cannot be synced: nothing is created",
       {{Op::BeginNewFile, 0, EOPNOTSUPP}, {Op::Sync, 0, EIO, "tuvo_2.undo"}},
       false,
       ConvertResult::Failed,
       old_only,
       {"batch 1", announced}},
      {"the copy's write fails: nothing is named",
       {{Op::Write, 1, ENOSPC, "./d/"}},
       false,
       ConvertResult::Failed,
       {"d/", "d/OLD.DAT"},
       {}},
  };
  for (const Row& row : rows) {
    test::TempDir dir;
    const test::InDirectory in(dir.path());
    test::write_tune(old_name, "Title");
    if (row.new_name_is_a_directory) test::make_dirs(new_name);
    RealFileSystem disk;
    test::FaultyFileSystem faulty(disk, row.faults);
    EXPECT_EQ(convert_in_one_batch(faulty, {old_name}), std::vector<ConvertResult>{row.result}) << row.what;
    EXPECT_EQ(test::list_tree("."), row.files) << row.what;
    const std::string holder = test::exists(old_name)          ? old_name
                               : row.new_name_is_a_directory ? alternate
                                                             : new_name;
    EXPECT_EQ(test::read_file(holder), test::psid_file("Title")) << row.what;
    EXPECT_EQ(record_lines(), row.record) << row.what;
  }
}

// Two tunes of one batch share a title: the second is not announced under
// the name the first asked for, unless the first could not take it after
// all, and then it gets the name.
TEST(CopyFaultsTest, ASharedTitleGoesToTheSecondTuneOnlyWhenTheFirstFails) {
  const std::string first = "./d/A.DAT", second = "./d/B.DAT", new_name = "./d/Same.sid";
  struct Row {
    const char* what;
    std::vector<Fault> faults;
    std::vector<std::string> files, record;
    const char* holder;  // whose bytes the new name holds
  } rows[] = {
      {"the first takes the name", {}, {"d/", "d/B.DAT", "d/Same.sid", "tuvo_2.undo"},
       {"batch 1", "tune " + first + " " + new_name}, "A"},
      {"the first cannot be closed cleanly",
       {{Op::Close, 1, EIO, "Same.sid"}},
       {"d/", "d/A.DAT", "d/Same.sid", "tuvo_2.undo"},
       {"batch 1", "tune " + first + " " + new_name, "cancel " + new_name, "batch 1", "tune " + second + " " + new_name},
       "B"},
  };
  for (const Row& row : rows) {
    test::TempDir dir;
    const test::InDirectory in(dir.path());
    test::write_file(first, test::psid_file("Same", 10));
    test::write_file(second, test::psid_file("Same", 20));
    RealFileSystem disk;
    test::FaultyFileSystem faulty(disk, row.faults);
    convert_in_one_batch(faulty, {first, second});
    EXPECT_EQ(test::list_tree("."), row.files) << row.what;
    EXPECT_EQ(test::read_file(new_name), test::psid_file("Same", std::string(row.holder) == "A" ? 10 : 20)) << row.what;
    EXPECT_EQ(record_lines(), row.record) << row.what;
  }
}

// The names a batch asks for that stand already cost the record no line.
// Where the batch asks for many names in one directory they are found by
// one listing of it, which compares them as a disk that ignores case does:
// a name that stands only in another case is given all the same, on its
// own, once the disk shows it free. Few names are looked up one by one.
TEST(CopyFaultsTest, NamesStandingAlreadyAreFoundByLookUpOrByListing) {
  for (const int others : {0, 7}) {
    SCOPED_TRACE(std::to_string(others) + " other tunes in the directory");
    test::TempDir dir;
    const test::InDirectory in(dir.path());
    test::write_file("d/TAKEN.DAT", test::psid_file("Taken", 10));
    test::write_file("d/Taken.sid", "the user's own");
    test::write_file("d/CASE.DAT", test::psid_file("Case", 10));
    test::write_file("d/CASE.SID", "another name on a disk that cares about case");
    std::vector<std::string> paths = {"./d/TAKEN.DAT", "./d/CASE.DAT"};
    // The batch announces the names found free: CASE's only where it was
    // looked up, the others' where the directory was listed.
    std::vector<std::string> record = {"batch " + std::to_string(others == 0 ? 1 : others)};
    for (int i = 0; i < others; ++i) {
      const std::string n = std::to_string(i);
      test::write_file("d/OTHER" + n + ".DAT", test::psid_file("Other " + n, 10));
      paths.push_back("./d/OTHER" + n + ".DAT");
      record.push_back("tune ./d/OTHER" + n + ".DAT ./d/Other_" + n + ".sid");
    }
    RealFileSystem disk;
    const auto results = convert_in_one_batch(disk, paths);
    EXPECT_EQ(results[0], ConvertResult::Failed);
    EXPECT_EQ(results[1], ConvertResult::Converted);
    EXPECT_EQ(test::read_file("d/Taken.sid"), "the user's own");
    EXPECT_TRUE(test::exists("d/Case.sid"));
    EXPECT_TRUE(test::exists("d/CASE.SID"));
    if (others == 0) {
      record.push_back("tune ./d/CASE.DAT ./d/Case.sid");
    } else {
      // Listed, CASE.SID stood for Case.sid until it was given on its own.
      record.push_back("batch 1");
      record.push_back("tune ./d/CASE.DAT ./d/Case.sid");
    }
    EXPECT_EQ(record_lines(), record);
  }
}

// The record's end: its last line and its close are checked, and a close
// that fails is told to the run, which says so.
TEST(CopyFaultsTest, TheRecordsEndTellsWhetherItWasClosedCleanly) {
  for (const bool close_fails : {false, true}) {
    test::TempDir dir;
    const test::InDirectory in(dir.path());
    test::write_tune("./d/OLD.DAT", "Title");
    RealFileSystem disk;
    test::FaultyFileSystem faulty(
        disk, close_fails ? std::vector<Fault>{{Op::Close, 1, EIO, "tuvo_2.undo"}} : std::vector<Fault>{});
    const std::unique_ptr<ChangeJournal> record = start_undo_record(faulty);
    test::RecordingReporter report;
    {
      TuneBatch batch({faulty, *record, report});
      batch.convert("./d/OLD.DAT");
    }
    EXPECT_EQ(record->run_finished(/*stopped=*/false), !close_fails) << close_fails;
    EXPECT_TRUE(test::read_file(kUndoRecordName).ends_with("{\"end\":2}\n")) << close_fails;
  }
}

}  // namespace

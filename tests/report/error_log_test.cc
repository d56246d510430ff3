// The error log through a file system that fails on cue: a log that cannot
// be made, or cannot take a line, loses none of its lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fsutil/real_filesystem.h"
#include "report/report.h"
#include "support/collection.h"
#include "support/faulty_filesystem.h"

namespace {

using test::Fault;
using test::Op;

TEST(ErrorLogTest, ALogThatFailsSendsEveryLineToStandardError) {
  struct Row {
    const char* what;
    std::vector<Fault> faults;
    bool opens;
    std::string in_log, on_stderr;
  } rows[] = {
      {"no fault", {}, true, "Duplicate File? : ./a\nDuplicate File? : ./b\n", ""},
      {"the log cannot be created", {{Op::OpenFile, 1, EACCES, "tuvo_2.err"}}, false, "",
       "Duplicate File? : ./a\nDuplicate File? : ./b\n"},
      {"it cannot be emptied", {{Op::Truncate, 1, EIO, "tuvo_2.err"}}, false, "",
       "Duplicate File? : ./a\nDuplicate File? : ./b\n"},
      // The line before stays in the file, and goes to standard error too,
      // so that all of them are in one place.
      {"the disk fills after one line", {{Op::Write, 2, ENOSPC, "tuvo_2.err"}}, true, "Duplicate File? : ./a\n",
       "Duplicate File? : ./a\nDuplicate File? : ./b\n"},
  };
  for (const Row& row : rows) {
    test::TempDir dir;
    const test::InDirectory in(dir.path());
    test::write_file("tuvo_2.err", "an old log");
    RealFileSystem disk;
    test::FaultyFileSystem faulty(disk, row.faults);
    ErrorLog log(faulty);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log.open(), row.opens) << row.what;
    log.log_error("Duplicate File?", "./a");
    log.log_error("Duplicate File?", "./b");
    log.close();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.on_stderr) << row.what;
    EXPECT_EQ(log.error_count(), 2) << row.what;
    EXPECT_EQ(log.lines_on_stderr(), !row.on_stderr.empty()) << row.what;
    if (row.opens) {
      EXPECT_EQ(test::read_file("tuvo_2.err"), row.in_log) << row.what;
    }
  }
}

}  // namespace

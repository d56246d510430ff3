// The whole program on the file systems a collection lives on: fresh ext4,
// XFS and Btrfs through the kernel, NTFS and exFAT through FUSE. On each,
// the preview's plan is what the run that follows does, and the undo gives
// back every path, every file's bytes, and every mode and modification
// time the disk keeps.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/checks.h"
#include "support/collection.h"
#include "support/disk.h"

namespace {

namespace fs = std::filesystem;

class DisksTest : public ::testing::TestWithParam<test::DiskKind> {};

TEST_P(DisksTest, PreviewIsTheRunAndTheUndoGivesEverythingBack) {
  test::TempDir tmp;
  test::ScopedDisk disk(GetParam(), tmp.path());
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string root = disk.path() + "/c64music";
  test::make_collection(root, 300, 5, /*duplicates_percent=*/10);
  // Two titles that differ only in case, in one directory: a disk that
  // ignores case holds only the first.
  test::write_tune(root + "/mytunes/NIGHT1.DAT", "Night Harbour");
  test::write_tune(root + "/mytunes/NIGHT2.DAT", "NIGHT HARBOUR");
  // A tune whose new name meets a directory beside it in another case: a
  // disk that ignores case takes that directory for the name, and the tune
  // is copied into it, then converted again there.
  test::write_tune(root + "/mytunes/SEASONG.DAT", "Sea Song");
  test::make_dirs(root + "/mytunes/SEA_SONG.SID");
  // Modes and times of their own, which the disk keeps as far as it can.
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const timespec times[2] = {{0, UTIME_OMIT}, {800000000 + 3600 * n, 1000 * n}};
    ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
    ASSERT_EQ(chmod(entry.path().c_str(), n % 3 == 0 ? 0640 : 0644), 0);
    ++n;
  }
  const auto before = test::tree_state(root);

  // The run starts right after the preview, as a user would.
  test::expect_plan_is_what_the_run_does(root);
  ASSERT_TRUE(test::exists(root + "/tuvo_2.undo"));

  test::RunOptions undo;
  undo.args = {"--undo", "--preview"};
  const test::RunResult planned = test::run_tuvo(root, "", undo);
  EXPECT_EQ(planned.status, 0) << planned.err;
  EXPECT_TRUE(planned.out.ends_with("and leave 0. Nothing was changed.\n")) << planned.out;
  undo.args = {"--undo"};
  const test::RunResult undone = test::run_tuvo(root, "y\n", undo);
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  EXPECT_FALSE(test::exists(root + "/tuvo_2.undo"));
  const auto after = test::tree_state(root);
  EXPECT_TRUE(after == before) << test::differences(before, after);
}

INSTANTIATE_TEST_SUITE_P(EachKind, DisksTest,
                         ::testing::Values(test::DiskKind::Ext4, test::DiskKind::Xfs, test::DiskKind::Btrfs,
                                           test::DiskKind::Ntfs, test::DiskKind::Exfat),
                         [](const ::testing::TestParamInfo<test::DiskKind>& info) {
                           return std::string(test::name_of(info.param));
                         });

}  // namespace

namespace {

// A file system that gives a read less than it asked for, before the end,
// as FUSE and network file systems may: every tune copied from it is whole,
// and the undo finds each as the run left it.
TEST(ShortReadsTest, AShortReadNeverShortensACopy) {
#ifndef SHORT_READS_BINARY
  GTEST_SKIP() << "the short-read file system is not built here (it needs FUSE 3)";
#else
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available here";
  test::TempDir tmp;
  const std::string real = tmp.path() + "/real", mounted = tmp.path() + "/mounted";
  test::make_collection(real + "/c64music", 200, 12);
  test::make_dirs(mounted);
  const pid_t server = fork();
  if (server == 0) {
    setenv("SHORT_READS_MOST", "700", 1);
    execl(SHORT_READS_BINARY, SHORT_READS_BINARY, real.c_str(), mounted.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !test::exists(mounted + "/c64music"); ++i) usleep(20000);
  if (!test::exists(mounted + "/c64music")) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    GTEST_SKIP() << "the short-read file system could not be mounted here";
  }
  // Every file that starts as a tune does, tunes and others alike.
  std::multiset<std::string> tunes;
  for (const auto& [path, bytes] : test::files_under(real + "/c64music")) {
    if (bytes.starts_with("PSID")) tunes.insert(bytes);
  }
  const test::RunResult run = test::run_tuvo(mounted + "/c64music", "y\ny\ny\n");
  EXPECT_EQ(run.status, 0) << run.err;
  std::multiset<std::string> after;
  for (const auto& [path, bytes] : test::files_under(real + "/c64music")) {
    if (bytes.starts_with("PSID")) after.insert(bytes);
  }
  EXPECT_TRUE(after == tunes) << "a tune was cut short or lost";
  test::RunOptions undo;
  undo.args = {"--undo"};
  const test::RunResult undone = test::run_tuvo(mounted + "/c64music", "y\n", undo);
  EXPECT_EQ(undone.status, 0) << undone.out;
  std::system(("fusermount3 -u '" + mounted + "' 2>/dev/null || umount -l '" + mounted + "'").c_str());
  waitpid(server, nullptr, 0);
#endif
}

}  // namespace

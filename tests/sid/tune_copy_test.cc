// The tune's copy on real files, through batches: every byte reaches a new
// private file, an existing name is never overwritten, and a copy that
// stops early leaves nothing under the new name.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fsutil/path.h"
#include "sid/tune_batch.h"
#include "support/collection.h"
#include "support/context.h"
#include "support/faulty_filesystem.h"

namespace {

using test::captured_stdout;
using test::exists;
using test::psid_file;
using test::read_file;
using test::write_file;

// Every case runs twice: through an unnamed file that is named once
// complete, and created under its name, as on file systems without unnamed
// files.
class CopyTest : public test::InTempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  CopyTest()
      : faulty_(disk_, GetParam() ? std::vector<test::Fault>{{test::Op::BeginNewFile, 0, EOPNOTSUPP}}
                                  : std::vector<test::Fault>{}) {}

  // Converts each of |paths| in one batch; the results in order.
  std::vector<ConvertResult> convert(const std::vector<std::string>& paths) {
    std::vector<ConvertResult> results;
    printed_ = captured_stdout([&] {
      for (const std::string& path : paths) {
        const std::size_t failed = report_.failed_.size();
        {
          TuneBatch batch(ctx_);
          batch.convert(path.c_str());
        }
        results.push_back(report_.failed_.size() > failed ? ConvertResult::Failed : ConvertResult::Converted);
      }
    });
    return results;
  }
  ConvertResult convert(const std::string& path) { return convert(std::vector<std::string>{path})[0]; }

  RealFileSystem disk_;
  test::FaultyFileSystem faulty_;
  NullJournal journal_;
  test::RecordingReporter report_;
  Context ctx_{faulty_, journal_, report_};
  std::string printed_;
};

TEST_P(CopyTest, CopiesEveryByteToANewPrivateFile) {
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"the magic alone", 4}, {"a header and a little", 200}, {"the largest a tune can be", kMaxTuneFileSize}};
  for (const Case& c : cases) {
    std::string bytes = psid_file("T" + std::to_string(c.size));
    bytes.resize(c.size, '\x5a');
    write_file("d/TUNE.DAT", bytes);
    const std::string dst = c.size == 4 ? "./d/Tune.sid" : "./d/T" + std::to_string(c.size) + ".sid";
    EXPECT_EQ(convert("./d/TUNE.DAT"), ConvertResult::Converted) << c.name;
    EXPECT_EQ(printed_, dst + "\n") << c.name;
    EXPECT_EQ(read_file(dst), bytes) << c.name;
    EXPECT_EQ(test::mode_of(dst), 0600u) << c.name;  // the tests run with umask 022 or less
    EXPECT_FALSE(exists("d/TUNE.DAT")) << c.name;
  }
}

TEST_P(CopyTest, TheFileCreationMaskApplies) {
  write_file("d/TUNE.DAT", psid_file("Masked"));
  const mode_t old = umask(0277);
  EXPECT_EQ(convert("./d/TUNE.DAT"), ConvertResult::Converted);
  umask(old);
  EXPECT_EQ(test::mode_of("d/Masked.sid"), 0400u);
}

TEST_P(CopyTest, NeverOverwrites) {
  write_file("d/TUNE.DAT", psid_file("Taken"));
  write_file("d/Taken.sid", "the user's own");
  EXPECT_EQ(convert("./d/TUNE.DAT"), ConvertResult::Failed);
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(read_file("d/Taken.sid"), "the user's own");
  EXPECT_EQ(read_file("d/TUNE.DAT"), psid_file("Taken"));
  EXPECT_EQ(report_.reasons_.back(), "its new name ./d/Taken.sid is taken by the file ./d/Taken.sid");
}

TEST_P(CopyTest, ADirectoryUnderTheNewNameReceivesTheTuneUnderItsOwnName) {
  write_file("d/TUNE.DAT", psid_file("Into"));
  test::make_dirs("d/Into.sid");
  EXPECT_EQ(convert("./d/TUNE.DAT"), ConvertResult::Converted);
  EXPECT_EQ(printed_, "./d/Into.sid/TUNE.DAT\n");
  EXPECT_EQ(read_file("d/Into.sid/TUNE.DAT"), psid_file("Into"));
  // Taken there as well: the alternate is refused too.
  write_file("d/TUNE.DAT", psid_file("Into", 10));
  EXPECT_EQ(convert("./d/TUNE.DAT"), ConvertResult::Failed);
  EXPECT_EQ(read_file("d/TUNE.DAT"), psid_file("Into", 10));
}

TEST_P(CopyTest, PathsTooLongForTheTargetBufferAreRefusedCleanly) {
  // Real directories, so that only the length decides: a new path of 511
  // bytes fits, one of 512 does not.
  const std::string fits_dir = "./" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(75, 'f');
  const std::string title(27, 'F');
  write_file(fits_dir + "/TUNE.DAT", psid_file(title));
  ASSERT_EQ((fits_dir + "/" + title + ".sid").size(), kTargetPathBufferSize - 1);
  EXPECT_EQ(convert(fits_dir + "/TUNE.DAT"), ConvertResult::Converted);
  EXPECT_EQ(printed_, fits_dir + "/" + title + ".sid\n");

  const std::string long_dir = fits_dir + "x";
  write_file(long_dir + "/TUNE.DAT", psid_file(title));
  EXPECT_EQ(convert(long_dir + "/TUNE.DAT"), ConvertResult::Failed);
  EXPECT_EQ(test::list_tree(long_dir), std::vector<std::string>{"TUNE.DAT"});
}

TEST_P(CopyTest, AFailedReadLeavesNoPartialTarget) {
  // The first read gives the header only; the next one fails.
  test::FaultyFileSystem failing(faulty_,
                                 {{test::Op::ShortRead, 1, 0, "BAD.DAT"}, {test::Op::Read, 2, EIO, "BAD.DAT"}});
  const Context ctx{failing, journal_, report_};
  write_file("d/BAD.DAT", psid_file("Bad"));
  printed_ = captured_stdout([&] {
    TuneBatch batch(ctx);
    batch.convert("./d/BAD.DAT");
  });
  EXPECT_EQ(report_.failed_, std::vector<std::string>{"./d/BAD.DAT"});
  EXPECT_EQ(printed_, "./d/Bad.sid\n");  // the path it was meant for
  EXPECT_FALSE(exists("d/Bad.sid"));
  EXPECT_EQ(read_file("d/BAD.DAT"), psid_file("Bad"));
}

TEST_P(CopyTest, AFailedWriteLeavesNoPartialTarget) {
  struct Case {
    std::size_t size;
    std::size_t limit;  // files may not grow past it: a write falls short
  } cases[] = {
      {3 * 4096, 5000},
      {kMaxTuneFileSize, kMaxTuneFileSize - 1},
  };
  for (const Case& c : cases) {
    std::string bytes = psid_file("Full");
    bytes.resize(c.size, 'x');
    write_file("d/FULL.DAT", bytes);
    const int result = test::in_child_with_file_size_limit(c.limit, [this] {
      return static_cast<int>(convert("./d/FULL.DAT"));
    });
    EXPECT_EQ(result, static_cast<int>(ConvertResult::Failed)) << c.size;
    EXPECT_EQ(test::list_tree("d"), std::vector<std::string>{"FULL.DAT"}) << c.size;
    EXPECT_EQ(read_file("d/FULL.DAT"), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, CopyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NamedAtOnce" : "NamedWhenComplete"; });

TEST(JoinDirAndName, PutsTheSourceNameInsideTheDestination) {
  struct Case {
    const char* src;
    const char* dst;
    const char* want;
  } cases[] = {
      {"NAME.DAT", "dir/", "dir/NAME.DAT"},  // no separator in the source
      {"NAME.DAT", "dir", "dir/NAME.DAT"},
      {"./a/b/NAME.DAT", "x", "x/NAME.DAT"},
      // A '\\' is a letter of a name read from the disk, not a separator.
      {".\\a\\NAME.DAT", "x", "x/.\\a\\NAME.DAT"},
      {"a\\b/N", "x", "x/N"},
      {"a/b\\N", "x", "x/b\\N"},
      {"a/b", "x\\", "x\\/b"},
      {"a/", "x", "x/"},  // empty final component
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_dir_and_name(c.src, c.dst), c.want) << c.src << " + " << c.dst;
  }
}

}  // namespace

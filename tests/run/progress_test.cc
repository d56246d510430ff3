// The progress line: on standard error when standard output goes to a file
// and standard error to a terminal, and nowhere else.
#include <cstdlib>
#include <string>

#include "support/collection.h"

namespace {

TEST(ProgressTest, ShownOnTheTerminalWhileTheOutputIsUnchanged) {
  test::TempDir tmp;
  const std::string quiet = tmp.path() + "/quiet/c64music", watched = tmp.path() + "/watched/c64music";
  test::make_collection(quiet, 600, 3, 5);
  test::make_dirs(tmp.path() + "/watched");
  ASSERT_EQ(std::system(("cp -a '" + quiet + "' '" + watched + "'").c_str()), 0);
  const auto plain = test::run_tuvo(quiet, "y\n");
  test::RunOptions terminal;
  terminal.stderr_on_terminal = true;
  const auto shown = test::run_tuvo(watched, "y\n", terminal);
  EXPECT_EQ(shown.status, 0);
  ASSERT_NE(plain.out.find("Conversion time"), std::string::npos) << plain.out;
  EXPECT_EQ(test::with_time_masked(shown.out), test::with_time_masked(plain.out));
  EXPECT_EQ(plain.err, "") << "no progress without a terminal";
  // Drawn at the first tune at least, and cleared at the end.
  EXPECT_NE(shown.err.find("\r1 of 6"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find(" tunes, 0:0"), std::string::npos) << shown.err;
  EXPECT_TRUE(shown.err.ends_with("\r\033[K")) << shown.err;
  auto left = test::files_under(watched), wanted = test::files_under(quiet);
  left.erase("tuvo_2.undo");  // it holds the time each run began
  wanted.erase("tuvo_2.undo");
  EXPECT_EQ(left, wanted);
}

}  // namespace

// The command line: what is accepted, what is refused, and that neither
// --help, --version nor a refused command line touches the collection.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "options/options.h"
#include "support/collection.h"

namespace {

// Takes the arguments by value so it can put "tuvo_2" in front as argv[0] and hand out writable
// pointers into its own strings. Nothing changes args after the pointers are taken, so they stay
// valid through the call. argv ends in nullptr, as a real one does, and argc counts the strings
// without that terminator.
bool parse(std::vector<std::string> args, Options& options, std::string& error) {
  args.insert(args.begin(), "tuvo_2");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data(), options, error);
}

// Each refused row must give exactly its message. The help and version flags are checked only on
// accepted rows, because a refusal leaves nothing in Options to compare.
TEST(ParseOptions, AcceptsWhatItKnowsAndNamesWhatItRefuses) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr when accepted
    bool help, version;
  } cases[] = {
      {{}, nullptr, false, false},  // the plain run
      {{"--help"}, nullptr, true, false},
      {{"-h"}, nullptr, true, false},
      {{"--version"}, nullptr, false, true},
      {{"--vers"}, nullptr, false, true},  // an unambiguous prefix, as getopt_long allows
      {{"--preview", "--json"}, nullptr, false, false},
      {{"--undo", "--preview"}, nullptr, false, false},
      {{"--yes"}, nullptr, false, false},
      {{"--undo", "-y"}, nullptr, false, false},
      {{"--preview", "--yes"}, "option '--yes' answers the questions of a run or an undo; a preview asks none", false,
       false},
      {{"--json"}, "option '--json' goes with '--preview' alone", false, false},
      {{"--undo", "--preview", "--json"}, "option '--json' goes with '--preview' alone", false, false},
      {{"--frob"}, "unknown option '--frob'", false, false},
      {{"-x"}, "unknown option '-x'", false, false},
      {{"-hx"}, "unknown option '-x'", false, false},  // in a group of short options
      {{"--help=yes"}, "option '--help' takes no value", false, false},
      {{"c64music"}, "unexpected argument 'c64music'", false, false},
      {{"--", "--help"}, "unexpected argument '--help'", false, false},
      {{"-"}, "unexpected argument '-'", false, false},
  };
  for (const Case& c : cases) {
    // The first argument labels a failing row; the empty command line shows as "(none)".
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    Options options;
    std::string error;
    const bool ok = parse(c.args, options, error);
    // A row is accepted exactly when it expects no error. A false result with an empty message, or
    // true with a message, both fail here.
    EXPECT_EQ(ok, c.error == nullptr) << name;
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << name;
    } else {
      EXPECT_EQ(options.help, c.help) << name;
      EXPECT_EQ(options.version, c.version) << name;
    }
  }
}

class CommandLineTest : public test::CollectionTest {};

TEST_F(CommandLineTest, InformationAndErrorsChangeNothing) {
  // One tune makes the collection non-empty, so the snapshot would show a file the program moved,
  // renamed or rewrote.
  test::write_tune(at("games/a-f/NIGHTHAR.DAT"), "Night Harbour");
  // Held as std::string so that a string literal followed by + usage builds a std::string.
  const std::string usage = kUsageText;
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    // Information exits 0 and a refused command line exits 2. In both cases standard output and
    // standard error must match exactly.
    int status;
  } cases[] = {
      {{"--help"}, kHelpText, "", 0},
      {{"-h"}, kHelpText, "", 0},
      {{"--version"}, version_text(), "", 0},
      {{"--convert-everything"}, "", "tuvo_2: unknown option '--convert-everything'\n" + usage, 2},
      {{"."}, "", "tuvo_2: unexpected argument '.'\n" + usage, 2},
  };
  // Taken once, before any row, so a change made by any row shows up at that row and at every row
  // after it.
  const std::string before = test::snapshot(root_);
  for (const Case& c : cases) {
    test::RunOptions options;
    options.args = c.args;
    // Answers are there, should the program wrongly start the dialogue.
    const auto run = this->run("y\ny\ny\n", options);
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(test::snapshot(root_), before) << c.args[0];
  }
}

// Help that cannot be written is a failure, said on standard error.
TEST_F(CommandLineTest, AHelpThatCannotBeWrittenFails) {
  for (const char* arg : {"--help", "--version"}) {
    test::RunOptions full;
    full.args = {arg};
    // With standard output full, both --help and --version must exit 1 and print the write error
    // on standard error, with ENOSPC's text.
    full.stdout_full = true;
    const auto run = this->run("", full);
    EXPECT_EQ(run.status, 1) << arg;
    EXPECT_EQ(run.err, "tuvo_2: write error: No space left on device\n") << arg;
  }
}

// The sample generator takes whole numbers in range and nothing else, and
// writes nothing when it refuses one.
TEST(MakeCollection, RefusesNumbersThatAreNotWholeAndInRange) {
  test::TempDir tmp;
  // Each argument breaks the rule a different way: letters, a trailing unit, a sign, an empty
  // value, a value one past a limit, 4294967296 (2^32, one past the largest 32-bit unsigned value)
  // and a percent sign.
  for (const char* arg : {"--tunes=abc", "--tunes=3k", "--tunes=-1", "--tunes=", "--tunes=100001", "--seed=x",
                          "--seed=4294967296", "--duplicates=101", "--duplicates=5%"}) {
    const std::string dir = tmp.path() + "/sample";
    // The directory is quoted for the shell. The refusal message is discarded, because only the
    // status and the absence of the directory are checked.
    const std::string command = std::string(MAKE_COLLECTION_BINARY) + " '" + dir + "' " + arg + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // std::system returns a wait status. WIFEXITED rules out a crash before WEXITSTATUS is read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arg;
    EXPECT_FALSE(test::exists(dir)) << arg;
  }
}

TEST(HelpText, FitsOneScreen) {
  const std::string help = kHelpText;
  // At most 24 newlines, and at most 80 bytes per line, not counting the newline.
  EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 24);
  std::size_t start = 0;
  // start moves to just past each newline, and end - start is the length of that line. Text after
  // the last newline is not measured.
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
  }
}

TEST(Install, PutsTheProgramAndItsManualPageUnderThePrefix) {
  test::TempDir prefix;
  // Each path is quoted for the shell. The install's own output is discarded, so only its status
  // and the tree it leaves are checked.
  const std::string command = std::string("'") + CMAKE_COMMAND + "' --install '" + TUVO_BUILD_DIR + "' --prefix '" +
                              prefix.path() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The installed tree must hold exactly these entries; an extra or missing file or directory
  // fails.
  EXPECT_EQ(test::list_tree(prefix.path()),
            (std::vector<std::string>{"bin/", "bin/tuvo_2", "share/", "share/man/", "share/man/man1/",
                                      "share/man/man1/tuvo_2.1"}));
  EXPECT_EQ(access((prefix.path() + "/bin/tuvo_2").c_str(), X_OK), 0);
  EXPECT_EQ(test::read_file(prefix.path() + "/share/man/man1/tuvo_2.1"), test::read_file(TUVO_MAN_PAGE));
  // The installed program is the one built.
  EXPECT_EQ(test::read_file(prefix.path() + "/bin/tuvo_2"), test::read_file(TUVO_2_BINARY));
}

TEST(ManualPage, RendersWithoutWarnings) {
  if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is missing; the page is not rendered";
  test::TempDir out;
  // -ww turns on every groff warning and -z discards the rendered page. Warnings go to stderr,
  // which is sent to a file that must stay empty.
  const std::string command = std::string("groff -man -Tutf8 -ww -z '") + TUVO_MAN_PAGE + "' 2>'" + out.path() + "/warnings'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(test::read_file(out.path() + "/warnings"), "");
  // The sections a reader looks for, in the usual order.
  const std::string page = test::read_file(TUVO_MAN_PAGE);
  // at moves to each section it finds, so a section that appears before its predecessor is not
  // found and fails. A missing section leaves at where it was, so the sections after it are still
  // checked.
  std::size_t at = 0;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
    const std::size_t found = page.find(std::string(".SH ") + section + "\n", at);
    EXPECT_NE(found, std::string::npos) << section;
    if (found != std::string::npos) at = found;
  }
}

}  // namespace

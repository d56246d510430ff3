// The dialogue through the real program: banner, questions, preflight
// warnings, and the summary of a conversion with nothing to do.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/collection.h"

namespace {

namespace fs = std::filesystem;
using test::CollectionTest;
using test::kBanner;
using test::kFirstQuestion;
using test::kSuccess;
using test::with_time_masked;

// The whole output of a run declined at the first question: the banner, the question and two line
// breaks, with nothing after them.
const std::string kDeclined = std::string(kBanner) + kFirstQuestion + "\n\n";
// Printed after each preflight warning with no newline of its own, so whatever follows starts
// right after the prompt: a blank line, the next warning or a move line.
const char kQuestion[] = "Do you wish to continue? > ";

// The warning texts must match the program's output byte for byte, since whole outputs are
// compared with EXPECT_EQ. Only this first warning starts without a blank line.
const char kMainDirectoryWarning[] =
    "TUVO (when unzipped) creates a main directory named C64MUSIC.  This directory\n"
    "was not found one level higher from the current location of where the TUVO_2\n"
    "program was executed.  More than likely, you are executing the program from the\n"
    "wrong path.  However, the name of this directory can be changed to whatever\n"
    "name you desire without harming this or the UPDATE program.  If you have\n"
    "renamed the main directory, then it is recommended that you continue.  If you\n"
    "have not renamed the main dir, it is recommended that you re-read the\n"
    "instructions at the start of this program.\n";

const char kMarkerWarning[] =
    "\nPelkora directory not detected!\n"
    "Perhaps you did not follow the directions stated at the start of this program?\n"
    "The TUVO_2 program must be run under the root directory of of TUVO.  Errors\n"
    "will likely occur if you continue.\n";

const char kReleaseWarning[] =
    "\nIt appears that you do not have TUVO 1.6.  In order to gaurentee successful\n"
    " updates in the future, it is highly recommended that you quit this program\n"
    " and update your collection.  Only then should you proceed with TUVO_2.\n";

const char kDocumentWarning[] =
    "\nThe \"/documnts/qm_sids.txt\" file was not found.  TUVO_2 requires TUVO version\n"
    "1.6 in order gaurentee successful updates in the future.  If you are confident\n"
    "that you have TUVO 1.6 AND you have (for whatever reason) removed the\n"
    "aforementioned text file, then it is recommended that you proceed.  If this is\n"
    "not the case, it is recommended that you exit now and update your collection\n"
    "before continuing.\n";

// The end of a run that had nothing to convert, with the elapsed time already masked to T as
// with_time_masked does.
const std::string kEmptyConversion = "\nConversion time = T seconds\n" + std::string(kSuccess);
// What a run prints for the documents directory, the document and the marker
// directory of the prepared collection.
const std::string kMoveDocuments = test::mv_line("./documnts", "DOCUMENTS");
// A rename that changes only case goes through a name with a trailing underscore, so PELKORA to
// Pelkora prints two move lines.
const std::string kMoveMarker = test::mv_line("./PELKORA", "Pelkora_") + test::mv_line("./Pelkora_", "Pelkora");
const std::string kDocumentWritten = "./DOCUMENTS/qm_sids.txt\n";

// The fixture adds a way to move the prepared collection away from the main directory name that
// the first check looks for.
class DialogueTest : public CollectionTest {
 protected:
  // Moves the collection to a main directory of another name.
  void rename_main_directory() {
    // root_ is pointed at the new place so that at(), tree() and run() follow the moved collection
    // for the rest of the test.
    const std::string other = tmp_.path() + "/mysids";
    ASSERT_EQ(std::rename(root_.c_str(), other.c_str()), 0);
    root_ = other;
  }
};

// Any answer but y is a no here. The run prints only the first question, exits 0 and leaves the
// tree as it was.
TEST_F(DialogueTest, AnythingButYAtTheFirstQuestionEndsTheRun) {
  for (const char* input : {"n\n", "N\n", "x\n"}) {
    const auto before = tree();
    const auto run = this->run(input);
    EXPECT_EQ(run.out, kDeclined) << "input: " << input;
    EXPECT_EQ(run.status, 0) << "input: " << input;
    EXPECT_EQ(tree(), before) << "input: " << input;
  }
}

// The four blocks share one collection and build on each other. The main directory stays renamed
// throughout, the marker is removed in the second block and made again in the third, and each
// block after the first needs a y for the main directory warning.
TEST_F(DialogueTest, EachDeclinedWarningEndsTheRunUntouched) {
  const std::string head = std::string(kBanner) + kFirstQuestion + "\n\n";
  {
    SCOPED_TRACE("main directory not found");
    rename_main_directory();
    const auto run = this->run("y\nn\n");
    EXPECT_EQ(run.out, head + kMainDirectoryWarning + kQuestion + "\n\n");
    EXPECT_EQ(run.status, 0);
  }
  {
    SCOPED_TRACE("marker directory not found");
    rename_main_directory();
    ASSERT_EQ(rmdir(at("PELKORA").c_str()), 0);
    const auto run = this->run("y\ny\nn\n");
    EXPECT_EQ(run.out, head + kMainDirectoryWarning + kQuestion + "\n\n" + kMarkerWarning + kQuestion);
    EXPECT_EQ(run.status, 0);
  }
  {
    SCOPED_TRACE("document not found");
    test::make_dirs(at("PELKORA"));
    ASSERT_EQ(std::remove(at("documnts/qm_sids.txt").c_str()), 0);
    const auto run = this->run("y\ny\nn\n");
    EXPECT_EQ(run.out, head + kMainDirectoryWarning + kQuestion + "\n\n" + kDocumentWarning + kQuestion);
    EXPECT_EQ(run.status, 0);
  }
  {
    SCOPED_TRACE("release 1.6 not on line 5");
    test::write_file(at("documnts/qm_sids.txt"), "a\nb\nc\nrelease 1.6\nrelease 1.5\n");
    const auto run = this->run("y\nY\nN\n");
    EXPECT_EQ(run.out, head + kMainDirectoryWarning + kQuestion + "\n\n" + kReleaseWarning + kQuestion);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(test::read_file(at("documnts/qm_sids.txt")), "a\nb\nc\nrelease 1.6\nrelease 1.5\n");
  }
}

TEST_F(DialogueTest, ReleaseCheckLooksForOneDotSixAnywhereOnLineFive) {
  struct Case {
    const char* document;
    bool passes;
  } cases[] = {
      {"1\n2\n3\n4\n                  release 1.6\n6\n", true},
      {"1\n2\n3\n4\nrelease 11.6\n", true},  // containment, not a version match
      {"1\n2\n3\n4\n1.61", true},
      {"1\r\n2\r\n3\r\n4\r\nrelease 1.6\r\n", true},
      {"1\n2\n3\nrelease 1.6\n5\n", false},  // on line 4 only
      {"1\n2\n3\n4\n", false},               // line 5 reads as empty
      {"", false},
  };
  for (const Case& c : cases) {
    // Each case meets a document of its own, as if no run had been here.
    std::remove(at("tuvo_2.undo").c_str());
    test::write_file(at("documnts/qm_sids.txt"), c.document);
    // The second answer n is read only when the release warning is asked. A passing case goes
    // straight to the conversion, whose moves and written files vary, so only "Conversion time" is
    // looked for.
    const auto run = this->run("y\nn\n");
    const std::string want = std::string(kBanner) + kFirstQuestion + "\n\n" +
                             (c.passes ? "" : std::string(kReleaseWarning) + kQuestion);
    if (c.passes) {
      EXPECT_NE(run.out.find("Conversion time"), std::string::npos) << c.document;
    } else {
      EXPECT_EQ(run.out, want) << c.document;
    }
  }
}

// The main directory, marker and document checks all fail and each warning is answered y, in that
// order. No release warning appears while the document is missing, and the conversion moves
// documnts but writes no document.
TEST_F(DialogueTest, ARunThatAsksFourQuestions) {
  rename_main_directory();
  ASSERT_EQ(rmdir(at("PELKORA").c_str()), 0);
  ASSERT_EQ(std::remove(at("documnts/qm_sids.txt").c_str()), 0);
  const auto run = this->run("y\ny\ny\ny\n");
  EXPECT_EQ(with_time_masked(run.out),
            std::string(kBanner) + kFirstQuestion + "\n\n" + kMainDirectoryWarning + kQuestion +
                "\n\n" + kMarkerWarning + kQuestion + kDocumentWarning + kQuestion + kMoveDocuments +
                kEmptyConversion);
  EXPECT_EQ(run.status, 0);
  // Nothing failed during the conversion, so no error log file is created.
  EXPECT_FALSE(test::exists(at("tuvo_2.err")));
}

// No answer is no: in a tree that fails every check, the end of input at
// any question changes nothing, says so on one line, and exits 0.
TEST_F(DialogueTest, EndOfInputAtAnyQuestionChangesNothing) {
  // The tree fails every check, and each case ends the input after zero to three answers. Blank
  // lines are passed over, so "   \n\n" reaches the end of input just as "" does.
  rename_main_directory();
  ASSERT_EQ(rmdir(at("PELKORA").c_str()), 0);
  const std::string head = std::string(kBanner) + kFirstQuestion + "\n\n";
  const std::string main_asked = head + kMainDirectoryWarning + kQuestion + "\n\n";
  const std::string marker_asked = main_asked + kMarkerWarning + kQuestion;
  const std::string no_answer = "No answer came (end of input), so nothing was changed.\n";
  // On the first pass the document says release 1.5, so the last question asked is the release
  // warning. On the second pass the file is removed, so it is the document warning instead.
  for (const bool document : {true, false}) {
    if (document) {
      test::write_file(at("documnts/qm_sids.txt"), "release 1.5\n");
    } else {
      ASSERT_EQ(std::remove(at("documnts/qm_sids.txt").c_str()), 0);
    }
    const struct {
      const char* input;
      std::string out;
    } cases[] = {
        {"", head + no_answer},
        {"   \n\n", head + no_answer},
        {"y\n", main_asked + no_answer},
        {"y\ny\n", marker_asked + "\n" + no_answer},
        {"y\ny\ny\n", marker_asked + (document ? kReleaseWarning : kDocumentWarning) + kQuestion + "\n" + no_answer},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(document ? "not release 1.6" : "no document") + ", input '" + c.input + "'");
      const auto before = test::snapshot(root_);
      const auto run = this->run(c.input);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(test::snapshot(root_), before);
    }
  }
}

// --yes answers the first question as a typed y does; a warning stops it
// before any change, as --yes answers no warning.
TEST_F(DialogueTest, YesConsentsButAnswersNoWarning) {
  {
    // A --yes run with empty input must match a typed y on a copy of the same collection, in both
    // output and files. After that, --undo -y must bring back every file.
    SCOPED_TRACE("a prepared collection, converted and undone");
    test::write_tune(at("PELKORA/SONG.DAT"), "Song");
    const auto original = test::files_under(root_);
    test::TempDir other;
    // cp -a copies the tree into a main directory also named c64music, so both runs meet the same
    // main directory name.
    ASSERT_EQ(std::system(("cp -a '" + root_ + "' '" + other.path() + "/c64music'").c_str()), 0);
    const auto typed = test::run_tuvo(other.path() + "/c64music", "y\n");
    test::RunOptions yes;
    yes.args = {"--yes"};
    const auto run = this->run("", yes);
    EXPECT_EQ(with_time_masked(run.out), with_time_masked(typed.out));
    EXPECT_EQ(run.status, 0);
    auto converted = test::files_under(root_), wanted = test::files_under(other.path() + "/c64music");
    converted.erase("tuvo_2.undo");  // the new files' numbers differ
    wanted.erase("tuvo_2.undo");
    EXPECT_EQ(converted, wanted);
    yes.args = {"--undo", "-y"};
    const auto undone = this->run("", yes);
    EXPECT_EQ(undone.status, 0) << undone.out;
    EXPECT_EQ(test::files_under(root_), original);
  }
  // The only line expected on standard error when --yes meets a warning.
  const std::string yes_line =
      "tuvo_2: --yes does not answer warnings, so nothing was changed; start tuvo_2 without --yes to answer it\n";
  const std::string head = std::string(kBanner) + kFirstQuestion + "\n\n";
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* warning;
  } cases[] = {
      {"the document gone", [&] { ASSERT_EQ(std::remove(at("documnts/qm_sids.txt").c_str()), 0); }, kDocumentWarning},
      {"not release 1.6", [&] { test::write_file(at("documnts/qm_sids.txt"), "release 1.5\n"); }, kReleaseWarning},
      {"no marker", [&] { fs::remove_all(at("PELKORA")); }, kMarkerWarning},
      {"another main directory", [&] { rename_main_directory(); }, kMainDirectoryWarning},
  };
  // Each case rebuilds the prepared collection from nothing, because the spoilers remove parts of
  // it or move root_ itself. Then exactly one check is spoiled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    root_ = tmp_.path() + "/c64music";
    test::make_dirs(at("PELKORA"));
    test::write_file(at("documnts/qm_sids.txt"), test::kReleaseDocument);
    test::write_tune(at("PELKORA/SONG.DAT"), "Song");
    c.spoil();
    const auto before = test::snapshot(root_);
    test::RunOptions options;
    options.args = {"--yes"};
    // Typed answers are supplied, yet the output ends at the warning with no question after it,
    // the status is 1 and the snapshot is unchanged.
    const auto run = this->run("y\ny\ny\ny\n", options);
    EXPECT_EQ(run.out, head + c.warning);
    EXPECT_EQ(run.err, yes_line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(test::snapshot(root_), before);
  }
}

// The undo's question too: no answer undoes nothing.
TEST_F(DialogueTest, EndOfInputAtTheUndoQuestionUndoesNothing) {
  // The conversion writes tuvo_2.undo, which gives --undo a record to ask about.
  ASSERT_EQ(run("y\n").status, 0);
  const auto before = test::snapshot(root_);
  test::RunOptions undo;
  undo.args = {"--undo"};
  const auto run = this->run("", undo);
  EXPECT_TRUE(run.out.ends_with("Do you wish to continue? (Y/N) > \n\nNo answer came (end of input), so nothing was "
                                "changed.\n"))
      << run.out;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(test::snapshot(root_), before);
}

TEST_F(DialogueTest, OneAnswerPerLine) {
  // "yes" answers y to the first question; the rest of its line is dropped,
  // so the next question waits for the next line, whose n declines.
  rename_main_directory();
  ASSERT_EQ(rmdir(at("PELKORA").c_str()), 0);
  // In the last input the leading blanks are skipped and the empty line is passed over, so "nope"
  // is the answer to the main directory warning.
  for (const char* input : {"yes\nn\n", "y s\nno\ny\n", "  Yup \t\n\nnope\n"}) {
    const auto before = tree();
    const auto run = this->run(input);
    EXPECT_EQ(run.out, std::string(kBanner) + kFirstQuestion + "\n\n" + kMainDirectoryWarning + kQuestion + "\n\n")
        << input;
    EXPECT_EQ(run.status, 0) << input;
    EXPECT_EQ(tree(), before) << input;
  }
}

// A prepared collection raises no warning. The single Y leads straight to the moves of documnts
// and the marker directory, then the rewritten document, then the summary.
TEST_F(DialogueTest, ConsentInAPreparedCollectionRunsToSuccess) {
  const auto run = this->run("Y\n");
  EXPECT_EQ(with_time_masked(run.out), std::string(kBanner) + kFirstQuestion + "\n\n" + kMoveDocuments +
                                           kMoveMarker + kDocumentWritten + kEmptyConversion);
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(test::exists(at("tuvo_2.err")));
}

}  // namespace

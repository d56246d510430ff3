// A run that finds the record of earlier runs: one that continues a stopped
// conversion, and one in a collection whose conversion ended.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "support/collection.h"

namespace {

using test::files_under;
using test::RunOptions;
using test::TempDir;

const char kNoAnswerNeeded[] = "y\n";

// The paths whose bytes differ between |a| and |b|, or that only one has.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, bytes] : a) {
    const auto it = b.find(path);
    if (it == b.end()) out += "only in the first: " + path + "\n";
    else if (it->second != bytes) out += "differs: " + path + "\n";
  }
  for (const auto& [path, bytes] : b) {
    if (a.count(path) == 0) out += "only in the second: " + path + "\n";
  }
  return out;
}

class EarlierRunTest : public ::testing::Test {
 protected:
  EarlierRunTest() {
    for (const char* dir : {"/master", "/clean", "/run"}) test::make_dirs(tmp_.path() + dir);
    test::make_collection(master_, 400, 7, 5);
    copy(master_, clean_);
    clean_run_ = test::run_tuvo(clean_, "y\n");
  }

  static void copy(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::system(("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'").c_str()), 0);
  }
  // The number of the first line of the clean run's output for which
  // |is_it| holds, counting from 1.
  template <typename F>
  int line_where(F is_it) const {
    int n = 0;
    for (std::size_t pos = 0, end; (end = clean_run_.out.find('\n', pos)) != std::string::npos; pos = end + 1) {
      ++n;
      if (is_it(std::string_view(clean_run_.out).substr(pos, end - pos))) return n;
    }
    return 0;
  }

  TempDir tmp_;
  // Each a main directory named as the checks expect it.
  std::string master_ = tmp_.path() + "/master/c64music";
  std::string clean_ = tmp_.path() + "/clean/c64music";
  std::string root_ = tmp_.path() + "/run/c64music";
  test::RunResult clean_run_;
};

// Stopped among the tunes, or just after the documents directory moved, and
// started again: it says that it continues, gives no warning about what the
// first run moved, and ends where a run that was never stopped ends.
TEST_F(EarlierRunTest, AStoppedRunIsContinuedWithoutWarningsAboutItself) {
  ASSERT_NE(clean_run_.out.find("Conversion was successful") + clean_run_.out.find("errors detected"),
            2 * std::string::npos)
      << clean_run_.out;
  const int documents_moved = line_where([](std::string_view l) { return l.find("'DOCUMENTS'") != l.npos; });
  const int first_tune = line_where([](std::string_view l) { return l.ends_with(".sid"); });
  ASSERT_GT(documents_moved, 0);
  ASSERT_GT(first_tune, documents_moved);
  for (const int after : {documents_moved, first_tune + 40}) {
    SCOPED_TRACE("stopped after line " + std::to_string(after));
    copy(master_, root_);
    RunOptions stop;
    stop.signal_after_lines = after;
    stop.signal = SIGINT;
    const auto stopped = test::run_tuvo(root_, "y\n", stop);
    ASSERT_EQ(stopped.signal, SIGINT) << stopped.err;
    const auto again = test::run_tuvo(root_, kNoAnswerNeeded);
    const std::string head = std::string(test::kBanner) + "This run continues the conversion that a run began on ";
    EXPECT_TRUE(again.out.starts_with(head)) << again.out.substr(0, 2000);
    const std::size_t line_end = again.out.find('\n', head.size());
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_TRUE(std::string_view(again.out).substr(0, line_end).ends_with(", which was stopped before its end."));
    EXPECT_EQ(again.out.substr(line_end + 1, std::string(test::kFirstQuestion).size() + 2),
              std::string(test::kFirstQuestion) + "\n\n");
    EXPECT_EQ(again.out.find("was not found"), std::string::npos) << "no warning about the document";
    EXPECT_EQ(again.status, 0);
    auto converted = files_under(root_);
    auto wanted = files_under(clean_);
    converted.erase("tuvo_2.undo");
    wanted.erase("tuvo_2.undo");
    EXPECT_EQ(differences(converted, wanted), "");
  }
}

// A collection converted to its end is left alone: one line says so, and
// nothing changes, its record included. Once new 8.3 tunes come in, a run
// converts them, and one undo gives back the collection as it first was.
TEST_F(EarlierRunTest, AFinishedCollectionIsLeftAloneUntilItGainsTunes) {
  copy(master_, root_);
  auto before_any = files_under(root_);
  ASSERT_EQ(test::run_tuvo(root_, "y\n").status, 0);
  const std::string converted = test::snapshot(root_);
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "preview" : "run");
    RunOptions options;
    if (preview) options.args = {"--preview"};
    const auto again = test::run_tuvo(root_, "y\ny\ny\ny\n", options);
    // The preview's heading, then the run's one line, as a note.
    const std::string heading = preview ? "Preview: what tuvo_2 would do in this collection. Nothing is changed.\n\n" : "";
    const std::string line = heading + (preview ? "note: " : "") + "This collection was converted on ";
    EXPECT_TRUE(again.out.starts_with(line)) << again.out.substr(0, 2000);
    EXPECT_TRUE(again.out.ends_with(", and nothing is left to convert: nothing was changed.\n")) << again.out;
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), preview ? 3 : 1);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(test::snapshot(root_), converted);
  }

  const char* const added[] = {"NEWONE.DAT", "NEWTWO.DAT", "NEWTRE.DAT"};
  for (const char* name : added) {
    test::write_tune(root_ + "/DEMOS/" + name, std::string("Added ") + name);
    // The undo gives them back too, where the release 1.6 layout has them.
    before_any[std::string("demos/") + name] = test::read_file(root_ + "/DEMOS/" + name);
  }
  const auto chained = test::run_tuvo(root_, "y\n");
  EXPECT_EQ(chained.status, 0);
  int written = 0;
  for (std::size_t pos = 0, end; (end = chained.out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    written += std::string_view(chained.out).substr(pos, end - pos).ends_with(".sid");
  }
  EXPECT_EQ(written, 3) << chained.out;
  for (const char* name : added) EXPECT_FALSE(test::exists(root_ + "/DEMOS/" + name)) << name;
  RunOptions undo;
  undo.args = {"--undo"};
  const auto undone = test::run_tuvo(root_, "y\n", undo);
  EXPECT_EQ(undone.status, 0) << undone.out;
  EXPECT_EQ(differences(files_under(root_), before_any), "");
}

}  // namespace

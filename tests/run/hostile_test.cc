// A collection that fights back, converted by root: another user's files,
// hard-link snapshots, names and files made to trick the program, and a
// process that races it. Nothing outside the collection is touched, owners
// are kept, and every result is reported as it is.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/checks.h"
#include "support/collection.h"
#include "support/disk.h"

namespace {

using test::exists;
using test::read_file;
using test::write_file;
using test::write_tune;

constexpr uid_t kNobody = 65534;
constexpr char kAnswers[] = "y\ny\ny\ny\n";

// A process that does |step| over and over until it is stopped: the racing
// helper of a test, with a bound on its life should the test forget it.
class Racer {
 public:
  explicit Racer(const std::function<void()>& step) {
    pid_ = fork();
    if (pid_ == 0) {
      alarm(120);
      for (;;) step();
    }
  }
  ~Racer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;

 private:
  pid_t pid_;
};

class HostileTest : public test::CollectionTest {
 protected:
  std::string beside(const std::string& relative) const { return tmp_.path() + "/" + relative; }
  static bool can_run_as_nobody() { return access("/usr/bin/setpriv", X_OK) == 0; }
  // Gives the collection, and all in it, to the user nobody.
  void give_to_nobody() const {
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + root_ + "'").c_str()), 0);
  }
  static uid_t owner_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  std::string log() const { return exists(at("tuvo_2.err")) ? read_file(at("tuvo_2.err")) : ""; }
  static test::RunOptions undo_options() {
    test::RunOptions undo;
    undo.args = {"--undo"};
    return undo;
  }
};

// The log is opened once, without following a link, and emptied through
// that descriptor: a link swapped in for it between a look and an open can
// never make root empty or write another file.
TEST_F(HostileTest, ALogSwappedForALinkNeverReachesOutside) {
  const std::string victim = beside("root-only.conf");
  write_file(victim, "secret settings\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  give_to_nobody();
  const std::string log = at("tuvo_2.err"), link = at(".link"), plain = at(".plain");
  Racer racer([&] {
    symlink(victim.c_str(), link.c_str());
    rename(link.c_str(), log.c_str());
    close(open(plain.c_str(), O_WRONLY | O_CREAT, 0644));
    rename(plain.c_str(), log.c_str());
  });
  for (int round = 0; round < 300; ++round) {
    run("y\ny\ny\n");
    ASSERT_EQ(read_file(victim), "secret settings\n") << "round " << round;
  }
}

// Modes and times are set through a descriptor opened without following a
// link: an undo that renames a tune back and then sets its mode never
// changes a file that a link swapped in meanwhile leads to.
TEST_F(HostileTest, AnUndoNeverSetsAModeThroughALinkSwappedIn) {
  const std::string victim = beside("root-only.key");
  write_file(victim, "key");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  for (int i = 0; i < 300; ++i) write_tune(at("mystuff/T" + std::to_string(i) + ".DAT"), "Tune " + std::to_string(i));
  // Group- and world-writable tunes, so that the undo gives that mode back.
  ASSERT_EQ(std::system(("chmod 0666 '" + at("mystuff") + "'/*").c_str()), 0);
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(run(kAnswers).status, 0);
    const std::string dir = at("mystuff");
    // Each tune renamed back to its old name is swapped for a link the moment
    // the directory tells of it.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO), 0);
    Racer racer([&] {
      alignas(inotify_event) char events[4096];
      const ssize_t got = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len > 0 ? e->name : "";
        if (!name.ends_with(".DAT")) continue;
        const std::string link = dir + "/.l" + name;
        symlink(victim.c_str(), link.c_str());
        rename(link.c_str(), (dir + "/" + name).c_str());
      }
    });
    run("y\n", undo_options());
    close(watch);
    EXPECT_EQ(test::mode_of(victim), 0600u) << "round " << round;
  }
  EXPECT_EQ(read_file(victim), "key");
}

// A snapshot made with hard links (cp -al, rsnapshot) shares the record
// with the live collection: each keeps its own, and each undoes alone.
TEST_F(HostileTest, ASnapshotMadeWithHardLinksKeepsItsOwnRecord) {
  test::make_collection(root_, 200, 4);
  ASSERT_EQ(run(kAnswers).status, 0);
  const std::string snapshot = beside("snapshot");
  ASSERT_EQ(std::system(("cp -al '" + root_ + "' '" + snapshot + "'").c_str()), 0);
  const std::string shared = read_file(at("tuvo_2.undo"));
  const test::RunResult live = run("y\n", undo_options());
  EXPECT_EQ(live.status, 0) << live.out;
  EXPECT_EQ(read_file(snapshot + "/tuvo_2.undo"), shared);
  const test::RunResult other = test::run_tuvo(snapshot, "y\n", undo_options());
  EXPECT_EQ(other.status, 0) << other.out;
  EXPECT_EQ(test::tree_state(snapshot), test::tree_state(root_));
}

// A record or a log that is a hard link to a file outside is never written
// through: that file keeps every byte.
TEST_F(HostileTest, ARecordOrLogLinkedToAFileOutsideLeavesItsBytes) {
  write_tune(at("mystuff/FIRST.DAT"), "First");
  ASSERT_EQ(run(kAnswers).status, 0);
  // The record as it stands is linked from outside; so is the log.
  const std::string outside_record = beside("record-copy"), outside_log = beside("notes.txt");
  ASSERT_EQ(link(at("tuvo_2.undo").c_str(), outside_record.c_str()), 0);
  const std::string kept = read_file(outside_record);
  write_file(outside_log, "my notes\n");
  ASSERT_EQ(link(outside_log.c_str(), at("tuvo_2.err").c_str()), 0);
  write_tune(at("mystuff/SECOND.DAT"), "Second");
  write_tune(at("mystuff/SECOND2.DAT"), "Second");  // an error, for the log
  ASSERT_EQ(run(kAnswers).status, 0);
  EXPECT_EQ(read_file(outside_record), kept);
  EXPECT_EQ(read_file(outside_log), "my notes\n");
  EXPECT_NE(read_file(at("tuvo_2.undo")), kept);
  EXPECT_EQ(log(), "Duplicate File? : ./mystuff/SECOND2.DAT\n");
}

// Root converting a user's collection leaves it the user's: every new file
// gets the owner of the file it replaces, the record and the log that of
// the collection; the user can then undo it alone.
TEST_F(HostileTest, RootConvertingAUsersCollectionKeepsItTheirs) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "setpriv is missing; cannot run as another user";
  test::make_collection(root_, 100, 6);
  write_tune(at("mystuff/TWICE1.DAT"), "Twice");
  write_tune(at("mystuff/TWICE2.DAT"), "Twice");  // an error, for the log
  give_to_nobody();
  const auto before = test::tree_state(root_);
  ASSERT_EQ(run(kAnswers).status, 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(owner_of(entry.path().string()), kNobody) << entry.path();
  }
  EXPECT_TRUE(exists(at("tuvo_2.err")));
  test::RunOptions as_nobody = undo_options();
  as_nobody.unprivileged = true;
  const test::RunResult undone = run("y\n", as_nobody);
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  EXPECT_EQ(test::tree_state(root_), before) << test::differences(before, test::tree_state(root_));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_EQ(owner_of(entry.path().string()), kNobody) << entry.path();
  }
}

// A tune whose title gives no name, and whose old name is no 8.3 name, gets
// a name made to the naming rule: never a hidden one, never one that keeps
// the old name's odd bytes or length.
TEST_F(HostileTest, OldNamesThatAreNoDosNamesAreMadeToTheRule) {
  write_tune(at("a/.DAT"), "####");
  write_tune(at("b/   .DAT"), "####");
  write_tune(at("c/LINE\nBREAK.DAT"), "####");
  write_tune(at("d/" + std::string(200, 'Q') + ".DAT"), "####");
  write_tune(at("e/NIGHTHAR.DAT"), "####");  // an 8.3 name keeps its rule
  ASSERT_EQ(run(kAnswers).status, 0);
  EXPECT_EQ(test::list_tree(at("a")), std::vector<std::string>{"Untitled.sid"});
  EXPECT_EQ(test::list_tree(at("b")), std::vector<std::string>{"Untitled.sid"});
  EXPECT_EQ(test::list_tree(at("c")), std::vector<std::string>{"Line_break.sid"});
  EXPECT_EQ(test::list_tree(at("d")), std::vector<std::string>{"Q" + std::string(26, 'q') + ".sid"});
  EXPECT_EQ(test::list_tree(at("e")), std::vector<std::string>{"Nighthar.sid"});
}

// A tune whose old file cannot be deleted is an error: its copy is taken
// back, so that only the old file stays, and the log says so.
TEST_F(HostileTest, AnOldFileThatCannotBeDeletedIsAnErrorAndItsCopyGoes) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "setpriv is missing; cannot run as another user";
  // Root's tune in a directory anyone may write but only owners delete in.
  write_tune(at("shared/ROOTS.DAT"), "Roots Tune");
  write_tune(at("mystuff/MINE.DAT"), "Mine");
  give_to_nobody();
  ASSERT_EQ(chown(at("shared").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
  ASSERT_EQ(chown(at("shared/ROOTS.DAT").c_str(), 0, 0), 0);
  test::RunOptions as_nobody;
  as_nobody.unprivileged = true;
  const test::RunResult run = this->run(kAnswers, as_nobody);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(test::list_tree(at("shared")), std::vector<std::string>{"ROOTS.DAT"});
  EXPECT_EQ(log(), "Undeletable File? : ./shared/ROOTS.DAT\n");
  EXPECT_NE(run.out.find("\n1 errors detected."), std::string::npos) << run.out;
  EXPECT_TRUE(exists(at("mystuff/Mine.sid")));
  // The undo finds nothing of it to do.
  EXPECT_EQ(this->run("y\n", [] {
              test::RunOptions o = undo_options();
              o.unprivileged = true;
              return o;
            }()).status,
            0);
  EXPECT_TRUE(exists(at("shared/ROOTS.DAT")));
}

// With chattr: an immutable tune cannot be deleted, and a directory that
// only takes new names keeps both.
TEST_F(HostileTest, ImmutableFilesAndAppendOnlyDirectories) {
  write_tune(at("fixed/STONE.DAT"), "Stone");
  write_tune(at("grows/ADDED.DAT"), "Added");
  if (std::system(("chattr +i '" + at("fixed/STONE.DAT") + "' 2>/dev/null").c_str()) != 0 ||
      std::system(("chattr +a '" + at("grows") + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr is refused on this file system";
  }
  const test::RunResult run = this->run(kAnswers);
  std::system(("chattr -i '" + at("fixed/STONE.DAT") + "'; chattr -a '" + at("grows") + "'").c_str());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(test::list_tree(at("fixed")), std::vector<std::string>{"STONE.DAT"});
  EXPECT_EQ(test::list_tree(at("grows")), (std::vector<std::string>{"ADDED.DAT", "Added.sid"}));
  const std::string lines = log();
  EXPECT_NE(lines.find("Undeletable File? : ./fixed/STONE.DAT\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Undeletable File, Copy Kept? : ./grows/ADDED.DAT\n"), std::string::npos) << lines;
  EXPECT_NE(run.out.find("\n2 errors detected."), std::string::npos) << run.out;
}

// A tuvo_2.undo that is not a record makes the run, the preview and the
// undo stop before any change: they say why and what to do, and exit 1.
TEST_F(HostileTest, AFileNamedAsTheRecordThatIsNotOneStopsEverything) {
  write_tune(at("mystuff/TUNE.DAT"), "Tune");
  for (const std::string& notes : {std::string("notes of mine\n"), std::string("notes of mine"),
                                   std::string("{\"tuvo_2_undo\":2}\nmore notes\n")}) {
    SCOPED_TRACE(notes);
    write_file(at("tuvo_2.undo"), notes);
    const std::string before = test::snapshot(root_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--preview"}, {"--undo"}, {"--undo", "--preview"}}) {
      test::RunOptions options;
      options.args = args;
      const test::RunResult r = run(kAnswers, options);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find("ove it out of the collection"), std::string::npos) << r.err;
      EXPECT_EQ(test::snapshot(root_), before);
    }
  }
}

// A tune still being written while it is copied is refused and keeps its
// old name, or is copied whole as it was: whatever the record says of a
// converted tune is what its new file holds, and the undo gives it back.
TEST_F(HostileTest, ATuneThatGrowsWhileItIsCopied) {
  std::vector<std::string> growing;
  for (int i = 0; i < 40; ++i) {
    const std::string path = at("growing/G" + std::to_string(i) + ".DAT");
    write_file(path, test::psid_file("Grow " + std::to_string(i), 60000 + 200 * i));
    growing.push_back(path);
  }
  Racer racer([&] {
    for (const std::string& path : growing) {
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) continue;
      const std::string more(100, 'g');
      if (write(fd, more.data(), more.size()) < 0) {
      }
      close(fd);
    }
  });
  const test::RunResult run = this->run(kAnswers);
  EXPECT_EQ(run.status, 0);
  // Every line of the log names a tune that stayed.
  for (const std::string& line : test::lines_of(log())) {
    EXPECT_TRUE(line.starts_with("Changing File? : ./growing/") || line.starts_with("Oversized File? : ./growing/"))
        << line;
    EXPECT_TRUE(exists(at(line.substr(line.find(": ./") + 4)))) << line;
  }
  const test::RunResult undone = this->run("y\n", undo_options());
  EXPECT_EQ(undone.status, 0) << undone.out;
  EXPECT_NE(undone.out.find("the collection is as it was"), std::string::npos) << undone.out;
}

// Every file system the run or the undo changed is synced before its last
// line: a disk mounted inside the collection, copied right after it, holds
// the conversion, and then the undo.
TEST_F(HostileTest, EveryFileSystemChangedIsSyncedBeforeTheLastLine) {
  // The documents directory is another disk, with a tune on it too.
  std::filesystem::remove_all(at("documnts"));
  test::make_dirs(at("DOCUMENTS"));
  test::ScopedDisk disk(test::DiskKind::Ext4, tmp_.path(), at("DOCUMENTS"));
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  write_file(at("DOCUMENTS/QM_SIDS.TXT"), test::kReleaseDocument);
  write_tune(at("DOCUMENTS/FAR.DAT"), "Far Away");
  // The image as it would be after a power cut, read back through a copy
  // (mounted as after one, its journal replayed): what the run did not sync
  // is still in the memory of the mounted one.
  const auto image_holds = [&](const std::string& name, const std::string& text) {
    const std::string copy = beside("copy.img"), look = beside("look");
    std::filesystem::remove(copy);
    test::make_dirs(look);
    const std::string command = "cp --sparse=always '" + disk.image() + "' '" + copy + "' && mount -o loop '" +
                                copy + "' '" + look + "' && grep -q '" + text + "' '" + look + "/" + name +
                                "'; r=$?; umount '" + look + "' 2>/dev/null; exit $r";
    return std::system(command.c_str()) == 0;
  };
  ASSERT_EQ(run(kAnswers).status, 0);
  EXPECT_TRUE(image_holds("Far_Away.sid", "PSID"));
  EXPECT_TRUE(image_holds("QM_SIDS.TXT", "release 2.0"));
  ASSERT_EQ(run("y\n", undo_options()).status, 0);
  EXPECT_TRUE(image_holds("FAR.DAT", "PSID"));
  EXPECT_TRUE(image_holds("QM_SIDS.TXT", "release 1.6"));
}

// A file larger than any tune can be is refused unread, however it starts:
// a sparse file of gigabytes is never copied densely.
TEST_F(HostileTest, AFileLargerThanAnyTuneIsRefusedUnread) {
  const std::string big = at("mystuff/BIG.DAT");
  write_file(big, test::psid_file("Big"));
  ASSERT_EQ(truncate(big.c_str(), 8LL << 30), 0);
  const test::RunResult run = this->run(kAnswers);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(log(), "Oversized File? : ./mystuff/BIG.DAT\n");
  EXPECT_EQ(test::list_tree(at("mystuff")), std::vector<std::string>{"BIG.DAT"});
  struct stat st;
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// A name's control bytes are shown escaped, in the log, on the console and
// in the preview's text: a newline in a name cannot forge a line of the log,
// nor an escape sequence reach the terminal.
TEST_F(HostileTest, ControlBytesInNamesAreShownEscaped) {
  write_tune(at("mystuff/X.DAT\nUnmoved Directory? : games"), "Same Title");
  write_tune(at("mystuff/X.DAT"), "Same Title");
  write_tune(at("mystuff/\x1b[31mRED.DAT"), "Red");
  write_tune(at("mystuff/BACK\\SLASH.DAT"), "Back Slash");
  const test::RunResult run = this->run(kAnswers);
  const std::string lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_TRUE(lines == "Duplicate File? : ./mystuff/X.DAT\\nUnmoved Directory? : games\n" ||
              lines == "Duplicate File? : ./mystuff/X.DAT\n")
      << lines;
  EXPECT_NE(run.out.find("\n1 errors detected."), std::string::npos);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_NE(run.out.find("./mystuff/Red.sid\n"), std::string::npos);
  EXPECT_NE(run.out.find("./mystuff/Back_Slash.sid\n"), std::string::npos);
  ASSERT_EQ(this->run("y\n", undo_options()).status, 0);
  test::RunOptions preview;
  preview.args = {"--preview"};
  const test::RunResult planned = this->run("", preview);
  EXPECT_EQ(planned.out.find('\x1b'), std::string::npos);
  EXPECT_NE(planned.out.find("convert: ./mystuff/\\x1b[31mRED.DAT -> ./mystuff/Red.sid\n"), std::string::npos)
      << planned.out;
  EXPECT_NE(planned.out.find("./mystuff/BACK\\\\SLASH.DAT"), std::string::npos) << planned.out;
}

// A document that is a symbolic link is left, link and file, and logged:
// the undo then has nothing to give back of it.
TEST_F(HostileTest, ADocumentThatIsALinkStaysALink) {
  write_file(at("notes/qm_sids.txt"), test::kReleaseDocument);
  ASSERT_EQ(unlink(at("documnts/qm_sids.txt").c_str()), 0);
  ASSERT_EQ(symlink("../notes/qm_sids.txt", at("documnts/qm_sids.txt").c_str()), 0);
  const test::RunResult run = this->run(kAnswers);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(log(), "Unconverted Document? : ./DOCUMENTS/qm_sids.txt\n");
  std::string target;
  target.resize(64);
  target.resize(static_cast<std::size_t>(readlink(at("DOCUMENTS/qm_sids.txt").c_str(), target.data(), target.size())));
  EXPECT_EQ(target, "../notes/qm_sids.txt");
  EXPECT_EQ(read_file(at("notes/qm_sids.txt")), test::kReleaseDocument);
}

// The program's own files are never read whole: a record, or a temporary
// file beside the document, of gigabytes costs no memory, and is not
// emptied.
TEST_F(HostileTest, HugeFilesUnderTheProgramsOwnNamesCostNoMemory) {
  write_tune(at("mystuff/TUNE.DAT"), "Tune");
  test::RunOptions small;
  small.memory_limit = 256u << 20;
  {
    SCOPED_TRACE("a huge record");
    write_file(at("tuvo_2.undo"), "{\"tuvo_2_undo\":2}\n");
    ASSERT_EQ(truncate(at("tuvo_2.undo").c_str(), 8LL << 30), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--preview"}, {"--undo", "--preview"}}) {
      small.args = args;
      const test::RunResult r = run(kAnswers, small);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.signal, 0);
    }
    struct stat st;
    ASSERT_EQ(stat(at("tuvo_2.undo").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8LL << 30);
    ASSERT_EQ(unlink(at("tuvo_2.undo").c_str()), 0);
  }
  {
    SCOPED_TRACE("a huge temporary file beside the document");
    write_file(at("documnts/xtempx.txt"), "");
    ASSERT_EQ(truncate(at("documnts/xtempx.txt").c_str(), 8LL << 30), 0);
    small.args = {};
    const test::RunResult r = run(kAnswers, small);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log(), "Unconverted Document? : ./DOCUMENTS/qm_sids.txt\n");
    EXPECT_EQ(read_file(at("DOCUMENTS/qm_sids.txt")), test::kReleaseDocument);
  }
}

// A chain of directories thousands deep, with a small stack: the walk stops
// at its depth limit and logs what lies below, and nothing crashes.
TEST_F(HostileTest, ADeepChainOfDirectoriesIsLoggedNotFollowedForEver) {
  {
    const test::InDirectory in(at(""));
    for (int level = 0; level < 2000; ++level) {
      ASSERT_EQ(mkdir("d", 0755), 0);
      ASSERT_EQ(chdir("d"), 0);
    }
    write_tune("DEEP.DAT", "Deep");
  }
  test::RunOptions small;
  small.stack_limit = 256u << 10;
  const test::RunResult r = run(kAnswers, small);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(log().starts_with("Unreadable Directory? : ./d/d/d/")) << log().substr(0, 100);
  small.args = {"--preview"};
  EXPECT_EQ(run("", small).status, 0);
  // Removed from the bottom up, as no path can name the deepest.
  ASSERT_EQ(std::system(("rm -rf '" + at("d") + "'").c_str()), 0);
}

// A record copied in from another collection describes nothing here: the
// undo changes nothing, says so, and exits 1.
TEST_F(HostileTest, ARecordOfAnotherCollectionUndoesNothing) {
  test::make_collection(root_, 100, 8);
  ASSERT_EQ(run(kAnswers).status, 0);
  const std::string other = beside("other/c64music");
  test::make_collection(other, 100, 9);
  ASSERT_EQ(test::run_tuvo(other, kAnswers).status, 0);
  std::filesystem::copy_file(other + "/tuvo_2.undo", at("tuvo_2.undo"),
                             std::filesystem::copy_options::overwrite_existing);
  const std::string before = test::snapshot(root_);
  const test::RunResult r = run("y\n", undo_options());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not describe this collection"), std::string::npos) << r.err;
  EXPECT_EQ(test::snapshot(root_), before);
}

// A tune's extended attributes of the user's namespace go with it, and
// come back with the undo.
TEST_F(HostileTest, ExtendedAttributesGoWithTheTune) {
  write_tune(at("mystuff/TAGGED.DAT"), "Tagged");
  if (setxattr(at("mystuff/TAGGED.DAT").c_str(), "user.comment", "a favourite", 11, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no extended attributes of the user's";
  }
  ASSERT_EQ(run(kAnswers).status, 0);
  char value[32] = {};
  EXPECT_EQ(getxattr(at("mystuff/Tagged.sid").c_str(), "user.comment", value, sizeof value), 11);
  EXPECT_STREQ(value, "a favourite");
  ASSERT_EQ(run("y\n", undo_options()).status, 0);
  char back[32] = {};
  EXPECT_EQ(getxattr(at("mystuff/TAGGED.DAT").c_str(), "user.comment", back, sizeof back), 11);
  EXPECT_STREQ(back, "a favourite");
}

}  // namespace

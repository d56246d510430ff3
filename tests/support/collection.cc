// Test support: temporary collection trees and runs of the real program.
#include "support/collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace test {

const char kReleaseDocument[] =
    "Quormel SID Collection\n"
    "======================\n"
    "\n"
    "The collection of tunes for the C64 SID chip\n"
    "                                   release 1.6\n"
    "\n"
    "Read this file first.\n";

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // The pattern falls back to /tmp when TMPDIR is unset or empty; mkdtemp replaces the trailing
  // XXXXXX in place, so it needs the writable buffer from data(), and path_ is taken from the
  // edited pattern afterwards.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tuvo_test.XXXXXX";
  // A failure marks the test failed but lets construction finish.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
  path_ = pattern;
}

// Every filesystem call here reports through ec instead of throwing, so the destructor cannot
// throw; the walk stops at its first error.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests make parts of the tree unreadable; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory is opened up as the iterator reaches its entry, before increment() descends
    // into it, so a directory of mode 0 is already readable when it is listed; symbolic links are
    // skipped so chmod never follows one out of the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  // The iterator never yields the root itself, and lay_out_unreadable changes the mode of this
  // directory too.
  chmod(path_.c_str(), 0755);
  // Errors are dropped here: whatever cannot be removed stays behind.
  fs::remove_all(path_, ec);
}

// Throws filesystem_error when a directory cannot be made; directories that already exist are no
// error.
void make_dirs(const std::string& path) { fs::create_directories(path); }

void write_file(const std::string& path, std::string_view contents) {
  const fs::path p(path);
  // A bare file name has no parent path, and nothing is created for it.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // trunc replaces an existing file whole, and binary keeps the bytes exactly as given, NULs
  // included.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // ASSERT in a void helper returns from write_file only; the calling test carries on, already
  // marked failed.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT lets the test continue; streaming an unopened file's buffer copies nothing, so the
  // result is then empty.
  EXPECT_TRUE(in.is_open()) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat checks the name itself, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string psid_file(std::string_view title, std::size_t data_size) {
  // A zero-filled 0x7c-byte header; PSID words are big-endian, so each count below goes into the
  // low byte, the second of its pair.
  std::string bytes(0x7c, '\0');
  bytes.replace(0, 4, "PSID");
  bytes[5] = 2;        // version
  bytes[7] = 0x7c;     // data offset
  bytes[0x0f] = 1;     // songs
  bytes[0x11] = 1;     // start song
  // Titles longer than 32 bytes are cut so they cannot run into the author field at 54; shorter
  // ones leave the rest of the field NUL.
  const std::size_t n = std::min<std::size_t>(title.size(), 32);
  bytes.replace(22, n, title.substr(0, n));
  bytes.replace(54, 7, "Someone");
  bytes.replace(86, 4, "1997");
  // The data depends on the index and the title's length: for "Open" (4 bytes) it runs 4, 11, 18,
  // …, wrapping at 0xff.
  for (std::size_t i = 0; i < data_size; ++i) bytes += static_cast<char>((i * 7 + title.size()) & 0xff);
  return bytes;
}

// Uses psid_file's default of 64 data bytes, so each tune is 188 bytes long.
void write_tune(const std::string& path, std::string_view title) { write_file(path, psid_file(title)); }

std::vector<std::string> list_tree(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  // Without follow_directory_symlink the walk never descends through a link to a directory.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // The link test comes first because is_directory follows links, so a link to a directory would
    // otherwise end in '/'.
    if (it->is_symlink(ec)) {
      rel += '@';
    } else if (it->is_directory(ec)) {
      rel += '/';
    }
    paths.push_back(rel);
  }
  // Sorting makes the list independent of the order in which directories are read.
  std::sort(paths.begin(), paths.end());
  return paths;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, Clang through __has_feature; run_tuvo
// reads this to skip the memory limit.
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// One read of at most 4096 bytes per call. End of file and any error alike (EAGAIN on the
// non-blocking terminal, or EIO once its other side is closed) mark the stream closed, which is
// what ends the final terminal loop in run_tuvo.
void drain(int fd, std::string& into, bool& open) {
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
  } else {
    open = false;
  }
}

// Writes |input| to the program's standard input and closes it. The
// program may have exited already without reading it (an undo that refuses
// its record before asking): the write then fails with EPIPE, and the
// SIGPIPE it raises in this thread is held back and discarded, so that it
// never ends the test binary. The signal's disposition is left alone, as
// the programs started later inherit it.
void send_input(int fd, std::string_view input) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Blocked before the first write, a SIGPIPE raised by it stays pending instead of being
  // delivered.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  bool broken = false;
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = write(fd, input.data() + sent, input.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    // A zero or failed write ends the loop; only EPIPE counts as the program having gone.
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Closing the write end gives the program end of file once it has read what was sent.
  close(fd);
  // When SIGPIPE was already blocked on entry, a pending one may predate this call, so it is left
  // alone.
  if (broken && !sigismember(&before, SIGPIPE)) {
    const timespec now{0, 0};
    // A zero timeout makes sigtimedwait only take what is pending; it returns -1 once nothing is
    // left.
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
  }
  // The signal is consumed before the mask is restored, so unblocking delivers nothing.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Lets the stopped-and-continued program |pid| run in slices of a
// millisecond until |ready| holds (or it ended), and leaves it stopped
// there, so that a signal sent next lands where |ready| says.
// |drain| reads what the program wrote meanwhile, so that it never waits on
// a full pipe.
void step_until(pid_t pid, const std::function<bool()>& ready, const std::function<void()>& drain) {
  // 20000 slices of at least a millisecond each bound the stepping; when they run out the program
  // is left stopped.
  constexpr int kMaxSlices = 20000;
  kill(pid, SIGSTOP);
  for (int slice = 0; slice < kMaxSlices; ++slice) {
    siginfo_t info{};
    // Wait until it is stopped, or has ended, before looking.
    if (waitid(P_PID, pid, &info, WSTOPPED | WEXITED | WNOWAIT) != 0 || info.si_code != CLD_STOPPED) return;
    if (ready()) return;
    // Output is read before each slice, so a program blocked writing to a full pipe can still move
    // forward.
    drain();
    kill(pid, SIGCONT);
    usleep(1000);
    kill(pid, SIGSTOP);
  }
}

}  // namespace

RunResult run_tuvo(const std::string& dir, std::string_view input, const RunOptions& options) {
  int in[2], out[2], err[2];
  // On failure the default RunResult comes back, with status -1.
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  if (options.stderr_on_terminal) {
    // The terminal's end takes the place of the error pipe's: the program
    // writes to the other end, a terminal of its own.
    close(err[0]);
    close(err[1]);
    // O_NOCTTY on both ends keeps the pseudo-terminal from becoming anyone's controlling terminal.
    err[0] = posix_openpt(O_RDWR | O_NOCTTY);
    if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0 ||
        (err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY)) < 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After the dup2 calls only 0, 1 and 2 stay open; keeping its own copy of in[1] would keep the
    // program from ever seeing end of file on its input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // Closed after the dup2, so the program starts with no descriptor 1 at all.
    if (options.stdout_closed) close(1);
    if (options.stdout_full) {
      const int full = open("/dev/full", O_WRONLY);
      // Setup failures exit with 126 and a failed exec with 127, so they can be told from the
      // program's own statuses.
      if (full < 0 || dup2(full, 1) < 0) _exit(126);
      close(full);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    ::umask(options.umask);
    if (options.memory_limit != 0 && !kUnderAddressSanitizer) {
      // Soft and hard limits are equal, so the program cannot raise them again.
      const rlimit limit{options.memory_limit, options.memory_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.stack_limit != 0) {
      const rlimit limit{options.stack_limit, options.stack_limit};
      setrlimit(RLIMIT_STACK, &limit);
    }
    if (!options.path.empty()) setenv("PATH", options.path.c_str(), 1);
    std::vector<const char*> argv;
    if (options.unprivileged) {
      // setpriv switches to uid and gid 65534 with no supplementary groups, then runs the binary
      // named by the next argument; without it, argv[0] is plain "tuvo_2" while execv uses the
      // binary's path.
      for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) argv.push_back(a);
    }
    argv.push_back(options.unprivileged ? TUVO_2_BINARY : "tuvo_2");
    for (const std::string& a : options.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv(options.unprivileged ? "/usr/bin/setpriv" : TUVO_2_BINARY, const_cast<char* const*>(argv.data()));
    // _exit skips the atexit handlers and stdio buffers the child inherited from the test binary.
    _exit(127);
  }
  close(in[0]);
  // With the child's write end closed here, end of file on out[0] arrives when the program and its
  // children have closed theirs.
  close(out[1]);
  // The terminal stays open here until the program is gone: what it wrote
  // there is read to the end then (a terminal whose other side closed may
  // drop what was not read yet).
  const int terminal = options.stderr_on_terminal ? err[1] : -1;
  if (terminal < 0) close(err[1]);
  // All input goes in before any output is read.
  send_input(in[1], input);

  RunResult result;
  bool out_open = true, err_open = true;
  // counted is the offset up to which newlines were counted, so each is counted once even when a
  // line arrives in pieces: reads "a\nb" then "\n" give 1 line (counted 2), then 2.
  int lines = 0;
  bool signalled = false;
  std::size_t counted = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // With a terminal, standard error is not waited on here: its master side sees no end while this
  // process holds the slave, so it is read after waitpid.
  while (out_open || (err_open && terminal < 0)) {
    // poll ignores entries whose fd is -1, so closed streams drop out.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is clamped at 0, so a passed deadline makes poll return at once.
    const int ready = poll(fds, 2, static_cast<int>(std::max<long>(left.count(), 0)));
    // Nothing came before the deadline; after SIGKILL, waitpid below reaps the program.
    if (ready == 0) {
      ADD_FAILURE() << "the program did not end within " << options.timeout_seconds << " s";
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0) break;
    // POLLHUP also sets revents; the read then returns 0 and marks the stream closed.
    if (fds[0].revents != 0) drain(out[0], result.out, out_open);
    if (fds[1].revents != 0) drain(err[0], result.err, err_open);
    for (std::size_t end; (end = result.out.find('\n', counted)) != std::string::npos; counted = end + 1) {
      ++lines;
    }
    // signalled makes this happen once per run, however many lines follow.
    if (options.signal_after_lines > 0 && lines >= options.signal_after_lines && !signalled) {
      if (options.signal_when) {
        // The drain callback polls with a zero timeout, so it reads only what is already there and
        // never blocks while the program is stopped.
        step_until(pid, options.signal_when, [&] {
          pollfd ready[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
          while (poll(ready, 2, 0) > 0) {
            if (ready[0].revents != 0) drain(out[0], result.out, out_open);
            if (ready[1].revents != 0) drain(err[0], result.err, err_open);
            // Streams that reached their end leave the poll set, so a closed descriptor is not
            // read again.
            ready[0].fd = out_open ? out[0] : -1;
            ready[1].fd = err_open ? err[0] : -1;
          }
        });
      }
      // With signal_when, step_until has left the program stopped at the point it chose.
      kill(pid, options.signal);
      signalled = true;
    }
    if (options.close_output_after_lines > 0 && lines >= options.close_output_after_lines && out_open) {
      // With the reading end gone, the program's next write to standard output fails with EPIPE,
      // as under head.
      close(out[0]);
      // -1 keeps the close after the loop from closing it a second time.
      out[0] = -1;
      out_open = false;
    }
  }
  if (out[0] >= 0) close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (terminal >= 0) {
    // Non-blocking, so once the buffered text is read, drain gets EAGAIN and ends the loop instead
    // of waiting.
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    for (bool more = true; more;) drain(err[0], result.err, more);
    close(terminal);
  }
  close(err[0]);
  // A program killed by a signal, such as the timeout's SIGKILL, gets status -1 and its signal
  // number.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

void make_collection(const std::string& dir, int tunes, unsigned seed, int duplicates_percent) {
  // The directory is single-quoted for the shell, and the tool's output is thrown away.
  const std::string command = std::string(MAKE_COLLECTION_BINARY) + " '" + dir + "' --tunes=" +
                              std::to_string(tunes) + " --seed=" + std::to_string(seed) +
                              " --duplicates=" + std::to_string(duplicates_percent) + " >/dev/null";
  // system returns a wait status, which is 0 only when the tool exited with 0.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so the link test keeps links to files out of the map.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      files[fs::relative(it->path(), dir).string()] = read_file(it->path().string());
    }
  }
  return files;
}

bool is_tune(const std::string& path, const std::string& bytes) {
  std::string lower = path;
  // Lowercasing lets ".DAT" match; the ".dat" may stand anywhere in the path, not only at its end.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Contents shorter than four bytes compare unequal, so they are never a tune.
  return lower.find(".dat") != std::string::npos && bytes.compare(0, 4, "PSID") == 0;
}

std::string with_time_masked(std::string out) {
  // Compiled once; it matches numbers such as 0.42 or 1.5e+00.
  static const std::regex time("Conversion time = [0-9.e+]+ seconds");
  return std::regex_replace(out, time, "Conversion time = T seconds");
}

std::string mv_line(std::string_view from, std::string_view to) {
  // mv_line("A.DAT", "a.sid") gives "renamed 'A.DAT' -> 'a.sid'\n".
  return "renamed '" + std::string(from) + "' -> '" + std::string(to) + "'\n";
}

// root_ can use tmp_ because members are initialised in declaration order and tmp_ comes first.
CollectionTest::CollectionTest() : root_(tmp_.path() + "/c64music") {
  // write_file creates c64music and documnts on the way.
  write_file(at("documnts/qm_sids.txt"), kReleaseDocument);
  make_dirs(at("PELKORA"));
}

// current_path(dir) throws when dir cannot be entered; the destructor then never runs and the
// current directory stays as it was.
InDirectory::InDirectory(const std::string& dir) : old_cwd_(fs::current_path()) { fs::current_path(dir); }

InDirectory::~InDirectory() { fs::current_path(old_cwd_); }

// tmp_ is built before this body runs, so its directory already exists.
InTempDirTest::InTempDirTest() : old_cwd_(fs::current_path()) {
  fs::current_path(tmp_.path());
}

// This body runs before tmp_ is destroyed, so the old directory is current again before the tree
// is removed.
InTempDirTest::~InTempDirTest() { fs::current_path(old_cwd_); }

std::string captured_stdout(const std::function<void()>& action) {
  // Flushing first keeps earlier buffered output out of the capture; flushing after the action
  // puts its buffered output into it.
  std::cout.flush();
  ::testing::internal::CaptureStdout();
  action();
  std::cout.flush();
  return ::testing::internal::GetCapturedStdout();
}

int in_child_with_file_size_limit(std::size_t max_file_size, const std::function<int()>& action) {
  // Flushed before fork so buffered text is not copied into the child and printed twice.
  std::cout.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{max_file_size, max_file_size};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int result = action();
    std::cout.flush();
    // Only the low 8 bits survive as an exit status; _exit skips the test framework's exit
    // handlers in the child.
    _exit(result & 0xff);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The signed char cast turns 255 back into -1, so results from -128 to 127 come through
  // unchanged.
  return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000;
}

ScopedTmpfs::ScopedTmpfs(const std::string& where, const std::string& options, unsigned long flags) : where_(where) {
  // Mounting needs privilege; without it mounted_ stays false and the destructor leaves the place
  // alone.
  mounted_ = mount("tmpfs", where.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  // MNT_DETACH unmounts even while something below is still in use.
  if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::leave_free(std::size_t spare) {
  struct statvfs s;
  if (statvfs(where_.c_str(), &s) != 0) return false;
  // Used bytes are the blocks in use times the fragment size: 100 blocks of 4096 with spare 8192
  // give size=417792.
  const std::size_t used = (s.f_blocks - s.f_bfree) * s.f_frsize;
  const std::string size = "size=" + std::to_string(used + spare);
  return mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0;
}

namespace {

// Opens without touching the access time (the tests run as root, who may).
int open_quietly(int dir_fd, const char* name, int flags) {
  // O_NOATIME is refused with EPERM to a caller who is not the owner or privileged, so the open is
  // retried without it; O_CLOEXEC keeps the descriptor out of programs forked meanwhile.
  const int fd = openat(dir_fd, name, flags | O_NOATIME | O_CLOEXEC);
  return fd >= 0 ? fd : openat(dir_fd, name, flags | O_CLOEXEC);
}

void snapshot_into(int dir_fd, const std::string& rel, bool with_access_times, std::vector<std::string>& lines) {
  // fdopendir takes over the descriptor it is given, so "." is opened anew and dir_fd stays the
  // caller's to close.
  const int fd = open_quietly(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW describes links themselves; an entry that vanished since readdir is
    // skipped.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    std::ostringstream line;
    // A 0644 tune of 188 bytes at "a/B.DAT" starts "a/B.DAT 100644 188", followed by the times.
    line << path << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
         << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    if (with_access_times) line << ' ' << st.st_atim.tv_sec << '.' << st.st_atim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      std::string bytes;
      if (const int file = open_quietly(dirfd(dir), name.c_str(), O_RDONLY | O_NONBLOCK); file >= 0) {
        char buf[1 << 16];
        for (ssize_t n; (n = read(file, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
        close(file);
      }
      // A file that cannot be opened hashes as empty contents.
      line << ' ' << std::hash<std::string>{}(bytes);
    }
    lines.push_back(line.str());
    // Links were not followed by fstatat, so only real directories are descended into.
    if (S_ISDIR(st.st_mode)) {
      const int sub = open_quietly(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY);
      if (sub >= 0) {
        snapshot_into(sub, path, with_access_times, lines);
        close(sub);
      }
    }
  }
  closedir(dir);
}

}  // namespace

std::string snapshot(const std::string& dir, bool with_access_times) {
  std::vector<std::string> lines;
  struct stat root;
  if (stat(dir.c_str(), &root) == 0) {
    std::ostringstream line;
    // The root's line has no size, ctime or hash, and stat follows a link given as dir.
    line << ". " << std::oct << root.st_mode << std::dec << ' ' << root.st_mtim.tv_sec << '.' << root.st_mtim.tv_nsec;
    if (with_access_times) line << ' ' << root.st_atim.tv_sec << '.' << root.st_atim.tv_nsec;
    lines.push_back(line.str());
  }
  const int fd = open_quietly(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    snapshot_into(fd, "", with_access_times, lines);
    close(fd);
  }
  // Sorting makes the text independent of readdir order, so two snapshots compare as plain
  // strings.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + '\n';
  return all;
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  // 07777 keeps the set-id and sticky bits with the permissions; a failed stat also gives 0.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool CollectionTest::lay_out_unreadable(RunOptions& as_nobody) {
  // Returns before touching the tree when setpriv cannot be run.
  if (access("/usr/bin/setpriv", X_OK) != 0) return false;
  write_tune(at("games/a-f/OPEN.DAT"), "Open");
  write_tune(at("games/a-f/SECRET.DAT"), "Secret");
  write_tune(at("locked/HIDDEN.DAT"), "Hidden");
  // mkdtemp creates its directory with mode 0700, which would keep nobody out of the whole
  // collection.
  EXPECT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  EXPECT_EQ(std::system(("chown -R 65534:65534 '" + root_ + "'").c_str()), 0);
  // With mode 0 even its owner nobody cannot read the file; only root could.
  EXPECT_EQ(chmod(at("games/a-f/SECRET.DAT").c_str(), 0), 0);
  // Mode 0 on the directory hides both its listing and HIDDEN.DAT.
  EXPECT_EQ(chmod(at("locked").c_str(), 0), 0);
  as_nobody.unprivileged = true;
  return true;
}

std::string CollectionTest::at(std::string_view relative) const {
  // Plain concatenation without normalising: at("") gives the root followed by '/'.
  return root_ + "/" + std::string(relative);
}

const char kBanner[] =
    "TUVO_2/Linux \t\t\t\t\t\tDate: September 10, 1997\n\n"
    "For TUVO_2 to work correctly, you must unzip/copy the tool directly\n"
    "within the Quormel SIDs main directory (named 'c64music' if you haven't\n"
    "renamed it).  Once you have done this you should have the file under a\n"
    "similar path as the following:\tc64music/tuvo_2\n"
    "The device can vary as well as the name of the main QM SIDs directory.  In\n"
    "addition, the main QM SIDs directory doesn't have to be at the root.\n\n"
    "This tool will convert Quormel SID Collection (TUVO) 1.6 to long file\n"
    "names and long directory names.\n"
    "The file names will use 27 characters for the base filename, and 4 charcters\n"
    "for the extension (a total of 31 characters).  The new TUVO standard extension\n"
    "is \".sid\" which will also be handled by the this tool.  Directory names will be\n"
    "limited to 30 characters.  All of these numbers are based on a common\n"
    "denominator from four major OSes: Win95, AmigaOS, Linux/Unix, and MacOS.\n"
    "Further, all filenames will consist purely of the following characters:\n"
    "A-Z a-z 0-9 _ (underscore) - (dash) and a period (the extension separator).\n"
    "These choices should ensure future portability to other OSes.  MSDOS style\n"
    "filenames (8.3) will no longer be supported by the TUVO crew.  The audience for\n"
    "8.3 OSes is no longer large enough to focus on.  People using 8.3 OSes will\n"
    "still be able to hear the new sids in the updates, however.  A general long\n"
    "file sid renaming tool will be spawned from this tool in the very near future.\n\n";

// No newline at the end: the answer is expected on the prompt's line.
const char kFirstQuestion[] = "(Don't forget to backup QM SIDs!) Do you wish to continue? (Y/N) > ";

const char kSuccess[] = "\nConversion was successful!  Enjoy TUVO 2.0!\n";

std::vector<std::pair<std::string, std::string>> leave_last_batch_in_hand(const std::string& root) {
  const std::string record_path = root + "/tuvo_2.undo";
  std::istringstream record(read_file(record_path));
  std::vector<nlohmann::json> batch;  // the tunes' entries
  std::string kept;                   // the record less its end line
  // Each line is one JSON object; a line that does not parse throws.
  for (std::string line; std::getline(record, line);) {
    const auto j = nlohmann::json::parse(line);
    // Lines that end a run are dropped from both the kept record and the batch.
    if (j.contains("end") || j.contains("stopped")) continue;
    kept += line + "\n";
    // Each batch line starts afresh, so only the last batch's tunes remain at the end.
    if (j.contains("batch")) {
      batch.clear();
    } else if (j.contains("tune")) {
      batch.push_back(j["tune"]);
    } else if (j.contains("cancel")) {
      // A cancel line takes out the tune moved to the same new name but stays in the record.
      std::erase_if(batch, [&](const nlohmann::json& tune) { return tune["to"] == j["cancel"]["to"]; });
    }
  }
  write_file(record_path, kept);
  std::vector<std::pair<std::string, std::string>> tunes;
  for (const nlohmann::json& tune : batch) {
    const std::string from = root + "/" + tune["from"].get<std::string>();
    // The old file is rebuilt from the new one's contents, so both names hold the tune.
    write_file(from, read_file(root + "/" + tune["to"].get<std::string>()));
    EXPECT_EQ(chmod(from.c_str(), tune["mode"].get<mode_t>()), 0);
    // UTIME_OMIT leaves the access time alone; the recorded seconds and nanoseconds become the
    // modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {tune["mtime"][0].get<time_t>(), tune["mtime"][1].get<long>()}};
    EXPECT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    tunes.emplace_back(tune["from"], tune["to"]);
  }
  // Of a batch of three, all three old names come back and only the third tune's new name goes; a
  // single tune keeps both.
  if (batch.size() > 1) std::filesystem::remove(root + "/" + batch.back()["to"].get<std::string>());
  return tunes;
}

}  // namespace test

#include "tarnbeck/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Hang guard for every wait below: far beyond anything a working runner needs.
constexpr auto kGuard = 30s;

bool readable_within(int fd, std::chrono::milliseconds guard) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    int r = ::poll(&p, 1, static_cast<int>(guard.count()));
    if (r < 0 && errno == EINTR) continue;
    return r == 1;
  }
}

// A named pipe a child script writes one line to: reading the line is the
// signal that the script got that far.
class Fifo {
 public:
  explicit Fifo(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw Error::last_os_error();
  }
  std::string path() const { return path_.string(); }
  // The first line written, without its newline; "" when none came in time.
  std::string read_line() const {
    // Non-blocking, so that the open itself does not wait for a writer; the
    // poll then waits for the first one to write.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string line;
    char c;
    while (readable_within(fd, kGuard)) {
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(fd);
    return line;
  }

 private:
  fs::path path_;
};

// Watches a process that need not be our child for its end. Opened while the
// process surely runs, a watch cannot be fooled by its pid being reused.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  // A process already gone when the watch was opened has ended, too.
  bool ended_within(std::chrono::milliseconds guard) const { return fd_ < 0 || readable_within(fd_, guard); }

 private:
  int fd_;
};

// The state letter of a process ('Z' for an unreaped zombie), or '\0' once it
// is gone altogether.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

TEST(RunProcessTest, ReportsExitStatusSignalAndOutput) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", 0, std::nullopt, "out", "err"},
      {"exit 3", 3, std::nullopt, "", ""},
      {"kill -9 $$", std::nullopt, SIGKILL, "", ""},
      {"kill -TERM $$", std::nullopt, SIGTERM, "", ""},
  };
  // A watched program is reported as it ended, through its watcher.
  for (bool supervised : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script + std::string(supervised ? ", supervised" : ""));
      ProcessOptions o = sh(c.script);
      o.end_with_this_process = supervised;
      ProcessResult r = run_process(o);
      EXPECT_EQ(r.exit_code, c.code);
      EXPECT_EQ(r.term_signal, c.signal);
      EXPECT_EQ(r.stdout_bytes, c.out);
      EXPECT_EQ(r.stderr_bytes, c.err);
      EXPECT_FALSE(r.timed_out);
      EXPECT_FALSE(r.cancelled);
    }
  }
}

TEST(RunProcessTest, FeedsStdinWhileDrainingOutput) {
  // Larger than any pipe buffer in both directions, so feeding and reading
  // must interleave or the two processes deadlock.
  std::string data(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>('a' + i % 26);
  ProcessOptions o;
  o.program = "cat";
  o.stdin_data = data;
  ProcessResult r = run_process(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.stdout_bytes == data);

  // A child that never reads its input must not hurt the parent.
  ProcessOptions ignoring = sh("exit 0");
  ignoring.stdin_data = data;
  EXPECT_EQ(run_process(ignoring).exit_code, 0);
}

TEST(RunProcessTest, CapsOutputInBytesAndKeepsDraining) {
  ProcessOptions o = sh("head -c 200000 /dev/zero | tr '\\0' a; head -c 70000 /dev/zero >&2; echo done >&2");
  o.max_stdout_bytes = 1000;
  o.max_stderr_bytes = 0;
  ProcessResult r = run_process(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_bytes, std::string(1000, 'a'));
  EXPECT_EQ(r.stderr_bytes, "");
}

TEST(RunProcessTest, ReplacesEnvironmentAndResolvesAgainstChildPath) {
  tarnbeck::testing::TempDir dir{"tb-process"};
  fs::path tool = dir.path() / "tb-probe-tool";
  std::ofstream(tool) << "#!/bin/sh\nenv | sort\n";
  fs::permissions(tool, fs::perms::owner_all);
  // Only the child's PATH knows the folder: a lookup through the parent's
  // PATH would not find the program.
  ProcessOptions o;
  o.program = "tb-probe-tool";
  o.env = std::vector<std::string>{"PATH=" + dir.path().string() + ":/usr/bin:/bin", "ZED=1", "ALPHA=two words"};
  o.working_dir = dir.path().string();
  ProcessResult r = run_process(o);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
  // sh itself adds PWD (and nothing else of the parent's leaks through).
  EXPECT_EQ(r.stdout_bytes, "ALPHA=two words\nPATH=" + dir.path().string() + ":/usr/bin:/bin\nPWD=" +
                                dir.path().string() + "\nZED=1\n");
}

TEST(RunProcessTest, StartFailuresAreErrors) {
  ProcessOptions missing;
  missing.program = "tb-no-such-program";
  missing.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  try {
    run_process(missing);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
  }

  ProcessOptions hooked = sh("exit 0");
  hooked.child_hook = [] { return ChildHookStatus{"setrlimit", EPERM}; };
  try {
    run_process(hooked);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "setrlimit failed: Operation not permitted (os error 1)");
    EXPECT_EQ(e.kind(), ErrorKind::kIo);
  }
  // A hook's failure keeps the kind of its OS error.
  hooked.child_hook = [] { return ChildHookStatus{"open", ENOENT}; };
  try {
    run_process(hooked);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "open failed: No such file or directory (os error 2)");
    EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
  }

  // An exec that fails after the watcher has forked the program is still told.
  tarnbeck::testing::TempDir scripts{"tb-process"};
  const std::string no_interpreter = (scripts.path() / "orphan-script").string();
  tarnbeck::testing::write_bytes(no_interpreter, "#!/nonexistent/tb-interpreter\n");
  ::chmod(no_interpreter.c_str(), 0700);
  ProcessOptions supervised;
  supervised.program = no_interpreter;
  supervised.end_with_this_process = true;
  try {
    run_process(supervised);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }

  // The watcher is a program of its own: nothing but data reaches its start.
  supervised = sh("exit 0");
  supervised.end_with_this_process = true;
  supervised.child_hook = [] { return ChildHookStatus{}; };
  std::optional<tarnbeck::testing::Failure> refused = tarnbeck::testing::failure_of([&] { run_process(supervised); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ErrorKind::kInvalidInput);

  ProcessOptions bad_dir = sh("exit 0");
  bad_dir.working_dir = "/nonexistent/tb-dir";
  // The child's own failure keeps the kind of its errno.
  std::optional<tarnbeck::testing::Failure> failure = tarnbeck::testing::failure_of([&] { run_process(bad_dir); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ErrorKind::kNotFound) << failure->text;
}

TEST(RunProcessTest, ChildStartsClean) {
  // An inherited descriptor, a blocked signal and an ignored SIGPIPE in the
  // parent must all be gone in the child.
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  ProcessOptions o = sh("[ -e /proc/$$/fd/" + std::to_string(leaked) +
                        " ] && echo leaked; grep -E '^(SigBlk|SigIgn):' /proc/self/status");
  ProcessResult r = run_process(o);

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);

  ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(r.stdout_bytes.find("leaked"), std::string::npos);
  EXPECT_NE(r.stdout_bytes.find("SigBlk:\t0000000000000000"), std::string::npos) << r.stdout_bytes;
  auto ign = r.stdout_bytes.substr(r.stdout_bytes.find("SigIgn:\t") + 8, 16);
  unsigned long long ignored_mask = std::stoull(ign, nullptr, 16);
  EXPECT_EQ(ignored_mask & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(ignored_mask & (1ULL << (SIGXFSZ - 1)), 0u);
}

TEST(ProcessDetailTest, FallbackCloseMarksInheritedDescriptors) {
  // Two inheritable descriptors around the lowest number to close: the one
  // below must reach the exec'd program, the one above must not.
  tarnbeck::testing::TempDir dir{"tb-process"};
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int kept = ::fcntl(null_fd, F_DUPFD, 200);
  int closed = ::fcntl(null_fd, F_DUPFD, kept + 50);
  ::close(null_fd);
  ASSERT_GE(kept, 200);
  ASSERT_GT(closed, kept);
  int lowest = kept + 1;
  std::string script = "[ -e /proc/$$/fd/" + std::to_string(kept) + " ] && [ ! -e /proc/$$/fd/" +
                       std::to_string(closed) + " ]";
  std::string sh_path = "/bin/sh", dash_c = "-c";
  char* argv[] = {sh_path.data(), dash_c.data(), script.data(), nullptr};

  struct Case {
    const char* fd_dir;
    int scan_limit;
  };
  // The descriptor folder walk, and the number scan used when no folder can be read.
  const Case cases[] = {{"/proc/self/fd", 0}, {"/nonexistent/tb-fd", closed + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd_dir);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      process_detail::mark_close_on_exec_from(lowest, c.fd_dir, c.scan_limit);
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::close(kept);
  ::close(closed);
}

TEST(RunProcessTest, TimeoutKillsTheWholeGroup) {
  // The background sleep keeps stdout open: unless the group is killed, the
  // call would wait the full 30 seconds for it.
  ProcessOptions o = sh("sleep 30 & echo $!; wait");
  o.timeout = 300ms;
  ProcessResult r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  ASSERT_FALSE(r.stdout_bytes.empty());
  EXPECT_TRUE(ProcessWatch(std::stoi(r.stdout_bytes)).ended_within(kGuard));

  // Still a timeout when the child itself is gone but its background job
  // holds the pipe.
  ProcessOptions orphan = sh("sleep 30 & echo $!");
  orphan.timeout = 300ms;
  ProcessResult o2 = run_process(orphan);
  EXPECT_TRUE(o2.timed_out);
  EXPECT_EQ(o2.exit_code, 0);
  ASSERT_FALSE(o2.stdout_bytes.empty());
  EXPECT_TRUE(ProcessWatch(std::stoi(o2.stdout_bytes)).ended_within(kGuard));
}

TEST(RunProcessTest, CancelKillsTheGroupAfterItsLeaderExited) {
  // The leader names itself and its background job, then exits; the job lives
  // on in the group holding both output streams, or only stderr, and so keeps
  // the call waiting until the cancel.
  const char* const jobs[] = {"sleep 30", "sleep 30 >/dev/null"};
  for (const char* job : jobs) {
    SCOPED_TRACE(job);
    tarnbeck::testing::TempDir dir{"tb-process"};
    Fifo pids_fifo(dir.path() / "pids");
    CancellationToken token;
    ProcessOptions o = sh(std::string(job) + " & echo $$ $! > '" + pids_fifo.path() + "'");
    o.cancellation = token;

    bool leader_ended = false;
    char leader_state = '?';
    bool job_ended = false;
    std::thread canceller([&] {
      std::istringstream pids(pids_fifo.read_line());
      pid_t leader = 0, job_pid = 0;
      pids >> leader >> job_pid;
      if (leader <= 0 || job_pid <= 0) {
        token.cancel();
        return;
      }
      ProcessWatch leader_watch(leader);
      ProcessWatch job_watch(job_pid);
      leader_ended = leader_watch.ended_within(kGuard);
      leader_state = process_state(leader);
      token.cancel();
      job_ended = job_watch.ended_within(kGuard);
    });
    ProcessResult r = run_process(o);
    canceller.join();

    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(leader_ended);
    // The exited leader is left unreaped until its group is killed, so that
    // the group's number cannot pass to another process before the kill.
    EXPECT_EQ(leader_state, 'Z');
    EXPECT_TRUE(job_ended);
  }
}

TEST(RunProcessTest, WaitForExecHonoursTimeoutAndCancellation) {
  // The hook blocks until the test lets it go, so the child never reaches exec
  // on its own.
  for (bool by_timeout : {true, false}) {
    SCOPED_TRACE(by_timeout ? "timeout" : "cancellation");
    int block[2], started[2];
    ASSERT_EQ(::pipe2(block, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    CancellationToken token;
    ProcessOptions o = sh("exit 0");
    o.child_hook = [block_r = block[0], block_w = block[1], started_w = started[1]] {
      ::close(block_w);
      char c = 'x';
      ssize_t ignored = ::write(started_w, &c, 1);
      ignored = ::read(block_r, &c, 1);
      (void)ignored;
      return ChildHookStatus{};
    };
    if (by_timeout) o.timeout = 200ms;
    else o.cancellation = token;

    std::thread canceller([&] {
      if (!by_timeout && readable_within(started[0], kGuard)) token.cancel();
    });
    auto run = std::async(std::launch::async, [&] { return run_process(o); });
    bool returned = run.wait_for(kGuard) == std::future_status::ready;
    // Lets a child that was never killed go on to exit, so a failure here
    // ends instead of hanging.
    ::close(block[1]);
    canceller.join();
    ProcessResult r = run.get();
    ::close(block[0]);
    ::close(started[0]);
    ::close(started[1]);

    EXPECT_TRUE(returned);
    EXPECT_EQ(r.timed_out, by_timeout);
    EXPECT_EQ(r.cancelled, !by_timeout);
    EXPECT_EQ(r.term_signal, SIGKILL);
  }
}

TEST(RunProcessTest, CancellationKillsAndReaps) {
  tarnbeck::testing::TempDir dir{"tb-process"};
  Fifo started(dir.path() / "started");
  CancellationToken token;
  ProcessOptions o = sh("echo up > '" + started.path() + "'; exec sleep 30");
  o.cancellation = token;
  std::thread canceller([&] {
    started.read_line();
    token.cancel();
  });
  ProcessResult r = run_process(o);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(RunProcessTest, AlreadyCancelledStartsNothing) {
  tarnbeck::testing::TempDir dir{"tb-process"};
  std::string created = (dir.path() / "created").string();
  std::string forked = (dir.path() / "forked").string();
  CancellationToken token;
  token.cancel();
  ProcessOptions o = sh("touch '" + created + "'");
  o.cancellation = token;
  // The hook runs in any child that is forked, before anything could kill it.
  o.child_hook = [forked_path = forked.c_str()] {
    int fd = ::open(forked_path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return ChildHookStatus{};
  };
  ProcessResult r = run_process(o);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.term_signal, std::nullopt);
  EXPECT_FALSE(fs::exists(forked));
  EXPECT_FALSE(fs::exists(created));
}

}  // namespace
}  // namespace tarnbeck::base

#include "tarnbeck/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = run_process(sh(c.script));
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.term_signal, c.signal);
    EXPECT_EQ(r.stdout_bytes, c.out);
    EXPECT_EQ(r.stderr_bytes, c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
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
  }

  ProcessOptions hooked = sh("exit 0");
  hooked.child_hook = [] { return ChildHookStatus{"setrlimit", EPERM}; };
  try {
    run_process(hooked);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "setrlimit failed: Operation not permitted (os error 1)");
  }

  ProcessOptions bad_dir = sh("exit 0");
  bad_dir.working_dir = "/nonexistent/tb-dir";
  EXPECT_THROW(run_process(bad_dir), Error);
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

bool process_gone(pid_t pid) {
  // Dead or a zombie waiting for its new parent: either way not running.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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
  EXPECT_TRUE(process_gone(std::stoi(r.stdout_bytes)));

  // Still a timeout when the child itself is gone but its background job
  // holds the pipe.
  ProcessOptions orphan = sh("sleep 30 & echo $!");
  orphan.timeout = 300ms;
  ProcessResult o2 = run_process(orphan);
  EXPECT_TRUE(o2.timed_out);
  EXPECT_EQ(o2.exit_code, 0);
  EXPECT_TRUE(process_gone(std::stoi(o2.stdout_bytes)));
}

TEST(RunProcessTest, CancellationKillsAndReaps) {
  CancellationToken token;
  ProcessOptions o = sh("exec sleep 30");
  o.cancellation = token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  ProcessResult r = run_process(o);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);

  // Already cancelled: nothing is left running either.
  ProcessOptions again = sh("sleep 30");
  again.cancellation = token;
  EXPECT_TRUE(run_process(again).cancelled);
}

}  // namespace
}  // namespace tarnbeck::base

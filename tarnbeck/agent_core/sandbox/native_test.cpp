#include "tarnbeck/agent_core/sandbox/native.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/sandbox/path_mapping.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox_test_support.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/log.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempWorkspace;

RunResult run(const SandboxSpec& spec, std::string command, std::uint64_t timeout_secs = 20,
              std::size_t max_output = 65536) {
  return NativeBackend().run_command(spec, RunRequest{std::move(command), timeout_secs, max_output, std::nullopt});
}

TEST(NativeBackendTest, BlankCommandFailsBeforeAnythingIsCreated) {
  TempWorkspace ws;
  try {
    run(ws.spec(), " \n\t ");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Command is required");
  }
  EXPECT_FALSE(fs::exists(ws.home()));
}

TEST(NativeBackendTest, SeesGuestPathsAndRunsInTheWorkspace) {
  TempWorkspace ws;
  TempWorkspace::write(ws.state() / "tool-output" / "x", "from state");
  RunResult r = run(ws.spec(), "echo $TARNBECK_WORKSPACE; pwd; echo $HOME; cat /state/tool-output/x; echo; echo /state/a");
  EXPECT_EQ(r.stdout_text, "/workspace/w1\n/workspace/w1\n/home/sandbox\nfrom state\n/state/a\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::is_directory(ws.home()));

  // A file whose name holds "state" is reached at its own path.
  TempWorkspace::write(ws.root() / "src" / "state.rs", "fn main() {}");
  r = run(ws.spec(), "cat /workspace/w1/src/state.rs && cat src/state.rs");
  EXPECT_EQ(r.stdout_text, "fn main() {}fn main() {}");
}

TEST(NativeBackendTest, GuestPathsReachFoldersOfAnyName) {
  // Names the shell would split, unquote or expand if the host path were
  // spliced into the command as it is.
  for (const std::string name : {"my proj", "it's", "a$b c", "\xC3\xBCn\xC3\xAF", "q\"x`y"}) {
    SCOPED_TRACE(name);
    TempWorkspace ws(name);
    TempWorkspace::write(ws.root() / "in.txt", "data");
    RunResult r = run(ws.spec(),
                      "mkdir -p /workspace/w1/sub && echo hi > /workspace/w1/sub/f.txt && ls /workspace/w1/sub && "
                      "cat \"/workspace/w1/in.txt\" '/workspace/w1/sub/f.txt' && echo st > /state/s.txt && "
                      "echo ho > /home/sandbox/h.txt && cd /workspace/w1/sub && pwd && realpath . && "
                      "ls /workspace/w1/sub/nope");
    EXPECT_EQ(r.stdout_text, "f.txt\ndatahi\n/workspace/w1/sub\n/workspace/w1/sub\n");
    EXPECT_EQ(r.stderr_text, "ls: cannot access '/workspace/w1/sub/nope': No such file or directory\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(TempWorkspace::read(ws.root() / "sub" / "f.txt"), "hi\n");
    EXPECT_EQ(TempWorkspace::read(ws.state() / "s.txt"), "st\n");
    EXPECT_EQ(TempWorkspace::read(ws.home() / "h.txt"), "ho\n");
    // The file operations take the same paths.
    EXPECT_EQ(NativeBackend().read_file_bytes(ws.spec(), "/workspace/w1/in.txt", 100, base::CancellationToken()), "data");
  }
}

// A folder name the shell would act on reaches commands only through its
// plain-named link in the state folder. A state folder that cannot be trusted
// with that link (someone else's, open to others' writes, a link planted in
// its place, or a path a command cannot carry) refuses the command; the raw
// name, a command of its own here, never reaches the shell.
TEST(NativeBackendTest, NoStateFolderToTrustRefusesTheCommand) {
  TempWorkspace ws("ws$(touch PWNED)");
  TempWorkspace::write(ws.root() / "in.txt", "data\n");
  const fs::path private_folder = ws.base() / "private";
  fs::create_directory(private_folder);
  fs::permissions(private_folder, fs::perms::owner_all);
  struct Case {
    std::string name;
    fs::path state_dir;
    std::string why;  // empty: the command runs
  };
  std::vector<Case> cases = {
      {"a new private folder", ws.base() / "fresh", ""},
      {"open to other users' writes", ws.base() / "open", "Create sandbox state dir: '{}' can be written by other users"},
      {"a link in its place", ws.base() / "linked", "Create sandbox state dir: '{}' is a link, not a folder"},
      {"a path a command cannot carry", ws.base() / "state dir",
       "the sandbox state folder '{}' has no name a command can carry"},
  };
  fs::create_directory(ws.base() / "open");
  fs::permissions(ws.base() / "open", fs::perms::all);
  fs::create_directory_symlink(private_folder, ws.base() / "linked");
  // Only root can hand a folder to another user.
  if (::geteuid() == 0) {
    fs::create_directory(ws.base() / "foreign", private_folder);
    ASSERT_EQ(::chown((ws.base() / "foreign").c_str(), 4242, 4242), 0);
    cases.push_back({"another user's", ws.base() / "foreign", "Create sandbox state dir: '{}' belongs to another user"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeBackend backend(NativeOptions{c.state_dir});
    RunRequest request{"cat /workspace/w1/in.txt; echo /workspace/w1/in.txt", 20, 4096, std::nullopt};
    if (c.why.empty()) {
      RunResult r = backend.run_command(ws.spec(), request);
      EXPECT_EQ(r.stdout_text, "data\n/workspace/w1/in.txt\n");
      EXPECT_EQ(fs::status(c.state_dir).permissions(), fs::perms::owner_all);
    } else {
      try {
        backend.run_command(ws.spec(), request);
        ADD_FAILURE() << "the command ran";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), fmt::format("Cannot reach the folder '{}' from a command: {}", ws.root().string(),
                                           fmt::format(fmt::runtime(c.why), c.state_dir.string())));
      }
    }
    EXPECT_FALSE(fs::exists(ws.root() / "PWNED"));
  }
  // Nothing was left in the folders that were refused.
  EXPECT_TRUE(fs::is_empty(private_folder));
  EXPECT_TRUE(fs::is_empty(ws.base() / "open"));
}

TEST(NativeBackendTest, EnvironmentIsExactlyTheFixedSet) {
  TempWorkspace ws;
  // Whatever this process was started with (PATH, HOME and the like) must not
  // reach the command.
  ASSERT_NE(environ, nullptr);
  ASSERT_NE(environ[0], nullptr) << "the test needs an environment to leak";
  RunResult r = run(ws.spec(), "env -0 | tr '\\0' '\\n' | sort");
  std::string root = ws.root().string();
  std::string home = ws.home().string();
  std::string expected_lines[] = {
      "AGENTS_HOME=/home/sandbox/.agents",
      "AGENT_SKILLS_DIR=/home/sandbox/.agents/skills",
      "HOME=" + home,
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "PIP_BREAK_SYSTEM_PACKAGES=1",
      "PWD=" + root,
      "PYTHONUSERBASE=" + home + "/.local",
      "SHLVL=1",
      "TARNBECK_SANDBOX_KIND=native",
      "TARNBECK_SANDBOX_MOUNTS=[{\"guest\":\"/state\",\"host\":\"" + ws.state().string() + "\",\"read_only\":false}]",
      "TARNBECK_SKILLS_HOME=/home/sandbox/.agents/skills",
      "TARNBECK_WORKSPACE=/workspace/w1",
      "TARNBECK_WORKSPACE_GUEST=/workspace/w1",
      "TARNBECK_WORKSPACE_HOST=" + root,
      "_=/usr/bin/env",
  };
  // Compare before the output mapping turns host paths into guest paths.
  std::set<std::string> got;
  std::istringstream lines(r.stdout_text);
  for (std::string line; std::getline(lines, line);) got.insert(line);
  std::set<std::string> expected;
  for (auto& l : expected_lines) {
    expected.insert(map_host_paths_to_guest(ws.spec(), l, root, "/workspace/w1"));
  }
  EXPECT_EQ(got, expected);
}

TEST(NativeBackendTest, ExitCodesSignalsAndTimeouts) {
  TempWorkspace ws;
  RunResult r = run(ws.spec(), "exit 3");
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(r.timed_out);

  r = run(ws.spec(), "kill -9 $$");
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_FALSE(r.timed_out);

  r = run(ws.spec(), "sleep 5", 1);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_EQ(r.stderr_text, "Command timed out after 1s");

  // The background job is in the command's group: the kill takes it too, or
  // its open stdout would hold the call for 30 seconds.
  r = run(ws.spec(), "printf x >&2; sleep 30 & echo $!; wait", 1);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stderr_text, "x\nCommand timed out after 1s");
  // The kill is sent before the call returns, but the grandchild's end is the
  // kernel's to report: wait for it on a pidfd, which turns readable once the
  // process has ended (ESRCH: already reaped).
  pid_t grandchild = std::stoi(r.stdout_text);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30000), 1) << "the background job outlived the timeout by 30 s";
    ::close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

// A command does not outlive the program that started it, even one killed
// outright (SIGKILL runs no handler and no destructor): the command's whole
// group goes with it, a job it put in the background too.
TEST(NativeBackendTest, CommandsDieWithTheProgramThatStartedThem) {
  TempWorkspace ws;
  const fs::path pids = ws.state() / "pids";
  tarnbeck::testing::FifoSignal started(ws.state() / "started");
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // As a run does: from a thread other than the main one.
    std::thread([&] {
      try {
        run(ws.spec(), "sleep 600 & echo $! $$ > /state/pids; echo > /state/started; wait", 900);
      } catch (...) {
      }
    }).join();
    ::_exit(0);
  }
  const bool command_started = started.wait(30s);
  std::vector<pid_t> command;
  std::ifstream pid_text(pids);
  for (pid_t pid; pid_text >> pid;) command.push_back(pid);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_TRUE(command_started && command.size() == 2u) << "the command never started";

  // Each pidfd turns readable as soon as its process has ended (ESRCH: gone
  // already); the timeout only keeps a failing test from hanging.
  for (pid_t pid : command) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      EXPECT_EQ(errno, ESRCH);
      continue;
    }
    pollfd ended{pidfd, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 10000) == 1;
    EXPECT_TRUE(gone) << "process " << pid << " of the command outlived the program";
    if (!gone) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
}

// A command's signals to its own group reach the command's processes only:
// its result stays its own, and it leads its own session and group.
TEST(NativeBackendTest, ACommandsSignalsToItsOwnGroupLeaveItsResultAlone) {
  TempWorkspace ws;
  struct Case {
    const char* command;
    std::optional<int> code;
    const char* out;
  };
  const Case cases[] = {
      {"trap 'echo cleaned; exit 0' TERM; kill -TERM 0", 0, "cleaned\n"},
      {"trap 'exit 2' INT; kill -INT 0", 2, ""},
      {"trap 'exit 2' HUP; kill -HUP 0", 2, ""},
      {"trap 'exit 5' TERM; kill -- -$$; sleep 1; exit 9", 5, ""},
      // Fields 5 and 6 of its stat line: its group and its session.
      {"read -r pid comm state ppid group session rest < /proc/$$/stat; [ $group = $$ ] && [ $session = $$ ]", 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = run(ws.spec(), c.command, 20);
    EXPECT_EQ(r.code, c.code) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_FALSE(r.timed_out);
  }
}

// Every way a command can leave processes behind, from the table shared with
// the window's quit suite: each is ended by the command's timeout and by the
// death of the program that started it (SIGKILL, which runs nothing of its
// own), however its processes detached. A job the command left behind when it
// returned runs on until that program ends.
struct CommandShape {
  std::string name;
  std::string command;
  bool returns = false;
};

struct ShapeTable {
  std::string job;
  std::vector<CommandShape> shapes;
};

ShapeTable command_shapes() {
  std::ifstream in(fs::path(TARNBECK_SOURCE_DIR) / "tests/command_shapes.json");
  const nlohmann::json table = nlohmann::json::parse(in);
  ShapeTable out{table.at("job").get<std::string>(), {}};
  for (const nlohmann::json& s : table.at("shapes")) {
    out.shapes.push_back({s.at("shape").get<std::string>(), s.at("command").get<std::string>(),
                          s.value("returns", false)});
  }
  return out;
}

// The processes working in `folder`: every process of a command starts in its
// workspace folder, however it detaches.
std::set<pid_t> processes_working_in(const fs::path& folder) {
  std::set<pid_t> out;
  const fs::path wanted = fs::canonical(folder);
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "cwd", link_ec) == wanted) out.insert(std::stoi(name));
  }
  return out;
}

// Those still there when the guard passes; empty as soon as none is. Each
// round waits on the processes' own ends (pidfds), not on a clock.
std::set<pid_t> processes_left_in(const fs::path& folder, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  std::set<pid_t> left = processes_working_in(folder);
  while (!left.empty()) {
    std::vector<pollfd> ends;
    for (pid_t pid : left) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) ends.push_back({fd, POLLIN, 0});
    }
    // All of them ended, or the guard passed.
    for (std::size_t done = 0; done < ends.size();) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
      if (::poll(ends.data(), ends.size(), wait_ms) <= 0) continue;
      done = 0;
      for (pollfd& end : ends) {
        if (end.fd < 0 || end.revents != 0) {
          if (end.fd >= 0) ::close(end.fd);
          end.fd = -1;
          ++done;
        }
      }
    }
    for (const pollfd& end : ends) {
      if (end.fd >= 0) ::close(end.fd);
    }
    left = processes_working_in(folder);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return left;
}

// Waits until `done` holds, or the guard passes; `done` is asked again after
// each change of a file in `folders` (inotify), never on a clock.
void wait_for_files(const std::vector<fs::path>& folders, const std::function<bool()>& done,
                    std::chrono::steady_clock::time_point guard) {
  int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(changes, 0);
  for (const fs::path& folder : folders) {
    ASSERT_GE(::inotify_add_watch(changes, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO), 0);
  }
  // Asked after the watches are set: a change after this is heard.
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= guard) break;
    pollfd fd{changes, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(guard - now).count()));
    alignas(inotify_event) char drained[4096];
    while (::read(changes, drained, sizeof drained) > 0) {
    }
  }
  ::close(changes);
}

std::size_t jobs_started(const fs::path& root) {
  std::ifstream in(root / "jobs");
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// A program of its own (a child of the test) that runs one command on a
// thread of its own, as a run does, writes how it ended to "result", and
// then waits to be killed.
pid_t start_program(const TempWorkspace& ws, const std::string& command, std::uint64_t timeout_secs) {
  pid_t program = ::fork();
  if (program != 0) return program;
  std::thread([&] {
    std::string outcome;
    try {
      RunResult r = run(ws.spec(), command, timeout_secs);
      outcome = r.timed_out ? "timed out" : r.code ? fmt::format("code {}", *r.code) : "no code";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    TempWorkspace::write(ws.state() / "result", outcome);
  }).join();
  for (;;) ::pause();
}

void end_program(pid_t program) {
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
}

TEST(NativeBackendTest, NoProcessOfACommandOutlivesItsKillOrItsProgram) {
  const ShapeTable table = command_shapes();
  ASSERT_FALSE(table.shapes.empty());
  enum class Way { kTimeout, kProgramKilled };
  for (Way way : {Way::kTimeout, Way::kProgramKilled}) {
    SCOPED_TRACE(way == Way::kTimeout ? "the timeout" : "the program's SIGKILL");
    // One program per shape, all at once: the timeout, long enough for every
    // job to have started, is waited for once.
    std::vector<std::unique_ptr<TempWorkspace>> spaces;
    std::vector<fs::path> watched;
    for (std::size_t i = 0; i < table.shapes.size(); ++i) {
      spaces.push_back(std::make_unique<TempWorkspace>());
      TempWorkspace::write(spaces.back()->root() / "job.sh", table.job);
      watched.push_back(spaces.back()->root());
      watched.push_back(spaces.back()->state());
    }
    const auto guard = std::chrono::steady_clock::now() + 60s;
    auto settled = [&](std::size_t i) {
      if (jobs_started(spaces[i]->root()) == 0) return false;
      std::error_code ec;
      const auto written = fs::file_size(spaces[i]->state() / "result", ec);
      return way == Way::kProgramKilled || (!ec && written > 0);
    };
    auto all_settled = [&] {
      for (std::size_t i = 0; i < spaces.size(); ++i) {
        if (!settled(i)) return false;
      }
      return true;
    };
    std::vector<pid_t> programs;
    for (std::size_t i = 0; i < table.shapes.size(); ++i) {
      const CommandShape& shape = table.shapes[i];
      const TempWorkspace* space = spaces[i].get();
      programs.push_back(start_program(*space, shape.command, way == Way::kTimeout ? 5 : 600));
      ASSERT_GE(programs.back(), 0);
    }
    wait_for_files(watched, all_settled, guard);

    for (std::size_t i = 0; i < programs.size(); ++i) {
      const CommandShape& shape = table.shapes[i];
      const TempWorkspace& ws = *spaces[i];
      SCOPED_TRACE(shape.name);
      EXPECT_EQ(jobs_started(ws.root()), 1u) << "the job never started";
      if (way == Way::kTimeout) {
        EXPECT_EQ(TempWorkspace::read(ws.state() / "result"), shape.returns ? "code 0" : "timed out");
        std::set<pid_t> left = processes_left_in(ws.root(), 3s);
        // A job left behind runs on while its program does.
        if (shape.returns) {
          EXPECT_EQ(left.size(), 1u);
        } else {
          EXPECT_EQ(left, std::set<pid_t>{}) << "left after the timeout's kill";
        }
      } else {
        EXPECT_FALSE(processes_working_in(ws.root()).empty());
      }
    }
    for (pid_t program : programs) end_program(program);
    for (std::size_t i = 0; i < programs.size(); ++i) {
      SCOPED_TRACE(table.shapes[i].name);
      std::set<pid_t> left = processes_left_in(spaces[i]->root(), 3s);
      EXPECT_EQ(left, std::set<pid_t>{}) << "left after the program's death";
      for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
  }
}

// The command kills its own watcher: nothing is left to report its end, so
// the call ends at once with an error, and what is left in the command's
// session and group is ended by the caller itself.
TEST(NativeBackendTest, ACommandThatKillsItsWatcherEndsTheCallAndItsSession) {
  TempWorkspace ws;
  const auto began = std::chrono::steady_clock::now();
  std::string error = tarnbeck::testing::error_of([&] { run(ws.spec(), "kill -9 $PPID; sleep 600", 2); });
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(error, "Run command: The command's watcher ended without its result");
  EXPECT_LT(took, 3s);
  std::set<pid_t> left = processes_left_in(ws.root(), 3s);
  EXPECT_EQ(left, std::set<pid_t>{}) << "the sleep outlived the call";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// CPU time (user and system) of a process so far, in clock ticks; -1 once it is gone.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state, parent;
    if (fields >> state >> parent && parent == self) out.push_back(std::stoi(name));
  }
  return out;
}

// A command that starts another user's process (a set-user-id root program
// that takes root wholly, as sudo does) from an app that is not root: the
// app may not kill it. Its timeout and its cancel (what the app's teardown
// does to every running command) still end the call within a few seconds,
// naming the process, and the watcher left behind keeps trying without
// costing a processor.
TEST(NativeBackendTest, AProcessTheAppCannotEndHoldsNeitherTheCallNorAProcessor) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a set-user-id root program needs root";
  constexpr uid_t kNobody = 65534;
  TempWorkspace ws;
  const fs::path sleeper = ws.base() / "setuid_sleeper";
  fs::copy_file(TARNBECK_SETUID_SLEEPER, sleeper);
  ASSERT_EQ(::chmod(sleeper.c_str(), 04755), 0);
  for (const fs::path& folder : {ws.base(), ws.root(), ws.state()}) ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);

  // Orphans come to this process: the watchers, once their app is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    std::string lines;
    std::thread([&] {
      auto line = [&](const char* what, std::chrono::steady_clock::time_point since, const std::string& text) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        nlohmann::json entry = {{"what", what}, {"ms", ms.count()}, {"text", text}};
        lines += entry.dump() + "\n";
      };
      try {
        auto began = std::chrono::steady_clock::now();
        RunResult r = run(ws.spec(), sleeper.string(), 2);
        line(r.timed_out ? "timed out" : "ended", began, r.stderr_text);

        tarnbeck::testing::FifoSignal started(ws.root() / "started");
        base::CancellationToken cancel;
        std::optional<std::chrono::steady_clock::time_point> cancelled_at;
        std::thread canceller([&] {
          if (started.wait(30s)) {
            cancelled_at = std::chrono::steady_clock::now();
            cancel.cancel();
          }
        });
        std::string error = tarnbeck::testing::error_of([&] {
          NativeBackend().run_command(ws.spec(), RunRequest{sleeper.string() + " started", 120, 1024, cancel});
        });
        canceller.join();
        line("cancelled", cancelled_at.value_or(std::chrono::steady_clock::now()), error);
      } catch (const std::exception& e) {
        line("failed", std::chrono::steady_clock::now(), e.what());
      }
    }).join();
    ssize_t ignored = ::write(report[1], lines.data(), lines.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  // A hang guard only: far beyond the bounds checked below.
  std::string lines;
  pollfd readable{report[0], POLLIN, 0};
  const bool reported = ::poll(&readable, 1, 60000) == 1;
  char buf[4096];
  for (ssize_t n; reported && (n = ::read(report[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);

  // What the app left: its watchers, now this process's children.
  std::vector<pid_t> watchers = children_of_this_process();
  std::vector<long> ticks_before;
  for (pid_t w : watchers) ticks_before.push_back(cpu_ticks(w));
  // Not a wait for something to happen: the span over which the watchers'
  // own CPU time is weighed. A spinning watcher takes nearly all of it, one
  // that waits between its kill rounds next to none, whatever the load.
  const auto measured_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  const double wall_ticks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count() * ::sysconf(_SC_CLK_TCK);
  for (std::size_t i = 0; i < watchers.size(); ++i) {
    long after = cpu_ticks(watchers[i]);
    if (after < 0 || ticks_before[i] < 0) continue;
    EXPECT_LT(static_cast<double>(after - ticks_before[i]), 0.01 * wall_ticks) << "watcher " << watchers[i] << " spins";
  }
  // Root may end what the app could not; then the watchers end as well.
  for (pid_t pid : processes_working_in(ws.root())) ::kill(pid, SIGKILL);
  for (pid_t w : watchers) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, w, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (pidfd >= 0 && ::poll(&ended, 1, 10000) != 1) ::kill(w, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    ::waitpid(w, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  ASSERT_TRUE(reported) << "the calls never returned";
  std::vector<nlohmann::json> entries;
  std::istringstream in(lines);
  for (std::string l; std::getline(in, l);) entries.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(entries.size(), 2u) << lines;
  EXPECT_EQ(watchers.size(), 2u);
  const std::string named = "(setuid_sleeper) of user root";
  EXPECT_EQ(entries[0]["what"], "timed out");
  EXPECT_LT(entries[0]["ms"].get<long>(), 2000 + 3000);
  const std::string timed_out = entries[0]["text"];
  EXPECT_TRUE(timed_out.starts_with("Command timed out after 2s\nCould not end process ")) << timed_out;
  EXPECT_NE(timed_out.find(named), std::string::npos) << timed_out;
  EXPECT_EQ(entries[1]["what"], "cancelled");
  EXPECT_LT(entries[1]["ms"].get<long>(), 3000);
  const std::string cancelled = entries[1]["text"];
  EXPECT_TRUE(cancelled.starts_with("Command cancelled. Could not end process ")) << cancelled;
  EXPECT_NE(cancelled.find(named), std::string::npos) << cancelled;
}

TEST(NativeBackendTest, OutputIsCappedInBytesBeforeDecoding) {
  TempWorkspace ws;
  // 999 ASCII bytes then "é" (two bytes): the cap of 1000 cuts the character.
  RunResult r = run(ws.spec(), "head -c 999 /dev/zero | tr '\\0' a; for i in $(seq 50000); do printf 'é'; done", 20,
                    1000);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdout_text, std::string(999, 'a') + "\xEF\xBF\xBD");
}

TEST(NativeBackendTest, LimitsUmaskAndFileSize) {
  TempWorkspace ws;
  RunResult r = run(ws.spec(), "ulimit -n; ulimit -c; ulimit -t; ulimit -Ht; touch f; stat -c %a f; mkdir d; stat -c %a d", 7);
  EXPECT_EQ(r.stdout_text, "256\n0\n7\n8\n600\n700\n");

  r = run(ws.spec(), "head -c 17000000 /dev/zero > big; exit $?");
  EXPECT_EQ(r.code, 153);  // 128 + SIGXFSZ
  EXPECT_EQ(fs::file_size(ws.root() / "big"), 16u * 1024 * 1024);
}

TEST(NativeBackendTest, TheRequestsTokenEndsTheCommandFromAnyThread) {
  TempWorkspace ws;
  tarnbeck::testing::FifoSignal started(ws.root() / "started");
  base::CancellationToken cancel;
  // Left alone, the command would outlast the hang guard below by far.
  RunRequest request{"echo go > started; exec sleep 120", 120, 1024, cancel};
  std::optional<Error> error;
  const auto began = std::chrono::steady_clock::now();
  // A thread of its own: nothing but the token in the request ties the
  // command to the cancel.
  std::thread runner([&] {
    try {
      NativeBackend().run_command(ws.spec(), request);
    } catch (const Error& e) {
      error = e;
    }
  });
  bool running = started.wait(30s);
  cancel.cancel();
  runner.join();

  ASSERT_TRUE(running) << "the command never started";
  ASSERT_TRUE(error) << "the command was not cancelled";
  EXPECT_EQ(error->message(), "Command cancelled");
  EXPECT_EQ(error->kind(), ErrorKind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST(NativeBackendTest, LogsEachCommand) {
  TempWorkspace ws;
  base::LogCapture capture;
  run(ws.spec(), "true", 9, 123);
  auto record = capture.first("running sandboxed command");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->field("backend"), "native");
  EXPECT_EQ(*record->field("mode"), "restricted");
  EXPECT_EQ(*record->field("workspace"), ws.root().string());
  EXPECT_EQ(*record->field("timeout_secs"), "9");
  EXPECT_EQ(*record->field("max_output_bytes"), "123");
  run(ws.spec(), "true");
  EXPECT_LE(capture.find("native sandbox capability probe").size(), 1u);
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox

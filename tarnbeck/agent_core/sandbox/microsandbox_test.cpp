// The microsandbox backend against the stand-in tool in tests/msb_standin/,
// which logs every command line it gets and runs each exec under bubblewrap
// with the sandbox's volumes bound at their guest paths.

#include "tarnbeck/agent_core/sandbox/microsandbox.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/sandbox/guest_file_test_support.hpp"
#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox_test_support.hpp"
#include "tarnbeck/base/process.hpp"
#include "tarnbeck/base/time.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox {
namespace {

namespace fs = std::filesystem;
using tarnbeck::testing::Failure;
using tarnbeck::testing::failure_of;
using tarnbeck::testing::FifoSignal;
using tarnbeck::testing::TempDir;
using testing::TempWorkspace;
using Args = std::vector<std::string>;

const std::string kStandin = std::string(TARNBECK_SOURCE_DIR) + "/tests/msb_standin/msb";
const base::CancellationToken kNoCancel;

// Why the stand-in cannot run its execs here, or "" when it can.
std::string bubblewrap_trouble() {
  static const std::string trouble = [] {
    base::ProcessOptions p;
    p.program = "bwrap";
    p.args = {"--ro-bind", "/usr", "/usr", "--proc", "/proc", "--dev", "/dev", "--unshare-net"};
    for (const char* top : {"bin", "lib", "lib64"}) {
      std::error_code ec;
      fs::path link = fs::read_symlink(fs::path("/") / top, ec);
      if (!ec) p.args.insert(p.args.end(), {"--symlink", link.native(), std::string("/") + top});
    }
    p.args.insert(p.args.end(), {
"--unshare-pid", "--die-with-parent", "/usr/bin/python3", "-I", "-S", "-c", "pass"});
    p.timeout = std::chrono::seconds(30);
    try {
      base::ProcessResult r = base::run_process(p);
      if (r.exit_code == 0) return std::string();
      return "bwrap cannot make a sandbox here: " + r.stderr_bytes;
    } catch (const Error& e) {
      return std::string("bwrap cannot be run: ") + e.what();
    }
  }();
  return trouble;
}

std::string user() { return fmt::format("{}:{}", ::getuid(), ::getgid()); }

class MicrosandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_); }

  MicrosandboxBackend backend() const {
    return MicrosandboxBackend(MicrosandboxOptions{
        states_, {"TARNBECK_MSB_STANDIN_HOME=" + tool_home_.path().native(), "TMPDIR=" + tmp_.native()}});
  }
  SandboxSpec spec() const {
    SandboxSpec s = ws_.spec();
    s.microsandbox_binary = kStandin;
    return s;
  }
  std::string name() const { return deterministic_instance_name("tarnbeck-msb", fs::canonical(ws_.root())); }
  std::string canon() const { return fs::canonical(ws_.root()).native(); }

  // Every command line the stand-in got so far, then forgets them.
  std::vector<Args> take_log() const {
    std::vector<Args> out;
    std::ifstream in(tool_home_.path() / "log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).get<Args>());
    std::ofstream(tool_home_.path() / "log", std::ios::trunc);
    return out;
  }
  // Runs the stand-in directly, as a person would poke at the tool.
  int standin(Args args) const {
    base::ProcessOptions p;
    p.program = kStandin;
    p.args = std::move(args);
    p.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TARNBECK_MSB_STANDIN_HOME=" + tool_home_.path().native()};
    return base::run_process(p).exit_code.value_or(-1);
  }

  RunResult run(const SandboxSpec& s, std::string command, std::uint64_t timeout = 30,
                std::size_t cap = 1 << 20) const {
    return backend().run_command(s, RunRequest{std::move(command), timeout, cap, std::nullopt});
  }
  Args exec_line(const std::string& command) const {
    return {"exec", "-w", "/workspace/w1", name(), "--", "sh", "-lc", command};
  }

  TempWorkspace ws_;
  TempDir tool_home_{"tb-msb-home"};
  fs::path states_ = ws_.base() / "states";
  fs::path tmp_ = ws_.base() / "tmp";
};

// The stand-in runs its execs under bubblewrap; where that cannot work the
// tests that reach an exec say so and skip.
class MicrosandboxExecTest : public MicrosandboxTest {
 protected:
  void SetUp() override {
    std::string trouble = bubblewrap_trouble();
    if (!trouble.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: the microsandbox stand-in needs bubblewrap; " << trouble;
    MicrosandboxTest::SetUp();
  }

  // The sandbox spec with `script`, a shell script that wraps the stand-in,
  // as its microsandbox program.
  SandboxSpec spec_with_tool(const std::string& name, const std::string& script) {
    fs::path tool = ws_.base() / name;
    TempWorkspace::write(tool, script);
    fs::permissions(tool, fs::perms::owner_all);
    SandboxSpec s = spec();
    s.microsandbox_binary = tool.native();
    return s;
  }
};

// Everything refused up front is refused before the tool is asked anything,
// the stale step included.
TEST_F(MicrosandboxTest, RefusalsStartNoProcess) {
  fs::path odd = ws_.base() / "a:b";
  fs::create_directories(odd);
  struct Case {
    const char* name;
    std::function<void(const MicrosandboxBackend&, SandboxSpec&)> act;
    Failure expected;
  };
  auto command = [](std::string text, std::optional<base::CancellationToken> token = std::nullopt) {
    return [=](const MicrosandboxBackend& b, SandboxSpec& s) { b.run_command(s, RunRequest{text, 5, 100, token}); };
  };
  base::CancellationToken cancelled;
  cancelled.cancel();
  std::vector<Case> cases = {
      {"blank command", command(" \t "), {"Command is required", ErrorKind::kInvalidInput}},
      {"blank program with a blank image",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.microsandbox_binary = "  ";
         s.microsandbox_image = "";
         command("echo hi")(b, s);
       },
       {"Microsandbox binary is not configured", ErrorKind::kInvalidInput}},
      {"blank image",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.microsandbox_image = " ";
         command("echo hi")(b, s);
       },
       {"Microsandbox image is not configured", ErrorKind::kInvalidInput}},
      {"a colon in a mount's host folder",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.mounts.push_back({odd, "/data", false});
         command("echo hi")(b, s);
       },
       {"Microsandbox cannot mount a path containing ':': " + odd.native(), ErrorKind::kInvalidInput}},
      {"a colon in a guest path",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.guest_workspace = "/workspace/x:y";
         command("echo hi")(b, s);
       },
       {"Microsandbox cannot mount a path containing ':': /workspace/x:y", ErrorKind::kInvalidInput}},
      {"a colon in the workspace folder",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.workspace_root = odd;
         command("echo hi")(b, s);
       },
       {"Microsandbox cannot mount a path containing ':': " + odd.native(), ErrorKind::kInvalidInput}},
      {"an image the tool would read as an option",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.microsandbox_image = " --volume=/:/hostroot";
         command("echo hi")(b, s);
       },
       {fmt::format("Failed to create microsandbox '{}'", name()), ErrorKind::kInvalidInput}},
      {"a run already cancelled", command("echo hi", cancelled), {"Command cancelled", ErrorKind::kCancelled}},
      {"a missing workspace folder",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.workspace_root = ws_.base() / "gone";
         command("echo hi")(b, s);
       },
       {"Resolve workspace path for microsandbox: " + os_error_text(ENOENT), ErrorKind::kNotFound}},
      {"touching a missing workspace folder",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.workspace_root = ws_.base() / "gone";
         b.touch_activity(s);
       },
       {"Resolve workspace path for microsandbox touch: " + os_error_text(ENOENT), ErrorKind::kNotFound}},
      {"cleaning up a missing workspace folder",
       [&](const MicrosandboxBackend& b, SandboxSpec& s) {
         s.workspace_root = ws_.base() / "gone";
         b.cleanup_workspace(s);
       },
       {"Resolve workspace path for microsandbox cleanup: " + os_error_text(ENOENT), ErrorKind::kNotFound}},
      {"deleting the empty path",
       [](const MicrosandboxBackend& b, SandboxSpec& s) { b.delete_path(s, "", kNoCancel); },
       {"Cannot delete workspace root", ErrorKind::kInvalidInput}},
      {"deleting \".\"", [](const MicrosandboxBackend& b, SandboxSpec& s) { b.delete_path(s, " . ", kNoCancel); },
       {"Cannot delete workspace root", ErrorKind::kInvalidInput}},
      {"deleting the guest workspace",
       [](const MicrosandboxBackend& b, SandboxSpec& s) { b.delete_path(s, "/workspace/w1/", kNoCancel); },
       {"Cannot delete workspace root", ErrorKind::kInvalidInput}},
  };
  // A stale state that any run reaching the stale step would remove.
  save_instance_state({SandboxKind::microsandbox, "tarnbeck-msb-0123456789abcdef", "/gone", 0}, states_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxSpec s = spec();
    s.idle_timeout_secs = 1;
    EXPECT_EQ(failure_of([&] { c.act(backend(), s); }), c.expected);
    EXPECT_EQ(take_log(), std::vector<Args>{});
  }
  EXPECT_EQ(list_instance_states(states_).size(), 1u);
}

// With the state mount the sandbox is built anew on every call, from the
// canonical folder even when the spec names it through a link; the state
// folder is made private before the tool, which refuses a missing one, sees it.
TEST_F(MicrosandboxExecTest, CommandLinesWithTheStateMount) {
  fs::remove_all(ws_.state());
  fs::create_symlink(ws_.root(), ws_.base() / "link");
  SandboxSpec s = spec();
  s.workspace_root = ws_.base() / "link";
  Args create = {"create", "--name",  name(), "--volume", canon() + ":/workspace/w1", "--volume",
                 ws_.state().native() + ":/state", "--user", user(), "debian"};

  RunResult first = run(s, "  echo hi  ");
  EXPECT_EQ(first.stdout_text, "hi\n");
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(take_log(), (std::vector<Args>{{"inspect", name()}, create, {"start", name()}, exec_line("echo hi")}));
  EXPECT_EQ(fs::status(ws_.state()).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_EQ(run(s, "pwd").stdout_text, "/workspace/w1\n");
  EXPECT_EQ(take_log(), (std::vector<Args>{{"inspect", name()}, {"rm", "-f", name()}, create, {"start", name()},
                                           exec_line("pwd")}));
  std::optional<SandboxInstanceState> state = load_instance_state(SandboxKind::microsandbox, canon(), states_);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->name, name());
  EXPECT_EQ(state->workspace_root, canon());
}

// Without mounts an existing sandbox is kept: asked whether it runs, and
// started only when it does not.
TEST_F(MicrosandboxExecTest, CommandLinesWithoutMounts) {
  SandboxSpec s = spec();
  s.mounts.clear();
  s.microsandbox_image = " img ";
  run(s, "true");
  EXPECT_EQ(take_log(),
            (std::vector<Args>{{"inspect", name()},
                               {"create", "--name", name(), "--volume", canon() + ":/workspace/w1", "--user", user(), "img"},
                               {"start", name()},
                               exec_line("true")}));
  run(s, "true");
  EXPECT_EQ(take_log(), (std::vector<Args>{{"inspect", name()}, {"ps", name()}, exec_line("true")}));
  ASSERT_EQ(standin({"stop", name()}), 0);
  take_log();
  EXPECT_EQ(run(s, "echo again").stdout_text, "again\n");
  EXPECT_EQ(take_log(), (std::vector<Args>{{"inspect", name()}, {"ps", name()}, {"start", name()}, exec_line("echo again")}));
}

TEST_F(MicrosandboxExecTest, FailedCreateNamesTheSandbox) {
  SandboxSpec s = spec();
  s.mounts.push_back({ws_.base() / "missing", "/data", false});
  std::optional<Failure> failure = failure_of([&] { run(s, "true"); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->text, fmt::format("Failed to create microsandbox '{}'", name()));
  EXPECT_TRUE(is_instance_name("tarnbeck-msb", name())) << name();
  std::vector<Args> log = take_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1][0], "create");
}

TEST_F(MicrosandboxExecTest, Results) {
  struct Case {
    const char* name;
    std::string command;
    std::size_t cap;
    RunResult expected;
    const char* marker;  // a file the command makes after its output; it ran to its end
  };
  std::vector<Case> cases = {
      {"streams and status", "echo out; echo err >&2; exit 3", 100, {"out\n", "err\n", 3, false}, nullptr},
      {"killed by its own signal", "echo before; kill -9 $$", 100, {"before\n", "", std::nullopt, false}, nullptr},
      {"an exit status of 137 is a status", "exit 137", 100, {"", "", 137, false}, nullptr},
      {"each stream capped while the command runs on",
       "head -c 300000 /dev/zero | tr '\\0' a; printf 'bcdefgh' >&2; echo done > m1", 4, {"aaaa", "bcde", 0, false},
       "m1"},
      {"the cap counts bytes before invalid UTF-8 is replaced", "printf 'ab\\377\\377c'", 3,
       {"ab\xEF\xBF\xBD", "", 0, false}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(spec(), c.command, 30, c.cap);
    EXPECT_EQ(r.stdout_text, c.expected.stdout_text);
    EXPECT_EQ(r.stderr_text, c.expected.stderr_text);
    EXPECT_EQ(r.code, c.expected.code);
    EXPECT_FALSE(r.timed_out);
    if (c.marker) {
      EXPECT_TRUE(fs::exists(ws_.root() / c.marker));
    }
  }
}

// A timed-out command keeps what it wrote, its error output is followed by a
// line feed and the sentence, and the sandbox is stopped.
TEST_F(MicrosandboxExecTest, Timeout) {
  struct Case {
    std::string command;
    std::string stderr_text;
  };
  for (const Case& c : {Case{"echo early; echo oops >&2; sleep 30", "oops\n\nCommand timed out after 1s"},
                        Case{"echo early; printf oops >&2; sleep 30", "oops\nCommand timed out after 1s"},
                        Case{"echo early; sleep 30", "Command timed out after 1s"}}) {
    SCOPED_TRACE(c.command);
    RunResult r = run(spec(), c.command, 1);
    EXPECT_EQ(r.stdout_text, "early\n");
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    EXPECT_EQ(r.code, std::nullopt);
    EXPECT_TRUE(r.timed_out);
    std::vector<Args> log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (Args{"stop", name()}));
    EXPECT_TRUE(load_instance_state(SandboxKind::microsandbox, canon(), states_).has_value());
  }
}

// A tool that leaves a helper of its own holding the exec's output, in a
// session the group kill does not reach, and whose stop fails: the timed-out
// call still ends, and the failed stop is no error.
TEST_F(MicrosandboxExecTest, HelperHoldingTheOutputDoesNotHangATimeout) {
  fs::path pid_file = ws_.base() / "helper.pid";
  SandboxSpec s = spec_with_tool("msb-with-helper", fmt::format("#!/bin/sh\n"
                                                               "case \"$1\" in\n"
                                                               "  exec) setsid sleep 120 & echo $! > '{}' ;;\n"
                                                               "  stop) {} \"$@\"; exit 1 ;;\n"
                                                               "esac\n"
                                                               "exec {} \"$@\"\n",
                                                               pid_file.native(), kStandin, kStandin));
  RunResult r = run(s, "echo early; sleep 30", 1);
  std::string pid = tarnbeck::testing::read_bytes(pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "early\n");
  EXPECT_EQ(r.stderr_text, "Command timed out after 1s");
  EXPECT_EQ(take_log().back(), (Args{"stop", name()}));
}

TEST_F(MicrosandboxExecTest, CancellationStopsTheSandbox) {
  FifoSignal started(ws_.root() / "started");
  base::CancellationToken token;
  std::thread canceller([&] {
    if (started.wait(std::chrono::seconds(60))) token.cancel();
  });
  std::optional<Failure> failure = failure_of([&] {
    backend().run_command(spec(), RunRequest{"echo go > started; sleep 30", 60, 100, token});
  });
  canceller.join();
  EXPECT_EQ(failure, (Failure{"Command cancelled", ErrorKind::kCancelled}));
  EXPECT_EQ(take_log().back(), (Args{"stop", name()}));
}

TEST_F(MicrosandboxExecTest, GuestFileOperations) {
  testing::run_guest_file_cases(backend(), spec(), ws_.root(), ws_.state());
}

TEST_F(MicrosandboxExecTest, StagingNeverGoesThroughALinkTheGuestPlanted) {
  // Every call builds the sandbox anew, so nothing the guest leaves running
  // lives into the next one; this tool runs the armed commands in the guest
  // just before the next exec instead.
  fs::path hook = ws_.base() / "hook.sh";
  SandboxSpec s = spec_with_tool("msb-with-hook",
                                 fmt::format("#!/bin/sh\n"
                                             "if [ \"$1\" = exec ] && [ -f '{0}' ]; then\n"
                                             "  cmd=$(cat '{0}'); rm -f '{0}'\n"
                                             "  {1} exec -w \"$3\" \"$4\" -- sh -lc \"$cmd\" >/dev/null 2>&1\n"
                                             "fi\n"
                                             "exec {1} \"$@\"\n",
                                             hook.native(), kStandin));
  testing::run_staging_link_attacks(backend(), s, ws_.root(), ws_.state(),
                                    [&](const std::string& sh) { TempWorkspace::write(hook, sh); });
}

TEST_F(MicrosandboxExecTest, ListingCommandAndOversizedListing) {
  take_log();
  backend().list_directory(spec(), ".", false, std::nullopt, 7, kNoCancel);
  std::vector<Args> log = take_log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().back().find("'/workspace/w1' 0 '__NONE__' 7 "), std::string::npos) << log.back().back();

  // Long names make the listing's JSON outgrow its 512 KiB output cap.
  std::string stem(200, 'n');
  for (int i = 0; i < 1500; ++i) TempWorkspace::write(ws_.root() / "big" / fmt::format("{}{:04}", stem, i), "");
  std::optional<Failure> failure =
      failure_of([&] { backend().list_directory(spec(), "big", false, std::nullopt, 5000, kNoCancel); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->text.starts_with("Parse sandbox JSON output: ")) << failure->text;
}

TEST_F(MicrosandboxExecTest, ReadOnlyMount) {
  fs::path data = ws_.base() / "data";
  TempWorkspace::write(data / "in.txt", "kept");
  SandboxSpec s = spec();
  s.mounts.push_back({data, "/data", true});
  EXPECT_EQ(backend().read_file_bytes(s, "/data/in.txt", 100, kNoCancel), "kept");
  std::vector<Args> log = take_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], (Args{"create", "--name", name(), "--volume", canon() + ":/workspace/w1", "--volume",
                          ws_.state().native() + ":/state", "--volume", data.native() + ":/data:ro", "--user", user(),
                          "debian"}));
  std::optional<Failure> failure =
      failure_of([&] { backend().write_file_bytes(s, "/data/in.txt", "changed", WriteMode::Overwrite, kNoCancel); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->text.find("Read-only file system"), std::string::npos) << failure->text;
  EXPECT_EQ(TempWorkspace::read(data / "in.txt"), "kept");
}

// Only our own stale sandboxes go: a Docker state and a name we never make are
// left alone, and the file removed is the one that was read.
TEST_F(MicrosandboxExecTest, StaleStep) {
  SandboxSpec s = spec();
  s.idle_timeout_secs = 100;
  std::uint64_t now = static_cast<std::uint64_t>(base::now_secs());
  std::string stale = "tarnbeck-msb-00000000000000aa";
  std::string fresh = "tarnbeck-msb-00000000000000bb";
  fs::create_directories(states_);
  auto put = [&](const std::string& file, SandboxKind kind, const std::string& name, std::uint64_t last) {
    std::ofstream(states_ / file) << base::json::to_text(SandboxInstanceState{kind, name, "/elsewhere", last});
  };
  put("stale.json", SandboxKind::microsandbox, stale, now - 101);
  put("fresh.json", SandboxKind::microsandbox, fresh, now - 90);
  put("docker.json", SandboxKind::docker, "tarnbeck-docker-00000000000000cc", 0);
  put("foreign.json", SandboxKind::microsandbox, "victim", 0);

  run(s, "true");
  std::vector<Args> log = take_log();
  ASSERT_FALSE(log.empty());
  // The stale name is unknown to the tool, which exits 1: no error either.
  EXPECT_EQ(log.front(), (Args{"rm", "-f", stale}));
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Args& a) { return a[0] == "rm"; }), 1);
  EXPECT_FALSE(fs::exists(states_ / "stale.json"));
  for (const char* kept : {"fresh.json", "docker.json", "foreign.json"}) {
    EXPECT_TRUE(fs::exists(states_ / kept)) << kept;
  }
}

TEST_F(MicrosandboxExecTest, TouchAndCleanup) {
  SandboxSpec s = spec();
  backend().touch_activity(s);
  EXPECT_FALSE(fs::exists(state_file_for(SandboxKind::microsandbox, canon(), states_)));

  run(s, "true");
  save_instance_state({SandboxKind::microsandbox, name(), canon(), 5}, states_);
  backend().touch_activity(s);
  EXPECT_GT(load_instance_state(SandboxKind::microsandbox, canon(), states_)->last_active_epoch_secs, 5u);
  take_log();

  backend().cleanup_workspace(s);
  EXPECT_EQ(take_log(), (std::vector<Args>{{"rm", "-f", name()}}));
  EXPECT_FALSE(fs::exists(state_file_for(SandboxKind::microsandbox, canon(), states_)));
  EXPECT_EQ(standin({"inspect", name()}), 1);

  // Nothing left to remove, or no tool at all: neither is an error.
  backend().cleanup_workspace(s);
  s.microsandbox_binary = " ";
  backend().cleanup_workspace(s);
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox

// The Docker backend on a real dockerd (see docker_daemon_test_support.hpp):
// containers, commands, timeouts, the stale step and the file programs as the
// daemon really answers them.

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/sandbox/docker.hpp"
#include "tarnbeck/agent_core/sandbox/guest_file_test_support.hpp"
#include "tarnbeck/agent_core/sandbox/guest_files.hpp"
#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox_test_support.hpp"
#include "tarnbeck/base/time.hpp"
#include "tests/docker/docker_daemon_test_support.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnbeck::testing::DockerDaemon;
using tarnbeck::testing::error_of;
using testing::TempWorkspace;

// Each test gets the process-wide daemon and a backend aimed at its socket, with instance state
// kept in a fresh temp folder. run() records every spec it is given in used, so TearDown can
// remove that workspace's container and state afterwards.
class DockerDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = DockerDaemon::get();
    // When the test is skipped, backend stays empty, so TearDown returns at once.
    if (daemon == nullptr) GTEST_SKIP() << "no Docker daemon: " << DockerDaemon::unavailable();
    backend.emplace(DockerOptions{daemon->docker_host(), state.path()});
  }
  void TearDown() override {
    if (!backend) return;
    // Specs repeat in used when a test runs several commands; cleaning the same workspace twice is
    // harmless, as EdgesOfTheDaemonConnection shows.
    for (const SandboxSpec& s : used) {
      std::error_code ec;
      // A workspace whose folder is gone is skipped, because the name lookup goes through its
      // canonical path.
      if (fs::exists(s.workspace_root, ec)) backend->cleanup_workspace(s);
    }
  }

  // The daemon's inspection of the workspace's container (null when absent).
  json container(const SandboxSpec& s) const {
    // The name comes from the canonical root, so a symlinked path leads to the same container;
    // fs::canonical throws if the folder no longer exists.
    std::string name = deterministic_instance_name("tarnbeck-docker", fs::canonical(s.workspace_root));
    base::HttpResponse r = daemon->request("GET", "/containers/" + name + "/json");
    // Any status but 200, such as 404 for no container, gives a null json.
    return r.status == 200 ? json::parse(r.body) : json();
  }
  std::string container_id(const SandboxSpec& s) const {
    json c = container(s);
    return c.is_null() ? "" : c["Id"].get<std::string>();
  }
  // timeout is in seconds and cap is the output byte limit; the spec is recorded before running so
  // a throwing call is still cleaned up.
  RunResult run(const SandboxSpec& s, std::string command, std::uint64_t timeout = 30, std::size_t cap = 65536,
                std::optional<base::CancellationToken> cancel = std::nullopt) {
    used.push_back(s);
    return backend->run_command(s, RunRequest{std::move(command), timeout, cap, std::move(cancel)});
  }

  DockerDaemon* daemon = nullptr;
  tarnbeck::testing::TempDir state{"tb-dstate"};
  std::optional<DockerBackend> backend;
  std::vector<SandboxSpec> used;
};

TEST_F(DockerDaemonTest, CommandsRunInTheWorkspaceContainer) {
  TempWorkspace ws;
  SandboxSpec spec = ws.spec();
  struct Case {
    const char* command;
    std::size_t cap;
    std::function<void(const RunResult&)> check;
  };
  const Case cases[] = {
      {"printf out; printf err >&2; exit 3", 1024,
       [](const RunResult& r) {
         EXPECT_EQ(r.stdout_text, "out");
         EXPECT_EQ(r.stderr_text, "err");
         EXPECT_EQ(r.code, 3);
         EXPECT_FALSE(r.timed_out);
       }},
      {"env; id -u; pwd", 65536,
       [](const RunResult& r) {
         for (const char* entry : {"TARNBECK_WORKSPACE=/workspace/w1", "TARNBECK_SANDBOX_KIND=docker",
                                   "HOME=/home/sandbox", "PYTHONUSERBASE=/home/sandbox/.local",
                                   "AGENT_SKILLS_DIR=/home/sandbox/.agents/skills", "PIP_BREAK_SYSTEM_PACKAGES=1"}) {
           EXPECT_NE(r.stdout_text.find(std::string(entry) + "\n"), std::string::npos) << entry;
         }
         // The output ends with the lines from id -u and pwd: the command runs as the test
         // process's own uid, in /workspace/w1.
         EXPECT_TRUE(r.stdout_text.ends_with("\n" + std::to_string(::getuid()) + "\n/workspace/w1\n")) << r.stdout_text;
         EXPECT_EQ(r.code, 0);
       }},
      {"head -c 100000 /dev/zero | tr '\\0' a; printf eeee >&2", 1000,
       [](const RunResult& r) {
         EXPECT_EQ(r.stdout_text, std::string(1000, 'a'));
         EXPECT_EQ(r.stderr_text, "eeee");
       }},
      {"no-such-program", 1024,
       [](const RunResult& r) {
         // 127 is the shell's exit code for a command it cannot find.
         EXPECT_EQ(r.code, 127);
         EXPECT_NE(r.stderr_text.find("not found"), std::string::npos) << r.stderr_text;
       }},
      {"cat /state/note; ls /workspace/w1", 1024, [](const RunResult& r) { EXPECT_EQ(r.stdout_text, "from host\nseen\n"); }},
  };
  // The host's state folder is seen at /state and the workspace root at /workspace/w1; both files
  // are written before the loop, so the last case sees them.
  TempWorkspace::write(ws.state() / "note", "from host\n");
  TempWorkspace::write(ws.root() / "seen", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    c.check(run(spec, c.command, 30, c.cap));
  }
  // A command of only whitespace is refused, and so is an image name of only a space.
  EXPECT_EQ(error_of([&] { run(spec, " \n "); }), "Command is required");
  SandboxSpec no_image = spec;
  no_image.docker_image = " ";
  EXPECT_EQ(error_of([&] { run(no_image, "true"); }), "Docker image is not configured");
}

// Blocks until `file` exists: the command's own signal that it is running.
void wait_for_file(const fs::path& file) {
  // The watch is added before the exists check, so a file made between the check and read() still
  // wakes the loop; IN_MOVED_TO also covers a file renamed into place.
  int fd = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  while (!fs::exists(file)) {
    char buf[4096];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  }
  ::close(fd);
}

TEST_F(DockerDaemonTest, TimeoutAndCancellationStopTheContainerUntilTheNextCall) {
  TempWorkspace ws;
  SandboxSpec spec = ws.spec();
  // With a 1 s limit, the echo's output is not returned; stdout is empty, there is no exit code,
  // and the message goes to stderr.
  RunResult timed = run(spec, "echo before; sleep 30", 1);
  EXPECT_EQ(timed.stdout_text, "");
  EXPECT_EQ(timed.stderr_text, "Command timed out after 1s");
  EXPECT_EQ(timed.code, std::nullopt);
  EXPECT_TRUE(timed.timed_out);
  std::string id = container_id(spec);
  EXPECT_FALSE(container(spec)["State"]["Running"].get<bool>());
  EXPECT_EQ(run(spec, "echo again").stdout_text, "again\n");
  EXPECT_EQ(container_id(spec), id);  // started again, not made anew

  base::CancellationToken token;
  // Cancelling only after /state/running appears makes sure the token fires while sleep runs, not
  // before the command starts.
  std::thread canceller([&] {
    wait_for_file(ws.state() / "running");
    token.cancel();
  });
  std::string error = error_of([&] { run(spec, "touch /state/running; sleep 30", 60, 1024, token); });
  canceller.join();
  EXPECT_EQ(error, "Command cancelled");
  EXPECT_FALSE(container(spec)["State"]["Running"].get<bool>());
  EXPECT_EQ(run(spec, "echo back").stdout_text, "back\n");
  EXPECT_EQ(container_id(spec), id);
  // The instance state file outlives the cancellation.
  EXPECT_TRUE(load_instance_state(SandboxKind::docker, ws.root(), state.path()));
}

TEST_F(DockerDaemonTest, AContainerIsReplacedOnlyWhenItNoLongerMatches) {
  TempWorkspace ws;
  fs::path extra = ws.base() / "extra";
  fs::create_directories(extra);
  SandboxSpec base_spec = ws.spec();
  run(base_spec, "true");
  std::string id = container_id(base_spec);
  ASSERT_FALSE(id.empty());

  struct Case {
    const char* name;
    std::function<void(SandboxSpec&)> change;
    bool replaced;
  };
  // Each case starts again from base_spec but is compared with the previous case's container. So
  // "network on again", with no change, is still a replacement because the case before turned the
  // network off. Flipping only read_only on the same mount keeps the container.
  const Case cases[] = {
      {"network off", [](SandboxSpec& s) { s.network_enabled = false; }, true},
      {"network on again", [](SandboxSpec&) {}, true},
      {"a mount added", [&](SandboxSpec& s) { s.mounts.push_back({extra, "/extra", true}); }, true},
      {"only read_only flipped",
       [&](SandboxSpec& s) { s.mounts.push_back({extra, "/extra", false}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxSpec s = base_spec;
    c.change(s);
    RunResult r = run(s, "cat /sys/class/net/*/operstate | wc -l");
    EXPECT_EQ(r.code, 0) << r.stderr_text;
    std::string now = container_id(s);
    EXPECT_EQ(now != id, c.replaced);
    // NetworkMode is "none" exactly when the spec disables the network.
    EXPECT_EQ(container(s)["HostConfig"]["NetworkMode"] == "none", !s.network_enabled);
    id = now;
  }

  // A link to the folder is the same workspace: same container, same state file.
  fs::path link = ws.base() / "via-link";
  fs::create_symlink(ws.root(), link);
  SandboxSpec linked = base_spec;
  linked.workspace_root = link;
  linked.mounts.push_back({extra, "/extra", false});
  run(linked, "true");
  EXPECT_EQ(container_id(linked), id);
  EXPECT_EQ(state_file_for(SandboxKind::docker, fs::canonical(link), state.path()),
            state_file_for(SandboxKind::docker, fs::canonical(ws.root()), state.path()));

  // The folder moved: its old container does not serve the new place.
  fs::path moved = ws.base() / "moved";
  // moved_spec is cleaned up explicitly before the folder is renamed back, because TearDown skips
  // specs whose folder no longer exists.
  fs::rename(ws.root(), moved);
  SandboxSpec moved_spec = base_spec;
  moved_spec.workspace_root = moved;
  run(moved_spec, "true");
  EXPECT_NE(container_id(moved_spec), id);
  backend->cleanup_workspace(moved_spec);
  fs::rename(moved, ws.root());
}

TEST_F(DockerDaemonTest, StaleStepRemovesOnlyOurIdleContainers) {
  TempWorkspace a("a"), b("b"), caller("c");
  run(a.spec(), "true");
  run(b.spec(), "true");
  // With a limit of 1000 s, a is aged 995 s and b is aged 1001 s. The 5 s margin keeps a inside
  // the limit even if the clock ticks before the sweep.
  const std::uint64_t idle_limit = 1000;
  const std::uint64_t now = static_cast<std::uint64_t>(base::now_secs());
  auto age = [&](const TempWorkspace& ws, std::uint64_t idle) {
    SandboxInstanceState s = *load_instance_state(SandboxKind::docker, fs::canonical(ws.root()), state.path());
    s.last_active_epoch_secs = now - idle;
    save_instance_state(s, state.path());
  };
  age(a, idle_limit - 5);  // well inside the limit whatever the clock does meanwhile
  age(b, idle_limit + 1);
  // A foreign container that a planted state file names, and an old state of
  // another kind: neither is ours to remove.
  ASSERT_EQ(daemon->request("POST", "/containers/create?name=foreign-container",
                            json{{"Image", DockerDaemon::kImage}, {"Cmd", {"true"}}}.dump())
                .status,
            201);
  // A docker state naming a container the backend did not make, and a microsandbox state; the
  // sweep must leave both state files and the foreign container alone.
  save_instance_state(SandboxInstanceState{SandboxKind::docker, "foreign-container", "/nowhere", 0}, state.path());
  save_instance_state(SandboxInstanceState{SandboxKind::microsandbox, "tarnbeck-msb-0000000000000000", "/old", 0},
                      state.path());

  SandboxSpec s = caller.spec();
  s.idle_timeout_secs = idle_limit;
  // Running a command for a third workspace with idle_timeout_secs set is what triggers the sweep
  // checked below.
  run(s, "true");
  EXPECT_FALSE(container(a.spec()).is_null());
  EXPECT_TRUE(container(b.spec()).is_null());
  EXPECT_TRUE(fs::exists(state_file_for(SandboxKind::docker, fs::canonical(a.root()), state.path())));
  EXPECT_FALSE(fs::exists(state_file_for(SandboxKind::docker, fs::canonical(b.root()), state.path())));
  EXPECT_TRUE(fs::exists(state_file_for(SandboxKind::docker, "/nowhere", state.path())));
  EXPECT_TRUE(fs::exists(state_file_for(SandboxKind::microsandbox, "/old", state.path())));
  EXPECT_EQ(daemon->request("GET", "/containers/foreign-container/json").status, 200);
  // The foreign container is not in used, so the test removes it itself.
  daemon->request("DELETE", "/containers/foreign-container?force=true");
}

TEST_F(DockerDaemonTest, EdgesOfTheDaemonConnection) {
  TempWorkspace ws;
  SandboxSpec spec = ws.spec();
  // touch_activity without a state file writes nothing and asks nobody.
  DockerBackend nowhere(DockerOptions{"unix:///nonexistent/d.sock", state.path()});
  nowhere.touch_activity(spec);
  EXPECT_TRUE(fs::is_empty(state.path()));

  // Only a unix:// DOCKER_HOST names the socket; a TCP one falls back to the default.
  EXPECT_EQ(DockerBackend(DockerOptions{"tcp://127.0.0.1:2375", state.path()}).socket_path(), "/var/run/docker.sock");
  EXPECT_TRUE(error_of([&] { nowhere.run_command(spec, RunRequest{"true", 5, 10, std::nullopt}); })
                  .starts_with("Connect to Docker daemon: "));

  SandboxSpec unreachable = spec;
  unreachable.docker_image = "127.0.0.1:1/none:latest";
  // Port 1 on localhost has no registry, so the image pull fails and the error names the image.
  EXPECT_TRUE(error_of([&] { run(unreachable, "true"); }).starts_with("Pull docker image '127.0.0.1:1/none:latest': "));

  // Removing twice: the second finds nothing (404) and is no error.
  run(spec, "true");
  backend->cleanup_workspace(spec);
  EXPECT_TRUE(container(spec).is_null());
  EXPECT_FALSE(fs::exists(state_file_for(SandboxKind::docker, fs::canonical(ws.root()), state.path())));
  backend->cleanup_workspace(spec);
}

TEST_F(DockerDaemonTest, GuestFileProgramsInAContainer) {
  TempWorkspace ws;
  SandboxSpec spec = ws.spec();
  // run_guest_file_cases calls the backend directly, not through run(), so the spec is recorded by
  // hand for TearDown.
  used.push_back(spec);
  testing::run_guest_file_cases(*backend, spec, ws.root(), ws.state());
  base::CancellationToken token;
  // Empty, ".", "/workspace" and "/" all name the workspace root and are refused; the folder still
  // exists afterwards.
  for (const char* root : {"", ".", "/workspace", "/"}) {
    EXPECT_EQ(error_of([&] { backend->delete_path(spec, root, token); }), "Cannot delete workspace root") << root;
  }
  EXPECT_TRUE(fs::exists(ws.root()));
}

TEST_F(DockerDaemonTest, StagingNeverGoesThroughALinkTheGuestPlanted) {
  TempWorkspace ws;
  SandboxSpec spec = ws.spec();
  used.push_back(spec);
  testing::run_staging_link_attacks(*backend, spec, ws.root(), ws.state(), [&](const std::string& sh) {
    // Every command runs in a login shell, which first reads the profile in
    // the home folder: the guest's own way to act before the next command.
    RunResult r = run(spec, "printf '%s\\n' 'rm -f \"$HOME/.profile\"' " + shell_quote(sh) + " > \"$HOME/.profile\"");
    ASSERT_EQ(r.code, 0) << r.stderr_text;
  });
}

// An image name is one path segment for the daemon: an escape, a space or a
// "../" in it is part of the name, never something the URL layer reads. The
// daemon itself refuses such a name, and nothing runs.
TEST_F(DockerDaemonTest, AnImageNameIsOnePathSegment) {
  TempWorkspace ws;
  const struct {
    const char* image;
    const char* error_start;
  } cases[] = {
      {"tarnbeck%2Fsandbox:latest", "Inspect docker image 'tarnbeck%2Fsandbox:latest': 400 Bad Request: "},
      {"tarnbeck/sandbox latest", "Inspect docker image 'tarnbeck/sandbox latest': 400 Bad Request: "},
      {"x/../../containers/none", "Inspect docker image 'x/../../containers/none': "},
  };
  // For each bad name the call fails before anything runs: the error starts with the expected
  // text, no file was created, and no container exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    SandboxSpec s = ws.spec();
    s.docker_image = c.image;
    std::string error = error_of([&] { run(s, "touch /workspace/w1/ran"); });
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_FALSE(fs::exists(ws.root() / "ran"));
    EXPECT_TRUE(container(s).is_null());
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox

// The environment's constructor sets the static instance, so DockerDaemon::get() can find it;
// gtest takes ownership of the pointer and runs its SetUp before the tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnbeck::testing::DockerDaemon(TARNBECK_BUILD_DIR));
  return RUN_ALL_TESTS();
}

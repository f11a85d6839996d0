// The Docker sandbox's costs on a running daemon (DOCKER_HOST, or the default
// socket), each beside the bare Engine API calls underneath it measured in the
// same run:
//  - per-command overhead: `true` through run_command (connect, stale step,
//    the two image and five container inspections, exec) beside a bare exec
//    create, start and inspect on the same container. Goal: a ratio of at
//    most 1.2, so that preparing the container each time stays a small part.
//  - container start: create + start of a fresh container from the sandbox
//    image, for what a workspace's first command pays.
// Medians of single calls. Without a daemon (or the image: see
// scripts/build-sandbox-image) every benchmark is skipped with the reason.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/sandbox/docker.hpp"
#include "tarnbeck/agent_core/sandbox/docker_engine.hpp"
#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/base/error.hpp"

namespace {

namespace sb = tarnbeck::agent_core::sandbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const tarnbeck::base::CancellationToken kNever;

class BenchWorkspace {
 public:
  BenchWorkspace() : base_(fs::temp_directory_path() / ("tarnbeck-docker-bench-" + std::to_string(getpid()))) {
    fs::create_directories(base_ / "ws");
    fs::create_directories(base_ / "ws.state");
    spec.workspace_root = base_ / "ws";
    spec.sandbox_home = base_ / "ws.sandbox-home";
    spec.guest_workspace = "/workspace";
    spec.docker_image = sb::SandboxRuntime{}.docker_image;
    spec.idle_timeout_secs = 3600;
    spec.mounts.push_back(sb::SandboxMount{base_ / "ws.state", "/state", false});
  }
  ~BenchWorkspace() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  sb::SandboxSpec spec;
  fs::path state_dir() const { return base_ / "instances"; }

 private:
  fs::path base_;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

std::optional<sb::DockerClient> connect(benchmark::State& state, const sb::DockerBackend& backend) {
  try {
    return sb::DockerClient::connect(backend.socket_path(), kNever);
  } catch (const tarnbeck::Error& e) {
    state.SkipWithError(e.what());
    return std::nullopt;
  }
}

void BM_DockerRunTrue(benchmark::State& state) {
  BenchWorkspace bench;
  sb::DockerBackend backend(sb::DockerOptions{sb::docker_host_from_env(), bench.state_dir()});
  auto client = connect(state, backend);
  if (!client) return;
  sb::RunRequest req{"true", 30, 1 << 20, std::nullopt};
  try {
    backend.run_command(bench.spec, req);  // creates the container outside the figures
  } catch (const tarnbeck::Error& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::string name = sb::deterministic_instance_name("tarnbeck-docker", fs::canonical(bench.spec.workspace_root));
  json exec = {{"AttachStdout", true}, {"AttachStderr", true}, {"Cmd", {"sh", "-lc", "true"}}};
  std::vector<double> backend_ms, bare_ms;
  for (auto _ : state) {
    auto started = Clock::now();
    sb::RunResult result = backend.run_command(bench.spec, req);
    backend_ms.push_back(millis(Clock::now() - started));
    if (result.code != 0) state.SkipWithError("`true` did not exit 0");

    started = Clock::now();
    json created = client->call("POST", "/containers/" + name + "/exec", exec, kNever);
    std::string id = created["Id"];
    client->open("POST", "/exec/" + id + "/start", json{{"Detach", false}, {"Tty", false}}, kNever)->read_all();
    json inspected = client->call("GET", "/exec/" + id + "/json", std::nullopt, kNever);
    bare_ms.push_back(millis(Clock::now() - started));
    if (inspected["ExitCode"] != 0) state.SkipWithError("bare `true` did not exit 0");
  }
  backend.cleanup_workspace(bench.spec);
  double ours = median(backend_ms), bare = median(bare_ms);
  state.counters["median_ms"] = ours;
  state.counters["bare_median_ms"] = bare;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
  state.SetLabel("goal: ratio at most 1.2");
}
BENCHMARK(BM_DockerRunTrue)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DockerContainerStart(benchmark::State& state) {
  BenchWorkspace bench;
  sb::DockerBackend backend(sb::DockerOptions{sb::docker_host_from_env(), bench.state_dir()});
  auto client = connect(state, backend);
  if (!client) return;
  const std::string name = "tarnbeck-docker-bench-" + std::to_string(getpid());
  json body = {{"Image", bench.spec.docker_image},
               {"Cmd", {"sh", "-lc", "trap 'exit 0' TERM INT; while :; do sleep 3600; done"}},
               {"HostConfig", {{"Init", true}, {"NetworkMode", "none"}}}};
  std::vector<double> start_ms;
  for (auto _ : state) {
    try {
      auto started = Clock::now();
      client->call("POST", "/containers/create?name=" + name, body, kNever);
      client->call("POST", "/containers/" + name + "/start", std::nullopt, kNever);
      start_ms.push_back(millis(Clock::now() - started));
    } catch (const tarnbeck::Error& e) {
      state.SkipWithError(e.what());
    }
    try {
      client->call("DELETE", "/containers/" + name + "?force=true", std::nullopt, kNever);
    } catch (const tarnbeck::Error&) {
    }
    if (state.error_occurred()) break;
  }
  state.counters["median_ms"] = median(start_ms);
  state.SetLabel("container create + start; no goal, for reference");
}
BENCHMARK(BM_DockerContainerStart)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

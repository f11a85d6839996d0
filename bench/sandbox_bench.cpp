// Per-command overhead of the native sandbox: `true` through run_command,
// bash start included. Goal: a median under 5 ms, so that a model's burst of
// small commands feels instant.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnbeck/agent_core/sandbox/native.hpp"

namespace {

namespace sb = tarnbeck::agent_core::sandbox;
namespace fs = std::filesystem;

void BM_NativeRunTrue(benchmark::State& state) {
  fs::path base = fs::temp_directory_path() / ("tarnbeck-sandbox-bench-" + std::to_string(getpid()));
  fs::create_directories(base / "ws");
  fs::create_directories(base / "ws.state");
  sb::SandboxSpec spec;
  spec.workspace_root = base / "ws";
  spec.sandbox_home = base / "ws.sandbox-home";
  spec.guest_workspace = "/workspace";
  spec.mounts.push_back(sb::SandboxMount{base / "ws.state", "/state", false});
  sb::NativeBackend backend;
  sb::RunRequest req{"true", 30, 1 << 20, std::nullopt};
  // The median of single commands, not a mean: one slow fork should not
  // hide how a typical command feels.
  std::vector<double> samples_ms;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto result = backend.run_command(spec, req);
    samples_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (result.code != 0) state.SkipWithError("`true` did not exit 0");
  }
  if (!samples_ms.empty()) {
    std::nth_element(samples_ms.begin(), samples_ms.begin() + samples_ms.size() / 2, samples_ms.end());
    state.counters["median_ms"] = samples_ms[samples_ms.size() / 2];
  }
  state.SetLabel("goal: median_ms under 5");
  fs::remove_all(base);
}
// Wall time: the work happens in the child, not on this thread's CPU clock.
BENCHMARK(BM_NativeRunTrue)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Per-command overhead of the native sandbox: `true` through run_command,
// bash start included. Goal: a median under 5 ms, so that a model's burst of
// small commands feels instant.
#include <filesystem>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "tarnbeck/agent_core/sandbox/native.hpp"

namespace {

namespace sb = tarnbeck::agent_core::sandbox;
namespace fs = std::filesystem;

void BM_NativeRunTrue(benchmark::State& state) {
  fs::path base = fs::temp_directory_path() / ("tarnbeck-sandbox-bench-" + std::to_string(getpid()));
  fs::create_directories(base / "ws");
  fs::create_directories(base / "ws.sandbox-home");
  sb::SandboxSpec spec;
  spec.workspace_root = base / "ws";
  spec.sandbox_home = base / "ws.sandbox-home";
  spec.guest_workspace = "/workspace";
  sb::NativeBackend backend;
  sb::RunRequest req{"true", 30, 1 << 20};
  for (auto _ : state) {
    auto result = backend.run_command(spec, req);
    if (result.code != 0) state.SkipWithError("`true` did not exit 0");
  }
  state.SetLabel("goal: median under 5 ms per command");
  fs::remove_all(base);
}
// Wall time: the work happens in the child, not on this thread's CPU clock.
BENCHMARK(BM_NativeRunTrue)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

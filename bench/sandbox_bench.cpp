// The native sandbox's costs, each beside the bare process call underneath it
// measured in the same run:
//  - per-command overhead: `true` through run_command, bash start included.
//    Goal: a median under 5 ms, so that a model's burst of small commands
//    feels instant.
//  - cancellation: from cancelling a run to run_command returning while the
//    command sleeps. Goal: a median under 20 ms, so that stopping a run feels
//    immediate.
//  - start from a large program: `true` through run_command from this process
//    holding 150 MB of touched heap (the app holds about 175 MB), beside a
//    bare posix_spawn+waitpid of /bin/true from the same process, and beside
//    `true` through run_command before the heap was taken. Goal: a median at
//    most 3x the bare spawn, so that what a command costs does not grow with
//    the app.
// Figures are medians of single calls, not means: one slow fork should not
// hide how a typical call feels.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnbeck/agent_core/sandbox/native.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/process.hpp"

namespace {

namespace sb = tarnbeck::agent_core::sandbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class BenchWorkspace {
 public:
  explicit BenchWorkspace(const std::string& tag)
      : base_(fs::temp_directory_path() / ("tarnbeck-sandbox-bench-" + tag + "-" + std::to_string(getpid()))) {
    fs::create_directories(base_ / "ws");
    fs::create_directories(base_ / "ws.state");
    spec.workspace_root = base_ / "ws";
    spec.sandbox_home = base_ / "ws.sandbox-home";
    spec.guest_workspace = "/workspace";
    spec.mounts.push_back(sb::SandboxMount{base_ / "ws.state", "/state", false});
  }
  ~BenchWorkspace() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  sb::SandboxSpec spec;

 private:
  fs::path base_;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& native_ms, const std::vector<double>& bare_ms,
            const char* goal) {
  double native = median(native_ms);
  double bare = median(bare_ms);
  state.counters["median_ms"] = native;
  state.counters["bare_median_ms"] = bare;
  state.counters["ratio"] = bare > 0 ? native / bare : 0;
  state.SetLabel(goal);
}

tarnbeck::base::ProcessOptions bare_bash(const sb::SandboxSpec& spec, std::string script) {
  tarnbeck::base::ProcessOptions options;
  options.program = "bash";
  options.args = {"-c", std::move(script)};
  options.working_dir = spec.workspace_root.string();
  return options;
}

void BM_NativeRunTrue(benchmark::State& state) {
  BenchWorkspace bench("true");
  sb::NativeBackend backend;
  sb::RunRequest req{"true", 30, 1 << 20, std::nullopt};
  tarnbeck::base::ProcessOptions bare = bare_bash(bench.spec, "true");
  std::vector<double> native_ms;
  std::vector<double> bare_ms;
  for (auto _ : state) {
    auto started = Clock::now();
    auto result = backend.run_command(bench.spec, req);
    native_ms.push_back(millis(Clock::now() - started));
    if (result.code != 0) state.SkipWithError("`true` did not exit 0");

    started = Clock::now();
    auto bare_result = tarnbeck::base::run_process(bare);
    bare_ms.push_back(millis(Clock::now() - started));
    if (bare_result.exit_code != 0) state.SkipWithError("bare `true` did not exit 0");
  }
  report(state, native_ms, bare_ms, "goal: median_ms under 5");
}
// Wall time: the work happens in the child, not on this thread's CPU clock.
BENCHMARK(BM_NativeRunTrue)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

double spawn_true_ms() {
  static char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  char* envp[] = {nullptr};
  auto started = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return millis(Clock::now() - started);
}

void BM_NativeRunTrueFromLargeProcess(benchmark::State& state) {
  BenchWorkspace bench("large");
  sb::NativeBackend backend;
  sb::RunRequest req{"true", 30, 1 << 20, std::nullopt};
  auto run_true = [&] {
    auto started = Clock::now();
    auto result = backend.run_command(bench.spec, req);
    if (result.code != 0) state.SkipWithError("`true` did not exit 0");
    return millis(Clock::now() - started);
  };
  std::vector<double> small_ms;
  for (int i = 0; i < 100; ++i) small_ms.push_back(run_true());

  constexpr std::size_t kHeapBytes = 150u << 20;
  std::vector<char> heap(kHeapBytes);
  for (std::size_t at = 0; at < heap.size(); at += 4096) heap[at] = static_cast<char>(at);
  benchmark::DoNotOptimize(heap.data());

  std::vector<double> native_ms;
  std::vector<double> bare_ms;
  for (auto _ : state) {
    native_ms.push_back(run_true());
    double bare = spawn_true_ms();
    if (bare < 0) state.SkipWithError("posix_spawn of /bin/true failed");
    bare_ms.push_back(bare);
  }
  double native = median(native_ms);
  double bare = median(bare_ms);
  state.counters["median_ms"] = native;
  state.counters["bare_spawn_median_ms"] = bare;
  state.counters["small_process_median_ms"] = median(small_ms);
  state.counters["ratio"] = bare > 0 ? native / bare : 0;
  state.SetLabel("goal: ratio (median_ms / bare_spawn_median_ms) at most 3");
}
BENCHMARK(BM_NativeRunTrueFromLargeProcess)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// One cancellation: `run` starts a command that writes to the FIFO and then
// sleeps; a helper thread waits for that line, notes the time and calls
// `cancel`. The latency runs from there to `run` returning.
double cancel_latency_ms(const fs::path& fifo_path, const std::function<void()>& run,
                         const std::function<void()>& cancel) {
  int fifo = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) return -1;
  Clock::time_point cancelled_at{};
  std::thread canceller([&] {
    pollfd ready{fifo, POLLIN, 0};
    if (::poll(&ready, 1, 30000) == 1) {
      cancelled_at = Clock::now();
      cancel();
    }
  });
  run();
  auto returned_at = Clock::now();
  canceller.join();
  ::close(fifo);
  return cancelled_at == Clock::time_point{} ? -1 : millis(returned_at - cancelled_at);
}

void BM_NativeCancelLatency(benchmark::State& state) {
  BenchWorkspace bench("cancel");
  fs::path fifo = bench.spec.workspace_root / "started";
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    state.SkipWithError("mkfifo failed");
    return;
  }
  const std::string script = "echo go > started; exec sleep 60";
  sb::NativeBackend backend;
  std::vector<double> native_ms;
  std::vector<double> bare_ms;
  for (auto _ : state) {
    tarnbeck::base::CancellationToken run_token;
    double native = cancel_latency_ms(
        fifo,
        [&] {
          try {
            backend.run_command(bench.spec, sb::RunRequest{script, 60, 4096, run_token});
          } catch (const tarnbeck::Error&) {
            // "Command cancelled": the expected end.
          }
        },
        [&] { run_token.cancel(); });

    tarnbeck::base::CancellationToken token;
    tarnbeck::base::ProcessOptions options = bare_bash(bench.spec, script);
    options.cancellation = token;
    double bare = cancel_latency_ms(
        fifo, [&] { tarnbeck::base::run_process(options); }, [&] { token.cancel(); });

    if (native < 0 || bare < 0) {
      state.SkipWithError("the command never started");
      break;
    }
    native_ms.push_back(native);
    bare_ms.push_back(bare);
  }
  report(state, native_ms, bare_ms, "goal: median_ms under 20");
}
BENCHMARK(BM_NativeCancelLatency)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

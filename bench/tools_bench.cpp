// The two tool calls a model makes most, at their largest, through the native
// sandbox: read_file of a 1 MiB file and a recursive list_files of a
// 2,000-entry tree. Each is one python3 child plus the tool's own work; the
// goal keeps a tool call well below the model round trip around it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "tarnbeck/agent_core/tools/file_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using tarnbeck::agent_core::tools::FileWorkspace;

class BenchWorkspace {
 public:
  explicit BenchWorkspace(const std::string& tag)
      : base_(fs::temp_directory_path() / ("tarnbeck-tools-bench-" + tag + "-" + std::to_string(getpid()))) {
    workspace = FileWorkspace::create(base_ / "proj");
    workspace.ensure_root();
  }
  ~BenchWorkspace() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  FileWorkspace workspace;
  tarnbeck::base::CancellationToken token;  // a run nobody cancels

 private:
  fs::path base_;
};

void BM_ReadFile1MiB(benchmark::State& state) {
  BenchWorkspace bench("read");
  {
    // 1 MiB of 64-byte lines, so the line walk has real work before its cap.
    std::ofstream out(bench.workspace.root / "big.txt", std::ios::binary);
    std::string line(63, 'x');
    for (int i = 0; i < 16384; ++i) {
      out << line << '\n';
    }
  }
  for (auto _ : state) {
    auto result = bench.workspace.read_file({.path = "big.txt", .start_line = std::nullopt, .end_line = std::nullopt,
                                             .max_lines = std::nullopt, .max_bytes = 1048576},
                                            bench.token);
    if (result.total_lines != 16384) state.SkipWithError("unexpected line count");
  }
  state.SetLabel("goal: median under 100 ms");
}
BENCHMARK(BM_ReadFile1MiB)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ListFiles2000(benchmark::State& state) {
  BenchWorkspace bench("list");
  // 40 folders of 49 files: 2,000 entries in all.
  for (int d = 0; d < 40; ++d) {
    fs::path dir = bench.workspace.root / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 49; ++f) {
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "x";
    }
  }
  for (auto _ : state) {
    auto result = bench.workspace.list_files(
        {.path = ".", .recursive = true, .glob = std::nullopt, .max_entries = 2000}, bench.token);
    if (result.entries.size() != 2000 || result.truncated) state.SkipWithError("unexpected listing");
  }
  state.SetLabel("goal: median under 100 ms");
}
BENCHMARK(BM_ListFiles2000)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

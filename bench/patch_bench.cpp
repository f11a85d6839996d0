// Applying a 200-hunk diff to a 10,000-line file. Goal: under 5 ms, i.e. the
// patcher stays linear in the file; a quadratic walk shows up here long before
// a user notices it in a run.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tarnbeck/agent_core/tools/unified_diff.hpp"

namespace {

using tarnbeck::agent_core::tools::apply_unified_diff_patch;

struct Fixture {
  std::string content;
  std::string patch;
};

Fixture make_fixture() {
  constexpr int kLines = 10000;
  constexpr int kHunks = 200;
  Fixture f;
  for (int i = 1; i <= kLines; ++i) f.content += fmt::format("line {} of the original file\n", i);
  f.patch = "--- a/file.txt\n+++ b/file.txt\n";
  // One changed line in the middle of each 50-line block, three lines of context.
  for (int h = 0; h < kHunks; ++h) {
    int target = h * 50 + 25;
    f.patch += fmt::format("@@ -{},7 +{},7 @@\n", target - 3, target - 3);
    for (int i = target - 3; i < target; ++i) f.patch += fmt::format(" line {} of the original file\n", i);
    f.patch += fmt::format("-line {} of the original file\n", target);
    f.patch += fmt::format("+line {} changed by the patch\n", target);
    for (int i = target + 1; i <= target + 3; ++i) f.patch += fmt::format(" line {} of the original file\n", i);
  }
  return f;
}

void BM_Apply200HunksTo10kLines(benchmark::State& state) {
  static const Fixture f = make_fixture();
  for (auto _ : state) {
    auto outcome = apply_unified_diff_patch(f.content, f.patch);
    benchmark::DoNotOptimize(outcome.content.data());
    if (outcome.hunks_applied != 200) state.SkipWithError("patch did not apply fully");
  }
  state.SetLabel("goal: under 5 ms per application");
}
BENCHMARK(BM_Apply200HunksTo10kLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

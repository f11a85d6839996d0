// URL parsing over every input of the web-platform URL test data (each
// against its base, parsed beforehand), beside a bare pass over the same
// inputs in the same run: each input copied into a string and scanned for its
// first ":", the least any parser must do. Reports microseconds per URL and
// the ratio; there is no goal beyond reporting, as the cloud client parses a
// handful of URLs per request.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/base/url.hpp"

namespace {

using tarnbeck::base::Url;
using Clock = std::chrono::steady_clock;
using Us = std::chrono::duration<double, std::micro>;

struct Case {
  std::string input;
  std::optional<Url> base;
};

// The web-platform URL test data, copied into the project (tests/data/wpt).
std::vector<Case> load_cases() {
  const std::filesystem::path path =
      std::filesystem::path(TARNBECK_SOURCE_DIR) / "tests/data/wpt/urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  std::vector<Case> cases;
  for (const auto& test : nlohmann::json::parse(text.str())) {
    if (!test.is_object()) continue;
    Case c{test["input"].get<std::string>(), std::nullopt};
    if (test["base"].is_string()) c.base = Url::try_parse(test["base"].get<std::string>());
    cases.push_back(std::move(c));
  }
  return cases;
}

void BM_ParseWptList(benchmark::State& state) {
  static const std::vector<Case> cases = load_cases();
  if (cases.empty()) {
    state.SkipWithError("cannot read tests/data/wpt/urltestdata.json");
    return;
  }
  double url_us = 0, bare_us = 0;
  bool url_first = true;
  for (auto _ : state) {
    // The two sides take turns going first, so neither always meets a warm cache.
    auto parse_all = [&] {
      const auto t0 = Clock::now();
      std::size_t parsed = 0;
      for (const auto& c : cases) parsed += Url::try_parse(c.input, c.base ? &*c.base : nullptr).has_value();
      benchmark::DoNotOptimize(parsed);
      url_us += Us(Clock::now() - t0).count();
    };
    auto scan_all = [&] {
      const auto t0 = Clock::now();
      std::size_t found = 0;
      for (const auto& c : cases) {
        std::string copy(c.input);
        benchmark::DoNotOptimize(copy.data());
        found += copy.find(':');
      }
      benchmark::DoNotOptimize(found);
      bare_us += Us(Clock::now() - t0).count();
    };
    if (url_first) parse_all();
    scan_all();
    if (!url_first) parse_all();
    url_first = !url_first;
  }
  const double urls = static_cast<double>(state.iterations()) * static_cast<double>(cases.size());
  state.counters["url_us_per_url"] = url_us / urls;
  state.counters["bare_us_per_url"] = bare_us / urls;
  state.counters["ratio"] = url_us / bare_us;
  state.SetLabel(std::to_string(cases.size()) + " URLs; goal: report the time per URL");
}
BENCHMARK(BM_ParseWptList)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

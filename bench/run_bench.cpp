// A whole local run and where its time goes: a 20-step run through
// LocalAgent::spawn against the loopback fake model endpoint, which answers
// every request at once with one write_file call. Each step is split into the
// model call, the tool execution and the rest (the loop, the store, the
// broadcast). A real model call takes seconds; the rest must stay invisible
// beside it: under 5 ms per step, and under 10% of a step whose model call
// takes 50 ms.
//
// The split is read off the run's own updates, stamped as a subscriber on its
// own thread receives them: the model call runs from the model_request_started
// update to the model_request_completed one, the tools from tool_call_started
// to tool_call_completed. Each of those intervals also holds the storing and
// sending of its closing event, which belongs to the rest; the bench measures
// one append in the same run and moves two per step back into the rest, so
// the rest figure errs high rather than low.
//
// Beside it, the bare work a step cannot avoid, from the same run: one plain
// HTTP request to the same endpoint with the same answer, and one plain file
// write.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/agent_core/run_event.hpp"
#include "tarnbeck/base/http.hpp"
#include "tarnbeck/local/local_agent.hpp"
#include "tarnbeck/local/local_store.hpp"
#include "tests/fake_model_endpoint.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tarnbeck::local::LocalAgent;
using tarnbeck::local::LocalRunEvent;
using tarnbeck::local::LocalRunFailed;
using tarnbeck::local::LocalRunFinished;
using tarnbeck::local::LocalRunUpdate;
using tarnbeck::local::LocalStore;
using tarnbeck::testing::FakeModelEndpoint;
using tarnbeck::testing::RecordedRequest;
using tarnbeck::testing::ScriptedAnswer;

constexpr int kSteps = 20;
const std::string kContent = "# Step notes\n\nA short file, as the agent writes them.\n";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

ScriptedAnswer write_file_answer(std::size_t n) {
  json args = {{"path", "notes/step-" + std::to_string(n) + ".md"}, {"content", kContent}};
  return FakeModelEndpoint::sse_answer({FakeModelEndpoint::tool_call_chunk(0, "call_" + std::to_string(n),
                                                                           "write_file", args.dump()),
                                        FakeModelEndpoint::finish_chunk("tool_calls")});
}

struct Split {
  double step_ms = 0;   // per step, whole run wall time / steps
  double model_ms = 0;  // per step
  double tool_ms = 0;   // per step
  double rest_ms = 0;   // per step
};

using tarnbeck::bench::BenchDir;

void BM_LocalRunStep(benchmark::State& state) {
  BenchDir dir("run-bench");
  fs::create_directories(dir.path() / "ws");
  LocalStore store = LocalStore::open(dir.path() / "client.db");
  const std::string workspace_id = store.add_workspace("Bench", (dir.path() / "ws").string()).summary.id;
  FakeModelEndpoint endpoint;
  endpoint.server().set_fallback([&](const RecordedRequest&) {
    return write_file_answer(endpoint.server().request_count());
  });
  LocalAgent agent = LocalAgent::create(store);

  tarnbeck::agent_core::LlmConfig config;
  config.api_key = "sk-bench";
  config.model = "bench-model";
  config.base_url = endpoint.base_url();
  config.max_steps = kSteps;

  std::vector<Split> runs;
  for (auto _ : state) {
    auto rx = agent.subscribe();
    std::vector<std::pair<Clock::time_point, LocalRunUpdate>> seen;
    std::thread reader([&] {
      for (;;) {
        auto r = rx.recv();
        if (!r.has_value()) break;
        const bool end = !std::holds_alternative<LocalRunEvent>(r.value()) &&
                         !std::holds_alternative<tarnbeck::local::LocalRunText>(r.value());
        seen.emplace_back(Clock::now(), std::move(r.value()));
        if (end) break;
      }
    });
    const auto start = Clock::now();
    agent.spawn(workspace_id, "Write the step notes", config);
    reader.join();
    if (seen.empty() || !std::holds_alternative<LocalRunFinished>(seen.back().second)) {
      state.SkipWithError("the run did not finish");
      return;
    }

    Split s;
    Clock::time_point model_from{}, tool_from{};
    for (const auto& [at, update] : seen) {
      const auto* e = std::get_if<LocalRunEvent>(&update);
      if (e == nullptr) continue;
      const std::string type = e->envelope.event.value("type", "");
      if (type == "model_request_started") model_from = at;
      if (type == "model_request_completed") s.model_ms += ms_between(model_from, at);
      if (type == "tool_call_started") tool_from = at;
      if (type == "tool_call_completed") s.tool_ms += ms_between(tool_from, at);
    }
    s.step_ms = ms_between(start, seen.back().first) / kSteps;
    s.model_ms /= kSteps;
    s.tool_ms /= kSteps;
    runs.push_back(s);
    state.SetIterationTime(ms_between(start, seen.back().first) / 1e3);
  }

  // One append, as the run makes them, in the same store.
  const tarnbeck::agent_core::RunKey key{workspace_id, "bench-appends", "bench-turn"};
  const tarnbeck::agent_core::AgentRunEvent event = tarnbeck::agent_core::RunFinished{false};
  const auto append_start = Clock::now();
  constexpr int kAppends = 200;
  for (int i = 0; i < kAppends; ++i) store.append(key, event);
  const double append_ms = ms_between(append_start, Clock::now()) / kAppends;

  // The bare model call: the same endpoint, the same answer, a plain request.
  tarnbeck::base::HttpClient http;
  const std::string body = endpoint.requests().back().body;
  constexpr int kBare = 50;
  const auto http_start = Clock::now();
  for (int i = 0; i < kBare; ++i) {
    http.send({"POST", endpoint.base_url() + "/chat/completions",
               {{"content-type", "application/json"}, {"authorization", "Bearer sk-bench"}}, body});
  }
  const double bare_http_ms = ms_between(http_start, Clock::now()) / kBare;

  // The bare tool: a plain write of the same file.
  const auto write_start = Clock::now();
  for (int i = 0; i < kBare; ++i) {
    std::ofstream(dir.path() / "ws" / "bare.md", std::ios::binary | std::ios::trunc) << kContent;
  }
  const double bare_write_ms = ms_between(write_start, Clock::now()) / kBare;

  Split mean;
  for (const Split& s : runs) {
    mean.step_ms += s.step_ms / runs.size();
    mean.model_ms += s.model_ms / runs.size();
    mean.tool_ms += s.tool_ms / runs.size();
  }
  mean.model_ms = std::max(0.0, mean.model_ms - append_ms);
  mean.tool_ms = std::max(0.0, mean.tool_ms - append_ms);
  mean.rest_ms = std::max(0.0, mean.step_ms - mean.model_ms - mean.tool_ms);

  state.counters["step_ms"] = mean.step_ms;
  state.counters["model_ms"] = mean.model_ms;
  state.counters["tool_ms"] = mean.tool_ms;
  state.counters["rest_ms"] = mean.rest_ms;
  state.counters["rest_share"] = mean.step_ms > 0 ? mean.rest_ms / mean.step_ms : 0;
  state.counters["rest_share_50ms"] = mean.rest_ms / (50.0 + mean.tool_ms + mean.rest_ms);
  state.counters["append_ms"] = append_ms;
  state.counters["bare_http_ms"] = bare_http_ms;
  state.counters["model_ratio"] = bare_http_ms > 0 ? mean.model_ms / bare_http_ms : 0;
  state.counters["bare_write_ms"] = bare_write_ms;
  state.counters["tool_ratio"] = bare_write_ms > 0 ? mean.tool_ms / bare_write_ms : 0;
  state.SetLabel(
      "per step, mean of the runs; goal: rest_ms under 5 and rest_share_50ms (the rest's share of a "
      "step whose model call takes 50 ms) under 0.10");
}
BENCHMARK(BM_LocalRunStep)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The step-limit warning of every run would bury the figures.
  setenv("TARNBECK_LOG", "off", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

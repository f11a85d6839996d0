// The run loop's own cost per step: a 100-step run against a model that
// answers at once with one tool call and an executor that does nothing. A
// step costs the user a model round trip of a second or more; the loop must
// stay far below anything noticeable beside it. The figure includes the copy
// of the conversation handed to the provider for each request, which grows
// with the run (about 100 messages on average here). Beside it, how soon a
// run blocked on the model ends once the user cancels it.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/agent_core/run_loop.hpp"
#include "tarnbeck/base/http.hpp"

namespace {

using nlohmann::json;
using namespace tarnbeck::agent_core;

constexpr int kSteps = 100;

class OneShotReader : public tarnbeck::base::ChunkReader {
 public:
  explicit OneShotReader(const std::string& body) : body_(body) {}
  std::optional<std::string> read_chunk() override {
    if (done_) return std::nullopt;
    done_ = true;
    return body_;
  }

 private:
  std::string body_;
  bool done_ = false;
};

// Answers every request with one short text piece and one tool call.
class InstantProvider : public ModelProvider {
 public:
  InstantProvider() {
    json text = {{"choices", json::array({{{"delta", {{"content", "Reading the file."}}}}})}};
    json call = {{"choices",
                  json::array({{{"delta",
                                 {{"tool_calls",
                                   json::array({{{"index", 0},
                                                 {"id", "call_1"},
                                                 {"function",
                                                  {{"name", "read_file"},
                                                   {"arguments", "{\"path\":\"src/main.cpp\"}"}}}}})}}},
                                {"finish_reason", "tool_calls"}}})}};
    body_ = "data: " + text.dump() + "\n\ndata: " + call.dump() + "\n\ndata: [DONE]\n\n";
  }

  std::string_view name() const override { return "instant"; }
  ModelCapabilities capabilities() const override { return {}; }
  ModelEventStream stream_chat(const std::vector<json>&, const std::vector<json>&,
                               const tarnbeck::base::CancellationToken&) const override {
    return ModelEventStream(std::make_unique<OneShotReader>(body_));
  }
  ModelCompletion complete_chat(const std::vector<json>&, const std::vector<json>&,
                                const tarnbeck::base::CancellationToken&) const override {
    return {};
  }

 private:
  std::string body_;
};

void BM_LoopStep(benchmark::State& state) {
  LlmClient client;
  client.config.model = "bench-model";
  client.config.max_steps = kSteps;
  client.provider = std::make_shared<InstantProvider>();
  const std::vector<json> tools = {
      json{{"type", "function"}, {"function", {{"name", "read_file"}}}}};

  for (auto _ : state) {
    RunCallbacks callbacks;
    callbacks.execute_tools = [](std::vector<ToolCall> calls, const std::vector<json>&,
                                 const std::shared_ptr<const tools::FileWorkspace>&, const AgentControl&) {
      ToolExecutionResult result;
      result.messages.push_back(json{{"role", "tool"}, {"tool_call_id", calls[0].id}, {"content", "ok"}});
      return result;
    };
    LlmLoopOutput out = client.stream_with_tools_loop_json_with_trace_guarded(
        {json{{"role", "user"}, {"content", "Summarise src/main.cpp"}}}, tools, nullptr,
        AgentControl::for_run("bench"), callbacks);
    benchmark::DoNotOptimize(out);
  }
  state.counters["per_step"] = benchmark::Counter(
      kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel("per_step is seconds per loop step; goal: under 50us");
}
BENCHMARK(BM_LoopStep)->Unit(benchmark::kMillisecond);

// A model answer that never comes: the read blocks until the request's token
// is cancelled, after telling the bench it is about to block.
class BlockedReader : public tarnbeck::base::ChunkReader {
 public:
  BlockedReader(tarnbeck::base::CancellationToken cancel, std::latch* blocked)
      : cancel_(std::move(cancel)), blocked_(blocked) {}
  std::optional<std::string> read_chunk() override {
    blocked_->count_down();
    cancel_.wait();
    throw tarnbeck::base::HttpError(tarnbeck::base::HttpErrorKind::kCancelled, "transfer cancelled");
  }

 private:
  tarnbeck::base::CancellationToken cancel_;
  std::latch* blocked_;
};

class BlockedProvider : public ModelProvider {
 public:
  std::latch* blocked = nullptr;  // set before each run

  std::string_view name() const override { return "blocked"; }
  ModelCapabilities capabilities() const override { return {}; }
  ModelEventStream stream_chat(const std::vector<json>&, const std::vector<json>&,
                               const tarnbeck::base::CancellationToken& cancel) const override {
    return ModelEventStream(std::make_unique<BlockedReader>(cancel, blocked));
  }
  ModelCompletion complete_chat(const std::vector<json>&, const std::vector<json>&,
                                const tarnbeck::base::CancellationToken&) const override {
    return {};
  }
};

using Clock = std::chrono::steady_clock;

// From cancel() on this thread to the moment `wait` returns on another one,
// which has counted `blocked` down just before it blocks.
template <typename Wait>
double cancel_latency_us(const tarnbeck::base::CancellationToken& token, std::latch& blocked, Wait wait) {
  Clock::time_point ended;
  std::thread waiter([&] {
    wait();
    ended = Clock::now();
  });
  blocked.wait();
  const auto cancelled = Clock::now();
  token.cancel();
  waiter.join();
  return std::chrono::duration<double, std::micro>(ended - cancelled).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// How long a run blocked on the model takes to end once the user cancels it,
// beside the bare wake-up of a thread waiting on a token. Whatever the loop
// adds (unwinding the read, the run_finished bookkeeping) is the difference.
void BM_CancelBlockedRun(benchmark::State& state) {
  auto provider = std::make_shared<BlockedProvider>();
  LlmClient client;
  client.config.model = "bench-model";
  client.provider = provider;
  std::vector<double> loop_us, bare_us;
  for (auto _ : state) {
    {
      std::latch blocked(1);
      provider->blocked = &blocked;
      AgentControl control = AgentControl::for_run("bench");
      loop_us.push_back(cancel_latency_us(control.cancellation_token(), blocked, [&] {
        try {
          RunCallbacks callbacks;
          callbacks.execute_tools = [](std::vector<ToolCall>, const std::vector<json>&,
                                       const std::shared_ptr<const tools::FileWorkspace>&,
                                       const AgentControl&) { return ToolExecutionResult{}; };
          client.stream_with_tools_loop_json_with_trace_guarded({json{{"role", "user"}, {"content", "hi"}}}, {},
                                                                nullptr, control, callbacks);
        } catch (const std::exception&) {
          // "Agent run cancelled": the ending being timed.
        }
      }));
    }
    {
      std::latch blocked(1);
      tarnbeck::base::CancellationToken token;
      bare_us.push_back(cancel_latency_us(token, blocked, [&] {
        blocked.count_down();
        token.wait();
      }));
    }
    state.SetIterationTime((loop_us.back() + bare_us.back()) / 1e6);
  }
  const double loop = median(loop_us);
  const double bare = median(bare_us);
  state.counters["loop_us"] = loop;
  state.counters["bare_us"] = bare;
  state.counters["ratio"] = bare > 0 ? loop / bare : 0;
  state.SetLabel("medians; goal: loop_us under 1000, a cancel that feels immediate");
}
BENCHMARK(BM_CancelBlockedRun)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

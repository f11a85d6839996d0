// The run loop's own cost per step: a 100-step run against a model that
// answers at once with one tool call and an executor that does nothing. A
// step costs the user a model round trip of a second or more; the loop must
// stay far below anything noticeable beside it. The figure includes the copy
// of the conversation handed to the provider for each request, which grows
// with the run (about 100 messages on average here).

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/agent_core/run_loop.hpp"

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
    LlmLoopOutput out = client.stream_with_tools_loop_json_with_trace_guarded(
        {json{{"role", "user"}, {"content", "Summarise src/main.cpp"}}}, tools, nullptr,
        AgentControl::for_run("bench"),
        [](std::vector<ToolCall> calls, const std::vector<json>&,
           const std::shared_ptr<const tools::FileWorkspace>&, const AgentControl&) {
          ToolExecutionResult result;
          result.messages.push_back(
              json{{"role", "tool"}, {"tool_call_id", calls[0].id}, {"content", "ok"}});
          return result;
        },
        [](std::string) {}, [](AgentRunEvent) {},
        [](std::vector<json> messages) { return MessagesUpdate{std::move(messages), {}}; },
        [](const std::vector<json>&) {});
    benchmark::DoNotOptimize(out);
  }
  state.counters["per_step"] = benchmark::Counter(
      kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel("per_step is seconds per loop step; goal: under 50us");
}
BENCHMARK(BM_LoopStep)->Unit(benchmark::kMillisecond);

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

// Parsing a recorded-style 10 MB answer stream. Goal: at least 200 MB/s, so
// that parsing never shows beside the network.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/model_stream.hpp"

namespace {

namespace ac = tarnbeck::agent_core;

// Hands out a prepared body in network-sized chunks.
class ChunkedBody : public tarnbeck::base::ChunkReader {
 public:
  explicit ChunkedBody(const std::vector<std::string>& chunks) : chunks_(chunks) {}
  std::optional<std::string> read_chunk() override {
    if (next_ == chunks_.size()) return std::nullopt;
    return chunks_[next_++];
  }

 private:
  const std::vector<std::string>& chunks_;
  std::size_t next_ = 0;
};

std::string sse(const nlohmann::json& chunk) {
  return "data: " + chunk.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

// Mostly short text deltas (what a chatty model sends), with a streamed tool
// call now and then, split into 1400-byte pieces the way a socket hands them
// over, so lines and characters straddle chunk borders.
std::vector<std::string> make_stream(std::size_t target_bytes) {
  std::string body;
  int i = 0;
  while (body.size() < target_bytes) {
    if (i % 50 == 49) {
      body += sse({{"id", "c"}, {"object", "chat.completion.chunk"},
                   {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_1"},
                   {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"src/ma"}}}}}}}}}}}});
    } else {
      body += sse({{"id", "c"}, {"object", "chat.completion.chunk"}, {"model", "m"},
                   {"choices", {{{"index", 0}, {"delta", {{"content", fmt::format("token {} — ok ", i)}}},
                                 {"finish_reason", nullptr}}}}});
    }
    ++i;
  }
  body += sse({{"choices", nlohmann::json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 20}, {"total_tokens", 30}}}});
  body += "data: [DONE]\n\n";
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < body.size(); at += 1400) chunks.push_back(body.substr(at, 1400));
  return chunks;
}

void BM_ParseTenMegabyteStream(benchmark::State& state) {
  static const std::vector<std::string> chunks = make_stream(10 << 20);
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  for (auto _ : state) {
    auto stream = ac::openai_event_stream(std::make_unique<ChunkedBody>(chunks));
    std::size_t events = 0;
    while (auto e = stream.next()) ++events;
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetLabel("goal: at least 200 MB/s");
}
BENCHMARK(BM_ParseTenMegabyteStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Parsing a recorded-style 10 MB answer stream. Goal: at least 200 MB/s, so
// that parsing never shows beside the network.
//
// Reading a tagged record whose tag comes after a large unknown member,
// beside the same bytes read as a plain record. Goal: a ratio of at most 1.0,
// i.e. finding the tag never reads a value twice.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/model_stream.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace bench_records {

namespace j = tarnbeck::base::json;

struct Piece {
  std::string text;
  std::uint64_t index = 0;
};
inline auto json_record(std::type_identity<Piece>) {
  return j::record<Piece>("Piece", j::required("text", &Piece::text), j::required("index", &Piece::index));
}
struct Marker {
  bool set = false;
};
inline auto json_record(std::type_identity<Marker>) {
  return j::record<Marker>("Marker", j::required("set", &Marker::set));
}
using Event = std::variant<Marker, Piece>;
inline auto json_tagged(std::type_identity<Event>) {
  return j::tagged<Event>("type", "Event", {"marker", "piece"});
}

}  // namespace bench_records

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

// A member nobody reads, of about 256 KiB: nested objects, arrays, numbers
// and strings with escapes, what a model's metadata may look like.
std::string large_unknown_member() {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; list.dump().size() < (256 << 10); ++i) {
    list.push_back({{"token", fmt::format("tok\"{}\" é", i)}, {"logprob", -0.25 * i},
                    {"bytes", {116, 111, 107}}, {"top", {{{"t", "a"}, {"p", 1e-3}}}}});
  }
  return R"("meta":)" + list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void BM_TaggedRecordBesidePlain(benchmark::State& state) {
  namespace br = bench_records;
  static const std::string meta = large_unknown_member();
  static const std::string plain = "{" + meta + R"(,"text":"hello","index":3})";
  static const std::string tagged = "{" + meta + R"(,"text":"hello","index":3,"type":"piece"})";
  using Clock = std::chrono::steady_clock;
  Clock::duration plain_time{}, tagged_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(br::j::from_text<br::Piece>(plain));
    auto middle = Clock::now();
    benchmark::DoNotOptimize(br::j::from_text<br::Event>(tagged));
    plain_time += middle - start;
    tagged_time += Clock::now() - middle;
  }
  const double plain_ns = std::chrono::duration<double, std::nano>(plain_time).count();
  const double tagged_ns = std::chrono::duration<double, std::nano>(tagged_time).count();
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain_ns / n / 1000;
  state.counters["tagged_us"] = tagged_ns / n / 1000;
  state.counters["tagged_vs_plain"] = tagged_ns / plain_ns;
  state.SetBytesProcessed(static_cast<int64_t>(plain.size() + tagged.size()) * state.iterations());
  state.SetLabel("goal: tagged_vs_plain at most 1.0, within the run's noise");
}
BENCHMARK(BM_TaggedRecordBesidePlain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

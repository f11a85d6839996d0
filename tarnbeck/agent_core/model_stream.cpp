#include "tarnbeck/agent_core/model_stream.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tarnbeck/agent_core/json_access.hpp"
#include "tarnbeck/agent_core/model_stream_fast.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core {

namespace {

using nlohmann::json;


std::optional<std::int64_t> count_at(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Compacting only once the processed part outweighs the rest keeps appending
// amortised linear even when one line spans many chunks.
void compact(std::string& buffer, std::size_t& line_start, std::size_t& scanned) {
  if (line_start == 0) return;
  if (line_start < buffer.size() / 2 && line_start < 65536) return;
  buffer.erase(0, line_start);
  scanned -= line_start;
  line_start = 0;
}

}  // namespace

ModelEventStream::ModelEventStream(std::unique_ptr<base::ChunkReader> body) : body_(std::move(body)) {}
ModelEventStream::ModelEventStream(ModelEventStream&&) noexcept = default;
ModelEventStream& ModelEventStream::operator=(ModelEventStream&&) noexcept = default;
ModelEventStream::~ModelEventStream() = default;

std::optional<ModelStreamEvent> ModelEventStream::next() {
  while (true) {
    if (!ready_.empty()) {
      ModelStreamEvent event = std::move(ready_.front());
      ready_.pop_front();
      return event;
    }
    if (ended_) return std::nullopt;

    auto lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      std::string_view line(buffer_.data() + line_start_, lf - line_start_);
      line_start_ = lf + 1;
      scanned_ = line_start_;
      process_line(line, false);
      continue;
    }
    scanned_ = buffer_.size();

    std::optional<std::string> chunk;
    try {
      chunk = body_->read_chunk();
    } catch (const base::HttpError& e) {
      ended_ = true;
      body_.reset();
      if (e.is_cancelled()) throw;
      throw Error(fmt::format("SSE read failed: {}", e.message()), e);
    } catch (const Error& e) {
      ended_ = true;
      body_.reset();
      throw Error(fmt::format("SSE read failed: {}", e.message()), e);
    }

    if (!chunk) {
      // The last line may lack its LF; whatever is left is one final line.
      ended_ = true;
      body_.reset();
      std::string_view rest(buffer_.data() + line_start_, buffer_.size() - line_start_);
      process_line(rest, true);
      buffer_.clear();
      line_start_ = scanned_ = 0;
      continue;
    }
    compact(buffer_, line_start_, scanned_);
    buffer_ += *chunk;
  }
}

void ModelEventStream::process_line(std::string_view raw_line, bool final_line) {
  // Lines are split on LF before decoding: LF never occurs inside a multi-byte
  // character, so a character split across chunks is whole by now.
  std::string lossy;
  std::string_view line = raw_line;
  if (!base::is_valid_utf8(raw_line)) {
    lossy = base::from_utf8_lossy(raw_line);
    line = lossy;
  }
  line = base::trim(line);
  if (line.substr(0, 5) != "data:") return;
  std::string_view payload = base::trim_start(line.substr(5));
  if (payload == "[DONE]") return;
  // Most chunks are read without building a document; whatever the fast
  // reader declines, including every invalid payload, takes the document path
  // so that results and error texts stay those of the JSON library.
  if (read_chunk_events_fast(payload, ready_)) return;
  json chunk;
  try {
    chunk = parse_json_text(payload);
  } catch (const json::exception& e) {
    ended_ = true;
    body_.reset();
    throw Error(final_line ? fmt::format("Invalid final provider stream event: {}", e.what())
                           : fmt::format("Invalid provider stream event: {}", e.what()));
  }
  for (auto& event : normalize_openai_event(chunk)) ready_.push_back(std::move(event));
}

ModelEventStream openai_event_stream(std::unique_ptr<base::ChunkReader> response) {
  return ModelEventStream(std::move(response));
}

std::vector<ModelStreamEvent> normalize_openai_event(const json& chunk) {
  std::vector<ModelStreamEvent> events;
  if (const json* usage = member(chunk, "usage"); usage != nullptr && !usage->is_null()) {
    events.push_back({ModelStreamEvent::Usage{parse_openai_usage(*usage)}});
  }
  const json* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return events;
  const json& choice = choices->front();

  if (auto reason = string_at(member(choice, "finish_reason"))) {
    events.push_back({ModelStreamEvent::FinishReason{std::move(*reason)}});
  }
  const json* delta = member(choice, "delta");
  if (auto text = string_at(member(delta, "content"))) {
    events.push_back({ModelStreamEvent::TextDelta{std::move(*text)}});
  }
  const json* calls = member(delta, "tool_calls");
  if (calls != nullptr && calls->is_array()) {
    std::uint64_t position = 0;
    for (const json& call : *calls) {
      ModelStreamEvent::ToolCallDelta piece;
      const json* index = member(call, "index");
      std::optional<std::int64_t> given = count_at(index);
      bool usable = index != nullptr && (index->is_number_unsigned() || (given && *given >= 0));
      piece.index = usable ? index->get<std::uint64_t>() : position;
      piece.id = string_at(member(call, "id"));
      const json* function = member(call, "function");
      piece.name = string_at(member(function, "name"));
      piece.arguments = string_at(member(function, "arguments")).value_or("");
      events.push_back({std::move(piece)});
      ++position;
    }
  }
  return events;
}

LlmUsage parse_openai_usage(const json& usage) {
  LlmUsage out;
  out.prompt_tokens = count_at(member(usage, "prompt_tokens"));
  out.completion_tokens = count_at(member(usage, "completion_tokens"));
  out.reasoning_tokens = count_at(member(member(usage, "completion_tokens_details"), "reasoning_tokens"));
  out.cache_read_tokens = count_at(member(member(usage, "prompt_tokens_details"), "cached_tokens"));
  out.cache_write_tokens =
      count_at(member(member(usage, "prompt_tokens_details"), "cache_write_tokens"));
  out.total_tokens = count_at(member(usage, "total_tokens"));
  return out;
}

}  // namespace tarnbeck::agent_core

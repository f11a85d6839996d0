#include "tarnbeck/agent_core/model_stream.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tarnbeck/agent_core/json_access.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_parse.hpp"
#include "tarnbeck/base/json_record.hpp"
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

// What a chunk says once every member has been read; a repeated member
// replaces what its earlier copy said, as it does in the document.
struct CallState {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct ChunkState {
  bool has_usage = false;
  LlmUsage usage;
  std::optional<std::string> finish_reason;
  std::optional<std::string> content;
  std::vector<CallState> calls;
};

// Reads a chunk payload member by member with the record codec's pull
// reader, keeping only what normalize_openai_event would take from the
// document and skipping the rest unbuilt. The reader checks the whole text
// with the same grammar and depth as base::parse_json_strict, so a payload
// this accepts is exactly one that parse accepts, and a fault reads the same.
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view payload) : r_(payload, base::kMaxJsonDepth) {}

  ChunkState read() {
    ChunkState s;
    object_or_skip([&](std::string_view key) {
      if (key == "usage") return usage(s);
      if (key == "choices") return choices(s);
      r_.skip_value();
    });
    r_.finish();
    return s;
  }

 private:
  template <class OnMember>
  void object_or_skip(OnMember&& on_member) {
    if (r_.peek() != '{') return r_.skip_value();
    r_.enter();
    r_.advance();
    bool first = true;
    std::string_view key;
    std::string scratch;
    while (r_.next_key(first, key, scratch)) {
      r_.read_colon();
      on_member(key);
    }
    r_.end_object();
    r_.leave();
  }

  // Elements by position; the caller has checked for '['.
  template <class OnElement>
  void array(OnElement&& on_element) {
    r_.enter();
    r_.advance();
    bool first = true;
    for (std::size_t position = 0; r_.next_element(first); ++position) on_element(position);
    r_.end_array();
    r_.leave();
  }

  bool at_number() {
    const auto c = r_.peek();
    return c && (*c == '-' || (*c >= '0' && *c <= '9'));
  }

  void string_field(std::optional<std::string>& out) {
    if (r_.peek() == '"') {
      out = r_.read_string();
      return;
    }
    out.reset();
    r_.skip_value();
  }

  // The same classes as count_at: an integer that fits a signed 64-bit value.
  void count_field(std::optional<std::int64_t>& out) {
    out.reset();
    if (!at_number()) return r_.skip_value();
    const auto n = r_.read_number("a number");
    using N = base::json::TextReader::Number;
    if (n.kind == N::kUnsigned && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(n.u);
    } else if (n.kind == N::kSigned) {
      out = n.i;
    }
  }

  void index_field(std::optional<std::uint64_t>& out) {
    out.reset();
    if (!at_number()) return r_.skip_value();
    const auto n = r_.read_number("a number");
    if (n.kind == base::json::TextReader::Number::kUnsigned) out = n.u;
  }

  void usage(ChunkState& s) {
    s.usage = LlmUsage{};
    s.has_usage = r_.peek() != 'n';  // null, or not JSON and refused below
    LlmUsage& u = s.usage;
    object_or_skip([&](std::string_view key) {
      if (key == "prompt_tokens") return count_field(u.prompt_tokens);
      if (key == "completion_tokens") return count_field(u.completion_tokens);
      if (key == "total_tokens") return count_field(u.total_tokens);
      if (key == "completion_tokens_details") {
        u.reasoning_tokens.reset();
        return object_or_skip([&](std::string_view detail) {
          if (detail == "reasoning_tokens") return count_field(u.reasoning_tokens);
          r_.skip_value();
        });
      }
      if (key == "prompt_tokens_details") {
        u.cache_read_tokens.reset();
        u.cache_write_tokens.reset();
        return object_or_skip([&](std::string_view detail) {
          if (detail == "cached_tokens") return count_field(u.cache_read_tokens);
          if (detail == "cache_write_tokens") return count_field(u.cache_write_tokens);
          r_.skip_value();
        });
      }
      r_.skip_value();
    });
  }

  void choices(ChunkState& s) {
    s.finish_reason.reset();
    s.content.reset();
    s.calls.clear();
    if (r_.peek() != '[') return r_.skip_value();
    array([&](std::size_t position) {
      if (position > 0) return r_.skip_value();  // only the first choice counts
      object_or_skip([&](std::string_view key) {
        if (key == "finish_reason") return string_field(s.finish_reason);
        if (key == "delta") {
          s.content.reset();
          s.calls.clear();
          return object_or_skip([&](std::string_view field) {
            if (field == "content") return string_field(s.content);
            if (field == "tool_calls") return tool_calls(s.calls);
            r_.skip_value();
          });
        }
        r_.skip_value();
      });
    });
  }

  void tool_calls(std::vector<CallState>& calls) {
    calls.clear();
    if (r_.peek() != '[') return r_.skip_value();
    array([&](std::size_t) {
      // Every element is a piece, even one that is no object at all.
      CallState& call = calls.emplace_back();
      object_or_skip([&](std::string_view key) {
        if (key == "index") return index_field(call.index);
        if (key == "id") return string_field(call.id);
        if (key == "function") {
          call.name.reset();
          call.arguments.reset();
          return object_or_skip([&](std::string_view field) {
            if (field == "name") return string_field(call.name);
            if (field == "arguments") return string_field(call.arguments);
            r_.skip_value();
          });
        }
        r_.skip_value();
      });
    });
  }

  base::json::TextReader r_;
};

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
  try {
    read_openai_chunk(payload, ready_);
  } catch (const Error& e) {
    ended_ = true;
    body_.reset();
    throw Error(final_line ? fmt::format("Invalid final provider stream event: {}", e.message())
                           : fmt::format("Invalid provider stream event: {}", e.message()),
                e);
  }
}

void read_openai_chunk(std::string_view payload, std::deque<ModelStreamEvent>& out) {
  ChunkState s = ChunkReader(payload).read();
  if (s.has_usage) out.push_back({ModelStreamEvent::Usage{s.usage}});
  if (s.finish_reason) out.push_back({ModelStreamEvent::FinishReason{std::move(*s.finish_reason)}});
  if (s.content) out.push_back({ModelStreamEvent::TextDelta{std::move(*s.content)}});
  for (std::size_t position = 0; position < s.calls.size(); ++position) {
    CallState& call = s.calls[position];
    ModelStreamEvent::ToolCallDelta piece;
    piece.index = call.index.value_or(position);
    piece.id = std::move(call.id);
    piece.name = std::move(call.name);
    piece.arguments = call.arguments ? std::move(*call.arguments) : std::string();
    out.push_back({std::move(piece)});
  }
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

#include "tarnbeck/agent_core/model_stream_fast.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnbeck::agent_core {
namespace {

// Skipping recurses; anything nested deeper than this is left to the document
// reader, which does not.
constexpr int kMaxDepth = 128;

struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kFloat;
  std::uint64_t u = 0;
  std::int64_t i = 0;
};

// The same classes as the document reader's: without a sign an unsigned
// integer, with one a signed integer, and only those count.
std::optional<std::int64_t> as_count(const Number& n) {
  if (n.kind == Number::kUnsigned) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n.u);
  }
  if (n.kind == Number::kSigned) return n.i;
  return std::nullopt;
}

std::optional<std::uint64_t> as_index(const Number& n) {
  if (n.kind == Number::kUnsigned) return n.u;
  if (n.kind == Number::kSigned && n.i >= 0) return static_cast<std::uint64_t>(n.i);
  return std::nullopt;
}

struct CallState {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

// What a chunk says once every member has been read; a repeated member
// replaces what its earlier copy said, as it does in the document.
struct ChunkState {
  bool has_usage = false;
  LlmUsage usage;
  std::optional<std::string> finish_reason;
  std::optional<std::string> content;
  std::vector<CallState> calls;
};

// Bytes that may stand for themselves inside a JSON string.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A recursive-descent reader over one payload. Every method returns false on
// anything it will not vouch for; the caller then discards the whole result.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool chunk(ChunkState& s) {
    skip_ws();
    if (!at('{')) return false;
    bool ok = object([&](std::string_view key) {
      if (key == "usage") return usage(s);
      if (key == "choices") return choices(s);
      return skip_value(0);
    });
    if (!ok) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Members of an object whose names matter. An escaped name could still equal
  // one we look for, so it is left to the document reader.
  template <class OnMember>
  bool object(OnMember&& on_member) {
    ++p_;  // '{'
    skip_ws();
    if (at('}')) {
      ++p_;
      return true;
    }
    while (true) {
      if (!at('"')) return false;
      const char* name = ++p_;
      while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (!at('"')) return false;
      std::string_view key(name, static_cast<std::size_t>(p_ - name));
      ++p_;
      skip_ws();
      if (!at(':')) return false;
      ++p_;
      skip_ws();
      if (p_ == end_ || !on_member(key)) return false;
      skip_ws();
      if (at(',')) {
        ++p_;
        skip_ws();
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      return true;
    }
  }

  template <class OnElement>
  bool array(OnElement&& on_element) {
    ++p_;  // '['
    skip_ws();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (std::size_t position = 0;; ++position) {
      if (p_ == end_ || !on_element(position)) return false;
      skip_ws();
      if (at(',')) {
        ++p_;
        skip_ws();
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }

  // An object read member by member, or any other value skipped.
  template <class OnMember>
  bool object_or_skip(OnMember&& on_member) {
    if (at('{')) return object(std::forward<OnMember>(on_member));
    return skip_value(0);
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool skip_value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string(nullptr);
      case '{':
        if (depth >= kMaxDepth) return false;
        ++p_;
        skip_ws();
        if (at('}')) {
          ++p_;
          return true;
        }
        while (true) {
          if (!at('"') || !string(nullptr)) return false;
          skip_ws();
          if (!at(':')) return false;
          ++p_;
          skip_ws();
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (at(',')) {
            ++p_;
            skip_ws();
            continue;
          }
          if (!at('}')) return false;
          ++p_;
          return true;
        }
      case '[':
        if (depth >= kMaxDepth) return false;
        ++p_;
        skip_ws();
        if (at(']')) {
          ++p_;
          return true;
        }
        while (true) {
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (at(',')) {
            ++p_;
            skip_ws();
            continue;
          }
          if (!at(']')) return false;
          ++p_;
          return true;
        }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        Number n;
        return number(n);
      }
    }
  }

  bool hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value << 4 | digit;
    }
    return true;
  }

  // A string at p_, decoded into *out when out is given. The payload is
  // already valid UTF-8, so only escapes and control bytes need checking.
  bool string(std::string* out) {
    ++p_;  // '"'
    while (true) {
      const char* run = p_;
      while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      if (out != nullptr) out->append(run, p_);
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // an unescaped control byte
      ++p_;
      if (p_ == end_) return false;
      char plain;
      switch (*p_++) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          if (out != nullptr) append_utf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) *out += plain;
    }
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number(Number& n) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ == end_ || *p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    bool integral = true;
    if (at('.')) {
      integral = false;
      ++p_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      integral = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
    }
    if (integral) {
      // An integer past 64 bits becomes a float in the document, or an error
      // when it is too large even for that: not ours to decide.
      std::uint64_t magnitude;
      auto [end, error] = std::from_chars(start + (negative ? 1 : 0), p_, magnitude);
      if (error != std::errc() || end != p_) return false;
      if (!negative) {
        n.kind = Number::kUnsigned;
        n.u = magnitude;
        return true;
      }
      constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude > kMinMagnitude) return false;
      n.kind = Number::kSigned;
      n.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
      return true;
    }
    // A float out of range is an error in the document and one too small may
    // not be; both go to the document reader.
    double value;
    auto [end, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || end != p_) return false;
    n.kind = Number::kFloat;
    return true;
  }

  bool string_field(std::optional<std::string>& out) {
    if (!at('"')) {
      out.reset();
      return skip_value(0);
    }
    return string(&out.emplace());
  }

  bool count_field(std::optional<std::int64_t>& out) {
    out.reset();
    if (!at('-') && !(p_ != end_ && *p_ >= '0' && *p_ <= '9')) return skip_value(0);
    Number n;
    if (!number(n)) return false;
    out = as_count(n);
    return true;
  }

  bool index_field(std::optional<std::uint64_t>& out) {
    out.reset();
    if (!at('-') && !(p_ != end_ && *p_ >= '0' && *p_ <= '9')) return skip_value(0);
    Number n;
    if (!number(n)) return false;
    out = as_index(n);
    return true;
  }

  bool usage(ChunkState& s) {
    s.usage = LlmUsage{};
    s.has_usage = !at('n');  // null, or invalid and refused below
    LlmUsage& u = s.usage;
    return object_or_skip([&](std::string_view key) {
      if (key == "prompt_tokens") return count_field(u.prompt_tokens);
      if (key == "completion_tokens") return count_field(u.completion_tokens);
      if (key == "total_tokens") return count_field(u.total_tokens);
      if (key == "completion_tokens_details") {
        u.reasoning_tokens.reset();
        return object_or_skip([&](std::string_view detail) {
          if (detail == "reasoning_tokens") return count_field(u.reasoning_tokens);
          return skip_value(0);
        });
      }
      if (key == "prompt_tokens_details") {
        u.cache_read_tokens.reset();
        u.cache_write_tokens.reset();
        return object_or_skip([&](std::string_view detail) {
          if (detail == "cached_tokens") return count_field(u.cache_read_tokens);
          if (detail == "cache_write_tokens") return count_field(u.cache_write_tokens);
          return skip_value(0);
        });
      }
      return skip_value(0);
    });
  }

  bool choices(ChunkState& s) {
    s.finish_reason.reset();
    s.content.reset();
    s.calls.clear();
    if (!at('[')) return skip_value(0);
    return array([&](std::size_t position) {
      if (position > 0) return skip_value(0);  // only the first choice is read
      return object_or_skip([&](std::string_view key) {
        if (key == "finish_reason") return string_field(s.finish_reason);
        if (key == "delta") {
          s.content.reset();
          s.calls.clear();
          return object_or_skip([&](std::string_view field) {
            if (field == "content") return string_field(s.content);
            if (field == "tool_calls") return tool_calls(s.calls);
            return skip_value(0);
          });
        }
        return skip_value(0);
      });
    });
  }

  bool tool_calls(std::vector<CallState>& calls) {
    calls.clear();
    if (!at('[')) return skip_value(0);
    return array([&](std::size_t) {
      CallState& call = calls.emplace_back();
      return object_or_skip([&](std::string_view key) {
        if (key == "index") return index_field(call.index);
        if (key == "id") return string_field(call.id);
        if (key == "function") {
          call.name.reset();
          call.arguments.reset();
          return object_or_skip([&](std::string_view field) {
            if (field == "name") return string_field(call.name);
            if (field == "arguments") return string_field(call.arguments);
            return skip_value(0);
          });
        }
        return skip_value(0);
      });
    });
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool read_chunk_events_fast(std::string_view payload, std::deque<ModelStreamEvent>& out) {
  ChunkState s;
  if (!Reader(payload).chunk(s)) return false;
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
  return true;
}

}  // namespace tarnbeck::agent_core

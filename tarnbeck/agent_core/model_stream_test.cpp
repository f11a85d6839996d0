/*
 * Tests the OpenAI stream path from raw body chunks to events. ScriptedChunks hands fixed chunks
 * to openai_event_stream, drain pulls every event and turns it into a short string through
 * describe, and each case compares the whole list of strings. Errors are caught as Error and kept
 * as strings too, so a single vector comparison covers both events and failures. Further tests
 * check the order of events within one chunk, that read_openai_chunk matches
 * normalize_openai_event over base::parse_json_strict on every payload and error, and which usage
 * numbers parse_openai_usage keeps.
 */
#include "tarnbeck/agent_core/model_stream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnbeck/base/json_parse.hpp"

namespace tarnbeck::agent_core {
namespace {

using nlohmann::json;

// Hands out fixed chunks, then optionally fails like a broken connection.
class ScriptedChunks : public base::ChunkReader {
 public:
  // reads may be null. When set, it counts every call to read_chunk, including the last one that
  // returns nullopt or throws, so a test can tell how many reads the stream made.
  ScriptedChunks(std::vector<std::string> chunks, bool fail_at_end, int* reads)
      : chunks_(std::move(chunks)), fail_at_end_(fail_at_end), reads_(reads) {}

  // Returns the chunks in order. After the last chunk, every further call either throws a kBody
  // HttpError, which acts like a broken connection, or returns nullopt to mark a normal end of
  // body.
  std::optional<std::string> read_chunk() override {
    if (reads_ != nullptr) ++*reads_;
    if (next_ < chunks_.size()) return chunks_[next_++];
    if (fail_at_end_) throw base::HttpError(base::HttpErrorKind::kBody, "connection reset");
    return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  // Only moves forward, so each scripted chunk is handed out exactly once.
  std::size_t next_ = 0;
  bool fail_at_end_;
  int* reads_;
};

// "-" marks an absent value, so output can tell a field the endpoint left out from an empty string
// or a zero.
std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

// Checks the first three alternatives in turn and takes Usage with std::get last, so any other
// alternative would throw bad_variant_access. For example, a tool call with index 0, id c1, no
// name and arguments "a" becomes "tool:0:c1:-:a".
std::string describe(const ModelStreamEvent& e) {
  if (auto* t = std::get_if<ModelStreamEvent::TextDelta>(&e.value)) return "text:" + t->text;
  if (auto* f = std::get_if<ModelStreamEvent::FinishReason>(&e.value)) return "finish:" + f->reason;
  if (auto* c = std::get_if<ModelStreamEvent::ToolCallDelta>(&e.value)) {
    return fmt::format("tool:{}:{}:{}:{}", c->index, opt(c->id), opt(c->name), c->arguments);
  }
  const LlmUsage& u = std::get<ModelStreamEvent::Usage>(e.value).usage;
  return fmt::format("usage:{},{},{},{},{},{}", opt(u.prompt_tokens), opt(u.completion_tokens),
                     opt(u.reasoning_tokens), opt(u.cache_read_tokens), opt(u.cache_write_tokens),
                     opt(u.total_tokens));
}

// Every item of the stream; an error shows as "error:" and its text, and is
// followed by one more pull to prove the stream has ended.
std::vector<std::string> drain(std::vector<std::string> chunks, bool fail_at_end = false) {
  // No read counter is passed, because drain only collects items.
  ModelEventStream stream =
      openai_event_stream(std::make_unique<ScriptedChunks>(std::move(chunks), fail_at_end, nullptr));
  std::vector<std::string> items;
  try {
    while (auto e = stream.next()) items.push_back(describe(*e));
  } catch (const Error& e) {
    items.push_back(std::string("error:") + e.what());
    // A stream that has failed must yield nothing more. Any extra item is recorded so the
    // comparison fails.
    if (stream.next()) items.push_back("item after error");
  }
  return items;
}

// The smallest chunk that yields exactly one event, "text:hi". Many cases below reuse it.
const std::string kHello = R"({"choices":[{"delta":{"content":"hi"}}]})";

struct StreamCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

TEST(OpenAiEventStream, LinesBecomeEvents) {
  const std::string ni_hao = R"(data: {"choices":[{"delta":{"content":"你好"}}]})" "\n";
  // find returns the first byte of the three-byte UTF-8 sequence for 你. Adding 1 cuts inside it,
  // so the first chunk ends with half a character that must be held until the next chunk completes
  // it.
  const std::size_t mid_char = ni_hao.find("你") + 1;  // inside the first character
  // A line starting "Data:" with a capital D is treated as an unknown field, so that case yields
  // no events. A "[DONE]" line is passed over and does not stop later lines from being read.
  const StreamCase cases[] = {
      {"character split between chunks", {ni_hao.substr(0, mid_char), ni_hao.substr(mid_char)},
       {"text:你好"}},
      {"JSON split between chunks", {"data: {\"choices\":[{\"del", "ta\":{\"content\":\"hi\"}}]}\n"},
       {"text:hi"}},
      {"CRLF line ends", {"data: " + kHello + "\r\n\r\ndata: " + kHello + "\r\n"},
       {"text:hi", "text:hi"}},
      {"no blank after data:, blanks before it", {"data:" + kHello + "\n   data: " + kHello + "\n"},
       {"text:hi", "text:hi"}},
      {"other fields and comments ignored",
       {": keep-alive\nevent: message\nid: 7\nretry: 10\nData: " + kHello + "\n"}, {}},
      {"[DONE] does not end the stream", {"data: [DONE]\n\ndata: " + kHello + "\n\n"}, {"text:hi"}},
      {"last line without LF", {"data: " + kHello}, {"text:hi"}},
      {"empty body", {}, {}},
      {"blank lines and white space only", {"\n\n \r\n", "\t\n  "}, {}},
      {"invalid UTF-8 becomes U+FFFD", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n"},
       {"text:a\uFFFD"}},
  };
  // The case name is streamed with each failure, so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(drain(c.chunks), c.expected) << c.name;
}

TEST(OpenAiEventStream, BadLinesAndBrokenBodiesEndTheStream) {
  // True when the last item begins with the given error prefix. An empty list counts as no error.
  auto ends_with_error = [](const std::vector<std::string>& items, std::string_view prefix) {
    return !items.empty() && std::string_view(items.back()).starts_with(prefix);
  };
  // An empty payload; later lines are never read.
  auto items = drain({"data: " + kHello + "\ndata:\ndata: " + kHello + "\n"});
  // The bare "data:" line is an error that ends the stream, so the third line never produces an
  // event. That leaves exactly the first event and the error.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "text:hi");
  EXPECT_TRUE(ends_with_error(items, "error:Invalid provider stream event: ")) << items.back();

  // A CR alone does not end a line, so two events on it make one bad payload.
  items = drain({"data: " + kHello + "\rdata: " + kHello + "\n"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(ends_with_error(items, "error:Invalid provider stream event: ")) << items.back();

  // A byte order mark is not white space: the payload is not one JSON value.
  items = drain({"data: \xEF\xBB\xBF" + kHello + "\n"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(ends_with_error(items, "error:Invalid provider stream event: ")) << items.back();

  // A payload cut off by the end of the body gets the "final" wording instead of the plain one.
  items = drain({"data: " + kHello + "\ndata: {\"choices\":"});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(ends_with_error(items, "error:Invalid final provider stream event: ")) << items.back();

  // Bytes after a NUL still belong to the payload, and a fault in a huge
  // payload is named without quoting it.
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL inside the std::string. kHello is 40 characters, so the
  // NUL sits at column 41, and nothing before it is emitted as an event.
  items = drain({"data: " + kHello + "\0{\"choices\":[]}\n"s});
  EXPECT_EQ(items, (std::vector<std::string>{
                       "error:Invalid provider stream event: trailing characters at line 1 column 41"}));
  // 10 << 20 is 10485760 bytes of x after a 33-character prefix, so EOF falls at column 10485760 +
  // 33 = 10485793. The message gives only that position and does not quote the payload.
  items = drain({"data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(10 << 20, 'x')});
  EXPECT_EQ(items, (std::vector<std::string>{
                       "error:Invalid final provider stream event: EOF while parsing a string at "
                       "line 1 column 10485793"}));

  // The event before the failure is still delivered. The HttpError then comes back as an Error
  // with the "SSE read failed: " prefix.
  items = drain({"data: " + kHello + "\n"}, /*fail_at_end=*/true);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], "error:SSE read failed: connection reset");
}

// The first chunk holds two whole lines, so both events come from one read. The second read
// happens only once the buffer has no complete line left.
TEST(OpenAiEventStream, ReadsOnlyWhenNoCompleteLineIsLeft) {
  int reads = 0;
  ModelEventStream stream = openai_event_stream(std::make_unique<ScriptedChunks>(
      std::vector<std::string>{"data: " + kHello + "\ndata: " + kHello + "\n", "data: " + kHello + "\n"},
      false, &reads));
  ASSERT_TRUE(stream.next());
  ASSERT_TRUE(stream.next());
  EXPECT_EQ(reads, 1);
  ASSERT_TRUE(stream.next());
  EXPECT_EQ(reads, 2);
  // After the third event, the end of the scripted body ends the stream.
  EXPECT_FALSE(stream.next());
}

// Within one chunk, events come out as usage, then finish, then text, then tool calls, whatever
// the key order in the JSON. Only the first choice is used, which is why "second choice" never
// appears.
TEST(NormalizeOpenAiEvent, ChunksBecomeEventsInFixedOrder) {
  struct Case {
    const char* name;
    const char* chunk;
    std::vector<std::string> expected;
  };
  // An index that is missing, fractional, negative or not a number falls back to the element's
  // position. For example, {"index":1.0} at position 2 becomes 2 and {"index":-1} at position 3
  // becomes 3, while 7 is kept as given.
  const Case cases[] = {
      {"usage, finish, text, then tool calls",
       R"({"usage":{"prompt_tokens":1},"choices":[{"finish_reason":"tool_calls","delta":{
           "tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file","arguments":"{\"pa"}}],
           "content":"x"}}]})",
       {"usage:1,-,-,-,-,-", "finish:tool_calls", "text:x", "tool:0:c1:read_file:{\"pa"}},
      {"usage-only last chunk", R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})",
       {"usage:10,2,-,-,-,12"}},
      {"finish before text", R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})",
       {"finish:stop", "text:a"}},
      {"empty content kept, null content and null usage dropped",
       R"({"usage":null,"choices":[{"delta":{"content":""}},{"delta":{"content":"second choice"}}]})",
       {"text:"}},
      {"null content", R"({"choices":[{"delta":{"content":null},"finish_reason":null}]})", {}},
      {"indexes by position when missing or not a non-negative integer",
       R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"a"}},{"id":"b"},
           {"index":1.0},{"index":-1},{"index":7,"function":{"name":"n"}}]}}]})",
       {"tool:0:-:-:a", "tool:1:b:-:", "tool:2:-:-:", "tool:3:-:-:", "tool:7:-:n:"}},
      {"choice without delta", R"({"choices":[{"finish_reason":"length"}]})", {"finish:length"}},
      {"not an object", R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Uses the lenient json::parse, so these cases check only normalization, not strict parsing.
    for (const auto& e : normalize_openai_event(json::parse(c.chunk))) got.push_back(describe(e));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The chunk reader must agree with the document path on every payload, and
// refuse every payload the strict parse refuses, with the same words.
TEST(ReadOpenAiChunk, AgreesWithTheDocumentPath) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string payload;
  };
  // Three hundred nested arrays, described here as within the limit. The refused list below uses
  // 200000.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {"typical text chunk",
       R"({"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"token — ok"},"finish_reason":null}]})"},
      {"tool call piece",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"src/ma"}}]}}]})"},
      {"duplicate members, last wins at every level",
       R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"finish_reason":"stop","finish_reason":null,
           "delta":{"content":"x","tool_calls":[{"index":3}]},"delta":{"content":"b","content":"c"}}],
           "usage":{"prompt_tokens":1},"usage":{"total_tokens":2,"prompt_tokens_details":{"cached_tokens":5},
           "prompt_tokens_details":{"cache_write_tokens":6}}})"},
      {"duplicate usage ending null", R"({"usage":{"prompt_tokens":1},"usage":null})"},
      {"escapes and surrogate pairs",
       R"({"choices":[{"delta":{"content":"q\"b\\s\/\b\f\n\r\t \u00e9\u4f60\uD83D\uDE00 \u0000end"}}]})"},
      {"escaped value strings in tool calls",
       R"({"choices":[{"delta":{"tool_calls":[{"id":"\u0063","function":{"name":"n\u0061me","arguments":"{\"a\":\"\\n\"}"}}]}}]})"},
      {"number classes as index",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1.0},{"index":-1},{"index":1e2},{"index":-0},
           {"index":18446744073709551615},{"index":"2"},{"index":null},{"index":4,"index":true},{"index":5}]}}]})"},
      {"number classes as counts",
       R"({"usage":{"prompt_tokens":1.0,"completion_tokens":-1,"total_tokens":1e2,
           "completion_tokens_details":{"reasoning_tokens":9223372036854775808},
           "prompt_tokens_details":{"cached_tokens":-9223372036854775808,"cache_write_tokens":0.5e-3}}})"},
      {"null members",
       R"({"usage":null,"choices":[{"finish_reason":null,"delta":{"content":null,"tool_calls":null}}]})"},
      {"non-object shapes", R"({"usage":[1],"choices":[{"delta":[{"content":"x"}]}]})"},
      {"non-object choice and tool calls",
       R"({"choices":[5,{"delta":{"content":"second"}}],"x":{"choices":[{"delta":{"content":"nested"}}]}})"},
      {"non-object call elements and functions",
       R"({"choices":[{"delta":{"tool_calls":[7,"s",{"function":"f"},{"function":{"name":1,"arguments":["a"]}}]}}]})"},
      {"non-array choices", R"({"choices":{"0":{"delta":{"content":"x"}}}})"},
      {"unknown keys holding deep values",
       R"({"meta":{"a":[1,{"b":[true,false,null,{"c":"\ud83d\ude00"}]}],"d":-1.5E+3},"choices":[{"logprobs":{"content":[{"token":"x","bytes":[1,2]}]},"delta":{"role":"assistant","content":"y"}}]})"},
      {"white space between tokens", " {\n\t\"choices\" :\r[ { \"delta\" : { \"content\" : \"z\" } } ] } "},
      {"escaped member name", R"({"choices":[{"delta":{"cont\u0065nt":"x"}}]})"},
      {"integer past 64 bits", R"({"usage":{"prompt_tokens":18446744073709551616,"total_tokens":-0}})"},
      {"numbers past the range of a double", R"({"usage":{"prompt_tokens":1e400,"x":-1e999}})"},
      {"deep nesting within the limit", R"({"x":)" + deep + "}"},
      {"array payload", "[1,2]"},
      {"string payload", R"("choices")"},
  };
  // For every accepted payload, read_openai_chunk must not throw and must give the same rendered
  // events as normalize_openai_event over the strict parse. The cases cover last-wins duplicates,
  // escapes, number classes and non-object shapes.
  for (const auto& c : cases) {
    std::deque<ModelStreamEvent> read;
    ASSERT_NO_THROW(read_openai_chunk(c.payload, read)) << c.name;
    std::vector<std::string> got, dom;
    for (const auto& e : read) got.push_back(describe(e));
    for (const auto& e : normalize_openai_event(base::parse_json_strict(c.payload))) {
      dom.push_back(describe(e));
    }
    EXPECT_EQ(got, dom) << c.name;
  }

  // Each of these payloads must be refused by both paths with identical wording and an error kind
  // of kInvalidInput.
  const std::string invalid[] = {
      R"({"choices":[{"delta":{"content":"a"}}]} x)",
      R"({"choices":[{"delta":{"content":"a"}}],})",
      R"({"x":[1,],"choices":[]})",
      R"({"x":01})",
      R"({"x":1.})",
      R"({"x":-})",
      R"({"x":"\x"})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\ud800\u0041"}}]})",
      R"({"choices":[{"finish_reason":"\udc00"}]})",
      R"({"x":"\u12g4"})",
      "{\"x\":\"a\tb\"}",
      R"({"x":tru})",
      R"({"x":nul,"usage":nul})",
      R"({"choices":[{"delta":{"content":"a"}})",
      R"({"a" "b"})",
      R"({"usage":{"prompt_tokens":1}}})",
      // What follows a NUL is still part of the payload.
      "{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\0"s,
      "{\"choices\":[]}\0{\"x\":1}"s,
      "\xEF\xBB\xBF{\"choices\":[]}",
      "[" + std::string(200000, '['),
      R"({"x":")" + std::string(10 << 20, 'x'),
  };
  for (const std::string& payload : invalid) {
    SCOPED_TRACE(payload.substr(0, 60));
    std::deque<ModelStreamEvent> events;
    std::string reader_error, parse_error;
    try {
      read_openai_chunk(payload, events);
    } catch (const Error& e) {
      reader_error = e.what();
      EXPECT_EQ(e.kind(), ErrorKind::kInvalidInput);
    }
    try {
      (void)base::parse_json_strict(payload);
    } catch (const Error& e) {
      parse_error = e.what();
    }
    EXPECT_FALSE(reader_error.empty());
    EXPECT_EQ(reader_error, parse_error);
    // The limit keeps the message short even for the 10 MiB payload, so the error quotes a
    // position and not the text.
    EXPECT_LT(reader_error.size(), 100u);
    // A refused payload leaves the output deque empty; no events come out before the failure.
    EXPECT_TRUE(events.empty());
  }

  // A member nobody reads needs only be well formed, as in any record: a
  // lone surrogate escape there (a token list cut inside a character) does
  // not cost the whole answer.
  for (const char* payload : {R"({"x":"\ud800"})", R"({"x":"\ud800\u0041"})",
                              R"({"choices":[{"logprobs":["\udc00"],"delta":{"content":"y"}}]})"}) {
    // A lone surrogate in a member that is never read is accepted by read_openai_chunk, while the
    // strict parse still throws.
    std::deque<ModelStreamEvent> events;
    EXPECT_NO_THROW(read_openai_chunk(payload, events)) << payload;
    // Exactly one event is expected when the payload has a content member and none otherwise.
    EXPECT_EQ(events.size(), std::string_view(payload).find("content") == std::string_view::npos ? 0u : 1u);
    EXPECT_THROW((void)base::parse_json_strict(payload), Error) << payload;
  }
}

// Only values that are integers and fit int64 are kept. 12.5, the string "12" and 2^63 become
// nullopt, while -3 and INT64_MAX are kept. cache_read_tokens is taken from
// prompt_tokens_details.cached_tokens.
TEST(ParseOpenAiUsage, TakesOnlySignedIntegers) {
  LlmUsage u = parse_openai_usage(json::parse(R"({
      "prompt_tokens": 12.5, "completion_tokens": -3, "total_tokens": "12",
      "completion_tokens_details": {"reasoning_tokens": 9223372036854775807},
      "prompt_tokens_details": {"cached_tokens": 9223372036854775808, "cache_write_tokens": 4}})"));
  EXPECT_EQ(u.prompt_tokens, std::nullopt);
  EXPECT_EQ(u.completion_tokens, -3);
  EXPECT_EQ(u.total_tokens, std::nullopt);
  EXPECT_EQ(u.reasoning_tokens, INT64_MAX);
  EXPECT_EQ(u.cache_read_tokens, std::nullopt);
  EXPECT_EQ(u.cache_write_tokens, 4);

  // Floats with whole values, such as 1.0 and 1e3, are also refused, so nothing is set.
  EXPECT_EQ(parse_openai_usage(json::parse(R"({"prompt_tokens":1.0,"total_tokens":1e3})")), LlmUsage{});
  // A details member that is not an object contributes nothing.
  EXPECT_EQ(parse_openai_usage(json::parse(R"({"prompt_tokens_details":[5]})")), LlmUsage{});
}

}  // namespace
}  // namespace tarnbeck::agent_core

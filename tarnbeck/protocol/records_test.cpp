/*
 * Checks the JSON forms of the protocol records by reading text or a parsed value and writing the
 * result back, comparing either the written text or the reader's error message exactly. A table
 * covers object and array forms, missing, extra and duplicate keys, wrong types and ranges, enum
 * names, and trailing input. Separate tests pin the writers' key order and the position that text
 * errors carry.
 */
#include <gtest/gtest.h>

#include "tarnbeck/protocol/conversation.hpp"
#include "tarnbeck/protocol/device_session.hpp"
#include "tarnbeck/protocol/workspace.hpp"

namespace tarnbeck::protocol {
namespace {

namespace j = base::json;

// The record read from text and written back, or the reader's message
// without its position.
template <class T>
std::string via_text(const std::string& text) {
  try {
    return j::to_text(j::from_text<T>(text));
  } catch (const Error& e) {
    // Errors read from text end with their position. Cutting at " at line " keeps rows independent
    // of layout, and when the marker is absent find returns npos and the whole message is kept.
    const std::string m = e.what();
    return m.substr(0, m.find(" at line "));
  }
}

template <class T>
std::string via_value(const std::string& text) {
  try {
    // The text is parsed by nlohmann first, so reader errors here have no text position and are
    // compared whole.
    return j::to_text(j::from_value<T>(nlohmann::json::parse(text)));
  } catch (const Error& e) {
    return e.what();
  }
}

// read is via_text or via_value, which chooses between text input and parsed-value input. expected
// is either the record written back or the error message.
struct Case {
  std::string (*read)(const std::string&);
  std::string input;
  std::string expected;
};

// The names in the order the RunState table lists them, shared by every row that expects an
// unknown-variant error.
const std::string kRunStates =
    "expected one of `queued`, `running`, `waiting_for_input`, `paused`, `completed`, "
    "`cancelled`, `interrupted`, `failed`";

TEST(ProtocolRecords, WritersEmitEveryKeyInOrder) {
  // An empty optional is still written, as null, so every key appears.
  EXPECT_EQ(j::to_text(UpdateWorkspaceRequest{"x", std::nullopt}), R"({"name":"x","agent_mode":null})");
  StartRunRequest start;
  start.content = "c";
  EXPECT_EQ(j::to_text(start),
            R"({"content":"c","lang":null,"attachment_ids":[],"client_message_id":null,"idempotency_key":null})");
  EXPECT_EQ(j::to_text(DeviceInfo{"n", "p", std::nullopt}), R"({"name":"n","platform":"p","app_version":null})");
  EXPECT_EQ(j::to_text(RefreshTokenRequest{"t"}), R"({"refresh_token":"t"})");
  EXPECT_EQ(j::to_text(RevokeSessionRequest{"t"}), R"({"refresh_token":"t"})");
  EXPECT_EQ(j::to_text(CreateCloudWorkspaceRequest{"n", "m"}), R"({"name":"n","agent_mode":"m"})");
  EXPECT_EQ(j::to_text(QueueRunInputRequest{"c", std::nullopt}), R"({"content":"c","client_input_id":null})");
  EXPECT_EQ(j::to_text(ChatMessage{"m1", "user", "text", "hi", "", 5}),
            R"({"id":"m1","role":"user","type":"text","content":"hi","payload":"","timestamp":5})");
  EXPECT_EQ(j::to_text(WorkspaceSummary{"i", "n", std::nullopt, "m", "c", "u"}),
            R"({"id":"i","name":"n","emoji":null,"agent_mode":"m","created_at":"c","updated_at":"u"})");
  EXPECT_EQ(j::to_text(WorkspaceLocation::cloud), R"("cloud")");
  EXPECT_EQ(j::to_text(WorkspacePreviewKind::static_), R"("static")");
  // The largest u64 value is written digit for digit, with no loss from floating point.
  EXPECT_EQ(j::to_text(WorkspaceFileEntry{"p", "n", false, UINT64_MAX, std::nullopt}),
            R"({"path":"p","name":"n","is_dir":false,"size":18446744073709551615,"modified_at":null})");
  RunEventEnvelope envelope{1, "e", "r", "t", std::nullopt, 0, 5, nlohmann::json::parse(R"({"type":"x","a":1})")};
  EXPECT_EQ(j::to_text(envelope),
            R"({"schema_version":1,"event_id":"e","run_id":"r","turn_id":"t","item_id":null,"sequence":0,"timestamp_ms":5,"event":{"a":1,"type":"x"}})");
}

TEST(ProtocolRecords, ReadersFollowFieldKinds) {
  const std::string start = R"({"run_id":"a","turn_id":"t","state":"queued"})";
  const std::string msg = R"({"id":"m","role":"user","type":"text","content":"c","payload":"","timestamp":5})";
  const std::string env_head = R"("schema_version":1,"event_id":"e","run_id":"r","turn_id":"t","sequence":0,"timestamp_ms":5)";
  // Among the StartRunResponse rows, extra keys are skipped even when repeated and whatever they
  // hold, and a state given as a one-key object naming the variant reads the same as the bare
  // name.
  const std::vector<Case> cases = {
      // StartRunResponse: both forms, duplicates, missing keys, extra keys.
      {via_text<StartRunResponse>, R"({"run_id":"a","run_id":"b","turn_id":"t","state":"queued"})",
       "duplicate field `run_id`"},
      {via_text<StartRunResponse>, R"({"run_id":"a","state":"queued"})", "missing field `turn_id`"},
      {via_text<StartRunResponse>, R"(["a","t","queued"])", start},
      {via_text<StartRunResponse>, R"(["a","t"])", "invalid length 2, expected struct StartRunResponse with 3 elements"},
      {via_text<StartRunResponse>, R"(["a","t","queued","x"])", "trailing characters"},
      {via_text<StartRunResponse>, start + " {}", "trailing characters"},
      {via_text<StartRunResponse>, R"({"extra":{"x":[1]},"run_id":"a","extra":null,"turn_id":"t","state":{"queued":null},"extra":[]})", start},
      {via_text<StartRunResponse>, R"({"run_id":"a","turn_id":"t","state":"waiting_for_input"})",
       R"({"run_id":"a","turn_id":"t","state":"waiting_for_input"})"},
      {via_text<StartRunResponse>, R"({"run_id":"a","turn_id":"t","state":"Queued"})", "unknown variant `Queued`, " + kRunStates},
      {via_text<StartRunResponse>, R"({"run_id":"a","turn_id":"t","state":3})", "expected value"},
      // ChatMessage: the defaulted payload is not the last field.
      {via_text<ChatMessage>, R"({"id":"m","role":"user","type":"text","content":"c","timestamp":5})", msg},
      {via_text<ChatMessage>, R"({"id":"m","role":"user","type":"text","content":"c","payload":null,"timestamp":5})",
       "invalid type: null, expected a string"},
      {via_text<ChatMessage>, R"(["m","user","text","c","",5])", msg},
      {via_text<ChatMessage>, R"(["m","user","text","c",""])", "invalid length 5, expected struct ChatMessage with 6 elements"},
      {via_text<ChatMessage>, R"(["m","user","text","c"])", "invalid length 5, expected struct ChatMessage with 6 elements"},
      // ConversationResponse: events defaulted, runs required.
      {via_text<ConversationResponse>, R"({"messages":[],"runs":[]})", R"({"messages":[],"runs":[],"events":[]})"},
      {via_text<ConversationResponse>, R"([[],[]])", R"({"messages":[],"runs":[],"events":[]})"},
      {via_text<ConversationResponse>, R"({"messages":[],"runs":[],"events":null})", "invalid type: null, expected a sequence"},
      {via_text<ConversationResponse>, R"({"messages":[]})", "missing field `runs`"},
      {via_text<ConversationResponse>, R"({"messages":[{"id":"m"}],"runs":[]})", "missing field `role`"},
      // RunEventsResponse: next_sequence optional, not defaulted.
      {via_text<RunEventsResponse>, R"({"events":[],"terminal":true})", R"({"events":[],"next_sequence":null,"terminal":true})"},
      {via_text<RunEventsResponse>, R"([[],null])", "invalid length 2, expected struct RunEventsResponse with 3 elements"},
      {via_text<RunEventsResponse>,
       R"({"terminal":false,"next_sequence":4,"events":[[2,"e","r","t","c",3,-5,{"z":1,"a":[]}]]})",
       R"({"events":[{"schema_version":2,"event_id":"e","run_id":"r","turn_id":"t","item_id":"c","sequence":3,"timestamp_ms":-5,"event":{"a":[],"z":1}}],"next_sequence":4,"terminal":false})"},
      {via_text<RunStatusResponse>, R"(["r","t","w","paused",false,7,"c","u"])",
       R"({"run_id":"r","turn_id":"t","workspace_id":"w","state":"paused","resumable":false,"last_sequence":7,"created_at":"c","updated_at":"u"})"},
      {via_text<RunStatusResponse>, R"({"run_id":"r","turn_id":"t","workspace_id":"w","state":"Running"})",
       "unknown variant `Running`, " + kRunStates},
      // RunEventEnvelope: the event is required but null is a value.
      {via_text<RunEventEnvelope>, "{" + env_head + "}", "missing field `event`"},
      {via_text<RunEventEnvelope>, "{" + env_head + R"(,"event":null})",
       R"({"schema_version":1,"event_id":"e","run_id":"r","turn_id":"t","item_id":null,"sequence":0,"timestamp_ms":5,"event":null})"},
      {via_text<RunEventEnvelope>, R"({"schema_version":70000})", "invalid value: integer `70000`, expected u16"},
      {via_text<RunEventEnvelope>, R"({"schema_version":1,"sequence":-1})", "invalid value: integer `-1`, expected u64"},
      // Device session records.
      {via_text<TokenPair>, R"({"access_token":"a","refresh_token":"r","token_type":"b","expires_in":3600,"scope":"x"})",
       "missing field `session_id`"},
      {via_text<TokenPair>, R"({"expires_in":3600.5})", "invalid type: floating point `3600.5`, expected i64"},
      {via_text<TokenPair>, R"(["a","r","b",3600,"s"])",
       R"({"access_token":"a","refresh_token":"r","token_type":"b","expires_in":3600,"session_id":"s"})"},
      {via_text<ApiErrorBody>, R"({"code":"c","message":"m","retryable":false})",
       R"({"code":"c","message":"m","retryable":false,"action":null})"},
      {via_text<ApiErrorBody>, R"({"code":"c","message":"m","retryable":"false"})",
       R"(invalid type: string "false", expected a boolean)"},
      {via_text<ApiErrorBody>, R"(["c","m",true])", R"({"code":"c","message":"m","retryable":true,"action":null})"},
      {via_text<ApiErrorBody>, R"(["c","m"])", "invalid length 2, expected struct ApiErrorBody with 4 elements"},
      {via_text<ApiErrorBody>, "<html></html>", "expected value"},
      {via_text<ApiErrorBody>, "", "EOF while parsing a value"},
      // Workspace records.
      {via_text<WorkspaceListResponse>, R"({"workspaces":[]})", R"({"workspaces":[]})"},
      {via_text<WorkspaceListResponse>, "{}", "missing field `workspaces`"},
      {via_text<WorkspaceListResponse>, "[]", "invalid length 0, expected struct WorkspaceListResponse with 1 element"},
      {via_text<WorkspaceSummary>, R"(["i","n"])", "invalid length 3, expected struct WorkspaceSummary with 6 elements"},
      {via_text<WorkspaceSummary>, R"({"id":"i","name":"n","emoji":"","agent_mode":"m","created_at":"c","updated_at":"u"})",
       R"({"id":"i","name":"n","emoji":"","agent_mode":"m","created_at":"c","updated_at":"u"})"},
      {via_text<WorkspaceSummary>, R"({"id":"i","name":"n","emoji":null,"agent_mode":"m","created_at":"c","updated_at":"u"})",
       R"({"id":"i","name":"n","emoji":null,"agent_mode":"m","created_at":"c","updated_at":"u"})"},
      {via_text<WorkspaceFileEntry>, R"(["p","n",true,3])", R"({"path":"p","name":"n","is_dir":true,"size":3,"modified_at":null})"},
      {via_text<WorkspaceFileEntry>, R"(["p","n",true])", "invalid length 3, expected struct WorkspaceFileEntry with 5 elements"},
      {via_text<WorkspaceFileEntry>, R"(["p","n",true,-3])", "invalid value: integer `-3`, expected u64"},
      {via_text<WorkspaceFilesResponse>, R"({"path":"/","files":[["p","n",false,1,"m"]],"truncated":false})",
       R"({"path":"/","files":[{"path":"p","name":"n","is_dir":false,"size":1,"modified_at":"m"}],"truncated":false})"},
      {via_text<WorkspacePreviewAccess>, R"({"kind":"static","file_preview_base_url":"f","expires_at":9})",
       R"({"kind":"static","preferred_url":null,"runtime_url":null,"static_url":null,"file_preview_base_url":"f","expires_at":9})"},
      {via_text<WorkspacePreviewAccess>, R"({"kind":"Static"})", "unknown variant `Static`, expected one of `runtime`, `static`, `none`"},
      {via_text<QueueRunInputResponse>, R"({"input_id":"i","accepted":1})", "invalid type: integer `1`, expected a boolean"},
      // The page's patch argument, read from a parsed value.
      {via_value<UpdateWorkspaceRequest>, R"([null,"m"])", R"({"name":null,"agent_mode":"m"})"},
      {via_value<UpdateWorkspaceRequest>, R"([])", R"({"name":null,"agent_mode":null})"},
      {via_value<UpdateWorkspaceRequest>, R"({"name":"x","color":"red"})", R"({"name":"x","agent_mode":null})"},
      {via_value<UpdateWorkspaceRequest>, R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {via_value<UpdateWorkspaceRequest>, "5", "invalid type: integer `5`, expected struct UpdateWorkspaceRequest"},
      {via_value<UpdateWorkspaceRequest>, R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
  };
  // The input is traced so that a failing row can be found among dozens.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

TEST(ProtocolRecords, TextErrorsCarryThePosition) {
  try {
    j::from_text<StartRunResponse>("[\"a\",\"t\",\"queued\",\n \"x\"]");
    FAIL() << "read a four-element array";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "trailing characters at line 2 column 2");
  }
}

}  // namespace
}  // namespace tarnbeck::protocol

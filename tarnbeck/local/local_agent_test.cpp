#include "tarnbeck/local/local_agent.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/local/local_tool_schemas.hpp"
#include "tarnbeck/local/store_test_support.hpp"
#include "tests/fake_model_endpoint.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local {
namespace {

using agent_core::AgentEventEnvelope;
using agent_core::LlmConfig;
using nlohmann::json;
using protocol::ChatMessage;
using tarnbeck::testing::FakeModelEndpoint;
using tarnbeck::testing::RecordedRequest;
using tarnbeck::testing::ScriptedAnswer;
using testing::query_int;
using testing::StoreFixture;

// Only keeps a broken test from hanging; nothing here waits on time.
constexpr auto kGuard = std::chrono::seconds(30);

LlmConfig config_for(const FakeModelEndpoint& endpoint) {
  LlmConfig config;
  config.api_key = "sk-local";
  config.model = "fake-model";
  config.base_url = endpoint.base_url();
  config.max_steps = 10;
  return config;
}

ScriptedAnswer tool_call_answer(const std::string& id, const std::string& name, const json& arguments) {
  return FakeModelEndpoint::sse_answer({FakeModelEndpoint::tool_call_chunk(0, id, name, arguments.dump()),
                                        FakeModelEndpoint::finish_chunk("tool_calls")});
}

ScriptedAnswer text_answer(const std::vector<std::string>& pieces) {
  std::vector<json> chunks;
  for (const auto& p : pieces) chunks.push_back(FakeModelEndpoint::text_chunk(p));
  chunks.push_back(FakeModelEndpoint::finish_chunk("stop"));
  return FakeModelEndpoint::sse_answer(chunks);
}

std::string type_of(const LocalRunUpdate& u) {
  return json::parse(local_run_update_to_text(u))["type"].get<std::string>();
}

std::string event_type(const LocalRunUpdate& u) {
  const auto* e = std::get_if<LocalRunEvent>(&u);
  return e == nullptr ? "" : e->envelope.event["type"].get<std::string>();
}

bool is_end(const LocalRunUpdate& u) {
  return std::holds_alternative<LocalRunFinished>(u) || std::holds_alternative<LocalRunFailed>(u);
}

// Reads until every one of `runs` has ended; a lag or a silence longer than
// the guard fails the test.
std::vector<LocalRunUpdate> read_until_ended(base::BroadcastReceiver<LocalRunUpdate>& rx, std::size_t runs) {
  std::vector<LocalRunUpdate> out;
  while (runs > 0) {
    auto r = rx.recv_for(kGuard);
    if (!r.has_value()) {
      ADD_FAILURE() << "no update within the guard, or the receiver lagged";
      break;
    }
    if (is_end(r.value())) --runs;
    out.push_back(std::move(r.value()));
  }
  return out;
}

std::vector<LocalRunUpdate> of_run(const std::vector<LocalRunUpdate>& updates, const std::string& run_id) {
  std::vector<LocalRunUpdate> out;
  for (const auto& u : updates) {
    if (update_run_id(u) == run_id) out.push_back(u);
  }
  return out;
}

std::vector<AgentEventEnvelope> stored_events(const LocalStore& store, const std::string& workspace_id,
                                              const std::string& run_id) {
  std::vector<AgentEventEnvelope> out;
  for (auto& e : store.conversation(workspace_id).events) {
    if (e.run_id == run_id) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  return out;
}

// The updates of one run that ended well: an event update per stored event,
// in stored order and right after storing, with sequences 0..N-1; then the
// one "finished" last.
void expect_whole_run(const std::vector<LocalRunUpdate>& updates, const std::vector<AgentEventEnvelope>& stored) {
  ASSERT_FALSE(updates.empty());
  std::vector<AgentEventEnvelope> sent;
  for (const auto& u : updates) {
    if (const auto* e = std::get_if<LocalRunEvent>(&u)) sent.push_back(e->envelope);
  }
  EXPECT_EQ(sent, stored);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence, i);
    EXPECT_EQ(sent[i].schema_version, 2);
  }
  EXPECT_TRUE(std::holds_alternative<LocalRunFinished>(updates.back()));
  for (std::size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_FALSE(is_end(updates[i])) << i;
}

struct AgentFixture : StoreFixture {
  FakeModelEndpoint endpoint;
  LocalAgent agent = LocalAgent::create(store);
};

TEST(LocalAgentTest, ARunWritesTheFolderStoresEverythingAndStreamsItsUpdates) {
  AgentFixture f;
  // An earlier exchange, which the model must see between the system prompt
  // and the new text.
  f.store.save_message(f.workspace_id, {"m-1", "user", "text", "Hello", "", 1000});
  f.store.save_message(f.workspace_id, {"m-2", "assistant", "text", "Hi there", "", 2000});

  const std::string plan = "# Plan\n\n1. Write it down\n";
  f.endpoint.enqueue(tool_call_answer("call_w", "write_file", {{"path", "notes/plan.md"}, {"content", plan}}));
  f.endpoint.enqueue(tool_call_answer("call_c", "run_command", {{"command", "cat notes/plan.md && echo done"}}));
  f.endpoint.enqueue(text_answer({"Wrote the plan ", "and checked it."}));

  auto rx = f.agent.subscribe();
  const LlmConfig config = config_for(f.endpoint);
  const std::string run_id = f.agent.spawn(f.workspace_id, "Write a plan", config);
  const std::vector<LocalRunUpdate> updates = read_until_ended(rx, 1);

  // The folder, for real.
  EXPECT_EQ(tarnbeck::testing::read_bytes(f.folder / "notes" / "plan.md"), plan);

  // The messages: the new user message (a fresh id) and the answer under the run id.
  const std::vector<ChatMessage> messages = f.store.messages(f.workspace_id);
  ASSERT_EQ(messages.size(), 4u);
  const ChatMessage& user = messages[2];
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.content, "Write a plan");
  EXPECT_EQ(user.message_type, "text");
  EXPECT_EQ(user.id.size(), 36u);
  EXPECT_NE(user.id, run_id);
  EXPECT_EQ(messages[3], (ChatMessage{run_id, "assistant", "text", "Wrote the plan and checked it.", "",
                                      messages[3].timestamp}));
  EXPECT_GE(messages[3].timestamp, user.timestamp);

  // The events: stored under the user message's id, and sent in the same order.
  const std::vector<AgentEventEnvelope> stored = stored_events(f.store, f.workspace_id, run_id);
  ASSERT_FALSE(stored.empty());
  for (const auto& e : stored) EXPECT_EQ(e.turn_id, user.id);
  EXPECT_EQ(stored.front().event["type"], "run_started");
  EXPECT_EQ(stored.back().event["type"], "run_finished");
  expect_whole_run(updates, stored);

  // The answer's two pieces come just before the run_finished event's update.
  ASSERT_GE(updates.size(), 4u);
  const std::size_t n = updates.size();
  EXPECT_EQ(updates[n - 4], (LocalRunUpdate{LocalRunText{run_id, "Wrote the plan "}}));
  EXPECT_EQ(updates[n - 3], (LocalRunUpdate{LocalRunText{run_id, "and checked it."}}));
  EXPECT_EQ(event_type(updates[n - 2]), "run_finished");
  EXPECT_EQ(updates[n - 1], (LocalRunUpdate{LocalRunFinished{run_id, "Wrote the plan and checked it."}}));
  EXPECT_EQ(event_type(updates[n - 5]), "step_finished");

  // What the model was sent: the system prompt, the history, the new text
  // once and last, and the six tools.
  const std::vector<RecordedRequest> requests = f.endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string system =
      "You are Tarnbeck, working in the user's local workspace at /workspace/" + f.workspace_id +
      ". Inspect existing files before changing them. Use tools for file and command work. Keep the final "
      "response concise and describe concrete results.";
  const std::vector<json> first = {json{{"role", "system"}, {"content", system}},
                                   json{{"role", "user"}, {"content", "Hello"}},
                                   json{{"role", "assistant"}, {"content", "Hi there"}},
                                   json{{"role", "user"}, {"content", "Write a plan"}}};
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, agent_core::chat_request_body(config, first, local_tool_schemas(), true));
  for (const auto& r : requests) {
    const json body = json::parse(r.body);
    std::size_t seen = 0;
    for (const auto& m : body["messages"]) seen += m.value("content", json()) == "Write a plan";
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(std::vector<json>(body["messages"].begin(), body["messages"].begin() + 4), first);
    EXPECT_EQ(body["tools"], json(local_tool_schemas()));
  }
  // The command ran in the folder: its output reaches the model in the tool
  // message of the request after it.
  const json last = json::parse(requests[2].body)["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "call_c");
  EXPECT_NE(last["content"].get<std::string>().find("1. Write it down\\ndone"), std::string::npos)
      << last["content"];
}

TEST(LocalAgentTest, FailedRunsSendOneFailedUpdateLastAndKeepWhatWasStored) {
  AgentFixture f;
  auto rx = f.agent.subscribe();

  // No such workspace: nothing stored at all.
  const std::string missing = f.agent.spawn("local-0000000000000000", "Hi", config_for(f.endpoint));
  EXPECT_EQ(read_until_ended(rx, 1),
            (std::vector<LocalRunUpdate>{LocalRunFailed{missing, "Local workspace not found"}}));
  EXPECT_EQ(query_int(f.store, "SELECT COUNT(*) FROM local_messages"), 0);
  EXPECT_EQ(query_int(f.store, "SELECT COUNT(*) FROM local_run_events"), 0);
  EXPECT_EQ(f.endpoint.requests().size(), 0u);

  // The model refuses: the events so far, then one "failed"; the user's
  // message stays, no answer is stored.
  f.endpoint.enqueue(FakeModelEndpoint::error_answer(400, "bad model"));
  const std::string refused = f.agent.spawn(f.workspace_id, "Hi", config_for(f.endpoint));
  const std::vector<LocalRunUpdate> updates = read_until_ended(rx, 1);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), (LocalRunUpdate{LocalRunFailed{refused, "LLM API error 400 Bad Request: bad model"}}));
  for (std::size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_EQ(type_of(updates[i]), "event") << i;
  const auto messages = f.store.messages(f.workspace_id);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].content, "Hi");
  EXPECT_EQ(stored_events(f.store, f.workspace_id, refused).size(), updates.size() - 1);
}

TEST(LocalAgentTest, AnEventTheStoreRefusesIsNeverSentAndFailsTheRun) {
  AgentFixture f;
  // The workspace goes away while the model is asked: the next event cannot
  // be stored (its workspace row is gone) and must not reach the page.
  f.endpoint.server().set_fallback([&](const RecordedRequest&) {
    f.store.remove_workspace(f.workspace_id);
    return text_answer({"never stored"});
  });
  auto rx = f.agent.subscribe();
  const std::string run_id = f.agent.spawn(f.workspace_id, "Hi", config_for(f.endpoint));
  const std::vector<LocalRunUpdate> updates = read_until_ended(rx, 1);

  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(event_type(updates[0]), "run_started");
  EXPECT_EQ(event_type(updates[1]), "model_request_started");
  EXPECT_EQ(updates[2], (LocalRunUpdate{LocalRunFailed{run_id, "FOREIGN KEY constraint failed"}}));
}

TEST(LocalAgentTest, RunsGoOnWithNobodyListeningOrNobodyReading) {
  AgentFixture f;
  // A final answer in 1,000 pieces: far more updates than the channel holds.
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 1000; ++i) {
    pieces.push_back("w" + std::to_string(i) + " ");
    whole += pieces.back();
  }
  f.endpoint.enqueue(text_answer({"Nobody hears this."}));
  f.endpoint.enqueue(text_answer(pieces));

  // Nobody subscribed.
  const std::string unheard = f.agent.spawn(f.workspace_id, "First", config_for(f.endpoint));
  f.agent.wait_for_runs();

  // A subscriber that never reads while the run sends.
  auto idle = f.agent.subscribe();
  const std::string flood = f.agent.spawn(f.workspace_id, "Second", config_for(f.endpoint));
  f.agent.wait_for_runs();

  const auto messages = f.store.messages(f.workspace_id);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], (ChatMessage{unheard, "assistant", "text", "Nobody hears this.", "", messages[1].timestamp}));
  EXPECT_EQ(messages[3], (ChatMessage{flood, "assistant", "text", whole, "", messages[3].timestamp}));
  for (const std::string& run : {unheard, flood}) {
    const auto events = stored_events(f.store, f.workspace_id, run);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().sequence, events.size() - 1);
    EXPECT_EQ(events.back().event["type"], "run_finished");
  }
  // The idle subscriber lost the oldest updates and still gets the newest,
  // the "finished" last.
  auto first = idle.try_recv();
  ASSERT_TRUE(first.lagged().has_value());
  std::optional<LocalRunUpdate> last;
  std::size_t kept = 0;
  for (auto r = idle.try_recv(); r.has_value(); r = idle.try_recv(), ++kept) last = r.value();
  EXPECT_EQ(kept, kLocalRunUpdateCapacity);
  EXPECT_EQ(last, (LocalRunUpdate{LocalRunFinished{flood, whole}}));
}

TEST(LocalAgentTest, RunsInTwoWorkspacesAtOnceKeepTheirOwnSequencesAndOrder) {
  AgentFixture f;
  const std::filesystem::path other_folder = f.dir.path() / "other";
  std::filesystem::create_directories(other_folder);
  const std::string other = f.store.add_workspace("Other", other_folder.string()).summary.id;

  // Neither run gets its first answer before both have asked, so the two
  // really run side by side. Each writes a file named after its workspace.
  std::mutex mutex;
  std::condition_variable both_asked;
  int first_requests = 0;
  f.endpoint.server().set_fallback([&](const RecordedRequest& request) {
    const json messages = json::parse(request.body)["messages"];
    const std::string system = messages[0]["content"];
    const std::string ws = system.find(other) != std::string::npos ? other : f.workspace_id;
    if (messages.back()["role"] == "tool") return text_answer({"Done in ", ws});
    std::unique_lock lock(mutex);
    ++first_requests;
    both_asked.notify_all();
    if (!both_asked.wait_for(lock, kGuard, [&] { return first_requests == 2; })) {
      return FakeModelEndpoint::error_answer(500, "the other run never asked");
    }
    return tool_call_answer("call_" + ws, "write_file", {{"path", ws + ".md"}, {"content", ws}});
  });

  auto rx_a = f.agent.subscribe();
  auto rx_b = f.agent.subscribe();
  const std::string run_a = f.agent.spawn(f.workspace_id, "Write yours", config_for(f.endpoint));
  const std::string run_b = f.agent.spawn(other, "Write yours", config_for(f.endpoint));
  const auto seen_a = read_until_ended(rx_a, 2);
  const auto seen_b = read_until_ended(rx_b, 2);

  EXPECT_EQ(seen_a, seen_b);
  const std::map<std::string, std::pair<std::string, std::filesystem::path>> runs = {
      {run_a, {f.workspace_id, f.folder}}, {run_b, {other, other_folder}}};
  for (const auto& [run, where] : runs) {
    const auto& [ws, folder] = where;
    SCOPED_TRACE(ws);
    EXPECT_EQ(tarnbeck::testing::read_bytes(folder / (ws + ".md")), ws);
    expect_whole_run(of_run(seen_a, run), stored_events(f.store, ws, run));
    EXPECT_EQ(std::get<LocalRunFinished>(of_run(seen_a, run).back()).content, "Done in " + ws);
  }
}

TEST(LocalAgentTest, DroppingTheLastHandleCancelsAndJoinsItsRuns) {
  StoreFixture f;
  FakeModelEndpoint endpoint;
  endpoint.enqueue(ScriptedAnswer::stall());
  std::optional<LocalAgent> agent = LocalAgent::create(f.store);
  auto rx = agent->subscribe();
  const std::string run_id = agent->spawn(f.workspace_id, "Hi", config_for(endpoint));
  ASSERT_TRUE(endpoint.server().wait_for_requests(1, kGuard));

  // The run is waiting for a model that never answers; only the handle's end
  // can stop it, and it must have ended by the time the handle is gone.
  agent.reset();
  std::vector<LocalRunUpdate> updates;
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) updates.push_back(r.value());
  EXPECT_TRUE(rx.try_recv().is_closed());
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), (LocalRunUpdate{LocalRunFailed{run_id, "Agent run cancelled"}}));
}

TEST(LocalRunUpdateTest, JsonFormsPutTheTypeFirstAndSortTheEventKeys) {
  AgentEventEnvelope envelope{2, "e-1", "r-1", "t-1", std::nullopt, 0, 1700000000000,
                              json{{"type", "run_finished"}, {"max_rounds_reached", false}}};
  const std::vector<std::pair<LocalRunUpdate, std::string>> cases = {
      {LocalRunEvent{envelope},
       R"({"type":"event","envelope":{"schema_version":2,"event_id":"e-1","run_id":"r-1","turn_id":"t-1",)"
       R"("item_id":null,"sequence":0,"timestamp_ms":1700000000000,)"
       R"("event":{"max_rounds_reached":false,"type":"run_finished"}}})"},
      {LocalRunText{"r-1", "Hello \"you\"\n"}, R"({"type":"text","run_id":"r-1","text":"Hello \"you\"\n"})"},
      {LocalRunFinished{"r-1", "Done."}, R"({"type":"finished","run_id":"r-1","content":"Done."})"},
      {LocalRunFailed{"r-1", "Local workspace not found"},
       R"({"type":"failed","run_id":"r-1","message":"Local workspace not found"})"},
  };
  for (const auto& [update, text] : cases) {
    EXPECT_EQ(local_run_update_to_text(update), text);
    EXPECT_EQ(update_run_id(update), "r-1");
  }
}

}  // namespace
}  // namespace tarnbeck::local

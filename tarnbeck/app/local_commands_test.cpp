/*
 * Drives each local command through the router as the page would, by name and JSON text, and
 * checks the exact answer text, the files left on disk and the updates the runner broadcasts.
 * AppFixture supplies the router, a temporary workspace folder and the DesktopState.
 * FakeModelEndpoint serves queued streamed replies in order and records every request it receives.
 * Run tests subscribe to the runner before starting a run, so no update is missed, and then read
 * the broadcast up to that run's end through updates_of_run.
 */
#include "tarnbeck/app/local_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/app/app_test_support.hpp"
#include "tests/fake_model_endpoint.hpp"

namespace tarnbeck::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnbeck::testing::FakeModelEndpoint;
using tarnbeck::testing::read_bytes;
using tarnbeck::testing::write_bytes;
using testing::AppFixture;
using testing::kGuard;

// Wraps an expected body as a success, so a whole answer, its ok flag and its text together,
// compares in a single EXPECT_EQ.
CommandAnswer ok(std::string body) { return CommandAnswer::success(std::move(body)); }

// The updates of one run up to and including its end.
std::vector<local::LocalRunUpdate> updates_of_run(base::BroadcastReceiver<local::LocalRunUpdate>& rx,
                                                  const std::string& run_id) {
  // Collects in arrival order. The caller's assertions still run on whatever was gathered when the
  // wait gives up.
  std::vector<local::LocalRunUpdate> out;
  for (;;) {
    // Each wait is bounded by kGuard, so a run that never ends fails the test instead of hanging
    // it.
    auto r = rx.recv_for(kGuard);
    if (!r.has_value()) {
      ADD_FAILURE() << "no update within the guard, or the receiver lagged";
      return out;
    }
    // The broadcast carries every run's updates, so those with another run id are skipped rather
    // than counted.
    if (local::update_run_id(r.value()) != run_id) continue;
    out.push_back(r.value());
    // LocalRunFinished and LocalRunFailed are the two ends of a run. Any other update keeps the
    // loop reading.
    if (std::holds_alternative<local::LocalRunFinished>(out.back()) ||
        std::holds_alternative<local::LocalRunFailed>(out.back())) {
      return out;
    }
  }
}

TEST(LocalCommands, PlatformCapabilitiesNameThisBuildsPlatform) {
  AppFixture app(/*with_state=*/false);
  // A native build runs where it was built: a Linux build says "linux", not
  // the name of another system.
  const std::string expected =
      R"({"platform":")" + testing::running_platform_name() + R"(","local_agent":true})";
  // The expected text follows the machine the test runs on, with the key order platform, then
  // local_agent.
  EXPECT_EQ(app("platform_capabilities"), ok(expected));
  // An argument the command never reads leaves the answer unchanged.
  EXPECT_EQ(app("platform_capabilities", R"({"ignored":1})"), ok(expected));
}

TEST(LocalCommands, WorkspacesAreAddedRenamedListedAndRemoved) {
  AppFixture app;
  // An empty store answers an empty list, not null.
  EXPECT_EQ(app("local_workspaces"), ok("[]"));

  // Given by a path that is not canonical; answered with the canonical one.
  const auto added = app("add_local_workspace",
                         json{{"name", " Demo "}, {"path", (app.folder / "." / "").string()}}.dump());
  ASSERT_TRUE(added.ok) << added.body;
  // The id is taken from the answer because the store makes it. Every later call on this workspace
  // uses it.
  const json summary = json::parse(added.body)["summary"];
  const std::string id = summary["id"];
  // fs::canonical drops the "." and the trailing separator given above; the answer carries that
  // form. The name sent as " Demo " comes back as "Demo".
  const std::string canonical = fs::canonical(app.folder).string();
  // The record's own key order, the emoji null, the location "local".
  EXPECT_EQ(added.body, fmt::format(R"({{"summary":{{"id":"{}","name":"Demo","emoji":null,"agent_mode":"{}",)"
                                    R"("created_at":"{}","updated_at":"{}"}},"location":"local","path":{}}})",
                                    id, summary["agent_mode"].get<std::string>(),
                                    summary["created_at"].get<std::string>(),
                                    summary["updated_at"].get<std::string>(), json(canonical).dump()));

  const auto renamed = app("update_local_workspace", json{{"workspaceId", id}, {"name", "Renamed"}}.dump());
  ASSERT_TRUE(renamed.ok) << renamed.body;
  EXPECT_EQ(json::parse(renamed.body)["summary"]["name"], "Renamed");
  // The list holds exactly the record that the rename answered, so both commands write the same
  // record.
  EXPECT_EQ(app("local_workspaces"), ok("[" + renamed.body + "]"));

  // Store refusals reach the page as their outermost message only.
  EXPECT_EQ(app("update_local_workspace", json{{"workspaceId", "local-0"}, {"name", "x"}}.dump()),
            CommandAnswer::failure("Local workspace not found"));
  // A path under the temporary folder that was never created: the refusal names it after "Open
  // local workspace".
  const std::string missing = (app.temp.path() / "missing").string();
  EXPECT_EQ(app("add_local_workspace", json{{"name", "M"}, {"path", missing}}.dump()),
            CommandAnswer::failure("Open local workspace " + missing));
  // The message is text, not a C string: a NUL byte in it reaches the page
  // with everything after it.
  const std::string with_nul = app.folder.string() + std::string("/\0x", 3);
  EXPECT_EQ(app("add_local_workspace", json{{"name", "N"}, {"path", with_nul}}.dump()),
            CommandAnswer::failure("Open local workspace " + with_nul));

  // Removal answers null, and afterwards the list is empty again.
  EXPECT_EQ(app("remove_local_workspace", json{{"workspaceId", id}}.dump()), ok("null"));
  EXPECT_EQ(app("local_workspaces"), ok("[]"));
  EXPECT_TRUE(fs::is_directory(app.folder));  // the folder stays
}

TEST(LocalCommands, FilesAreBrowsedAndEditedInsideTheFolder) {
  AppFixture app;
  const auto added = app("add_local_workspace", json{{"name", "W"}, {"path", app.folder.string()}}.dump());
  const std::string id = json::parse(added.body)["summary"]["id"];
  // Adds this workspace's id to each argument object, so every call below spells out only its own
  // keys.
  auto args = [&](json more) {
    more["workspaceId"] = id;
    return more.dump();
  };

  // "héllo\n" is 7 bytes in UTF-8, since é takes two; that is the size the listings below report.
  EXPECT_EQ(app("write_local_file", args({{"path", "notes.md"}, {"content", "héllo\n"}})), ok("null"));
  EXPECT_EQ(read_bytes(app.folder / "notes.md"), "héllo\n");
  EXPECT_EQ(app("create_local_directory", args({{"path", "src"}})), ok("null"));
  EXPECT_TRUE(fs::is_directory(app.folder / "src"));

  // The path exactly as passed, not the resolved form.
  EXPECT_EQ(app("read_local_file", args({{"path", "./notes.md"}})),
            ok(R"({"path":"./notes.md","content":"héllo\n"})"));

  // Folders first; keys in the order name, path, is_dir, size.
  const auto listed = app("local_files", args({{"path", ""}}));
  ASSERT_TRUE(listed.ok) << listed.body;
  // A folder's size is whatever the file system reports for it.
  const auto dir_size = json::parse(listed.body)[0]["size"].get<std::uint64_t>();
  // Only the folder's size is read back from the answer. Everything else, order included, is
  // compared as exact text.
  EXPECT_EQ(listed.body, fmt::format(R"([{{"name":"src","path":"src","is_dir":true,"size":{}}},)"
                                     R"({{"name":"notes.md","path":"notes.md","is_dir":false,"size":7}}])",
                                     dir_size));

  EXPECT_EQ(app("rename_local_path", args({{"from", "notes.md"}, {"to", "src/notes.md"}})), ok("null"));
  EXPECT_EQ(read_bytes(app.folder / "src" / "notes.md"), "héllo\n");
  // Paths in a listing are relative to the workspace root ("src/notes.md"), not to the folder
  // listed.
  EXPECT_EQ(app("local_files", args({{"path", "src"}})),
            ok(R"([{"name":"notes.md","path":"src/notes.md","is_dir":false,"size":7}])"));

  // The page's texts go to the store unchanged; its refusals are the answers.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"rename_local_path", args({{"from", "src/notes.md"}, {"to", "../out.md"}})},
      {"remove_local_path", args({{"path", "/etc"}})},
      {"read_local_file", args({{"path", "../x"}})},
      {"local_files", args({{"path", " src"}})},
  };
  // A path that climbs out with "..", an absolute path and a path with a leading space are each
  // refused. Path texts are not trimmed the way names are.
  for (const auto& [name, a] : refused) EXPECT_FALSE(app(name, a).ok) << name << " " << a;
  EXPECT_EQ(app("rename_local_path", args({{"from", "src/notes.md"}, {"to", "../out.md"}})),
            CommandAnswer::failure("Local path cannot leave the workspace"));
  // An empty path names the workspace root itself, which removal refuses.
  EXPECT_EQ(app("remove_local_path", args({{"path", ""}})), CommandAnswer::failure("Cannot delete workspace root"));
  EXPECT_TRUE(fs::exists(app.folder / "src" / "notes.md"));
  // The refused rename moved nothing: the file is still inside, and nothing appeared beside the
  // workspace folder.
  EXPECT_FALSE(fs::exists(app.temp.path() / "out.md"));

  // src still holds notes.md, so removal takes a folder that is not empty.
  EXPECT_EQ(app("remove_local_path", args({{"path", "src"}})), ok("null"));
  EXPECT_FALSE(fs::exists(app.folder / "src"));
  // An id the store never made fails before the path is looked at.
  EXPECT_EQ(app("local_files", json{{"workspaceId", "local-0"}, {"path", ""}}.dump()),
            CommandAnswer::failure("Local workspace not found"));
}

// The page's settings reach the model endpoint as they were given: the key as
// the bearer token, the model's name, no thinking switch, and max_tool_rounds
// as the number of model steps a run takes (the loop takes at least one).
TEST(LocalCommands, ModelConfigReachesTheEndpointAndBoundsTheSteps) {
  struct Case {
    std::uint64_t rounds;
    std::size_t requests;
  };
  // Cases pair max_tool_rounds with the expected request count. 0 and 1 both give one request, and
  // 3 gives three. Each case gets its own fixture and endpoint, so counts never carry over.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.rounds);
    AppFixture app;
    FakeModelEndpoint endpoint;
    // A model that never stops asking for tools: only the step limit ends the run.
    for (std::size_t i = 0; i < c.requests; ++i) {
      endpoint.enqueue(FakeModelEndpoint::sse_answer(
          {FakeModelEndpoint::tool_call_chunk(0, "call-" + std::to_string(i), "list_files", R"({"path":"."})"),
           FakeModelEndpoint::finish_chunk("tool_calls")}));
    }
    const auto added = app("add_local_workspace", json{{"name", "W"}, {"path", app.folder.string()}}.dump());
    const std::string id = json::parse(added.body)["summary"]["id"];
    // Subscribing before the run starts means its first update cannot go out before the receiver
    // exists.
    auto rx = app.desktop().agent.subscribe();
    const json config = {{"api_key", "sk-rounds"},   {"base_url", endpoint.base_url()}, {"model", "model-x"},
                         {"max_context_tokens", 777}, {"max_tool_rounds", c.rounds}};
    const auto started =
        app("run_local_agent", json{{"workspaceId", id}, {"content", "Go"}, {"config", config}}.dump());
    ASSERT_TRUE(started.ok) << started.body;
    // The command answers the run id as a JSON string.
    const auto updates = updates_of_run(rx, json::parse(started.body).get<std::string>());
    ASSERT_FALSE(updates.empty());
    // A run that the step limit stops still ends as finished, not failed.
    EXPECT_TRUE(std::holds_alternative<local::LocalRunFinished>(updates.back()))
        << local::local_run_update_to_text(updates.back());

    const auto requests = endpoint.requests();
    // One request per step: for 3 rounds, three requests, each answered with another list_files
    // call.
    ASSERT_EQ(requests.size(), c.requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("authorization"), "Bearer sk-rounds");
      const json body = endpoint.request_bodies()[i];
      EXPECT_EQ(body["model"], "model-x");
      EXPECT_FALSE(body.contains("enable_thinking")) << body.dump();
    }
  }
}

// A run started through the router answers its id at once and reports
// through the runner's broadcast; the config reads in object and array form.
TEST(LocalCommands, RunLocalAgentStartsARunWhoseUpdatesReachASubscriber) {
  AppFixture app;
  FakeModelEndpoint endpoint;
  // One text chunk and a "stop" finish, so each run takes a single model step.
  auto text_answer = [](const std::string& text) {
    return FakeModelEndpoint::sse_answer(
        {FakeModelEndpoint::text_chunk(text), FakeModelEndpoint::finish_chunk("stop")});
  };
  // Replies are served in queue order; since the runs below go one after the other, the first run
  // gets "Done once.".
  endpoint.enqueue(text_answer("Done once."));
  endpoint.enqueue(text_answer("Done twice."));
  const auto added = app("add_local_workspace", json{{"name", "W"}, {"path", app.folder.string()}}.dump());
  const std::string id = json::parse(added.body)["summary"]["id"];
  auto rx = app.desktop().agent.subscribe();

  // The extra "unknown" key is ignored.
  const json object_config = {{"api_key", "sk-x"},         {"base_url", endpoint.base_url()},
                              {"model", "fake-model"},      {"max_context_tokens", 8000},
                              {"max_tool_rounds", 5},       {"unknown", {1, 2}}};
  // The array form gives the fields in the record's order: api_key, base_url, model,
  // max_context_tokens, max_tool_rounds.
  const json array_config = {"sk-x", endpoint.base_url(), "fake-model", 8000, 5};
  const std::vector<std::pair<json, std::string>> runs = {{object_config, "Done once."},
                                                          {array_config, "Done twice."}};
  std::vector<std::string> run_ids;
  // Each run is read to its end before the next starts, so the updates and endpoint requests of
  // the two runs never interleave.
  for (const auto& [config, reply] : runs) {
    const auto started =
        app("run_local_agent", json{{"workspaceId", id}, {"content", "Hi"}, {"config", config}}.dump());
    ASSERT_TRUE(started.ok) << started.body;
    const std::string run_id = json::parse(started.body).get<std::string>();
    EXPECT_TRUE(testing::is_lower_hex(run_id, testing::kUuidPattern)) << run_id;
    const auto updates = updates_of_run(rx, run_id);
    ASSERT_FALSE(updates.empty());
    // A run's first update is an event, and its last carries the final reply as content.
    EXPECT_TRUE(std::holds_alternative<local::LocalRunEvent>(updates.front()));
    ASSERT_TRUE(std::holds_alternative<local::LocalRunFinished>(updates.back()))
        << local::local_run_update_to_text(updates.back());
    EXPECT_EQ(std::get<local::LocalRunFinished>(updates.back()).content, reply);
    run_ids.push_back(run_id);
  }
  // Two requests in all, one for each single-step run.
  ASSERT_EQ(endpoint.request_bodies().size(), 2u);
  EXPECT_EQ(endpoint.request_bodies()[0]["model"], "fake-model");
  EXPECT_EQ(endpoint.requests()[0].header("authorization"), "Bearer sk-x");

  // What the runs stored is what the local reads answer.
  const auto messages = json::parse(app("local_messages", json{{"workspaceId", id}}.dump()).body);
  // The two runs leave four stored messages, and each run's answer uses the run id as its message
  // id.
  ASSERT_EQ(messages.size(), 4u);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto answer = std::find_if(messages.begin(), messages.end(),
                                     [&](const json& m) { return m["id"] == run_ids[i]; });
    ASSERT_NE(answer, messages.end());
    EXPECT_EQ((*answer)["content"], runs[i].second);
  }
  const auto conversation = app("local_conversation", json{{"workspaceId", id}}.dump());
  ASSERT_TRUE(conversation.ok);
  // The conversation record begins with its messages and also lists both runs.
  EXPECT_TRUE(conversation.body.starts_with(R"({"messages":[{"id":)")) << conversation.body;
  const auto runs_answered = json::parse(conversation.body)["runs"];
  ASSERT_EQ(runs_answered.size(), 2u);
  EXPECT_EQ(runs_answered[0]["state"], "completed");
}

TEST(LocalCommands, RunLocalAgentOnAMissingWorkspaceStillAnswersAnIdThenFails) {
  AppFixture app;
  auto rx = app.desktop().agent.subscribe();
  // The id was never made by this store. The config arrives in array form, with both counts at
  // zero.
  const auto started = app("run_local_agent", json{{"workspaceId", "local-ffffffffffffffff"},
                                                   {"content", ""},
                                                   {"config", {"k", "http://127.0.0.1:9", "m", 0, 0}}}
                                                  .dump());
  ASSERT_TRUE(started.ok) << started.body;
  const auto updates = updates_of_run(rx, json::parse(started.body).get<std::string>());
  // Exactly one update, the failure, with no event before it, so the run ends before any model
  // request is made.
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<local::LocalRunFailed>(updates[0]));
  // The store's refusal text reaches the subscriber unchanged.
  EXPECT_EQ(std::get<local::LocalRunFailed>(updates[0]).message, "Local workspace not found");
}

}  // namespace
}  // namespace tarnbeck::app

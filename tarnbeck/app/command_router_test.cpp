#include "tarnbeck/app/command_router.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/app/app_test_support.hpp"
#include "tarnbeck/app/cloud_commands.hpp"
#include "tarnbeck/app/cloud_state.hpp"

namespace tarnbeck::app {
namespace {

using nlohmann::json;
using tarnbeck::testing::error_of;
using testing::AppFixture;

constexpr const char* kConfig =
    R"({"api_key":"k","base_url":"http://127.0.0.1:9/v1","model":"m","max_context_tokens":1,"max_tool_rounds":2})";

TEST(CommandTable, FindsEachNameExactlyAndOnly) {
  std::set<std::string_view> names;
  for (const CommandSpec& c : kCommands) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(find_command("Local_files"), nullptr);
  EXPECT_EQ(find_command("local_files "), nullptr);
}


// A command that goes over the network or runs the agent must never hold the
// main thread, and with it the window: its answer comes from a task. Shown
// with CloudState missing, so that every cloud body answers at once without
// touching the network.
TEST(CommandTable, CloudCommandsAnswerFromATaskOfTheirOwn) {
  tarnbeck::testing::TempDir temp{"tb-app"};
  const UserDirs dirs{(temp.path() / "xdg").string(), std::nullopt};
  struct {
    CommandRouter router;
  } app{CommandRouter{testing::app_command_bodies(dirs)}};
  app.router.states().manage(open_desktop_state(local_data_dir(dirs)));
  std::set<std::string> cloud;
  for (const CommandSpec& c : kCommands) {
    const std::string name(c.name);
    auto promise = std::make_shared<std::promise<std::pair<CommandAnswer, std::thread::id>>>();
    auto future = promise->get_future();
    app.router.dispatch(name, "{}", [promise](CommandAnswer a) {
      promise->set_value({std::move(a), std::this_thread::get_id()});
    });
    ASSERT_EQ(future.wait_for(testing::kGuard), std::future_status::ready) << name;
    const auto [answer, thread] = future.get();
    if (!answer.body.starts_with("state not managed")) continue;
    cloud.insert(name);
    EXPECT_NE(thread, std::this_thread::get_id()) << name << " runs on the calling thread";
  }
  EXPECT_TRUE(cloud.contains("cloud_login") && cloud.contains("queue_cloud_input"));
}

struct CallCase {
  std::string name;
  std::string args;
  CommandAnswer expected;
};

TEST(CommandRouter, AnswersNamesAndArgumentsAsThePageSeesThem) {
  AppFixture app;
  const std::vector<CallCase> cases = {
      {"Local_Workspaces", "{}", CommandAnswer::failure("Command Local_Workspaces not found")},
      {"local_workspaces ", "{}", CommandAnswer::failure("Command local_workspaces  not found")},
      {"nope", "{}", CommandAnswer::failure("Command nope not found")},
      {"local_files", R"({"workspaceId":"w"})",
       CommandAnswer::failure(
           "invalid args `path` for command `local_files`: command local_files missing required key path")},
      {"local_files", "{}",
       CommandAnswer::failure("invalid args `workspaceId` for command `local_files`: command local_files "
                              "missing required key workspaceId")},
      // Arguments that are no object name no key at all.
      {"local_files", "[\"w\",\"p\"]",
       CommandAnswer::failure("invalid args `workspaceId` for command `local_files`: command local_files "
                              "missing required key workspaceId")},
      {"local_files", R"({"workspaceId":5,"path":"a"})",
       CommandAnswer::failure(
           "invalid args `workspaceId` for command `local_files`: invalid type: integer `5`, expected a string")},
      {"local_files", R"({"workspaceId":"w","path":null})",
       CommandAnswer::failure(
           "invalid args `path` for command `local_files`: invalid type: null, expected a string")},
      // Value reader texts: no line and column, which only text readers add.
      {"run_local_agent",
       R"({"workspaceId":"w","content":"c","config":{"api_key":"k","base_url":"u","model":"m","max_context_tokens":1}})",
       CommandAnswer::failure(
           "invalid args `config` for command `run_local_agent`: missing field `max_tool_rounds`")},
      {"run_local_agent", R"({"workspaceId":"w","content":"c","config":5})",
       CommandAnswer::failure("invalid args `config` for command `run_local_agent`: invalid type: integer `5`, "
                              "expected struct ModelConfigRequest")},
      {"run_local_agent",
       R"({"workspaceId":"w","content":"c","config":["k","u","m",1,-1]})",
       CommandAnswer::failure(
           "invalid args `config` for command `run_local_agent`: invalid value: integer `-1`, expected u64")},
      {"run_local_agent",
       R"({"workspaceId":"w","content":"c","config":["k","u","m",1.5,1]})",
       CommandAnswer::failure("invalid args `config` for command `run_local_agent`: invalid type: floating "
                              "point `1.5`, expected u64")},
      // Keys the command does not name are ignored; no result is JSON null.
      {"remove_local_workspace", R"({"workspaceId":"local-0000000000000000","extra":[1,{}]})",
       CommandAnswer::success("null")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app(c.name, c.args), c.expected) << c.name << " " << c.args;
  }
}

TEST(CommandRouter, ArgumentFailuresLeaveEverythingAsItWas) {
  AppFixture app;
  auto updates = app.desktop().agent.subscribe();
  const std::string ws = json::parse(app("add_local_workspace",
                                         json{{"name", "W"}, {"path", app.folder.string()}}.dump())
                                         .body)["summary"]["id"];
  // A config the reader refuses: no run starts, nothing is stored or sent.
  const auto refused = app("run_local_agent", json{{"workspaceId", ws},
                                                   {"content", "hello"},
                                                   {"config", {{"api_key", "k"}}}}
                                                  .dump());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(app("local_messages", json{{"workspaceId", ws}}.dump()), CommandAnswer::success("[]"));
  EXPECT_FALSE(updates.try_recv().has_value());

  // A legacy secret of the wrong type: no key is made and a snapshot left
  // behind is not set aside.
  tarnbeck::testing::write_bytes(app.data_dir / "session.hold", "sealed");
  EXPECT_EQ(app("device_vault_config", R"({"legacySecret":5})"),
            CommandAnswer::failure("invalid args `legacySecret` for command `device_vault_config`: invalid type: "
                                   "integer `5`, expected a string"));
  EXPECT_FALSE(std::filesystem::exists(app.data_dir / "vault.key"));
  EXPECT_EQ(tarnbeck::testing::read_bytes(app.data_dir / "session.hold"), "sealed");
}

TEST(CommandRouter, TextThatIsNoJsonRunsNothing) {
  AppFixture app;
  for (std::string_view args : {"{", "", "{} {}", "{\"path\":\"\xff\"}"}) {
    const auto a = app("local_workspaces", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_TRUE(a.body.starts_with("invalid args for command `local_workspaces`: ")) << a.body;
  }
  // The name is looked at first.
  EXPECT_EQ(app("nope", "{"), CommandAnswer::failure("Command nope not found"));
  // Nesting past the strict parse's limit is refused before anything is built.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(app("local_workspaces", deep).ok);
}

// Every command of the table has a body in the assembled router, and that
// body reads the keys the table declares (the page is checked against the
// table): each required key in order, named when missing; a value of the
// wrong type named; and a call with the table's keys alone, optional ones
// left out or given, gets past every argument.
TEST(CommandRouter, EveryCommandsBodyReadsTheTablesKeys) {
  AppFixture app;
  // A value each reader takes; the records by their keys.
  auto valid = [](const CommandArg& arg) -> json {
    if (arg.key == "session") {
      return json{{"base_url", "http://127.0.0.1:9/"},
                  {"credentials", {{"access_token", "a"}, {"refresh_token", "r"}, {"session_id", "s"}}}};
    }
    if (arg.key == "patch") return json::object();
    if (arg.key == "options") return json{{"lang", "en"}};
    if (arg.key == "config") return json::parse(kConfig);
    if (arg.key == "baseUrl") return "http://127.0.0.1:9";
    return arg.type == ArgType::kOptionalInteger ? json(1) : json("x");
  };
  auto wrong = [](ArgType t) -> json { return t == ArgType::kOptionalInteger ? json("x") : json(true); };
  auto past_arguments = [](const CommandAnswer& a) { return a.ok || !a.body.starts_with("invalid args"); };
  for (const CommandSpec& c : kCommands) {
    const std::string name(c.name);
    ASSERT_NE(app(name, "{}"), CommandAnswer::failure("Command " + name + " not found")) << "no body";
    json given = json::object();
    json required = json::object();
    for (const CommandArg& arg : c.args) {
      const bool optional = arg.type != ArgType::kText && arg.type != ArgType::kRecord;
      if (!optional) {
        EXPECT_EQ(app(name, given.dump()),
                  CommandAnswer::failure(fmt::format(
                      "invalid args `{0}` for command `{1}`: command {1} missing required key {0}", arg.key, name)));
      }
      json bad = given;
      bad[std::string(arg.key)] = wrong(arg.type);
      const auto refused = app(name, bad.dump());
      EXPECT_FALSE(refused.ok);
      EXPECT_TRUE(refused.body.starts_with(fmt::format("invalid args `{}` for command `{}`: invalid type: ",
                                                       arg.key, name)))
          << refused.body;
      given[std::string(arg.key)] = valid(arg);
      if (!optional) required[std::string(arg.key)] = valid(arg);
    }
    const auto only_required = app(name, required.dump());
    EXPECT_TRUE(past_arguments(only_required)) << name << ": " << only_required.body;
    const auto all = app(name, given.dump());
    EXPECT_TRUE(past_arguments(all)) << name << ": " << all.body;
  }
}

TEST(CommandRouter, StateIsAskedForBeforeAnyArgument) {
  AppFixture app(/*with_state=*/false);
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"local_workspaces", "{}"}, {"local_files", "{}"}, {"run_local_agent", "{}"}}) {
    EXPECT_EQ(app(name, args),
              CommandAnswer::failure(fmt::format("state not managed for field `state` on command `{}`. You must "
                                                 "call `.manage()` before using this command",
                                                 name)));
  }
  // The commands that take no state still answer.
  EXPECT_TRUE(app("platform_capabilities").ok);
}

// Tables of the tests' own, whose bodies stand in for real ones.
const CommandSpec kOneTwo[] = {{"one", CommandMode::kSync, {}}, {"two", CommandMode::kSync, {}}};
const CommandSpec kWaits[] = {{"waits", CommandMode::kAsync, {}}};
const CommandSpec kFailing[] = {{"fails_async", CommandMode::kAsync, {}}, {"fails_sync", CommandMode::kSync, {}}};

// A router serves every name of its table and nothing else: a body for a
// name outside it, a second body, or a name left without one is refused
// before any call can find the gap.
TEST(CommandRouter, IsMadeOnlyWithOneBodyForEveryNameOfItsTable) {
  auto body = [](CommandCall&) { return answer_null(); };
  CommandBodies bodies(kOneTwo);
  EXPECT_THROW(bodies.add("three", body), Error);
  EXPECT_THROW(bodies.add("local_workspaces", body), Error);
  bodies.add("one", body);
  EXPECT_THROW(bodies.add("one", body), Error);
  EXPECT_EQ(error_of([&] { CommandRouter router(bodies); }), "command `two` has no body");
  bodies.add("two", body);
  CommandRouter router(std::move(bodies));
  EXPECT_EQ(testing::call(router, "two", "{}"), CommandAnswer::success("null"));
  EXPECT_EQ(testing::call(router, "local_workspaces", "{}"),
            CommandAnswer::failure("Command local_workspaces not found"));
}

TEST(ManagedState, KeepsTheFirstValueOfEachType) {
  ManagedState states;
  EXPECT_EQ(states.find<int>(), nullptr);
  EXPECT_TRUE(states.manage(1));
  EXPECT_FALSE(states.manage(2));
  EXPECT_TRUE(states.manage(std::string("s")));
  EXPECT_EQ(*states.find<int>(), 1);
  EXPECT_EQ(*states.find<std::string>(), "s");
}

// Async calls answer from their own task, each exactly once; a router that
// goes while calls still run cancels them, waits, and they still answer.
TEST(CommandRouter, AnswersEveryAsyncCallOnceEvenWhenShutDown) {
  constexpr int kCalls = 5;
  std::latch started(kCalls);
  std::vector<std::atomic<int>> answers(kCalls);
  std::vector<std::string> texts(kCalls);
  {
    CommandBodies bodies(kWaits);
    bodies.add("waits", [&](CommandCall& call) -> std::string {
      started.count_down();
      call.token().wait();  // until the router goes
      throw Error("Agent run cancelled", ErrorKind::kCancelled);
    });
    CommandRouter router(std::move(bodies));
    for (int i = 0; i < kCalls; ++i) {
      router.dispatch("waits", "{}", [&, i](CommandAnswer a) {
        texts[i] = a.body;
        ++answers[i];
      });
    }
    started.wait();
    for (auto& n : answers) EXPECT_EQ(n.load(), 0);
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i].load(), 1);
    EXPECT_EQ(texts[i], "Agent run cancelled");
  }
}

TEST(CommandRouter, AFailingBodyIsAnsweredWithItsOutermostMessage) {
  CommandBodies bodies(kFailing);
  bodies.add("fails_async", [](CommandCall&) -> std::string {
    throw Error("Open local workspace /x", Error::from_os(2));
  });
  bodies.add("fails_sync", [](CommandCall&) -> std::string { throw std::runtime_error("plain"); });
  CommandRouter router(std::move(bodies));
  EXPECT_EQ(testing::call(router, "fails_async", "{}"), CommandAnswer::failure("Open local workspace /x"));
  EXPECT_EQ(testing::call(router, "fails_sync", "{}"), CommandAnswer::failure("plain"));
}

}  // namespace
}  // namespace tarnbeck::app

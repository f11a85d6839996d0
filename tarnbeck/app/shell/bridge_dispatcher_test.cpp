/*
 * Drives BridgeDispatcher::handle with raw message text and inspects what reaches the reply
 * callback. Fixture's handler stands in for the router and records every call, so tests can tell
 * which messages got past the dispatcher; send collects all replies and one demands exactly one.
 * The tests cover the two reply shapes, single delivery even from another thread, malformed
 * messages, refused plug-in names and listener bookkeeping.
 */
#include "tarnbeck/app/shell/bridge_dispatcher.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnbeck::app::shell {
namespace {

struct Seen {
  std::string name;
  nlohmann::json args;
};

// A command handler standing in for the router: "echo" answers its
// arguments, "fail" its error, "twice" answers twice.
struct Fixture {
  std::vector<Seen> calls;
  // Each call is recorded before the handler answers or throws, so "throws" and "bad-json" still
  // count as having reached it.
  BridgeDispatcher bridge{[this](const std::string& name, nlohmann::json args, CommandResolver reply) {
    calls.push_back({name, args});
    if (name == "echo") {
      reply(CommandAnswer::success(args.dump()));
    } else if (name == "twice") {
      reply(CommandAnswer::success("1"));
      reply(CommandAnswer::success("2"));
    } else if (name == "throws") {
      throw std::runtime_error("body broke");
    } else if (name == "bad-json") {
      reply(CommandAnswer::success("{not json"));
    } else {
      reply(CommandAnswer::failure("Command " + name + " not found"));
    }
  }};

  std::vector<std::string> send(const std::string& message) {
    std::vector<std::string> replies;
    // replies lives on this stack frame, which works because every Fixture command answers before
    // handle returns.
    bridge.handle(message, [&](std::string r) { replies.push_back(std::move(r)); });
    return replies;
  }
  std::string one(const std::string& message) {
    auto replies = send(message);
    EXPECT_EQ(replies.size(), 1u) << message;
    // An empty string on a missing reply makes the following comparison fail instead of indexing
    // an empty vector.
    return replies.empty() ? "" : replies[0];
  }
};

TEST(BridgeDispatcher, CommandsAnswerWithValueOrPlainErrorText) {
  Fixture f;
  // The value keeps the key order the command wrote; the error is the text alone.
  EXPECT_EQ(f.one(R"({"cmd":"echo","args":{"b":1,"a":"工作区"}})"), R"({"ok":true,"value":{"a":"工作区","b":1}})");
  // Error replies are built as a JSON object, so "error" precedes "ok".
  EXPECT_EQ(f.one(R"({"cmd":"Platform_Capabilities"})"),
            R"({"error":"Command Platform_Capabilities not found","ok":false})");
  EXPECT_EQ(f.one(R"({"cmd":"throws","args":{}})"), R"({"error":"body broke","ok":false})");
  EXPECT_EQ(f.one(R"({"cmd":"bad-json"})"),
            R"({"error":"the command answered with malformed JSON","ok":false})");
  // Missing or null arguments reach the command as an empty object.
  EXPECT_EQ(f.one(R"({"cmd":"echo"})"), R"({"ok":true,"value":{}})");
  EXPECT_EQ(f.one(R"({"cmd":"echo","args":null})"), R"({"ok":true,"value":{}})");
  // All six messages reached the handler, even the failing ones; index 1 is the second message.
  ASSERT_EQ(f.calls.size(), 6u);
  EXPECT_EQ(f.calls[1].name, "Platform_Capabilities");
}

TEST(BridgeDispatcher, ACommandAnsweringTwiceReachesThePageOnce) {
  Fixture f;
  // The second answer, 2, is dropped.
  EXPECT_EQ(f.send(R"({"cmd":"twice"})"), std::vector<std::string>{R"({"ok":true,"value":1})"});
}

TEST(BridgeDispatcher, AnswersFromAnotherThreadArriveOnce) {
  // Declared outside so the handler can start the thread and the test join it after handle has
  // returned.
  std::thread worker;
  BridgeDispatcher bridge([&](const std::string&, nlohmann::json, CommandResolver reply) {
    worker = std::thread([reply] { reply(CommandAnswer::success(R"("later")")); });
  });
  std::vector<std::string> replies;
  bridge.handle(R"({"cmd":"run_local_agent"})", [&](std::string r) { replies.push_back(std::move(r)); });
  // Joining first ensures the late answer has been delivered before replies is read.
  worker.join();
  EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":true,"value":"later"})"});
}

TEST(BridgeDispatcher, MalformedMessagesAreAnsweredWithoutReachingACommand) {
  Fixture f;
  // A null text leaves the parser's own message unchecked; only its presence as a string is
  // required.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", nullptr},
      {"[1,2]", "a bridge message needs a text `cmd`"},
      {R"({"args":{}})", "a bridge message needs a text `cmd`"},
      {R"({"cmd":7})", "a bridge message needs a text `cmd`"},
      {R"({"cmd":"echo","args":[1]})", "the `args` of a bridge message must be an object"},
      {R"({"cmd":"echo","args":"x"})", "the `args` of a bridge message must be an object"},
  };
  for (const auto& [message, text] : cases) {
    const auto reply = nlohmann::json::parse(f.one(message));
    EXPECT_EQ(reply["ok"], false) << message;
    ASSERT_TRUE(reply["error"].is_string()) << message;
    if (text != nullptr) {
      EXPECT_EQ(reply["error"], text) << message;
    }
  }
  EXPECT_TRUE(f.calls.empty());
}

TEST(BridgeDispatcher, PluginOperationsOutsideTheServedSetAreRefused) {
  Fixture f;
  f.bridge.add_operation("dialog", "open", [](const nlohmann::json& args, CommandResolver reply) {
    // Answers "/picked" only for directory true, showing that args reach the operation.
    reply(CommandAnswer::success(args.value("directory", false) ? R"("/picked")" : "null"));
  });
  EXPECT_EQ(f.one(R"({"cmd":"plugin:dialog|open","args":{"directory":true}})"), R"({"ok":true,"value":"/picked"})");
  // Near misses like dialog|open2 and the degenerate "|" and "" are refused alongside unregistered
  // real names.
  for (const char* op : {"vault|remove_secret", "dialog|message", "dialog|ask", "opener|open_path",
                         "opener|reveal_item_in_dir", "fs|remove", "dialog|open2", "|", ""}) {
    const std::string message = nlohmann::json{{"cmd", std::string("plugin:") + op}}.dump();
    EXPECT_EQ(nlohmann::json::parse(f.one(message)),
              (nlohmann::json{{"ok", false}, {"error", std::string("plug-in operation ") + op + " is not permitted"}}))
        << op;
  }
  // A plug-in name never falls through to the router.
  EXPECT_TRUE(f.calls.empty());
}

TEST(BridgeDispatcher, EventListenersComeAndGo) {
  Fixture f;
  const auto& listeners = f.bridge.listeners();
  EXPECT_FALSE(listeners.has_listener("local-run-update"));
  EXPECT_EQ(f.one(R"({"cmd":"plugin:event|listen","args":{"event":"local-run-update","handler":3}})"),
            R"({"ok":true,"value":3})");
  EXPECT_EQ(f.one(R"({"cmd":"plugin:event|listen","args":{"event":"local-run-update","handler":4}})"),
            R"({"ok":true,"value":4})");
  EXPECT_TRUE(listeners.has_listener("local-run-update"));
  EXPECT_FALSE(listeners.has_listener("local-run"));

  EXPECT_EQ(f.one(R"({"cmd":"plugin:event|unlisten","args":{"event":"local-run-update","eventId":3}})"),
            R"({"ok":true,"value":null})");
  EXPECT_TRUE(listeners.has_listener("local-run-update"));
  EXPECT_EQ(f.one(R"({"cmd":"plugin:event|unlisten","args":{"event":"local-run-update","eventId":4}})"),
            R"({"ok":true,"value":null})");
  // Once id 4 goes too, the event's entry is erased and the name has no listener.
  EXPECT_FALSE(listeners.has_listener("local-run-update"));

  // A listen without a usable event name or id registers nothing.
  for (const char* args : {R"({"handler":1})", R"({"event":"","handler":1})", R"({"event":"x","handler":"1"})"}) {
    const auto reply = nlohmann::json::parse(f.one(std::string(R"({"cmd":"plugin:event|listen","args":)") + args + "}"));
    EXPECT_EQ(reply["ok"], false) << args;
  }
  // "x" stays unregistered because its handler id was the string "1", not a whole number.
  EXPECT_FALSE(listeners.has_listener("x"));

  f.one(R"({"cmd":"plugin:event|listen","args":{"event":"local-run-update","handler":5}})");
  // As at a new page load, every listener goes at once.
  f.bridge.listeners().clear();
  EXPECT_FALSE(listeners.has_listener("local-run-update"));
}

}  // namespace
}  // namespace tarnbeck::app::shell

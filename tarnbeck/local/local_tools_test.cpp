/*
 * Tests execute_local_tool and execute_local_tools against a real FileWorkspace rooted in a
 * temporary directory whose guest path is /workspace/w1. Each of the six tools is dispatched and
 * its JSON result checked. Failures are shown to keep their message and ErrorKind. Batches keep
 * order and turn failures into tool messages. Cancellation, whether before a batch or from another
 * thread during a command, stops further calls. The fixture's token is never cancelled; tests that
 * need cancellation make their own AgentControl.
 */
#include "tarnbeck/local/local_tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tarnbeck/agent_core/control.hpp"
#include "tarnbeck/base/error.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local {
namespace {

namespace fs = std::filesystem;
using agent_core::ToolCall;
using agent_core::tools::FileWorkspace;

// nlohmann::json::parse throws on malformed text, so every argument literal in these tests must be
// valid JSON.
nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

class LocalTools : public ::testing::Test {
 protected:
  // By the time SetUp runs, base_ already holds the temporary path, since member initialisers run
  // before it. Absolute paths under guest_workspace map onto ws.root, as the b.txt and c.txt cases
  // below show.
  void SetUp() override {
    ws = FileWorkspace::create(base_ / "proj");
    ws.guest_workspace = "/workspace/w1";
    ws.ensure_root();
  }
  // Reads a file's bytes from under ws.root; for a missing file the stream fails and the result is
  // "".
  std::string get(const std::string& relative) const {
    std::ifstream in(ws.root / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The failure message of one call, or "" when it succeeds.
  std::string failure(const std::string& name, const std::string& arguments) const {
    try {
      execute_local_tool(ws, ToolCall{"c", name, parse(arguments)}, token);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }

  FileWorkspace ws;
  base::CancellationToken token;  // a run nobody cancels
  // base_ is initialised from dir_, so dir_ must stay declared above it: members initialise in
  // declaration order.
  tarnbeck::testing::TempDir dir_{"tb-local-tools"};
  fs::path base_ = dir_.path();
};

TEST_F(LocalTools, DispatchesTheSixToolsByExactName) {
  EXPECT_EQ(execute_local_tool(ws, {"1", "write_file", parse(R"({"path":"notes/a.txt","content":"one\ntwo\n"})")},
                               token),
            parse(R"({"ok":true,"path":"notes/a.txt"})"));
  // The arguments may also be a positional array (path, content, mode). With mode "create", the
  // absolute guest path /workspace/w1/b.txt lands at root/b.txt, yet the reply echoes the path
  // unchanged.
  EXPECT_EQ(execute_local_tool(ws, {"2", "write_file", parse(R"(["/workspace/w1/b.txt","x","create"])")}, token),
            parse(R"({"ok":true,"path":"/workspace/w1/b.txt"})"));
  EXPECT_EQ(get("b.txt"), "x");

  nlohmann::json read =
      execute_local_tool(ws, {"3", "read_file", parse(R"({"path":"notes/a.txt","start_line":2})")}, token);
  EXPECT_EQ(read, parse(R"({"path":"notes/a.txt","content":"two","start_line":2,"end_line":2,"total_lines":2,
                          "truncated":false,"truncated_reason":null})"));

  // The recursive listing puts a directory before its contents, so notes precedes notes/a.txt.
  nlohmann::json list =
      execute_local_tool(ws, {"4", "list_files", parse(R"({"path":".","recursive":true})")}, token);
  ASSERT_EQ(list["entries"].size(), 3u);
  EXPECT_EQ(list["entries"][0]["path"], "notes");
  EXPECT_EQ(list["entries"][1]["path"], "notes/a.txt");
  EXPECT_EQ(list["truncated"], false);

  nlohmann::json edit = execute_local_tool(
      ws, {"5", "edit_file", parse(R"({"path":"notes/a.txt","replacements":[{"old":"one","new":"1"}]})")},
      token);
  EXPECT_EQ(edit["strategy"], "replacement");
  EXPECT_EQ(get("notes/a.txt"), "1\ntwo\n");

  // The patch creates c.txt from /dev/null through its guest path, and the result reports the path
  // relative to the root.
  nlohmann::json patch = execute_local_tool(
      ws, {"6", "apply_patch", parse(R"({"patch":"--- /dev/null\n+++ /workspace/w1/c.txt\n@@ -0,0 +1 @@\n+c\n"})")},
      token);
  EXPECT_EQ(patch["files"][0]["path"], "c.txt");
  EXPECT_EQ(get("c.txt"), "c");

  // The command runs in the workspace and sees the guest path as its working directory. echo
  // supplies the newline that c.txt lacks, giving "c\n/workspace/w1\n".
  nlohmann::json run =
      execute_local_tool(ws, {"7", "run_command", parse(R"({"command":"cat c.txt; echo; pwd"})")}, token);
  EXPECT_EQ(run["code"], 0);
  EXPECT_EQ(run["stdout"], "c\n/workspace/w1\n");

  // A different case, an empty name, and an unlisted name are all refused, with the name echoed
  // after the colon.
  const std::pair<std::string, std::string> failures[] = {
      {"Read_File", "Unknown local tool: Read_File"},
      {"", "Unknown local tool: "},
      {"shell", "Unknown local tool: shell"},
  };
  for (const auto& [name, message] : failures) {
    EXPECT_EQ(failure(name, R"({"path":"c.txt"})"), message);
  }
  // These three checks separate the sources of a message: the argument reader ("missing field"),
  // the operation ("Path is not a file"), and option checking. The unsupported mode is refused
  // before anything is written, so d.txt never appears.
  EXPECT_EQ(failure("read_file", "{}"), "missing field `path`");
  EXPECT_EQ(failure("read_file", R"({"path":"missing.txt"})"), "Path is not a file");
  EXPECT_EQ(failure("write_file", R"({"path":"d.txt","content":"x","mode":"truncate"})"),
            "Unsupported write mode: truncate");
  EXPECT_FALSE(fs::exists(ws.root / "d.txt"));
}

TEST_F(LocalTools, BatchKeepsOrderAndTurnsFailuresIntoMessages) {
  std::vector<ToolCall> calls = {
      {"call_1", "write_file", parse(R"({"path":"a.txt","content":"hello"})")},
      {"call_2", "Read_File", parse(R"({"path":"a.txt"})")},
      {"call_3", "read_file", parse(R"({"path":"a.txt"})")},
  };
  // call_2 fails in the middle, yet call_3 still runs.
  agent_core::ToolExecutionResult result = execute_local_tools(ws, calls, token);

  ASSERT_EQ(result.messages.size(), 3u);
  ASSERT_EQ(result.traces.size(), 3u);
  // A local batch fills only messages and traces; events, loaded_tools and stop keep their
  // defaults.
  EXPECT_TRUE(result.events.empty());
  EXPECT_TRUE(result.loaded_tools.empty());
  EXPECT_FALSE(result.stop);

  EXPECT_EQ(result.messages[0], parse(R"({"role":"tool","tool_call_id":"call_1",
                                          "content":"{\"ok\":true,\"path\":\"a.txt\"}"})"));
  EXPECT_EQ(result.messages[1], parse(R"({"role":"tool","tool_call_id":"call_2",
                                          "content":"Tool failed: Unknown local tool: Read_File"})"));
  EXPECT_EQ(result.messages[2]["tool_call_id"], "call_3");

  for (std::size_t i = 0; i < 3; ++i) {
    const agent_core::ToolCallTrace& trace = result.traces[i];
    EXPECT_EQ(trace.tool_call_id, calls[i].id);
    EXPECT_EQ(trace.name, calls[i].name);
    EXPECT_EQ(trace.arguments, calls[i].arguments);
    EXPECT_GE(trace.duration_ms, 0);
  }
  EXPECT_TRUE(result.traces[0].success);
  EXPECT_FALSE(result.traces[1].success);
  EXPECT_EQ(result.traces[1].result, parse(R"({"error":"Unknown local tool: Read_File","ok":false})"));
  // The third call ran after the failure and saw the first call's file; its
  // message is the compact text of its trace's result.
  EXPECT_TRUE(result.traces[2].success);
  EXPECT_EQ(result.traces[2].result["content"], "hello");
  EXPECT_EQ(result.messages[2]["content"], result.traces[2].result.dump());
}

// A caller tells failures apart by kind through every layer down to the
// sandbox's program, whatever the wording.
TEST_F(LocalTools, FailuresKeepTheirKindThroughTheWholePath) {
  // a.txt must exist so the edit case below can find the file but not the text "two".
  std::ofstream(ws.root / "a.txt") << "one\n";
  using tarnbeck::testing::Failure;
  struct Case {
    const char* tool;
    const char* arguments;
    Failure expected;
  };
  const auto not_found = ErrorKind::kNotFound;
  const auto invalid = ErrorKind::kInvalidInput;
  // Each case states the exact message and ErrorKind the caller sees. For example, a path that
  // escapes with ".." is kInvalidInput, while a missing file is kNotFound.
  const Case cases[] = {
      {"read_file", R"({"path":"missing.txt"})", {"Path is not a file", not_found}},
      {"edit_file", R"({"path":"missing.txt","replacements":[{"old":"a","new":"b"}]})",
       {"Path is not a file", not_found}},
      {"apply_patch", R"({"patch":"--- a/missing.txt\n+++ b/missing.txt\n@@ -1 +1 @@\n-a\n+b\n"})",
       {"Path is not a file", not_found}},
      {"list_files", R"({"path":"nowhere"})", {"Path is not a directory", not_found}},
      // Found the file, not the text: the caller's edit is wrong, nothing is missing.
      {"edit_file", R"({"path":"a.txt","replacements":[{"old":"two","new":"2"}]})",
       {"Patch target not found", invalid}},
      {"read_file", R"({"path":"../outside.txt"})", {"Invalid sandbox path", invalid}},
      {"list_files", R"({"path":".","glob":"[b-a]"})", {"Invalid glob pattern: range 'b-a' is out of order", invalid}},
      {"write_file", R"({"path":"a.txt","content":"x","mode":"create"})", {"File already exists", invalid}},
      {"run_command", R"({"command":"  "})", {"Command is required", invalid}},
      {"shell", R"({"command":"ls"})", {"Unknown local tool: shell", invalid}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnbeck::testing::failure_of([&] { execute_local_tool(ws, ToolCall{"c", c.tool, parse(c.arguments)}, token); }),
              c.expected)
        << c.tool << " " << c.arguments;
  }

  // A command the run no longer wants ends as a cancellation, not as a
  // failed command.
  agent_core::AgentControl control = agent_core::AgentControl::for_run("run-1");
  // The token is cancelled before the call. sleep 30 therefore ends as kCancelled with "Command
  // cancelled" rather than running or failing as a command.
  control.cancel();
  EXPECT_EQ(tarnbeck::testing::failure_of([&] {
              execute_local_tool(ws, ToolCall{"c", "run_command", parse(R"({"command":"sleep 30"})")},
                                 control.cancellation_token());
            }),
            (Failure{"Command cancelled", ErrorKind::kCancelled}));
}

TEST_F(LocalTools, CancelledRunStartsNoFurtherCalls) {
  agent_core::AgentControl control = agent_core::AgentControl::for_run("run-1");
  std::vector<ToolCall> calls = {
      {"call_1", "write_file", parse(R"({"path":"a.txt","content":"a"})")},
      {"call_2", "run_command", parse(R"({"command":"touch b.txt"})")},
  };
  // An uncancelled run of the batch gives two messages, which shows that both calls work. The
  // files are then removed so the cancelled run below can be judged by their absence.
  EXPECT_EQ(execute_local_tools(ws, calls, control.cancellation_token()).messages.size(), 2u);
  fs::remove(ws.root / "a.txt");
  fs::remove(ws.root / "b.txt");

  // With the token already cancelled, the loop breaks before the first call: no message, no trace,
  // and neither file is created.
  control.cancel();
  agent_core::ToolExecutionResult result = execute_local_tools(ws, calls, control.cancellation_token());
  EXPECT_TRUE(result.messages.empty());
  EXPECT_TRUE(result.traces.empty());
  EXPECT_FALSE(fs::exists(ws.root / "a.txt"));
  EXPECT_FALSE(fs::exists(ws.root / "b.txt"));
}

TEST_F(LocalTools, ABatchOnAHelperThreadStopsWithItsRun) {
  using namespace std::chrono_literals;
  agent_core::AgentControl control = agent_core::AgentControl::for_run("run-1");
  // started.wait below reports whether the command reached "echo go > started", that is, whether
  // call_1 is really under way before the cancel.
  tarnbeck::testing::FifoSignal started(ws.root / "started");
  // Left alone, the command would outlast the hang guard below.
  std::vector<ToolCall> calls = {
      {"call_1", "run_command", parse(R"({"command":"echo go > started; sleep 50","timeout_secs":60})")},
      {"call_2", "write_file", parse(R"({"path":"after.txt","content":"x"})")},
  };
  agent_core::ToolExecutionResult result;
  const auto began = std::chrono::steady_clock::now();
  // The helper never makes the control its current one: the token it is
  // handed is its only tie to the run.
  std::thread helper([&] { result = execute_local_tools(ws, calls, control.cancellation_token()); });
  bool running = started.wait(30s);
  // The cancel comes only after the command has started (or after the 30 s wait gives up). call_1
  // must end as cancelled and call_2 must never start.
  control.cancel();
  helper.join();

  // The assertions come after join, so the helper thread is joined even when the wait timed out.
  ASSERT_TRUE(running) << "the command never started";
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_EQ(result.messages[0]["content"], "Tool failed: Command cancelled");
  ASSERT_EQ(result.traces.size(), 1u);
  EXPECT_FALSE(result.traces[0].success);
  EXPECT_FALSE(fs::exists(ws.root / "after.txt"));
  // Finishing in under 30 s shows that the sleep 50 was stopped by the cancel, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace
}  // namespace tarnbeck::local

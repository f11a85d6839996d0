/*
 * Dispatches the model's tool calls to FileWorkspace operations. execute_local_tool matches the
 * call's name exactly, reads its arguments into that tool's options type with read_tool_options,
 * runs the operation under the cancellation token, and returns its result as JSON; any other name
 * throws kInvalidInput. execute_local_tools runs a batch in order through it. It checks the token
 * before each call and catches every std::exception, so each started call yields exactly one tool
 * message and one trace.
 */
#include "tarnbeck/local/local_tools.hpp"

#include <chrono>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "tarnbeck/agent_core/tools/tool_records.hpp"
#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::local {

namespace tools = agent_core::tools;

// Names are compared case-sensitively, so "Read_File" falls through to the unknown-tool error. The
// arguments are read before the operation runs, so a call whose arguments the reader refuses never
// touches the workspace.
nlohmann::json execute_local_tool(const tools::FileWorkspace& workspace, const agent_core::ToolCall& call,
                                  const base::CancellationToken& cancel) {
  const std::string& name = call.name;
  if (name == "list_files") {
    return tools::tool_result_value(
        workspace.list_files(tools::read_tool_options<tools::ListFilesOptions>(call.arguments), cancel));
  }
  if (name == "read_file") {
    return tools::tool_result_value(
        workspace.read_file(tools::read_tool_options<tools::ReadFileOptions>(call.arguments), cancel));
  }
  if (name == "write_file") {
    // write_file's operation returns nothing to report, so the reply is built here from
    // options.path as the caller gave it; "notes/a.txt" comes back as "notes/a.txt", not resolved.
    auto options = tools::read_tool_options<tools::WriteFileOptions>(call.arguments);
    workspace.write_file(options, cancel);
    return nlohmann::json{{"ok", true}, {"path", options.path}};
  }
  if (name == "edit_file") {
    return tools::tool_result_value(
        workspace.edit_file(tools::read_tool_options<tools::EditFileOptions>(call.arguments), cancel));
  }
  if (name == "apply_patch") {
    return tools::tool_result_value(
        workspace.apply_patch(tools::read_tool_options<tools::ApplyPatchOptions>(call.arguments), cancel));
  }
  if (name == "run_command") {
    return tools::tool_result_value(
        workspace.run_command_with_output_files(tools::read_tool_options<tools::CommandOptions>(call.arguments),
                                                cancel));
  }
  throw Error(fmt::format("Unknown local tool: {}", name), ErrorKind::kInvalidInput);
}

agent_core::ToolExecutionResult execute_local_tools(const tools::FileWorkspace& workspace,
                                                    const std::vector<agent_core::ToolCall>& calls,
                                                    const base::CancellationToken& cancel) {
  agent_core::ToolExecutionResult result;
  // A cancelled run drops this batch's result anyway; what must not happen is
  // a write or a command the user no longer wants running after the cancel.
  for (const agent_core::ToolCall& call : calls) {
    if (cancel.is_cancelled()) {
      break;
    }
    // The clock starts before the call, so the duration covers argument reading and any failure
    // handling as well as the operation.
    auto started = std::chrono::steady_clock::now();
    std::string content;
    nlohmann::json trace_result;
    bool success = false;
    try {
      trace_result = execute_local_tool(workspace, call, cancel);
      // The dump is compact (indent -1) and uses the replace handler. Bytes that are not UTF-8, in
      // file text or command output, are replaced rather than making dump throw and the call count
      // as failed.
      content = trace_result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      success = true;
    } catch (const std::exception& error) {
      // Only the failure's own message: the model needs what went wrong, not
      // the chain of steps beneath it.
      std::string message = error.what();
      content = fmt::format("Tool failed: {}", message);
      // Any partial value is dropped; the trace keeps only the message and ok false.
      trace_result = nlohmann::json{{"error", message}, {"ok", false}};
    }
    // The message is pushed on success and on failure alike, so messages[i] and traces[i] belong
    // to calls[i] for every call that started.
    result.messages.push_back(nlohmann::json{{"content", content}, {"role", "tool"}, {"tool_call_id", call.id}});
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The duration is truncated to whole milliseconds, so a very fast call records 0.
    result.traces.push_back(agent_core::ToolCallTrace{call.id, call.name, call.arguments, std::move(trace_result),
                                                      success, static_cast<std::int64_t>(elapsed.count())});
  }
  return result;
}

}  // namespace tarnbeck::local

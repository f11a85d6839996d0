#pragma once

// Runs the tool calls of a local run against its workspace. A failing call
// never fails the batch: the model is told, in the call's tool message, what
// went wrong, and the next call runs.
//
//   ToolExecutionResult r = execute_local_tools(workspace, calls, control.cancellation_token());
//   // r.messages[i] = {"content": ..., "role": "tool", "tool_call_id": calls[i].id}

#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/run_loop.hpp"
#include "tarnbeck/agent_core/tools/file_workspace.hpp"
#include "tarnbeck/base/cancellation.hpp"

namespace tarnbeck::local {

// One call of list_files, read_file, write_file, edit_file, apply_patch or
// run_command (names matched exactly), ended with "Command cancelled" when
// cancel fires. Throws tarnbeck::Error with "Unknown local tool: <name>", the
// argument reader's message, or the operation's.
nlohmann::json execute_local_tool(const agent_core::tools::FileWorkspace& workspace,
                                  const agent_core::ToolCall& call, const base::CancellationToken& cancel);

// The calls one after another, in order: one tool message and one trace per
// call. Never throws for a tool's failure. cancel is the run's token, passed
// in rather than looked up so that a batch started on any thread stops with
// its run: the call under way ends as failed with "Command cancelled" and no
// further call starts; the result then covers the calls that started.
agent_core::ToolExecutionResult execute_local_tools(const agent_core::tools::FileWorkspace& workspace,
                                                    const std::vector<agent_core::ToolCall>& calls,
                                                    const base::CancellationToken& cancel);

}  // namespace tarnbeck::local

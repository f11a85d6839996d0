/*
 * Fills the router's table with the page's local commands. Each body reads its named arguments
 * from the call, makes one call on the shared DesktopState's store or runner, and turns the
 * outcome into its answer record, or into null for commands that only act. platform_capabilities
 * and device_vault_config read no shared state; the latter works out the data folder from the
 * UserDirs its lambda owns. Workspaces become NativeWorkspace records carrying their folder as
 * text, and the page's model settings become an LlmConfig for each run.
 */
#include "tarnbeck/app/local_commands.hpp"

#include <vector>

#include "tarnbeck/app/desktop_state.hpp"
#include "tarnbeck/app/device_vault_key.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::app {

namespace {

// The system this program was built for, which is the one it runs on: the
// service's device list shows this name to the user, who must recognise the
// machine by it.
constexpr const char* kBuildPlatform =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

}  // namespace

// Both values are fixed at build time: the name comes from the preprocessor branch above, and
// local_agent is true on every platform this compiles for.
PlatformCapabilities platform_capabilities() { return {kBuildPlatform, true}; }

NativeWorkspace native_workspace(const local::LocalWorkspace& ws) {
  // The braces fill the struct's fields in order: summary, location, path. The path's native bytes
  // go through from_utf8_lossy, so a folder whose name is not valid UTF-8 is still answered, with
  // its bad bytes replaced.
  return {ws.summary, protocol::WorkspaceLocation::local, base::from_utf8_lossy(ws.path.native())};
}

agent_core::LlmConfig llm_config_from(const ModelConfigRequest& request) {
  // The other fields keep the record's defaults, which are the fixed settings
  // of every local run.
  agent_core::LlmConfig config;
  config.api_key = request.api_key;
  config.model = request.model;
  config.base_url = request.base_url;
  config.max_context_tokens = request.max_context_tokens;
  // max_tool_rounds lands in max_steps unchanged. The tests show 0 and 1 each giving one model
  // request and 3 giving three.
  config.max_steps = request.max_tool_rounds;
  return config;
}

namespace {

std::vector<NativeWorkspace> native_workspaces(const std::vector<local::LocalWorkspace>& list) {
  std::vector<NativeWorkspace> out;
  out.reserve(list.size());
  for (const auto& ws : list) out.push_back(native_workspace(ws));
  return out;
}

// Reads the store out of the router's shared DesktopState. The two stateless commands above never
// call it. Writes such as add_workspace also go through this const reference, as const member
// calls on the handle.
const local::LocalStore& store_of(CommandCall& call) { return call.state<DesktopState>().store; }

}  // namespace

void register_local_commands(CommandBodies& bodies, UserDirs dirs) {
  bodies.add("platform_capabilities", [](CommandCall&) { return answer(platform_capabilities()); });

  // dirs is moved into this lambda's capture. The data folder is worked out again on every call,
  // so none is fixed at registration.
  bodies.add("device_vault_config", [dirs = std::move(dirs)](CommandCall& call) {
    // A missing legacySecret gives nullopt, which device_vault_config treats the same as an
    // unusable secret.
    std::optional<std::string> legacy = call.optional_text("legacySecret");
    return answer(device_vault_config(local_data_dir(dirs), legacy));
  });

  bodies.add("local_workspaces", [](CommandCall& call) {
    return answer(native_workspaces(store_of(call).list_workspaces()));
  });
  bodies.add("add_local_workspace", [](CommandCall& call) {
    const auto& store = store_of(call);
    // The arguments go into named locals first. Written straight into the store call, they would
    // be read in an unspecified order.
    std::string name = call.text("name");
    std::string path = call.text("path");
    return answer(native_workspace(store.add_workspace(name, path)));
  });
  bodies.add("update_local_workspace", [](CommandCall& call) {
    const auto& store = store_of(call);
    std::string id = call.text("workspaceId");
    std::string name = call.text("name");
    return answer(native_workspace(store.update_workspace_name(id, name)));
  });
  bodies.add("remove_local_workspace", [](CommandCall& call) {
    const auto& store = store_of(call);
    store.remove_workspace(call.text("workspaceId"));
    return answer_null();
  });
  bodies.add("local_messages", [](CommandCall& call) {
    const auto& store = store_of(call);
    return answer(store.messages(call.text("workspaceId")));
  });
  bodies.add("local_conversation", [](CommandCall& call) {
    const auto& store = store_of(call);
    return answer(store.conversation(call.text("workspaceId")));
  });
  bodies.add("local_files", [](CommandCall& call) {
    const auto& store = store_of(call);
    std::string id = call.text("workspaceId");
    std::string path = call.text("path");
    return answer(store.list_files(id, path));
  });
  bodies.add("read_local_file", [](CommandCall& call) {
    const auto& store = store_of(call);
    std::string id = call.text("workspaceId");
    std::string path = call.text("path");
    return answer(store.read_text_file(id, path));
  });
  bodies.add("write_local_file", [](CommandCall& call) {
    const auto& store = store_of(call);
    std::string id = call.text("workspaceId");
    std::string path = call.text("path");
    std::string content = call.text("content");
    store.write_text_file(id, path, content);
    return answer_null();
  });
  bodies.add("create_local_directory", [](CommandCall& call) {
    const auto& store = store_of(call);
    std::string id = call.text("workspaceId");
    std::string path = call.text("path");
    store.create_directory(id, path);
    return answer_null();
  });
  bodies.add("rename_local_path", [](CommandCall& call) {
    const auto& store = store_of(call);
    std::string id = call.text("workspaceId");
    std::string from = call.text("from");
    std::string to = call.text("to");
    store.rename_path(id, from, to);
    return answer_null();
  });
  bodies.add("remove_local_path", [](CommandCall& call) {
    const auto& store = store_of(call);
    std::string id = call.text("workspaceId");
    std::string path = call.text("path");
    store.remove_path(id, path);
    return answer_null();
  });

  // Answers the run id at once; the run reports through the runner's
  // broadcast, so a workspace that does not exist still gets an id and then
  // its "failed" update.
  bodies.add("run_local_agent", [](CommandCall& call) {
    // spawn answers the run id without waiting for the run. The id and content are moved in
    // because this body does not use them again.
    const DesktopState& desktop = call.state<DesktopState>();
    std::string id = call.text("workspaceId");
    std::string content = call.text("content");
    ModelConfigRequest config = call.record<ModelConfigRequest>("config");
    return answer(desktop.agent.spawn(std::move(id), std::move(content), llm_config_from(config)));
  });
}

}  // namespace tarnbeck::app

#pragma once

// The page's commands on local workspaces, their folders and local runs, and
// the two that need no state (platform_capabilities, device_vault_config),
// with the records they answer. Each body is thin: it takes DesktopState,
// makes one store or runner call and writes the outcome as its record. Paths
// and ids go to the store exactly as the page sent them; every check on them
// is the store's.

#include <cstdint>
#include <string>
#include <type_traits>

#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/app/command_router.hpp"
#include "tarnbeck/app/local_data_dir.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/local/local_store.hpp"
#include "tarnbeck/protocol/workspace.hpp"

namespace tarnbeck::app {

// What this build offers the page. The page treats every platform but the
// mobile ones alike; local_agent says local runs are available.
struct PlatformCapabilities {
  std::string platform;
  bool local_agent = false;
  bool operator==(const PlatformCapabilities&) const = default;
};

PlatformCapabilities platform_capabilities();

// A local workspace as the page sees it.
struct NativeWorkspace {
  protocol::WorkspaceSummary summary;
  protocol::WorkspaceLocation location = protocol::WorkspaceLocation::local;
  std::string path;  // the canonical folder, as valid UTF-8
  bool operator==(const NativeWorkspace&) const = default;
};

NativeWorkspace native_workspace(const local::LocalWorkspace& ws);

// The model settings the page sends with every local run.
struct ModelConfigRequest {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::uint64_t max_context_tokens = 0;
  std::uint64_t max_tool_rounds = 0;
  bool operator==(const ModelConfigRequest&) const = default;
};

// The run's model configuration: the request's values unchanged (the loop
// itself bounds the step count) and the fixed settings of local runs.
agent_core::LlmConfig llm_config_from(const ModelConfigRequest& request);

inline auto json_record(std::type_identity<PlatformCapabilities>) {
  namespace j = base::json;
  using R = PlatformCapabilities;
  return j::record<R>("PlatformCapabilities", j::required("platform", &R::platform),
                      j::required("local_agent", &R::local_agent));
}
inline auto json_record(std::type_identity<NativeWorkspace>) {
  namespace j = base::json;
  using R = NativeWorkspace;
  return j::record<R>("NativeWorkspace", j::required("summary", &R::summary),
                      j::required("location", &R::location), j::required("path", &R::path));
}
inline auto json_record(std::type_identity<ModelConfigRequest>) {
  namespace j = base::json;
  using R = ModelConfigRequest;
  return j::record<R>("ModelConfigRequest", j::required("api_key", &R::api_key),
                      j::required("base_url", &R::base_url), j::required("model", &R::model),
                      j::required("max_context_tokens", &R::max_context_tokens),
                      j::required("max_tool_rounds", &R::max_tool_rounds));
}

// Registers platform_capabilities, device_vault_config and every local
// workspace, file and run command. device_vault_config finds the local data
// folder through dirs on each call.
void register_local_commands(CommandBodies& bodies, UserDirs dirs);

}  // namespace tarnbeck::app

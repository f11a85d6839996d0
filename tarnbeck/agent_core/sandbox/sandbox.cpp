/*
 * Gives write modes their text names and builds a backend handle for each sandbox kind. The base
 * class's activity and cleanup hooks do nothing unless a backend overrides them.
 */
#include "tarnbeck/agent_core/sandbox/sandbox.hpp"

#include "tarnbeck/agent_core/sandbox/docker.hpp"
#include "tarnbeck/agent_core/sandbox/microsandbox.hpp"
#include "tarnbeck/agent_core/sandbox/native.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::agent_core::sandbox {

std::string_view write_mode_text(WriteMode mode) {
  switch (mode) {
    case WriteMode::Overwrite: return "overwrite";
    case WriteMode::Append: return "append";
    case WriteMode::Create: return "create";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer.
  return "overwrite";
}

// Default: nothing to record. A backend overrides this to act.
void SandboxBackend::touch_activity(const SandboxSpec&) const {}

void SandboxBackend::cleanup_workspace(const SandboxSpec&) const {}

std::shared_ptr<SandboxBackend> backend_for_kind(SandboxKind kind) {
  switch (kind) {
    case SandboxKind::native: return std::make_shared<NativeBackend>();
    case SandboxKind::docker: return std::make_shared<DockerBackend>();
    case SandboxKind::microsandbox: return std::make_shared<MicrosandboxBackend>();
  }
  // Only a value outside the three enumerators gets here.
  throw Error("Unknown sandbox kind", ErrorKind::kInvalidInput);
}

}  // namespace tarnbeck::agent_core::sandbox

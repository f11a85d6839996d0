#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnbeck/agent_core/sandbox/sandbox.hpp"

namespace tarnbeck::agent_core::sandbox {

// The canonical guest path of a tool path: blank or "." is the guest
// workspace, a relative path lies below it, an absolute one stays where it is.
// Fails like normalize_absolute_guest_path.
std::string normalize_guest_path(const SandboxSpec& spec, std::string_view path);

// "/" and the components without empty and "." ones; backslashes count as
// separators. Fails with "Sandbox path must be absolute" or, for a ".."
// component, "Invalid sandbox path".
std::string normalize_absolute_guest_path(std::string_view path);

// The part of a guest path below the guest workspace ("" for the workspace
// itself); nullopt for a path outside it.
std::optional<std::string> workspace_relative_path(const SandboxSpec& spec, std::string_view guest);

struct HostLocation {
  std::filesystem::path host;
  bool read_only = false;
};

// Where a canonical guest path lives on the host: in the workspace (writable)
// or in the first mount that holds it; nullopt when neither does.
std::optional<HostLocation> guest_path_to_host(const SandboxSpec& spec, std::string_view guest);

// The same place split where the host's own naming ends: the folder of the
// workspace or of the mount (as the spec names it), and the rest of the guest
// path below it ("" for that folder itself), which the guest can reshape.
struct HostAnchor {
  std::filesystem::path root;
  std::string rest;
  bool read_only = false;
};
std::optional<HostAnchor> guest_path_anchor(const SandboxSpec& spec, std::string_view guest);

// "<prefix>-<path_hash as 16 lower-case hex digits>": one instance name per
// workspace folder, stable across runs.
std::string deterministic_instance_name(std::string_view prefix, const std::filesystem::path& workspace_root);

}  // namespace tarnbeck::agent_core::sandbox

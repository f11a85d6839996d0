#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox.hpp"

namespace tarnbeck::agent_core::sandbox {

// Rewrites path prefixes in shell text and command output. A prefix is only
// taken where a path starts (start of text, after white space, a quote, "=",
// ":", "(", ";", "|", "&", "<" or ">") and only when it ends there (end of
// text, "/" or a character that ends a path word), so "src/state.rs" and
// "/statement" are left alone. One pass, longest prefix first: replaced text
// is never looked at again.
class PathPrefixMap {
 public:
  // Later additions of a prefix already present are ignored, as are prefixes
  // that are empty or "/" once trailing slashes are dropped.
  void add(std::string_view from, std::string_view to);
  std::string apply(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> prefixes_;
};

// True when shell text can carry the path unquoted and unexpanded, in any
// quoting: only ASCII letters, digits and "/._+,@%=:-".
bool is_shell_safe_path(std::string_view path);

// Guest paths in a command into host paths: the mounts' guest paths (state
// mount first), the guest workspace and "/home/sandbox".
std::string map_guest_paths_to_host(std::string_view command, const SandboxSpec& spec);

// Host paths in output back into guest paths: the sandbox home, the mounts'
// host folders, and host_root when it is not empty and differs from
// guest_workspace. A folder whose path is not shell-safe is also known by its
// instance_link_for spelling in state_dir (the one commands reach it by),
// and that spelling maps back too.
std::string map_host_paths_to_guest(const SandboxSpec& spec, std::string_view output, std::string_view host_root,
                                    std::string_view guest_workspace,
                                    const std::filesystem::path& state_dir = instance_state_dir());

}  // namespace tarnbeck::agent_core::sandbox

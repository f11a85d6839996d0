#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The rest of `path` below `prefix` (already without trailing slashes), ""
// for the prefix itself, nullopt when the path is elsewhere. "/a/bc" is not
// below "/a/b".
std::optional<std::string_view> below(std::string_view path, std::string_view prefix) {
  if (path == prefix) return std::string_view();
  if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/')
    return path.substr(prefix.size() + 1);
  return std::nullopt;
}

}  // namespace

std::string normalize_guest_path(const SandboxSpec& spec, std::string_view path) {
  std::string_view p = base::trim(path);
  std::string_view w = without_trailing_slashes(spec.guest_workspace);
  if (p.empty() || p == ".") return normalize_absolute_guest_path(w.empty() ? "/" : w);
  if (p.front() == '/') return normalize_absolute_guest_path(p);
  return normalize_absolute_guest_path(fmt::format("{}/{}", w, p));
}

std::string normalize_absolute_guest_path(std::string_view path) {
  if (path.empty() || path.front() != '/') throw Error("Sandbox path must be absolute", ErrorKind::kInvalidInput);
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") throw Error("Invalid sandbox path", ErrorKind::kInvalidInput);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> workspace_relative_path(const SandboxSpec& spec, std::string_view guest) {
  auto rest = below(guest, without_trailing_slashes(spec.guest_workspace));
  if (!rest) return std::nullopt;
  return std::string(*rest);
}

std::optional<HostAnchor> guest_path_anchor(const SandboxSpec& spec, std::string_view guest) {
  if (auto rel = workspace_relative_path(spec, guest)) return HostAnchor{spec.workspace_root, std::move(*rel), false};
  for (const auto& mount : spec.mounts) {
    if (auto rest = below(guest, without_trailing_slashes(mount.guest))) {
      return HostAnchor{mount.host, std::string(*rest), mount.read_only};
    }
  }
  return std::nullopt;
}

std::optional<HostLocation> guest_path_to_host(const SandboxSpec& spec, std::string_view guest) {
  std::optional<HostAnchor> anchor = guest_path_anchor(spec, guest);
  if (!anchor) return std::nullopt;
  return HostLocation{anchor->rest.empty() ? anchor->root : anchor->root / anchor->rest, anchor->read_only};
}

std::string deterministic_instance_name(std::string_view prefix, const std::filesystem::path& workspace_root) {
  return fmt::format("{}-{:016x}", prefix, base::path_hash(workspace_root.native()));
}

}  // namespace tarnbeck::agent_core::sandbox

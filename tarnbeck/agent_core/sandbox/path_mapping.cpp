/*
 * Rewrites path prefixes between the guest and host spellings of sandbox folders, in commands
 * going in and in output coming back. PathPrefixMap keeps (from, to) pairs sorted longest first,
 * and apply walks the text once, replacing a prefix only where a path word starts and ends.
 * map_guest_paths_to_host fills a map from the spec and applies it to a command.
 * map_host_paths_to_guest builds the reverse map, and also maps the instance_link_for spelling of
 * folders that are not shell-safe.
 */
#include "tarnbeck/agent_core/sandbox/path_mapping.hpp"

#include <algorithm>

#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Characters after which a prefix may be taken; ends_path_at reuses them, so the same characters
// also end a path.
bool starts_path_after(char c) {
  return is_white_space(c) || c == '\'' || c == '"' || c == '`' || c == '=' || c == ':' || c == '(' || c == ';' ||
         c == '|' || c == '&' || c == '<' || c == '>';
}

// Characters that end a path word in shell text or in a tool's message.
bool ends_path_at(char c) {
  // Control characters such as NUL or escape also end a path word.
  return static_cast<unsigned char>(c) < 0x20 || starts_path_after(c) || c == ')' || c == ',' || c == ']' ||
         c == '}';
}

// "/state//" becomes "/state", and "/" becomes empty, which add then refuses as a source.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lossy(const std::filesystem::path& p) { return base::from_utf8_lossy(p.native()); }

}  // namespace

void PathPrefixMap::add(std::string_view from, std::string_view to) {
  from = without_trailing_slashes(from);
  // An empty source, from "" or "/", is dropped, so no rule matches every absolute path.
  if (from.empty()) return;
  // The first addition wins: a repeated source keeps its earlier target.
  for (const auto& [existing, _] : prefixes_) {
    if (existing == from) return;
  }
  std::string target(without_trailing_slashes(to));
  // push_back rather than = "/": GCC 12's optimiser reports a false overlap
  // warning for assigning a literal here.
  if (target.empty()) target.push_back('/');
  prefixes_.emplace_back(std::string(from), std::move(target));
  // Sorted by length, longest first, so "/workspace/w1/data" is tried before "/workspace/w1". The
  // sort is stable, so equal lengths keep their insertion order.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string PathPrefixMap::apply(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Prefixes are tried only at the start of the text or right after a path-start character;
    // elsewhere, as inside "x/state", the character is copied as is.
    if (i == 0 || starts_path_after(text[i - 1])) {
      bool replaced = false;
      for (const auto& [from, to] : prefixes_) {
        if (text.compare(i, from.size(), from) != 0) continue;
        std::size_t end = i + from.size();
        // The match must end the text or be followed by "/" or a path-ending character. In
        // "/workspace/w10" the next character is "0", so the shorter rule is skipped.
        if (end < text.size() && text[end] != '/' && !ends_path_at(text[end])) continue;
        out += to;
        // Jumping past the match means the replacement is never rescanned.
        i = end;
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    out += text[i++];
  }
  return out;
}

std::string map_guest_paths_to_host(std::string_view command, const SandboxSpec& spec) {
  PathPrefixMap map;
  // Mounts go in first, so a mount whose guest path equals the guest workspace or "/home/sandbox"
  // keeps its host folder over the later entries.
  for (const auto& mount : spec.mounts) map.add(mount.guest, lossy(mount.host));
  map.add(spec.guest_workspace, lossy(spec.workspace_root));
  map.add("/home/sandbox", lossy(spec.sandbox_home));
  return map.apply(command);
}

// An empty path passes, since all_of is true on an empty range.
bool is_shell_safe_path(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+,@%=:-").find(c) != std::string_view::npos;
  });
}

std::string map_host_paths_to_guest(const SandboxSpec& spec, std::string_view output, std::string_view host_root,
                                    std::string_view guest_workspace, const std::filesystem::path& state_dir) {
  PathPrefixMap map;
  auto add = [&map, &state_dir](const std::filesystem::path& host, std::string_view guest) {
    map.add(lossy(host), guest);
    // A folder that needs quoting is also matched under its link name in state_dir, and maps to
    // the same guest path.
    if (!is_shell_safe_path(host.native())) map.add(lossy(instance_link_for(host, state_dir)), guest);
  };
  add(spec.sandbox_home, "/home/sandbox");
  for (const auto& mount : spec.mounts) add(mount.host, mount.guest);
  // host_root is skipped when it is empty or already equal to guest_workspace, where the rule
  // would change nothing.
  if (!host_root.empty() && host_root != guest_workspace) {
    map.add(host_root, guest_workspace);
    // The link spelling comes from spec.workspace_root, not from host_root.
    if (!is_shell_safe_path(spec.workspace_root.native()))
      map.add(lossy(instance_link_for(spec.workspace_root, state_dir)), guest_workspace);
  }
  return map.apply(output);
}

}  // namespace tarnbeck::agent_core::sandbox

#pragma once

// Strict unified-diff patching: hunks apply exactly where their headers say,
// context and removed lines must equal the file's lines byte for byte, and there
// is no offset search and no fuzz. A model that gets a line number wrong is told
// so instead of having its edit land somewhere else. Pure text transformations;
// reading and writing files is the tools' business. Every failure throws
// tarnbeck::Error and leaves the input untouched.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnbeck::agent_core::tools {

// The guest path under which sandboxes show a workspace unless told otherwise.
inline constexpr std::string_view kDefaultGuestWorkspace = "/workspace";

struct UnifiedHunk {
  // Body lines in order, each still beginning with its marker (" ", "+", "-").
  std::vector<std::string> lines;
  // 1-based first line of the old range; 0 is allowed (insertion at the top).
  std::size_t old_start = 0;
  // Lines of the old file the hunk covers; 1 when the header gives no count.
  std::size_t old_count = 1;
};

enum class PatchAction { Create, Modify, Delete };

// "create", "modify" or "delete", as the tools report it.
std::string_view patch_action_name(PatchAction action);

struct FilePatch {
  std::vector<UnifiedHunk> hunks;
  // Workspace-relative paths; absent for "/dev/null".
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  PatchAction action = PatchAction::Modify;
};

struct PatchOutcome {
  std::string content;
  std::size_t hunks_applied = 0;
  std::size_t lines_added = 0;
  std::size_t lines_removed = 0;
};

// Splits text into lines at "\n", dropping a "\r" right before it; a last line
// without "\n" counts, the empty rest after a final "\n" does not.
std::vector<std::string_view> split_patch_lines(std::string_view text);

// The workspace-relative form of a path: `root` (trailing "/" ignored) or any
// leading "/" is stripped, "." and empty components dropped. Throws "Invalid
// workspace path" for ".." or a second root, "Workspace metadata is not
// accessible" for a ".git" component. The result may be empty.
std::string normalize_relative_path(std::string_view path, std::string_view root);

// (old_start, old_count) of a "@@ -a,b +c,d @@" line. The new range must be
// present but is not read.
std::pair<std::size_t, std::size_t> parse_hunk_header(std::string_view line);

// The path of a "--- " or "+++ " header line, relative to the workspace; nullopt
// for "/dev/null". Absolute paths are taken relative to `guest_workspace` first
// and to "/workspace" second, so both the real guest path of a workspace and the
// generic one name files inside it.
std::optional<std::string> parse_patch_file_path(
    std::string_view line, std::string_view guest_workspace = kDefaultGuestWorkspace);

// Applies hunks in order. A hunk with an old count of 0 inserts after line
// old_start (before the first line when old_start is 0).
PatchOutcome apply_hunks_to_content(std::string_view content,
                                    const std::vector<UnifiedHunk>& hunks);

// A single-file diff (the edit_file tool): optional "---"/"+++" headers, then
// hunks.
PatchOutcome apply_unified_diff_patch(std::string_view content, std::string_view patch);

// A multi-file diff (the apply_patch tool); an empty list for a patch without
// files. Any failure ends the whole parse.
std::vector<FilePatch> parse_unified_patch_files(
    std::string_view patch, std::string_view guest_workspace = kDefaultGuestWorkspace);

}  // namespace tarnbeck::agent_core::tools

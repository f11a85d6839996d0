#pragma once

// The contents of a local workspace's folder as the page browses and edits
// them, outside any agent run and without a sandbox. Every path comes from the
// page relative to the folder and must stay inside it: resolution refuses
// escapes by name ("..", absolute paths) and by where links lead, and the
// operations then reach their target by walking from the folder without
// following any link, so a link swapped in after the check is refused too.
//
//   WorkspaceFolder folder("/home/u/proj");
//   folder.write_text("src/main.rs", "fn main() {}\n");
//   for (const LocalFileEntry& e : folder.list("src")) ...

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarnbeck/base/file_io.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::local {

// One entry of a folder listing, its fields in the key order the page reads.
struct LocalFileEntry {
  std::string name;
  // Relative to the workspace folder, components joined by "/".
  std::string path;
  // The entry itself is a folder; a link never is, wherever it points.
  bool is_dir = false;
  // As the file system reports it for the entry itself.
  std::uint64_t size = 0;
  bool operator==(const LocalFileEntry&) const = default;
};

inline auto json_record(std::type_identity<LocalFileEntry>) {
  namespace j = base::json;
  using R = LocalFileEntry;
  return j::record<R>("LocalFileEntry", j::required("name", &R::name), j::required("path", &R::path),
                      j::required("is_dir", &R::is_dir), j::required("size", &R::size));
}

// Largest file the editor reads: 2 MiB.
inline constexpr std::uint64_t kMaxEditorFileBytes = 2097152;

// The absolute path inside the canonical form of `folder` that `relative`
// names. With must_exist, the whole path is resolved through the file system
// (links included); without, only its parent is, and the last component is
// taken as written. "" and "." name the folder itself. Throws "Local path
// cannot leave the workspace" for an absolute path, a ".." component or a
// result outside the folder, "Invalid local path" when there is no last
// component to take, and the operating system's error when a path to resolve
// does not exist.
std::filesystem::path resolve_workspace_path(const std::filesystem::path& folder, std::string_view relative,
                                             bool must_exist);

class WorkspaceFolder {
 public:
  // Called with each resolved path before it is used; lets a test change the
  // folder between the check and the use.
  using ResolvedHook = std::function<void(const std::filesystem::path&)>;
  // Called at each step of a save; lets a test stop or kill it there.
  using SaveStepHook = std::function<void(base::AtomicWriteStep)>;

  explicit WorkspaceFolder(std::filesystem::path folder, ResolvedHook after_resolve = {},
                           SaveStepHook at_save_step = {});

  // One level: names starting with "." left out, folders first, then names
  // in unsigned byte order. A save killed in the instant it places its file
  // leaves that file under a hidden name; listing the folder, like the next
  // save in it, removes it.
  std::vector<LocalFileEntry> list(std::string_view relative) const;
  // The whole file as UTF-8 text.
  std::string read_text(std::string_view relative) const;
  // Saved whole or not at all: a new file beside the old one, without a name
  // until it is flushed to disk, then renamed over it (keeping its permission
  // bits). Never writes through a link, which would create or change a file
  // wherever it points.
  void write_text(std::string_view relative, std::string_view content) const;
  // An existing folder is success.
  void create_directory(std::string_view relative) const;
  // A link is renamed or removed itself, not what it points to.
  void rename(std::string_view from, std::string_view to) const;
  // A folder goes with everything in it; the workspace folder itself never.
  void remove(std::string_view relative) const;

 private:
  std::filesystem::path resolve(std::string_view relative, bool must_exist) const;
  // Like resolve with must_exist, except that a link in the last place stays
  // the link itself; it must exist.
  std::filesystem::path resolve_entry(std::string_view relative) const;

  std::filesystem::path folder_;
  ResolvedHook after_resolve_;
  SaveStepHook at_save_step_;
};

}  // namespace tarnbeck::local

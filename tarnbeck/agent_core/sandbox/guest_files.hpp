#pragma once

// The file operations every backend carries out the same way: small python3
// programs (and one sh line) run through the backend's own command runner, the
// rule that turns their outcome into a result or an error, and the staging of
// written bytes on the state mount. Native runs the programs on the host with a
// prelude that resolves guest paths to host folders; the container backends run
// them inside the guest, where guest paths are real paths.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnbeck/agent_core/sandbox/sandbox.hpp"
#include "tarnbeck/base/file_io.hpp"

namespace tarnbeck::agent_core::sandbox {

// Where the programs run, which decides how they read a path and what a
// listing pattern is matched against.
enum class FileProgramHost {
  // On the host: guest paths are resolved through the workspace and the
  // mounts; a pattern matches the path below the listed folder.
  native,
  // Inside the guest: paths are used as they are; a pattern matches the path
  // from the guest root without its leading slash.
  guest,
};

constexpr std::uint64_t kFileOpTimeoutSecs = 20;
constexpr std::size_t kListOutputBytes = 512 * 1024;
constexpr std::size_t kSmallOutputBytes = 32 * 1024;
// Base64 needs 4 bytes for every 3, so twice the file's limit always fits.
std::size_t read_output_bytes(std::size_t max_bytes);

// A single-quoted shell word: 'it'"'"'s' for it's.
std::string shell_quote(std::string_view text);

// Standard Base64 with padding; anything else is refused.
std::string decode_base64(std::string_view text);

// The programs as sh command lines ("python3 -I - <args> <<'PY'" and the
// program). Paths must be normalised guest paths.
std::string list_program(FileProgramHost host, std::string_view path, bool recursive,
                         const std::optional<std::string>& glob, std::size_t max_entries);
std::string read_program(FileProgramHost host, std::string_view path, std::size_t max_bytes);
std::string delete_program(FileProgramHost host, std::string_view path);
// The native writer: checks read-only mounts and the file-size limit itself.
std::string native_write_program(std::string_view target, std::string_view staging, WriteMode mode);
// The guest writer: one sh line; the guest's own mounts enforce read-only.
// With `refuse_empty_target` it first fails with "Path is required" on an
// empty target; a caller whose target is always normalised may leave it out.
std::string guest_write_line(std::string_view target, std::string_view staging, WriteMode mode,
                             bool refuse_empty_target = true);

// Exit 0 is success; anything else (a timeout and a kill included) throws the
// trimmed stderr, else the trimmed stdout, else the fallback, with the kind the
// exit status stands for.
void check_file_program(const RunResult& result, std::string_view fallback);

// The listing program's stdout as entries; "Parse sandbox JSON output: ..."
// when it is not one.
DirectoryListing parse_listing_output(std::string_view stdout_text);
// The reading program's stdout as bytes; "Decode sandbox file content: ...".
std::string decode_read_output(std::string_view stdout_text);

// One write's bytes on the state mount, where the program can copy them from,
// removed again when the object goes (a failure to remove is ignored).
//
// The guest shares that mount and can put a link in place of any folder below
// its root, even while the write runs. So the host reaches the staging folder
// one part at a time without following a link, and makes and removes the file
// through that folder's descriptor: a folder swapped or moved meanwhile leads
// it nowhere else.
class StagedTransferFile {
 public:
  StagedTransferFile(std::string guest_path, base::UniqueFd folder, std::string name);
  ~StagedTransferFile();
  StagedTransferFile(StagedTransferFile&& other) noexcept = default;
  StagedTransferFile(const StagedTransferFile&) = delete;
  StagedTransferFile& operator=(const StagedTransferFile&) = delete;
  StagedTransferFile& operator=(StagedTransferFile&&) = delete;

  // "/state/sandbox-transfer/<token>.bin"
  const std::string& guest_path() const { return guest_path_; }

 private:
  std::string guest_path_;
  base::UniqueFd folder_;  // empty once moved from
  std::string name_;
};

// Writes the bytes to a new staging file. Fails with "Workspace state mount is
// unavailable" when no mount holds "/state", with "Sandbox staging folder
// '<guest path>' is a link" (or "... is not a folder") when something else
// stands where a folder on the way belongs, or with the OS error.
StagedTransferFile stage_transfer_file(const SandboxSpec& spec, std::string_view bytes);
// The same with the file named "<token>.bin"; the call above takes a fresh
// random token, so that the guest cannot tell the name beforehand. Fails with
// the OS error (EEXIST) when anything already stands at the name.
StagedTransferFile stage_transfer_file(const SandboxSpec& spec, std::string_view bytes, const std::string& token);

// Creates the host folder of the "/state" mount (0700) when it is missing:
// a bind mount whose source is missing is refused. Fails with "Create sandbox
// state folder: <os error>".
void create_state_mount_folder(const SandboxSpec& spec);

// The workspace folder with every link resolved: the container and the
// microVM are keyed on it, so two spellings of one folder share one instance.
// Fails with "<context>: <os error>".
std::filesystem::path canonical_workspace_root(const SandboxSpec& spec, std::string_view context);

// Seconds since the epoch for instance activity, never below zero.
std::uint64_t activity_epoch_secs();

// Throws "Cannot delete workspace root" when the normalised guest path is the
// guest workspace or a folder that holds it ("/" included); with
// `check_host_root`, also when it spells the host workspace folder or one of
// its holders, which the native backend would take as a host path.
void refuse_workspace_delete(const SandboxSpec& spec, std::string_view guest, bool check_host_root);

// Runs one script the backend's way (its container, its environment).
using ScriptRunner = std::function<RunResult(const RunRequest&)>;

// The four file operations of a backend that runs the guest programs through
// `run`. The path is a tool path; the token goes into every request.
DirectoryListing guest_list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                      const std::optional<std::string>& glob, std::size_t max_entries,
                                      const ScriptRunner& run, const base::CancellationToken& cancel);
std::string guest_read_file(const SandboxSpec& spec, std::string_view path, std::size_t max_bytes,
                            const ScriptRunner& run, const base::CancellationToken& cancel);
void guest_write_file(const SandboxSpec& spec, std::string_view path, std::string_view bytes, WriteMode mode,
                      const ScriptRunner& run, const base::CancellationToken& cancel,
                      bool refuse_empty_target = true);
void guest_delete_path(const SandboxSpec& spec, std::string_view path, const ScriptRunner& run,
                       const base::CancellationToken& cancel);

}  // namespace tarnbeck::agent_core::sandbox

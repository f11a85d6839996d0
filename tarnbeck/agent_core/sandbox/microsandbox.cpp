#include "tarnbeck/agent_core/sandbox/microsandbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "tarnbeck/agent_core/sandbox/guest_files.hpp"
#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/base/log.hpp"
#include "tarnbeck/base/process.hpp"
#include "tarnbeck/base/text.hpp"
#include "tarnbeck/base/time.hpp"

extern char** environ;

namespace tarnbeck::agent_core::sandbox {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "tarnbeck_agent_core::sandbox::microsandbox";
constexpr std::string_view kNamePrefix = "tarnbeck-msb";
// The longest wait handed to the process runner; a larger timeout means no
// timeout at all, and would overflow the clock's arithmetic.
constexpr std::uint64_t kLongestTimeoutSecs = 100ULL * 365 * 86400;

std::string lossy(const fs::path& p) { return base::from_utf8_lossy(p.native()); }

// The application's environment with the options' entries laid over it, or
// nullopt (inherit as it is) when there are none.
std::optional<std::vector<std::string>> tool_environment(const MicrosandboxOptions& options) {
  if (options.extra_env.empty()) return std::nullopt;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(options.extra_env.begin(), options.extra_env.end(),
                                [&](const std::string& extra) { return name_of(extra) == name_of(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  return env;
}

// The tool's output is never read outside "exec"; its streams go to the null
// device rather than to pipes, so that a helper it leaves running cannot hold
// a pipe open and keep the step from ending.
base::ChildHookStatus null_output_streams() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return {"open", errno};
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) return {"dup2", errno};
  ::close(fd);
  return {};
}

struct Tool {
  std::string program;
  std::optional<std::vector<std::string>> env;

  // The exit status of one management step (-1 when a signal ended it).
  // Throws the start failure as is, and "Command cancelled" when `cancel`
  // ended the wait.
  int run(std::vector<std::string> args, const base::CancellationToken* cancel = nullptr) const {
    base::ProcessOptions p;
    p.program = program;
    p.args = std::move(args);
    p.env = env;
    p.child_hook = null_output_streams;
    p.max_stdout_bytes = 0;
    p.max_stderr_bytes = 0;
    if (cancel != nullptr) p.cancellation = *cancel;
    base::ProcessResult r = base::run_process(p);
    if (r.cancelled) throw Error("Command cancelled", ErrorKind::kCancelled);
    return r.exit_code.value_or(-1);
  }

  // Callers ignore the outcome of both: a sandbox the tool cannot stop or
  // remove is the tool's trouble, and the next preparation asks it again.
  void stop(const std::string& name) const { run_ignored({"stop", name}, "Stop", name); }
  void remove(const std::string& name) const { run_ignored({"rm", "-f", name}, "Remove", name); }

 private:
  void run_ignored(std::vector<std::string> args, std::string_view verb, const std::string& name) const {
    try {
      run(std::move(args));
    } catch (const Error& e) {
      base::log_warn(kLogTarget, fmt::format("{} microsandbox '{}': {}", verb, name, e.what()),
                     {{"sandbox_name", name}});
    }
  }
};

// Runs a step whose failure to start ends the call as "<context> '<name>': <cause>".
int run_step(const Tool& tool, std::vector<std::string> args, std::string_view context, const std::string& name,
             const base::CancellationToken& cancel) {
  try {
    return tool.run(std::move(args), &cancel);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kCancelled) throw;
    throw Error(fmt::format("{} '{}': {}", context, name, e.what()), e);
  }
}

// Brings the workspace's sandbox to running. A sandbox with mounts besides the
// workspace is built anew every time, since the tool cannot say which volumes
// an existing one has.
void ensure_sandbox(const Tool& tool, const std::string& image, const std::string& name,
                    const std::vector<std::string>& volumes, const std::string& user,
                    const base::CancellationToken& cancel) {
  bool exists = run_step(tool, {"inspect", name}, "Inspect microsandbox", name, cancel) == 0;
  bool create = !exists;
  if (exists && volumes.size() >= 2) {
    tool.remove(name);
    create = true;
  } else if (exists) {
    if (run_step(tool, {"ps", name}, "Check microsandbox running", name, cancel) == 0) return;
  }
  if (create) {
    std::vector<std::string> args = {"create", "--name", name};
    for (const std::string& v : volumes) {
      args.push_back("--volume");
      args.push_back(v);
    }
    args.push_back("--user");
    args.push_back(user);
    args.push_back(image);
    if (run_step(tool, std::move(args), "Create microsandbox", name, cancel) != 0) {
      throw Error(fmt::format("Failed to create microsandbox '{}'", name), ErrorKind::kRemote);
    }
  }
  if (run_step(tool, {"start", name}, "Start microsandbox", name, cancel) != 0) {
    throw Error(fmt::format("Failed to start microsandbox '{}'", name), ErrorKind::kRemote);
  }
}

void touch_instance_state(const std::string& name, const fs::path& root, const fs::path& state_dir) {
  save_instance_state(SandboxInstanceState{SandboxKind::microsandbox, name, lossy(root), activity_epoch_secs()}, state_dir);
}

void refuse_colon(const std::string& path) {
  if (path.find(':') != std::string::npos) {
    throw Error(fmt::format("Microsandbox cannot mount a path containing ':': {}", path), ErrorKind::kInvalidInput);
  }
}

}  // namespace

std::vector<std::string> sandbox_volume_args(const fs::path& canonical_root, const std::string& guest_workspace,
                                             const std::vector<SandboxMount>& mounts) {
  auto volume = [](const std::string& host, const std::string& guest, bool read_only) {
    refuse_colon(host);
    refuse_colon(guest);
    return fmt::format("{}:{}{}", host, guest, read_only ? ":ro" : "");
  };
  std::vector<std::string> out;
  out.push_back(volume(lossy(canonical_root), guest_workspace, false));
  for (const SandboxMount& m : mounts) out.push_back(volume(lossy(m.host), m.guest, m.read_only));
  return out;
}

void MicrosandboxBackend::touch_activity(const SandboxSpec& spec) const {
  fs::path root = canonical_workspace_root(spec, "Resolve workspace path for microsandbox touch");
  std::optional<SandboxInstanceState> state =
      load_instance_state(SandboxKind::microsandbox, root, options_.state_dir);
  if (!state) return;
  state->last_active_epoch_secs = activity_epoch_secs();
  save_instance_state(*state, options_.state_dir);
}

void MicrosandboxBackend::cleanup_workspace(const SandboxSpec& spec) const {
  // An empty program is not refused: its run fails, and that is ignored like
  // any other failure to remove.
  Tool tool{std::string(base::trim(spec.microsandbox_binary)), tool_environment(options_)};
  fs::path root = canonical_workspace_root(spec, "Resolve workspace path for microsandbox cleanup");
  tool.remove(deterministic_instance_name(kNamePrefix, root));
  std::error_code ec;
  fs::remove(state_file_for(SandboxKind::microsandbox, root, options_.state_dir), ec);
}

RunResult MicrosandboxBackend::run_command(const SandboxSpec& spec, const RunRequest& request) const {
  std::string command(base::trim(request.command));
  if (command.empty()) throw Error("Command is required", ErrorKind::kInvalidInput);
  Tool tool{std::string(base::trim(spec.microsandbox_binary)), tool_environment(options_)};
  if (tool.program.empty()) throw Error("Microsandbox binary is not configured", ErrorKind::kInvalidInput);
  std::string image(base::trim(spec.microsandbox_image));
  if (image.empty()) throw Error("Microsandbox image is not configured", ErrorKind::kInvalidInput);
  const base::CancellationToken token = request.cancellation.value_or(base::CancellationToken());
  if (token.is_cancelled()) throw Error("Command cancelled", ErrorKind::kCancelled);

  fs::path root = canonical_workspace_root(spec, "Resolve workspace path for microsandbox");
  std::vector<std::string> volumes = sandbox_volume_args(root, spec.guest_workspace, spec.mounts);
  std::string name = deterministic_instance_name(kNamePrefix, root);
  // The image is the create command line's last word, and the tool reads a
  // word starting with "-" as an option ("--volume=/:/hostroot" would mount
  // the host's root). "--" cannot be relied on to end the options before it:
  // on this tool's command lines "--" is what starts the guest's command. No
  // image name starts with "-", so such a name fails here as the tool's
  // create would, before the tool is asked anything.
  if (image.front() == '-') {
    throw Error(fmt::format("Failed to create microsandbox '{}'", name), ErrorKind::kInvalidInput);
  }
  remove_stale_instances(SandboxKind::microsandbox, kNamePrefix, spec.idle_timeout_secs, options_.state_dir,
                         [&](const std::string& stale) { tool.remove(stale); });
  std::string user = fmt::format("{}:{}", ::getuid(), ::getgid());
  create_state_mount_folder(spec);
  ensure_sandbox(tool, image, name, volumes, user, token);
  touch_instance_state(name, root, options_.state_dir);

  base::log_debug(kLogTarget, "running sandboxed command",
                  {{"backend", "microsandbox"},
                   {"microsandbox_binary", tool.program},
                   {"microsandbox_image", image},
                   {"workspace", lossy(root)},
                   {"guest_workspace", spec.guest_workspace},
                   {"sandbox_name", name}});
  base::ProcessOptions exec;
  exec.program = tool.program;
  exec.args = {"exec", "-w", spec.guest_workspace, name, "--", "sh", "-lc", command};
  exec.env = tool.env;
  exec.timeout = std::chrono::seconds(std::min(request.timeout_secs, kLongestTimeoutSecs));
  exec.cancellation = token;
  exec.max_stdout_bytes = request.max_output_bytes;
  exec.max_stderr_bytes = request.max_output_bytes;
  base::ProcessResult r;
  try {
    r = base::run_process(exec);
  } catch (const Error& e) {
    throw Error(fmt::format("Run microsandbox command: {}", e.what()), e);
  }

  RunResult result;
  result.stdout_text = base::from_utf8_lossy(r.stdout_bytes);
  result.stderr_text = base::from_utf8_lossy(r.stderr_bytes);
  if (r.timed_out || r.cancelled) {
    // The runner has killed the exec's process group and reaped it; what runs
    // inside the sandbox on the tool's side goes with the stop.
    tool.stop(name);
    touch_instance_state(name, root, options_.state_dir);
    if (!r.timed_out) throw Error("Command cancelled", ErrorKind::kCancelled);
    std::string sentence = fmt::format("Command timed out after {}s", request.timeout_secs);
    // Always a line feed of our own between the two, even after a command
    // that ended its last line: what it wrote stays exactly as it was.
    result.stderr_text = result.stderr_text.empty() ? sentence : result.stderr_text + "\n" + sentence;
    result.timed_out = true;
    return result;
  }
  if (r.exit_code) result.code = *r.exit_code;
  return result;
}

DirectoryListing MicrosandboxBackend::list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                                     const std::optional<std::string>& glob, std::size_t max_entries,
                                                     const base::CancellationToken& cancel) const {
  return guest_list_directory(spec, path, recursive, glob, max_entries,
                              [&](const RunRequest& r) { return run_command(spec, r); }, cancel);
}

std::string MicrosandboxBackend::read_file_bytes(const SandboxSpec& spec, std::string_view path,
                                                 std::size_t max_bytes, const base::CancellationToken& cancel) const {
  return guest_read_file(spec, path, max_bytes, [&](const RunRequest& r) { return run_command(spec, r); }, cancel);
}

void MicrosandboxBackend::write_file_bytes(const SandboxSpec& spec, std::string_view path, std::string_view bytes,
                                           WriteMode mode, const base::CancellationToken& cancel) const {
  // The target is always a normalised guest path, never empty, so the
  // writer's empty-target guard is left out.
  guest_write_file(spec, path, bytes, mode, [&](const RunRequest& r) { return run_command(spec, r); }, cancel,
                   false);
}

void MicrosandboxBackend::delete_path(const SandboxSpec& spec, std::string_view path,
                                      const base::CancellationToken& cancel) const {
  guest_delete_path(spec, path, [&](const RunRequest& r) { return run_command(spec, r); }, cancel);
}

}  // namespace tarnbeck::agent_core::sandbox

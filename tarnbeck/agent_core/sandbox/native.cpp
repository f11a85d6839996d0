#include "tarnbeck/agent_core/sandbox/native.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/agent_core/sandbox/path_mapping.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/base/log.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace {

constexpr std::string_view kLogTarget = "tarnbeck_agent_core::sandbox::native";
constexpr const char* kSandboxPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr rlim_t kFileSizeLimit = kNativeFileSizeLimit;
constexpr rlim_t kOpenFilesLimit = 256;
// Longer waits than this are as good as none, and keep the deadline
// arithmetic far from overflow.
constexpr std::uint64_t kLongestTimeoutSecs = 100ULL * 365 * 24 * 3600;

std::string lossy(const std::filesystem::path& p) { return base::from_utf8_lossy(p.native()); }

const NativeCapabilities& capabilities() {
  static const NativeCapabilities caps = detect_native_capabilities();
  return caps;
}

std::vector<std::string> command_environment(const SandboxSpec& spec, const std::string& mounts) {
  std::string home = lossy(spec.sandbox_home);
  std::string root = lossy(spec.workspace_root);
  return {
      fmt::format("PATH={}", kSandboxPath),
      fmt::format("HOME={}", home),
      fmt::format("PWD={}", root),
      fmt::format("TARNBECK_WORKSPACE={}", spec.guest_workspace),
      fmt::format("TARNBECK_WORKSPACE_HOST={}", root),
      fmt::format("TARNBECK_WORKSPACE_GUEST={}", spec.guest_workspace),
      "AGENTS_HOME=/home/sandbox/.agents",
      "AGENT_SKILLS_DIR=/home/sandbox/.agents/skills",
      "TARNBECK_SKILLS_HOME=/home/sandbox/.agents/skills",
      fmt::format("PYTHONUSERBASE={}/.local", home),
      "PIP_BREAK_SYSTEM_PACKAGES=1",
      fmt::format("TARNBECK_SANDBOX_MOUNTS={}", mounts),
      "TARNBECK_SANDBOX_KIND=native",
  };
}

// How a command's text names a host folder. bash splits, unquotes or expands a
// name holding a space, a quote or a "$" wherever the model's command happens
// to put the path, and no quoting spliced into the text holds in every place
// it can land (inside double quotes a single quote is a plain character and
// "$(" still runs). So such a folder is named by a link of plain characters
// in the per-user state folder instead, and output maps both spellings back.
// Without that link the command does not run at all: the raw name could be a
// command of its own.
std::filesystem::path shell_spelling(const std::filesystem::path& host, const std::filesystem::path& state_dir) {
  if (is_shell_safe_path(host.native())) return host;
  auto refuse = [&](const std::string& why) {
    return fmt::format("Cannot reach the folder '{}' from a command: {}", lossy(host), why);
  };
  std::filesystem::path link = instance_link_for(host, state_dir);
  if (!is_shell_safe_path(link.native())) {
    throw Error(refuse(fmt::format("the sandbox state folder '{}' has no name a command can carry",
                                   lossy(state_dir))),
                ErrorKind::kUnsupported);
  }
  try {
    save_instance_link(host, state_dir);
  } catch (const Error& e) {
    throw Error(refuse(e.message()), e);
  }
  return link;
}

std::string rewrite_guest_paths(std::string_view command, const SandboxSpec& spec,
                                const std::filesystem::path& state_dir) {
  SandboxSpec shell_spec = spec;
  shell_spec.workspace_root = shell_spelling(spec.workspace_root, state_dir);
  shell_spec.sandbox_home = shell_spelling(spec.sandbox_home, state_dir);
  for (SandboxMount& mount : shell_spec.mounts) mount.host = shell_spelling(mount.host, state_dir);
  return map_guest_paths_to_host(command, shell_spec);
}

}  // namespace

NativeCapabilities detect_native_capabilities() { return NativeCapabilities{}; }

std::string_view native_sandbox_mode(const NativeCapabilities& caps) {
  return caps.can_virtualize_workspace ? "virtualized_fs" : "restricted";
}

void log_native_capabilities() {
  static std::once_flag once;
  std::call_once(once, [] {
    const NativeCapabilities& c = capabilities();
    auto optional_text = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("none"); };
    base::log_info(kLogTarget, "native sandbox capability probe",
                   {{"backend", "native"},
                    {"mode", native_sandbox_mode(c)},
                    {"landlock_available", c.landlock_available},
                    {"user_namespaces_enabled", c.user_namespaces_enabled},
                    {"max_user_namespaces", optional_text(c.max_user_namespaces)},
                    {"unprivileged_userns_clone", optional_text(c.unprivileged_userns_clone)},
                    {"has_subuid_mapping", c.has_subuid_mapping},
                    {"has_subgid_mapping", c.has_subgid_mapping},
                    {"has_newuidmap", c.has_newuidmap},
                    {"has_newgidmap", c.has_newgidmap},
                    {"can_virtualize_workspace", c.can_virtualize_workspace}});
  });
}

std::string native_mount_map(const SandboxSpec& spec) {
  std::string out = "[";
  for (std::size_t i = 0; i < spec.mounts.size(); ++i) {
    const SandboxMount& m = spec.mounts[i];
    if (i > 0) out += ',';
    out += fmt::format(R"({{"guest":{},"host":{},"read_only":{}}})", base::json::quote(m.guest),
                       base::json::quote(lossy(m.host)), m.read_only ? "true" : "false");
  }
  out += ']';
  return out;
}

base::ChildSetup native_sandbox_setup(std::uint64_t timeout_secs) {
  rlim_t cpu = static_cast<rlim_t>(timeout_secs);
  rlim_t cpu_hard = cpu == std::numeric_limits<rlim_t>::max() ? cpu : cpu + 1;
  base::ChildSetup setup;
  setup.new_session = true;
  setup.umask = 077;
  setup.limits = {
      {RLIMIT_CPU, cpu, cpu_hard},
      {RLIMIT_FSIZE, kFileSizeLimit, kFileSizeLimit},
      {RLIMIT_NOFILE, kOpenFilesLimit, kOpenFilesLimit},
      {RLIMIT_CORE, 0, 0},
  };
  return setup;
}

RunResult run_native_script(const SandboxSpec& spec, const RunRequest& request, NativeScriptPaths paths,
                            const std::filesystem::path& state_dir) {
  log_native_capabilities();
  std::string command(base::trim(request.command));
  if (command.empty()) throw Error("Command is required", ErrorKind::kInvalidInput);

  std::error_code ec;
  std::filesystem::create_directories(spec.sandbox_home, ec);
  if (ec) throw Error::from_os(ec.value());

  std::string mounts = native_mount_map(spec);
  std::string script = paths.rewrite_command ? rewrite_guest_paths(command, spec, state_dir) : command;
  base::log_debug(kLogTarget, "running sandboxed command",
                  {{"backend", "native"},
                   {"mode", native_sandbox_mode(capabilities())},
                   {"workspace", lossy(spec.workspace_root)},
                   {"guest_workspace", spec.guest_workspace},
                   {"timeout_secs", request.timeout_secs},
                   {"max_output_bytes", request.max_output_bytes}});

  base::ProcessOptions options;
  options.program = "bash";
  options.args = {"-c", std::move(script)};
  options.env = command_environment(spec, mounts);
  options.working_dir = spec.workspace_root.string();
  std::uint64_t timeout_secs = request.timeout_secs;
  options.setup = native_sandbox_setup(timeout_secs);
  options.timeout = std::chrono::seconds(std::min(timeout_secs, kLongestTimeoutSecs));
  options.cancellation = request.cancellation;
  options.max_stdout_bytes = request.max_output_bytes;
  options.max_stderr_bytes = request.max_output_bytes;
  // A command in a session of its own would outlive a crash of the app.
  options.end_with_this_process = true;

  base::ProcessResult run;
  try {
    run = base::run_process(options);
  } catch (const Error& e) {
    throw Error(fmt::format("Run command: {}", e.what()), e);
  }
  // Another user's process (one started through sudo, say) or one stuck in
  // the kernel cannot be ended; the call still ends, and says so.
  std::string left_note = run.left_running.empty() ? "" : fmt::format("Could not end {}", run.left_running);
  if (run.cancelled) {
    throw Error(left_note.empty() ? "Command cancelled" : fmt::format("Command cancelled. {}", left_note),
                ErrorKind::kCancelled);
  }

  std::string host_root = lossy(spec.workspace_root);
  RunResult result;
  result.stdout_text = base::from_utf8_lossy(run.stdout_bytes);
  if (paths.map_stdout) {
    result.stdout_text = map_host_paths_to_guest(spec, result.stdout_text, host_root, spec.guest_workspace, state_dir);
  }
  result.stderr_text =
      map_host_paths_to_guest(spec, base::from_utf8_lossy(run.stderr_bytes), host_root, spec.guest_workspace,
                              state_dir);
  if (run.timed_out) {
    result.timed_out = true;
    std::string note = fmt::format("Command timed out after {}s", request.timeout_secs);
    if (!left_note.empty()) note += "\n" + left_note;
    result.stderr_text = result.stderr_text.empty() ? note : fmt::format("{}\n{}", result.stderr_text, note);
  } else if (run.exit_code) {
    result.code = *run.exit_code;
  }
  return result;
}

RunResult NativeBackend::run_command(const SandboxSpec& spec, const RunRequest& request) const {
  return run_native_script(spec, request, NativeScriptPaths{}, options_.state_dir);
}

}  // namespace tarnbeck::agent_core::sandbox

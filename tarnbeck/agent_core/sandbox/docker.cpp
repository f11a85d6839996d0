#include "tarnbeck/agent_core/sandbox/docker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tarnbeck/agent_core/sandbox/docker_engine.hpp"
#include "tarnbeck/agent_core/sandbox/guest_files.hpp"
#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/base/log.hpp"
#include "tarnbeck/base/text.hpp"
#include "tarnbeck/base/time.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLogTarget = "tarnbeck_agent_core::sandbox::docker";
constexpr std::string_view kNamePrefix = "tarnbeck-docker";
constexpr const char* kKeepAlive = "trap 'exit 0' TERM INT; while :; do sleep 3600; done";

std::string lossy(const fs::path& p) { return base::from_utf8_lossy(p.native()); }

std::string docker_user() { return fmt::format("{}:{}", ::getuid(), ::getgid()); }

// The guard of one container's preparation. A plain mutex cannot be left when
// the run is cancelled, so waiters sleep on a condition the token can wake.
struct ContainerLock {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
};

std::shared_ptr<ContainerLock> container_operation_lock(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<ContainerLock>> locks;
  std::lock_guard lock(guard);
  std::shared_ptr<ContainerLock>& slot = locks[name];
  if (!slot) slot = std::make_shared<ContainerLock>();
  return slot;
}

class HeldContainerLock {
 public:
  HeldContainerLock(std::shared_ptr<ContainerLock> lock, const base::CancellationToken& cancel)
      : lock_(std::move(lock)) {
    auto wake = cancel.on_cancel([l = lock_] {
      std::lock_guard g(l->mutex);
      l->changed.notify_all();
    });
    std::unique_lock g(lock_->mutex);
    lock_->changed.wait(g, [&] { return !lock_->held || cancel.is_cancelled(); });
    if (lock_->held) throw Error("Command cancelled", ErrorKind::kCancelled);
    lock_->held = true;
  }
  ~HeldContainerLock() { release(); }
  HeldContainerLock(const HeldContainerLock&) = delete;
  HeldContainerLock& operator=(const HeldContainerLock&) = delete;

  void release() {
    if (!lock_) return;
    {
      std::lock_guard g(lock_->mutex);
      lock_->held = false;
    }
    lock_->changed.notify_all();
    lock_.reset();
  }

 private:
  std::shared_ptr<ContainerLock> lock_;
};

void touch_instance_state(const std::string& name, const fs::path& root, const fs::path& state_dir) {
  save_instance_state(SandboxInstanceState{SandboxKind::docker, name, lossy(root), activity_epoch_secs()}, state_dir);
}

bool has_tag_or_digest(std::string_view image) {
  if (image.find('@') != std::string_view::npos) return true;
  std::size_t slash = image.rfind('/');
  std::string_view last = slash == std::string_view::npos ? image : image.substr(slash + 1);
  return last.find(':') != std::string_view::npos;
}

// Reads a pull's progress lines to the end; a line carrying "error" fails it
// even though the answer said 200.
void read_pull_progress(base::HttpStreamResponse& stream) {
  std::string pending;
  auto check_line = [](std::string_view line) {
    line = base::trim(line);
    if (line.empty()) return;
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.contains("error")) {
      const json& error = entry["error"];
      throw Error(error.is_string() ? error.get<std::string>() : error.dump(), ErrorKind::kRemote);
    }
  };
  while (auto chunk = stream.read_chunk()) {
    pending += *chunk;
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      check_line(std::string_view(pending).substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  check_line(pending);
}

// The image's inspection path. The name is one segment, escaped whole: left
// as it is, an escape, a space or a "../" in it would be read by the URL
// layer and could name another image or another endpoint.
std::string image_json_path(const std::string& image) { return fmt::format("/images/{}/json", url_escape(image)); }

void ensure_image(const DockerClient& client, const std::string& image, const base::CancellationToken& cancel) {
  try {
    client.call("GET", image_json_path(image), std::nullopt, cancel);
    return;
  } catch (const Error& e) {
    if (docker_status(e) != 404) throw Error(fmt::format("Inspect docker image '{}': {}", image, e.what()), e);
  }
  try {
    std::string query = "fromImage=" + url_escape(image);
    // Without a tag the daemon would pull every tag of the repository.
    if (!has_tag_or_digest(image)) query += "&tag=latest";
    auto stream = client.open("POST", "/images/create?" + query, std::nullopt, cancel);
    read_pull_progress(*stream);
  } catch (const Error& e) {
    throw Error(fmt::format("Pull docker image '{}': {}", image, e.what()), e);
  }
}

std::string inspect_image_id(const DockerClient& client, const std::string& image,
                             const base::CancellationToken& cancel) {
  json answer;
  try {
    answer = client.call("GET", image_json_path(image), std::nullopt, cancel);
  } catch (const Error& e) {
    throw Error(fmt::format("Inspect docker image '{}': {}", image, e.what()), e);
  }
  if (!answer.is_object() || !answer.contains("Id") || !answer["Id"].is_string()) {
    throw Error(fmt::format("Docker image '{}' has no id", image), ErrorKind::kRemote);
  }
  return answer["Id"].get<std::string>();
}

json inspect_container(const DockerClient& client, const std::string& name, std::string_view context,
                       const base::CancellationToken& cancel) {
  try {
    return client.call("GET", fmt::format("/containers/{}/json", name), std::nullopt, cancel);
  } catch (const Error& e) {
    throw Error(fmt::format("{} '{}': {}", context, name, e.what()), e);
  }
}

const json* find_path(const json& value, std::initializer_list<const char*> keys) {
  const json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

struct Wanted {
  std::string name;
  std::string image;
  std::string image_id;
  fs::path root;
  std::string guest_workspace;
  std::vector<SandboxMount> mounts;
  std::string user;
  bool network_enabled = true;
};

bool container_matches(const DockerClient& client, const Wanted& w, const base::CancellationToken& cancel) {
  json network = inspect_container(client, w.name, "Inspect docker network mode", cancel);
  const json* mode = find_path(network, {"HostConfig", "NetworkMode"});
  bool is_none = mode && mode->is_string() && mode->get<std::string>() == "none";
  if (w.network_enabled == is_none) return false;

  json image = inspect_container(client, w.name, "Inspect docker image state", cancel);
  const json* id = find_path(image, {"Image"});
  if (!id || !id->is_string() || id->get<std::string>() != w.image_id) return false;

  json mounts = inspect_container(client, w.name, "Inspect docker mounts", cancel);
  const json* list = find_path(mounts, {"Mounts"});
  if (!list || !list->is_array()) return false;
  auto has = [&](const std::string& source, const std::string& destination) {
    for (const json& m : *list) {
      const json* s = find_path(m, {"Source"});
      const json* d = find_path(m, {"Destination"});
      if (s && d && s->is_string() && d->is_string() && s->get<std::string>() == source &&
          d->get<std::string>() == destination) {
        return true;
      }
    }
    return false;
  };
  if (!has(lossy(w.root), w.guest_workspace)) return false;
  for (const SandboxMount& m : w.mounts) {
    if (!has(lossy(m.host), m.guest)) return false;
  }
  return true;
}

void ensure_container_started(const DockerClient& client, const std::string& name,
                              const base::CancellationToken& cancel) {
  json state = inspect_container(client, name, "Inspect docker running state", cancel);
  const json* running = find_path(state, {"State", "Running"});
  if (running && running->is_boolean() && running->get<bool>()) return;
  try {
    client.call("POST", fmt::format("/containers/{}/start", name), std::nullopt, cancel);
  } catch (const Error& e) {
    throw Error(fmt::format("Start docker container '{}': {}", name, e.what()), e);
  }
}

// Callers ignore both failures: a container that cannot be stopped or removed
// is the daemon's trouble, and the next preparation looks again.
void stop_container(const DockerClient& client, const std::string& name) {
  try {
    client.call("POST", fmt::format("/containers/{}/stop?t=0", name), std::nullopt, base::CancellationToken());
  } catch (const Error& e) {
    std::optional<int> status = docker_status(e);
    if (status == 304 || status == 404) return;
    base::log_warn(kLogTarget, "cannot stop docker container", {{"container_name", name}, {"error", e.what()}});
  }
}

void remove_container(const DockerClient& client, const std::string& name) {
  try {
    client.call("DELETE", fmt::format("/containers/{}?force=true&v=false&link=false", name), std::nullopt,
                base::CancellationToken());
  } catch (const Error& e) {
    if (docker_status(e) == 404) return;
    base::log_warn(kLogTarget, "cannot remove docker container", {{"container_name", name}, {"error", e.what()}});
  }
}

void create_container(const DockerClient& client, const Wanted& w, const base::CancellationToken& cancel) {
  json host_config = {{"Mounts", docker_mounts(w.root, w.guest_workspace, w.mounts)}, {"Init", true}};
  if (!w.network_enabled) host_config["NetworkMode"] = "none";
  json body = {{"Image", w.image},
               {"User", w.user},
               {"WorkingDir", w.guest_workspace},
               {"Env", docker_sandbox_env(w.guest_workspace)},
               {"Cmd", {"sh", "-lc", kKeepAlive}},
               {"HostConfig", std::move(host_config)}};
  client.call("POST", "/containers/create?name=" + url_escape(w.name), body, cancel);
}

void ensure_container(const DockerClient& client, const Wanted& w, const base::CancellationToken& cancel) {
  bool exists = true;
  try {
    client.call("GET", fmt::format("/containers/{}/json", w.name), std::nullopt, cancel);
  } catch (const Error& e) {
    if (docker_status(e) != 404) throw Error(fmt::format("Inspect docker container '{}': {}", w.name, e.what()), e);
    exists = false;
  }
  if (exists) {
    if (container_matches(client, w, cancel)) return ensure_container_started(client, w.name, cancel);
    remove_container(client, w.name);
  }
  try {
    create_container(client, w, cancel);
  } catch (const Error& e) {
    if (docker_status(e) != 409) throw Error(fmt::format("Create docker container '{}': {}", w.name, e.what()), e);
    // Someone else made it meanwhile.
    if (container_matches(client, w, cancel)) return ensure_container_started(client, w.name, cancel);
    remove_container(client, w.name);
    try {
      create_container(client, w, cancel);
    } catch (const Error& again) {
      throw Error(fmt::format("Create docker container '{}': {}", w.name, again.what()), again);
    }
  }
  ensure_container_started(client, w.name, cancel);
}

}  // namespace

std::optional<std::string> docker_host_from_env() {
  const char* value = std::getenv("DOCKER_HOST");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> docker_sandbox_env(const std::string& guest_workspace) {
  return {
      fmt::format("TARNBECK_WORKSPACE={}", guest_workspace),
      "AGENTS_HOME=/home/sandbox/.agents",
      "AGENT_SKILLS_DIR=/home/sandbox/.agents/skills",
      "TARNBECK_SKILLS_HOME=/home/sandbox/.agents/skills",
      "TARNBECK_SANDBOX_KIND=docker",
      "HOME=/home/sandbox",
      "PYTHONUSERBASE=/home/sandbox/.local",
      "PIP_BREAK_SYSTEM_PACKAGES=1",
  };
}

nlohmann::json docker_mounts(const fs::path& canonical_root, const std::string& guest_workspace,
                             const std::vector<SandboxMount>& mounts) {
  json out = json::array();
  out.push_back({{"Type", "bind"}, {"Source", lossy(canonical_root)}, {"Target", guest_workspace}, {"ReadOnly", false}});
  for (const SandboxMount& m : mounts) {
    out.push_back({{"Type", "bind"}, {"Source", lossy(m.host)}, {"Target", m.guest}, {"ReadOnly", m.read_only}});
  }
  return out;
}

std::string DockerBackend::socket_path() const { return docker_socket_path(options_.docker_host); }

void DockerBackend::touch_activity(const SandboxSpec& spec) const {
  fs::path root = canonical_workspace_root(spec, "Resolve workspace path for Docker touch");
  std::optional<SandboxInstanceState> state = load_instance_state(SandboxKind::docker, root, options_.state_dir);
  if (!state) return;
  state->last_active_epoch_secs = activity_epoch_secs();
  save_instance_state(*state, options_.state_dir);
}

void DockerBackend::cleanup_workspace(const SandboxSpec& spec) const {
  DockerClient client = DockerClient::connect(socket_path(), base::CancellationToken(), options_.request_timeout);
  fs::path root = canonical_workspace_root(spec, "Resolve workspace path for Docker cleanup");
  remove_container(client, deterministic_instance_name(kNamePrefix, root));
  std::error_code ec;
  fs::remove(state_file_for(SandboxKind::docker, root, options_.state_dir), ec);
}

RunResult DockerBackend::run_command(const SandboxSpec& spec, const RunRequest& request) const {
  std::string command(base::trim(request.command));
  if (command.empty()) throw Error("Command is required", ErrorKind::kInvalidInput);
  std::string image(base::trim(spec.docker_image));
  if (image.empty()) throw Error("Docker image is not configured", ErrorKind::kInvalidInput);
  const base::CancellationToken run_token = request.cancellation.value_or(base::CancellationToken());
  if (run_token.is_cancelled()) throw Error("Command cancelled", ErrorKind::kCancelled);

  // One local token ends the exec's stream, cancelled either by the timer or
  // by the run; which of the two did it decides the outcome.
  base::CancellationToken local;
  auto forward = run_token.on_cancel([local] { local.cancel(); });
  std::unique_ptr<base::HttpStreamResponse> stream;
  std::string exec_id;
  std::optional<DockerClient> client;
  Wanted w;
  try {
    client.emplace(DockerClient::connect(socket_path(), run_token, options_.request_timeout));
    w.root = canonical_workspace_root(spec, "Resolve workspace path for Docker");
    remove_stale_instances(SandboxKind::docker, kNamePrefix, spec.idle_timeout_secs, options_.state_dir,
                           [&](const std::string& name) { remove_container(*client, name); });
    w.name = deterministic_instance_name(kNamePrefix, w.root);
    w.user = docker_user();
    w.image = image;
    w.guest_workspace = spec.guest_workspace;
    w.mounts = spec.mounts;
    w.network_enabled = spec.network_enabled;

    HeldContainerLock lock(container_operation_lock(w.name), run_token);
    ensure_image(*client, image, run_token);
    w.image_id = inspect_image_id(*client, image, run_token);
    create_state_mount_folder(spec);
    ensure_container(*client, w, run_token);
    touch_instance_state(w.name, w.root, options_.state_dir);
    base::log_debug(kLogTarget, "running sandboxed command",
                    {{"backend", "docker"},
                     {"docker_image", image},
                     {"workspace", lossy(w.root)},
                     {"guest_workspace", spec.guest_workspace},
                     {"container_name", w.name}});

    json exec = {{"AttachStdout", true},
                 {"AttachStderr", true},
                 {"Cmd", {"sh", "-lc", command}},
                 {"Env", docker_sandbox_env(spec.guest_workspace)},
                 {"User", w.user},
                 {"WorkingDir", spec.guest_workspace}};
    try {
      json created = client->call("POST", fmt::format("/containers/{}/exec", w.name), exec, run_token);
      const json* id = find_path(created, {"Id"});
      if (!id || !id->is_string()) throw Error("answer has no exec id", ErrorKind::kRemote);
      exec_id = id->get<std::string>();
    } catch (const Error& e) {
      throw Error(fmt::format("Create docker exec: {}", e.what()), e);
    }
    try {
      stream = client->open("POST", fmt::format("/exec/{}/start", exec_id), json{{"Detach", false}, {"Tty", false}},
                            local);
    } catch (const Error& e) {
      throw Error(fmt::format("Start docker exec: {}", e.what()), e);
    }
    lock.release();
  } catch (const Error& e) {
    if (run_token.is_cancelled()) throw Error("Command cancelled", ErrorKind::kCancelled);
    throw;
  }
  // An attached start answers 200 with the stream; anything else (204, no
  // body) means the daemon detached it.
  if (stream->status() != 200) throw Error("Docker exec detached unexpectedly", ErrorKind::kRemote);

  std::atomic<bool> timed_out{false};
  std::thread timer([&] {
    if (!local.wait_for(std::chrono::seconds(std::min<std::uint64_t>(request.timeout_secs, 100ULL * 365 * 86400)))) {
      timed_out = true;
      local.cancel();
    }
  });
  ExecOutputDemuxer output(request.max_output_bytes);
  std::optional<Error> read_error;
  try {
    while (auto chunk = stream->read_chunk()) output.feed(*chunk);
    output.finish();
  } catch (const Error& e) {
    read_error = e;
  }
  bool ended_by_timer = timed_out.load();
  local.cancel();
  timer.join();
  stream.reset();

  if (ended_by_timer || run_token.is_cancelled()) {
    stop_container(*client, w.name);
    touch_instance_state(w.name, w.root, options_.state_dir);
    if (!ended_by_timer) throw Error("Command cancelled", ErrorKind::kCancelled);
    return RunResult{"", fmt::format("Command timed out after {}s", request.timeout_secs), std::nullopt, true};
  }
  if (read_error) throw Error(fmt::format("Read docker exec output: {}", read_error->what()), *read_error);

  json inspected;
  try {
    inspected = client->call("GET", fmt::format("/exec/{}/json", exec_id), std::nullopt, base::CancellationToken());
  } catch (const Error& e) {
    throw Error(fmt::format("Inspect docker exec: {}", e.what()), e);
  }
  RunResult result;
  result.stdout_text = base::from_utf8_lossy(output.stdout_bytes());
  result.stderr_text = base::from_utf8_lossy(output.stderr_bytes());
  const json* code = find_path(inspected, {"ExitCode"});
  if (code && code->is_number_integer()) {
    result.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(code->get<std::int64_t>()));
  }
  return result;
}

DirectoryListing DockerBackend::list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                               const std::optional<std::string>& glob, std::size_t max_entries,
                                               const base::CancellationToken& cancel) const {
  return guest_list_directory(spec, path, recursive, glob, max_entries,
                              [&](const RunRequest& r) { return run_command(spec, r); }, cancel);
}

std::string DockerBackend::read_file_bytes(const SandboxSpec& spec, std::string_view path, std::size_t max_bytes,
                                           const base::CancellationToken& cancel) const {
  return guest_read_file(spec, path, max_bytes, [&](const RunRequest& r) { return run_command(spec, r); }, cancel);
}

void DockerBackend::write_file_bytes(const SandboxSpec& spec, std::string_view path, std::string_view bytes,
                                     WriteMode mode, const base::CancellationToken& cancel) const {
  guest_write_file(spec, path, bytes, mode, [&](const RunRequest& r) { return run_command(spec, r); }, cancel);
}

void DockerBackend::delete_path(const SandboxSpec& spec, std::string_view path,
                                const base::CancellationToken& cancel) const {
  guest_delete_path(spec, path, [&](const RunRequest& r) { return run_command(spec, r); }, cancel);
}

}  // namespace tarnbeck::agent_core::sandbox

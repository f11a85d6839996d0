#include "tarnbeck/agent_core/tools/file_workspace.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core::tools {

namespace {

constexpr std::string_view kExitCodeMarker = "__TARNBECK_EXIT_CODE__=";

// The components of a path the way a lexical path walk sees them: repeated
// and trailing separators and inner "." components vanish, a leading "." of a
// relative path stays. std::filesystem keeps an empty last element for a
// trailing "/", which would turn "/data/proj/" into a nameless workspace.
std::vector<std::string_view> lexical_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) {
      slash = text.size();
    }
    std::string_view piece = text.substr(pos, slash - pos);
    bool leading_dot = pos == 0 && piece == ".";
    if (!piece.empty() && (piece != "." || leading_dot)) {
      parts.push_back(piece);
    }
    pos = slash + 1;
  }
  return parts;
}

// Signed 32-bit decimal with an optional sign and nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
      return std::nullopt;
    }
  }
  if (negative) {
    value = -value;
  }
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

FileWorkspace FileWorkspace::create(const std::filesystem::path& given) {
  if (given.empty()) {
    throw Error("Workspace root is required", ErrorKind::kInvalidInput);
  }
  // Commands and file programs run inside the workspace, where a relative
  // root would name a folder below it; so the root is pinned to the current
  // folder of the moment it is given. It is resolved as well: a "../" in it
  // would otherwise keep the root from matching the folder commands print.
  std::filesystem::path root = given;
  if (root.is_relative()) {
    std::error_code ec;
    root = std::filesystem::weakly_canonical(std::filesystem::absolute(given, ec), ec);
    if (ec) {
      throw Error(fmt::format("Make workspace root '{}' absolute: {}", base::from_utf8_lossy(given.native()),
                              os_error_text(ec.value())),
                  error_kind_from_errno(ec.value()));
    }
  }
  const std::string& text = root.native();
  std::vector<std::string_view> parts = lexical_components(text);

  std::string name = "workspace";
  if (!parts.empty() && parts.back() != "." && parts.back() != ".." && base::is_valid_utf8(parts.back())) {
    name = std::string(parts.back());
  }

  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) {
      parent += '/';
    }
    parent += parts[i];
  }

  FileWorkspace workspace;
  workspace.root = root;
  workspace.sandbox_home = std::filesystem::path(parent) / (name + ".sandbox-home");
  workspace.state_dir = std::filesystem::path(parent) / (name + ".state");
  return workspace;
}

sandbox::SandboxSpec FileWorkspace::sandbox_spec() const {
  sandbox::SandboxSpec spec;
  spec.workspace_root = root;
  spec.sandbox_home = sandbox_home;
  spec.guest_workspace = guest_workspace;
  spec.docker_image = runtime.docker_image;
  spec.microsandbox_binary = runtime.microsandbox_binary;
  spec.microsandbox_image = runtime.microsandbox_image;
  spec.idle_timeout_secs = runtime.idle_timeout_secs;
  spec.network_enabled = runtime.network_enabled;
  spec.mounts.push_back(sandbox::SandboxMount{state_dir, "/state", false});
  spec.mounts.insert(spec.mounts.end(), mounts.begin(), mounts.end());
  return spec;
}

std::shared_ptr<sandbox::SandboxBackend> FileWorkspace::sandbox_backend() const {
  return sandbox::backend_for_kind(sandbox_kind);
}

void FileWorkspace::write_file(const WriteFileOptions& options, const base::CancellationToken& cancel) const {
  if (options.content.size() > kMaxWholeFileBytes) {
    throw Error("File is too large to write", ErrorKind::kInvalidInput);
  }
  auto backend = sandbox_backend();
  auto spec = sandbox_spec();
  sandbox::WriteMode mode = parse_write_mode(options.mode);
  backend->write_file_bytes(spec, options.path, options.content, mode, cancel);
  touch_sandbox_activity();
}

std::string FileWorkspace::read_file_bytes_internal(std::string_view path, std::size_t max_bytes,
                                                    const base::CancellationToken& cancel) const {
  return sandbox_backend()->read_file_bytes(sandbox_spec(), path, max_bytes, cancel);
}

std::string FileWorkspace::read_text_file_full(std::string_view path, const base::CancellationToken& cancel) const {
  std::string bytes = read_file_bytes_internal(path, kMaxWholeFileBytes, cancel);
  if (!base::is_valid_utf8(bytes)) {
    throw Error("File is not valid UTF-8 text", ErrorKind::kInvalidInput);
  }
  return bytes;
}

std::optional<OutputPreview> read_output_file_preview(const FileWorkspace& workspace, std::string_view path,
                                                      std::size_t max_bytes, const base::CancellationToken& cancel) {
  std::string bytes;
  try {
    bytes = workspace.read_file_bytes_internal(path, kMaxWholeFileBytes, cancel);
  } catch (const Error& error) {
    // Every backend words a missing file its own way; a command that wrote
    // nothing to a stream has produced no output, not a failure.
    if (error.kind() == ErrorKind::kNotFound) {
      return std::nullopt;
    }
    throw;
  }
  OutputPreview preview;
  preview.truncated = max_bytes < bytes.size();
  preview.file_bytes = bytes.size();
  preview.text = base::from_utf8_lossy(std::string_view(bytes).substr(0, max_bytes));
  return preview;
}

OutputPreview FileWorkspace::read_output_preview(std::string_view path, std::size_t max_bytes,
                                                 const base::CancellationToken& cancel) const {
  return read_output_file_preview(*this, path, max_bytes, cancel).value_or(OutputPreview{});
}

void FileWorkspace::touch_sandbox_activity() const { sandbox_backend()->touch_activity(sandbox_spec()); }

sandbox::WriteMode parse_write_mode(const std::optional<std::string>& mode) {
  if (!mode || *mode == "overwrite") {
    return sandbox::WriteMode::Overwrite;
  }
  if (*mode == "append") {
    return sandbox::WriteMode::Append;
  }
  if (*mode == "create") {
    return sandbox::WriteMode::Create;
  }
  throw Error(fmt::format("Unsupported write mode: {}", *mode), ErrorKind::kInvalidInput);
}

std::string display_tool_path(std::string_view path, std::string_view guest_workspace) {
  std::string_view w = guest_workspace;
  while (!w.empty() && w.back() == '/') {
    w.remove_suffix(1);
  }
  if (path == w) {
    return ".";
  }
  if (path.size() > w.size() && path.substr(0, w.size()) == w && path[w.size()] == '/') {
    return std::string(path.substr(w.size() + 1));
  }
  return std::string(path);
}

std::optional<std::int32_t> parse_exit_code_marker(std::string_view output) {
  std::size_t end = output.size();
  while (true) {
    std::size_t start = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() >= kExitCodeMarker.size() && line.substr(0, kExitCodeMarker.size()) == kExitCodeMarker) {
      return parse_i32(base::trim(line.substr(kExitCodeMarker.size())));
    }
    if (start == 0) {
      return std::nullopt;
    }
    end = start - 1;
  }
}

std::string unique_tool_output_token() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    return "0-0";
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return fmt::format("{}-{}", secs.count(), nanos.count());
}

std::string map_workspace_paths_for_view(std::string_view text, std::string_view host_root,
                                         std::string_view guest_workspace) {
  if (host_root.empty() || host_root == guest_workspace) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(host_root, pos);
    if (hit == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, hit - pos);
    out += guest_workspace;
    pos = hit + host_root.size();
  }
}

}  // namespace tarnbeck::agent_core::tools

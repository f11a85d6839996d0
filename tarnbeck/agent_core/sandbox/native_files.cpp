// The native backend's file operations: small python3 programs run through the
// same bash, environment and limits as commands, so mounts, read-only rules
// and the file-size limit apply to file access exactly as to commands.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/agent_core/sandbox/native.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/base/text.hpp"
#include "tarnbeck/base/time.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace {

struct NativeListResult {
  std::vector<SandboxFileEntry> entries;
  bool truncated = false;
};

inline auto json_record(std::type_identity<NativeListResult>) {
  namespace j = base::json;
  return j::record<NativeListResult>("NativeListResult", j::required("entries", &NativeListResult::entries),
                                     j::required("truncated", &NativeListResult::truncated));
}

constexpr std::uint64_t kFileOpTimeoutSecs = 20;
constexpr std::size_t kListOutputBytes = 512 * 1024;
constexpr std::size_t kSmallOutputBytes = 32 * 1024;
constexpr std::size_t kMinReadOutputBytes = 64 * 1024;
// The programs' exit statuses for the failures a caller tells apart.
constexpr std::int32_t kExitNotFound = 3;
constexpr std::int32_t kExitRefused = 4;

// Shared by every program: where guest paths live on the host. The command
// text is not rewritten for these programs, so the arguments arrive as guest
// paths and are resolved here, the same way the backend's own rules do.
constexpr std::string_view kPrelude = R"PY(import json, os, sys

# The exit status carries the kind of failure (matching kExitNotFound and
# kExitRefused); the message is only for people. Status 1, like an uncaught
# exception, is a failure of no particular kind.
NOT_FOUND, REFUSED = 3, 4

def fail(message, status=1):
    sys.stderr.write(message)
    sys.exit(status)

WS_HOST = os.environ.get("TARNBECK_WORKSPACE_HOST", "")
WS_GUEST = os.environ.get("TARNBECK_WORKSPACE_GUEST", "/workspace").rstrip("/") or "/workspace"
HOME_HOST = os.environ.get("HOME", "")
_mounts = os.environ.get("TARNBECK_SANDBOX_MOUNTS", "")
MOUNTS = json.loads(_mounts) if _mounts else []

def below(raw, guest):
    guest = guest.rstrip("/") or "/"
    if raw == guest:
        return ""
    prefix = guest if guest.endswith("/") else guest + "/"
    if raw.startswith(prefix):
        return raw[len(prefix):].lstrip("/")
    return None

def join(host, rest):
    return os.path.join(host, rest) if rest else host

def resolve(raw):
    rest = below(raw, WS_GUEST)
    if rest is not None:
        return join(WS_HOST, rest)
    for mount in MOUNTS:
        rest = below(raw, mount["guest"])
        if rest is not None:
            return join(mount["host"], rest)
    if HOME_HOST:
        rest = below(raw, "/home/sandbox")
        if rest is not None:
            return join(HOME_HOST, rest)
    return raw

def inside(path, root):
    path = os.path.normpath(path)
    root = os.path.normpath(root)
    return path == root or path.startswith(root.rstrip("/") + "/")

# A read-only mount is refused whether it is named by its guest path or,
# directly, by its host folder.
def check_writable(raw):
    target = resolve(raw)
    for mount in MOUNTS:
        if mount.get("read_only") and (below(raw, mount["guest"]) is not None or inside(target, mount["host"])):
            fail("Path is read-only", REFUSED)
)PY";

constexpr std::string_view kListProgram = R"PY(import fnmatch
sys.stdout.reconfigure(errors="surrogateescape")
path, recursive, pattern, limit = sys.argv[1], sys.argv[2] == "1", sys.argv[3], int(sys.argv[4])
if pattern == "__NONE__":
    pattern = None
root = resolve(path)
if not os.path.isdir(root):
    fail("Path is not a directory", NOT_FOUND)
base = path.rstrip("/")
entries = []
truncated = False

def describe(child_path, is_dir):
    try:
        st = os.stat(child_path)
        return is_dir, st.st_size, st.st_mtime
    except OSError:
        # A link whose target is gone is still there to see and delete.
        if not os.path.islink(child_path):
            raise
        return False, 0, os.lstat(child_path).st_mtime

def walk(folder, prefix, ancestors):
    global truncated
    with os.scandir(folder) as it:
        children = [(entry.is_dir(), entry.name, entry.path) for entry in it]
    children.sort(key=lambda c: (not c[0], c[1]))
    for is_dir, name, child_path in children:
        if len(entries) >= limit:
            truncated = True
            return
        rel = prefix + "/" + name if prefix else name
        if name == ".git":
            continue
        if pattern is None or fnmatch.fnmatchcase(rel, pattern):
            shown_dir, size, mtime = describe(child_path, is_dir)
            entries.append({"path": base + "/" + rel, "name": name, "is_dir": shown_dir,
                            "size": size, "modified_at": str(int(mtime))})
        if recursive and is_dir and len(entries) < limit:
            st = os.stat(child_path)
            key = (st.st_dev, st.st_ino)
            # A link back to an enclosing folder would otherwise loop forever.
            if key not in ancestors:
                walk(child_path, rel, ancestors | {key})
            if truncated:
                return

root_stat = os.stat(root)
walk(root, "", {(root_stat.st_dev, root_stat.st_ino)})
print(json.dumps({"entries": entries, "truncated": truncated}, ensure_ascii=False))
)PY";

constexpr std::string_view kReadProgram = R"PY(import base64
target = resolve(sys.argv[1])
limit = int(sys.argv[2])
if not os.path.isfile(target):
    fail("Path is not a file", NOT_FOUND)
with open(target, "rb") as f:
    data = f.read(limit + 1)
if len(data) > limit:
    fail("File is too large to read", REFUSED)
sys.stdout.write(base64.b64encode(data).decode("ascii"))
)PY";

constexpr std::string_view kWriteProgram = R"PY(import resource, shutil
target_raw, staging_raw, mode = sys.argv[1], sys.argv[2], sys.argv[3]
check_writable(target_raw)
if mode not in ("overwrite", "append", "create"):
    fail("Unsupported write mode", REFUSED)
target = resolve(target_raw)
staging = resolve(staging_raw)
if mode == "create" and os.path.lexists(target):
    fail("File already exists", REFUSED)
# Checked before the target is opened: hitting the limit halfway would leave
# a cut-off file in place of the old one.
size = os.path.getsize(staging)
if mode == "append" and os.path.isfile(target):
    size += os.path.getsize(target)
limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
if limit != resource.RLIM_INFINITY and size > limit:
    fail("File is too large to write", REFUSED)
parent = os.path.dirname(target)
if parent:
    os.makedirs(parent, exist_ok=True)
# Opening an existing file for writing keeps its permission bits.
with open(staging, "rb") as src, open(target, {"overwrite": "wb", "append": "ab", "create": "xb"}[mode]) as dst:
    shutil.copyfileobj(src, dst, 1 << 20)
)PY";

constexpr std::string_view kDeleteProgram = R"PY(import shutil
raw = sys.argv[1]
check_writable(raw)
target = resolve(raw)
if not os.path.lexists(target):
    fail("Path does not exist", NOT_FOUND)

def identity(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino)

# The workspace and every folder that holds it, known by identity rather than
# by name: a link on the way or a second mount spells them differently.
def guarded():
    keys = set()
    try:
        folder = os.path.realpath(WS_HOST)
        while True:
            keys.add(identity(folder))
            if folder == "/":
                return keys
            folder = os.path.dirname(folder)
    except OSError:
        return keys

if not os.path.islink(target) and identity(target) in guarded():
    fail("Cannot delete workspace root", REFUSED)
# A link is removed itself, never the tree it points to.
if os.path.isdir(target) and not os.path.islink(target):
    shutil.rmtree(target)
else:
    os.remove(target)
)PY";

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += R"('"'"')";
    else out += c;
  }
  out += '\'';
  return out;
}

// Isolated mode (-I): the workspace folder (the current folder, first on the
// module path otherwise) and the sandbox home's user site are the model's to
// write, so a json.py or usercustomize.py planted there must not run inside
// the programs that enforce the file rules.
std::string python_command(std::string_view args, std::string_view program) {
  return fmt::format("python3 -I - {} <<'PY'\n{}{}\nPY", args, kPrelude, program);
}

ErrorKind failure_kind(const RunResult& result) {
  if (result.timed_out) return ErrorKind::kTimedOut;
  if (result.code == kExitNotFound) return ErrorKind::kNotFound;
  if (result.code == kExitRefused) return ErrorKind::kInvalidInput;
  return ErrorKind::kOther;
}

// Runs a program and applies the outcome rule: exit 0 is success, anything
// else fails with the trimmed stderr, else the trimmed stdout, else fallback.
RunResult run_program(const SandboxSpec& spec, std::string command, std::size_t max_output,
                      std::string_view fallback, const base::CancellationToken& cancel) {
  RunRequest request{std::move(command), kFileOpTimeoutSecs, max_output, cancel};
  RunResult result = run_native_script(spec, request, NativeScriptPaths{false, false});
  if (result.code == 0) return result;
  ErrorKind kind = failure_kind(result);
  std::string_view err = base::trim(result.stderr_text);
  if (!err.empty()) throw Error(std::string(err), kind);
  std::string_view out = base::trim(result.stdout_text);
  if (!out.empty()) throw Error(std::string(out), kind);
  throw Error(std::string(fallback), kind);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; anything else is refused.
std::string decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) throw Error(fmt::format("invalid Base64 length {}", text.size()), ErrorKind::kInvalidInput);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t at = i + k;
      int v = k >= 4 - static_cast<std::size_t>(pad) ? 0 : base64_value(text[at]);
      if (v < 0) throw Error(fmt::format("invalid Base64 character at offset {}", at), ErrorKind::kInvalidInput);
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    // Padding must not hide set bits, or two texts would decode alike.
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0))
      throw Error(fmt::format("invalid Base64 padding at offset {}", i), ErrorKind::kInvalidInput);
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

struct StagedTransferFile {
  std::string guest_path;
  std::filesystem::path host_path;
};

// The pid and a counter keep names apart between writes that overlap within
// the same second; otherwise one write could carry another's content.
StagedTransferFile stage_native_transfer_file(const SandboxSpec& spec, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  std::int64_t secs = base::now_secs();
  std::string token = fmt::format("{}-{}-{}", secs < 0 ? 0 : secs, ::getpid(), counter.fetch_add(1));
  StagedTransferFile staged;
  staged.guest_path = fmt::format("/state/sandbox-transfer/{}.bin", token);
  auto host = guest_path_to_host(spec, staged.guest_path);
  if (!host) throw Error("Workspace state mount is unavailable", ErrorKind::kInvalidInput);
  staged.host_path = host->host;
  std::error_code ec;
  std::filesystem::create_directories(staged.host_path.parent_path(), ec);
  if (ec) throw Error::from_os(ec.value());
  int fd = ::open(staged.host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::last_os_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(staged.host_path.c_str());
      throw Error::from_os(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(staged.host_path.c_str());
    throw Error::from_os(err);
  }
  return staged;
}

}  // namespace

DirectoryListing NativeBackend::list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                               const std::optional<std::string>& glob, std::size_t max_entries,
                                               const base::CancellationToken& cancel) const {
  std::string guest = normalize_guest_path(spec, path);
  std::string args = fmt::format("{} {} {} {}", shell_quote(guest), recursive ? "1" : "0",
                                 shell_quote(glob ? *glob : "__NONE__"), max_entries);
  RunResult run = run_program(spec, python_command(args, kListProgram), kListOutputBytes, "List directory failed",
                               cancel);
  NativeListResult parsed;
  try {
    parsed = base::json::from_text<NativeListResult>(base::trim(run.stdout_text));
  } catch (const Error& e) {
    // The program's own output is broken, not what the caller asked for.
    throw Error(fmt::format("Parse sandbox JSON output: {}", e.what()), ErrorKind::kIo, e);
  }
  return DirectoryListing{std::move(parsed.entries), parsed.truncated};
}

std::string NativeBackend::read_file_bytes(const SandboxSpec& spec, std::string_view path, std::size_t max_bytes,
                                           const base::CancellationToken& cancel) const {
  std::string guest = normalize_guest_path(spec, path);
  std::size_t doubled = max_bytes > std::numeric_limits<std::size_t>::max() / 2
                            ? std::numeric_limits<std::size_t>::max()
                            : max_bytes * 2;
  std::string args = fmt::format("{} {}", shell_quote(guest), max_bytes);
  RunResult run = run_program(spec, python_command(args, kReadProgram), std::max(doubled, kMinReadOutputBytes),
                              "Read file failed", cancel);
  try {
    return decode_base64(base::trim(run.stdout_text));
  } catch (const Error& e) {
    throw Error(fmt::format("Decode sandbox file content: {}", e.what()), ErrorKind::kIo, e);
  }
}

void NativeBackend::write_file_bytes(const SandboxSpec& spec, std::string_view path, std::string_view bytes,
                                     WriteMode mode, const base::CancellationToken& cancel) const {
  std::string guest = normalize_guest_path(spec, path);
  StagedTransferFile staged = stage_native_transfer_file(spec, bytes);
  struct RemoveStaged {
    const std::filesystem::path& path;
    ~RemoveStaged() { ::unlink(path.c_str()); }
  } remove_staged{staged.host_path};
  std::string args = fmt::format("{} {} {}", shell_quote(guest), shell_quote(staged.guest_path),
                                 shell_quote(write_mode_text(mode)));
  run_program(spec, python_command(args, kWriteProgram), kSmallOutputBytes, "Write file failed", cancel);
}

void NativeBackend::delete_path(const SandboxSpec& spec, std::string_view path,
                                const base::CancellationToken& cancel) const {
  std::string guest = normalize_guest_path(spec, path);
  // The workspace is refused by its guest path in any spelling and by its host
  // path, which would otherwise pass through as a plain host path; so is any
  // folder that holds it ("/" among them), whose removal takes the workspace
  // with it.
  auto holds = [&guest](const std::string& folder) {
    return guest == folder || guest == "/" ||
           (folder.size() > guest.size() && folder.compare(0, guest.size(), guest) == 0 && folder[guest.size()] == '/');
  };
  bool holds_host_root = false;
  try {
    holds_host_root = holds(normalize_absolute_guest_path(base::from_utf8_lossy(spec.workspace_root.native())));
  } catch (const Error&) {
    // A root that is no plain absolute path cannot be spelled as a guest path.
  }
  if (holds(normalize_guest_path(spec, ".")) || holds_host_root) {
    throw Error("Cannot delete workspace root", ErrorKind::kInvalidInput);
  }
  run_program(spec, python_command(shell_quote(guest), kDeleteProgram), kSmallOutputBytes, "Delete path failed",
              cancel);
}

}  // namespace tarnbeck::agent_core::sandbox

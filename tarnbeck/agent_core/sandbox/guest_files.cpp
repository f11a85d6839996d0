#include "tarnbeck/agent_core/sandbox/guest_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/base/text.hpp"
#include "tarnbeck/base/time.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace {

struct TransferListResult {
  std::vector<SandboxFileEntry> entries;
  bool truncated = false;
};

inline auto json_record(std::type_identity<TransferListResult>) {
  namespace j = base::json;
  return j::record<TransferListResult>("TransferListResult", j::required("entries", &TransferListResult::entries),
                                       j::required("truncated", &TransferListResult::truncated));
}

// The programs' exit statuses for the failures a caller tells apart.
constexpr std::int32_t kExitNotFound = 3;
constexpr std::int32_t kExitRefused = 4;

constexpr std::string_view kCommon = R"PY(import json, os, sys

# The exit status carries the kind of failure (matching kExitNotFound and
# kExitRefused); the message is only for people. Status 1, like an uncaught
# exception, is a failure of no particular kind.
NOT_FOUND, REFUSED = 3, 4

def fail(message, status=1):
    sys.stderr.write(message)
    sys.exit(status)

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

def inside(path, root):
    path = os.path.normpath(path)
    root = os.path.normpath(root)
    return path == root or path.startswith(root.rstrip("/") + "/")
)PY";

// On the host the arguments arrive as guest paths (the command text is not
// rewritten for these programs) and are resolved here, the same way the
// backend's own rules do.
constexpr std::string_view kNativePrelude = R"PY(
WS_HOST = os.environ.get("TARNBECK_WORKSPACE_HOST", "")
WS_GUEST = os.environ.get("TARNBECK_WORKSPACE_GUEST", "/workspace").rstrip("/") or "/workspace"
HOME_HOST = os.environ.get("HOME", "")
_mounts = os.environ.get("TARNBECK_SANDBOX_MOUNTS", "")
MOUNTS = json.loads(_mounts) if _mounts else []
WS_ROOT = WS_HOST
FROM_ROOT = False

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

# A read-only mount is refused whether it is named by its guest path or,
# directly, by its host folder.
def check_writable(raw):
    target = resolve(raw)
    for mount in MOUNTS:
        if mount.get("read_only") and (below(raw, mount["guest"]) is not None or inside(target, mount["host"])):
            fail("Path is read-only", REFUSED)
)PY";

// Inside the guest every path is already where it says; read-only mounts are
// the container's to enforce.
constexpr std::string_view kGuestPrelude = R"PY(
WS_ROOT = os.environ.get("TARNBECK_WORKSPACE", "")
FROM_ROOT = True

def resolve(raw):
    return raw

def check_writable(raw):
    pass
)PY";

constexpr std::string_view kListProgram = R"PY(import fnmatch
sys.stdout.reconfigure(errors="surrogateescape")
path, recursive, pattern, limit = sys.argv[1], sys.argv[2] == "1", sys.argv[3], int(sys.argv[4])
if pattern == "__NONE__":
    pattern = None
root = resolve(path)
if not os.path.isdir(root):
    fail("Path is not a directory", NOT_FOUND)
# Entries are always shown below the listed path; the pattern sees either the
# path below it or the whole path from the root.
if FROM_ROOT:
    base, start = "", path.strip("/")
else:
    base, start = path.rstrip("/"), ""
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

def has_content(folder):
    try:
        with os.scandir(folder) as it:
            return any(entry.name != ".git" for entry in it)
    except OSError:
        return False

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
        if recursive and is_dir:
            st = os.stat(child_path)
            key = (st.st_dev, st.st_ino)
            # A link back to an enclosing folder would otherwise loop forever.
            if key in ancestors:
                continue
            if len(entries) < limit:
                walk(child_path, rel, ancestors | {key})
                if truncated:
                    return
            elif has_content(child_path):
                # A full list that leaves a folder's contents out is cut short,
                # even when no sibling follows to notice.
                truncated = True
                return

root_stat = os.stat(root)
walk(root, start, {(root_stat.st_dev, root_stat.st_ino)})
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
# Said plainly, with the same words and status as the guest writer, rather
# than as the interpreter's report from the open below.
if os.path.isdir(target):
    fail("Is a directory (os error 21)", REFUSED)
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
        folder = os.path.realpath(WS_ROOT)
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

std::string_view prelude(FileProgramHost host) {
  return host == FileProgramHost::native ? kNativePrelude : kGuestPrelude;
}

// Isolated mode (-I): the workspace folder (the current folder, first on the
// module path otherwise) and the sandbox home's user site are the model's to
// write, so a json.py or usercustomize.py planted there must not run inside
// the programs that enforce the file rules.
std::string python_command(FileProgramHost host, std::string_view args, std::string_view program) {
  return fmt::format("python3 -I - {} <<'PY'\n{}{}{}\nPY", args, kCommon, prelude(host), program);
}

ErrorKind failure_kind(const RunResult& result) {
  if (result.timed_out) return ErrorKind::kTimedOut;
  if (result.code == kExitNotFound) return ErrorKind::kNotFound;
  if (result.code == kExitRefused) return ErrorKind::kInvalidInput;
  return ErrorKind::kOther;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A folder at the target is refused with the text and status the native
// writer gives: cp would otherwise put the staged file inside it and report
// success.
constexpr std::string_view kRefuseFolder =
    R"SH([ ! -d "$dst" ] || { echo 'Is a directory (os error 21)' >&2; exit 4; }; )SH";

std::string write_snippet(WriteMode mode) {
  switch (mode) {
    case WriteMode::Append: return fmt::format("{}{}", kRefuseFolder, R"(cat "$src" >> "$dst")");
    case WriteMode::Create:
      return R"SH([ ! -e "$dst" ] && [ ! -L "$dst" ] || { echo 'File already exists' >&2; exit 4; }; cp "$src" "$dst")SH";
    case WriteMode::Overwrite: break;
  }
  return fmt::format("{}{}", kRefuseFolder, R"(cp "$src" "$dst")");
}

RunResult run_file_program(const ScriptRunner& run, std::string command, std::size_t max_output,
                           std::string_view fallback, const base::CancellationToken& cancel) {
  RunResult result = run(RunRequest{std::move(command), kFileOpTimeoutSecs, max_output, cancel});
  check_file_program(result, fallback);
  return result;
}

}  // namespace

std::size_t read_output_bytes(std::size_t max_bytes) {
  std::size_t doubled = max_bytes > std::numeric_limits<std::size_t>::max() / 2
                            ? std::numeric_limits<std::size_t>::max()
                            : max_bytes * 2;
  return std::max<std::size_t>(doubled, 64 * 1024);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += R"('"'"')";
    else out += c;
  }
  out += '\'';
  return out;
}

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

std::string list_program(FileProgramHost host, std::string_view path, bool recursive,
                         const std::optional<std::string>& glob, std::size_t max_entries) {
  std::string args = fmt::format("{} {} {} {}", shell_quote(path), recursive ? "1" : "0",
                                 shell_quote(glob ? *glob : "__NONE__"), max_entries);
  return python_command(host, args, kListProgram);
}

std::string read_program(FileProgramHost host, std::string_view path, std::size_t max_bytes) {
  return python_command(host, fmt::format("{} {}", shell_quote(path), max_bytes), kReadProgram);
}

std::string delete_program(FileProgramHost host, std::string_view path) {
  return python_command(host, shell_quote(path), kDeleteProgram);
}

std::string native_write_program(std::string_view target, std::string_view staging, WriteMode mode) {
  std::string args =
      fmt::format("{} {} {}", shell_quote(target), shell_quote(staging), shell_quote(write_mode_text(mode)));
  return python_command(FileProgramHost::native, args, kWriteProgram);
}

std::string guest_write_line(std::string_view target, std::string_view staging, WriteMode mode,
                             bool refuse_empty_target) {
  std::string guard =
      refuse_empty_target ? fmt::format(R"SH(; [ -n "$dst" ] || {{ echo {} >&2; exit 4; }})SH", shell_quote("Path is required"))
                          : std::string();
  return fmt::format(R"SH(set -e; dst={}; src={}{}; mkdir -p "$(dirname "$dst")"; {})SH", shell_quote(target),
                     shell_quote(staging), guard, write_snippet(mode));
}

void check_file_program(const RunResult& result, std::string_view fallback) {
  if (result.code == 0) return;
  ErrorKind kind = failure_kind(result);
  std::string_view err = base::trim(result.stderr_text);
  if (!err.empty()) throw Error(std::string(err), kind);
  std::string_view out = base::trim(result.stdout_text);
  if (!out.empty()) throw Error(std::string(out), kind);
  throw Error(std::string(fallback), kind);
}

DirectoryListing parse_listing_output(std::string_view stdout_text) {
  TransferListResult parsed;
  try {
    parsed = base::json::from_text<TransferListResult>(base::trim(stdout_text));
  } catch (const Error& e) {
    // The program's own output is broken, not what the caller asked for.
    throw Error(fmt::format("Parse sandbox JSON output: {}", e.what()), ErrorKind::kIo, e);
  }
  return DirectoryListing{std::move(parsed.entries), parsed.truncated};
}

std::string decode_read_output(std::string_view stdout_text) {
  try {
    return decode_base64(base::trim(stdout_text));
  } catch (const Error& e) {
    throw Error(fmt::format("Decode sandbox file content: {}", e.what()), ErrorKind::kIo, e);
  }
}

StagedTransferFile::StagedTransferFile(std::string guest_path, base::UniqueFd folder, std::string name)
    : guest_path_(std::move(guest_path)), folder_(std::move(folder)), name_(std::move(name)) {}

StagedTransferFile::~StagedTransferFile() {
  if (folder_) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

namespace {

using base::UniqueFd;

// The staging folder, opened from the host folder of the mount that holds it.
// That folder is the host's to name, and is opened as named (made when
// missing, as the mount needs it anyway); every part below it is the guest's
// to shape, so it is made and opened relative to its parent and never
// followed when it is a link.
UniqueFd open_staging_folder(const SandboxSpec& spec, std::string_view guest_folder) {
  std::optional<HostAnchor> anchor = guest_path_anchor(spec, guest_folder);
  if (!anchor) throw Error("Workspace state mount is unavailable", ErrorKind::kInvalidInput);
  UniqueFd folder(::open(anchor->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(anchor->root, ec);
    if (ec) throw Error::from_os(ec.value());
    folder.reset(::open(anchor->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (folder.get() < 0) throw Error::last_os_error();
  std::string_view rest = anchor->rest;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    bool last = slash == std::string_view::npos;
    std::string part(rest.substr(0, slash));
    rest = last ? std::string_view() : rest.substr(slash + 1);
    // The guest path up to this part, which is what the guest sees of it.
    std::string_view so_far = guest_folder.substr(0, guest_folder.size() - rest.size() - (last ? 0 : 1));
    if (::mkdirat(folder.get(), part.c_str(), 0700) != 0 && errno != EEXIST) throw Error::last_os_error();
    UniqueFd next(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      int err = errno;
      if (err != ELOOP && err != ENOTDIR) throw Error::from_os(err);
      struct stat st {};
      bool link = ::fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      throw Error(fmt::format("Sandbox staging folder '{}' is {}", so_far, link ? "a link" : "not a folder"),
                  ErrorKind::kInvalidInput);
    }
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

StagedTransferFile stage_transfer_file(const SandboxSpec& spec, std::string_view bytes) {
  return stage_transfer_file(spec, bytes, base::new_uuid_simple());
}

StagedTransferFile stage_transfer_file(const SandboxSpec& spec, std::string_view bytes, const std::string& token) {
  constexpr std::string_view kFolder = "/state/sandbox-transfer";
  std::string name = token + ".bin";
  UniqueFd folder = open_staging_folder(spec, kFolder);
  // Private: the guest copies it as our own user (the containers run as us).
  // Made new or not at all: the guest shares the folder, and whatever it put
  // at the name (a pipe, whose open would wait for a reader no token can
  // cancel; a link; a file of its own) is neither opened nor removed.
  UniqueFd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) throw Error::last_os_error();
  // From here the staged file goes again whatever happens.
  StagedTransferFile staged(fmt::format("{}/{}", kFolder, name), std::move(folder), name);
  base::write_all(file.get(), bytes);
  file.close();
  return staged;
}

void create_state_mount_folder(const SandboxSpec& spec) {
  for (const SandboxMount& m : spec.mounts) {
    if (m.guest != "/state") continue;
    std::error_code ec;
    if (std::filesystem::exists(m.host, ec)) return;
    std::filesystem::create_directories(m.host, ec);
    if (!ec) std::filesystem::permissions(m.host, std::filesystem::perms::owner_all, ec);
    if (ec) {
      throw Error(fmt::format("Create sandbox state folder: {}", os_error_text(ec.value())),
                  error_kind_from_errno(ec.value()));
    }
    return;
  }
}

void refuse_workspace_delete(const SandboxSpec& spec, std::string_view guest, bool check_host_root) {
  // A folder that holds the workspace ("/" among them) would take it along.
  auto holds = [&guest](const std::string& folder) {
    return guest == folder || guest == "/" ||
           (folder.size() > guest.size() && folder.compare(0, guest.size(), guest) == 0 && folder[guest.size()] == '/');
  };
  bool holds_host_root = false;
  if (check_host_root) {
    try {
      holds_host_root = holds(normalize_absolute_guest_path(base::from_utf8_lossy(spec.workspace_root.native())));
    } catch (const Error&) {
      // A root that is no plain absolute path cannot be spelled as a guest path.
    }
  }
  if (holds(normalize_guest_path(spec, ".")) || holds_host_root) {
    throw Error("Cannot delete workspace root", ErrorKind::kInvalidInput);
  }
}

DirectoryListing guest_list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                      const std::optional<std::string>& glob, std::size_t max_entries,
                                      const ScriptRunner& run, const base::CancellationToken& cancel) {
  std::string guest = normalize_guest_path(spec, path);
  RunResult result = run_file_program(run, list_program(FileProgramHost::guest, guest, recursive, glob, max_entries),
                                      kListOutputBytes, "List directory failed", cancel);
  return parse_listing_output(result.stdout_text);
}

std::string guest_read_file(const SandboxSpec& spec, std::string_view path, std::size_t max_bytes,
                            const ScriptRunner& run, const base::CancellationToken& cancel) {
  std::string guest = normalize_guest_path(spec, path);
  RunResult result = run_file_program(run, read_program(FileProgramHost::guest, guest, max_bytes),
                                      read_output_bytes(max_bytes), "Read file failed", cancel);
  return decode_read_output(result.stdout_text);
}

void guest_write_file(const SandboxSpec& spec, std::string_view path, std::string_view bytes, WriteMode mode,
                      const ScriptRunner& run, const base::CancellationToken& cancel, bool refuse_empty_target) {
  std::string guest = normalize_guest_path(spec, path);
  StagedTransferFile staged = stage_transfer_file(spec, bytes);
  run_file_program(run, guest_write_line(guest, staged.guest_path(), mode, refuse_empty_target), kSmallOutputBytes,
                   "Write file failed", cancel);
}

void guest_delete_path(const SandboxSpec& spec, std::string_view path, const ScriptRunner& run,
                       const base::CancellationToken& cancel) {
  std::string guest = normalize_guest_path(spec, path);
  refuse_workspace_delete(spec, guest, false);
  run_file_program(run, delete_program(FileProgramHost::guest, guest), kSmallOutputBytes, "Delete path failed",
                   cancel);
}

std::filesystem::path canonical_workspace_root(const SandboxSpec& spec, std::string_view context) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(spec.workspace_root, ec);
  if (ec) {
    throw Error(fmt::format("{}: {}", context, os_error_text(ec.value())), error_kind_from_errno(ec.value()));
  }
  return root;
}

std::uint64_t activity_epoch_secs() {
  std::int64_t secs = base::now_secs();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace tarnbeck::agent_core::sandbox

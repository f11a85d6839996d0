#include "tarnbeck/agent_core/sandbox/instance_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/file_io.hpp"
#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/time.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace fs = std::filesystem;

namespace {

using base::UniqueFd;

fs::path temp_dir() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

// Opens the state folder without following a link in its place, and only when
// it is this user's own and no one else can write into it: a folder others
// could write into may already hold whatever they planted, links included.
// A folder merely readable by others is closed. Returns an empty UniqueFd
// otherwise, with the reason in `why` (an OS error text or the refusal).
UniqueFd open_state_dir(const fs::path& dir, std::string* why = nullptr) {
  auto refuse = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return UniqueFd();
  };
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return refuse(fmt::format("'{}' is a link, not a folder", dir.native()));
    return refuse(os_error_text(err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return refuse(os_error_text(errno));
  if (st.st_uid != ::geteuid()) return refuse(fmt::format("'{}' belongs to another user", dir.native()));
  if ((st.st_mode & 022) != 0) return refuse(fmt::format("'{}' can be written by other users", dir.native()));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return refuse(os_error_text(errno));
  return fd;
}

UniqueFd create_state_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) throw Error::from_os("Create sandbox state dir", ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error::from_os("Create sandbox state dir", errno);
  std::string why;
  UniqueFd fd = open_state_dir(dir, &why);
  if (!fd) throw Error(fmt::format("Create sandbox state dir: {}", why), ErrorKind::kIo);
  return fd;
}

// The whole content of a regular file in the folder; a link is not followed.
bool read_state_file(int dir_fd, const std::string& name, std::string& out, int& err) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return false;
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      err = errno;
      return false;
    }
  }
}

std::string state_file_name(SandboxKind kind, const fs::path& workspace_root) {
  return fmt::format("{}-{:016x}.json", sandbox_kind_text(kind), base::path_hash(workspace_root.native()));
}

// Links outlive the folders they name (a workspace moved or deleted). One
// whose folder has been gone for a day is dropped; a younger one may belong to
// a folder that is still being set up.
void prune_dangling_links(int dir_fd) {
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  const std::int64_t day_ago = base::now_secs() - 24 * 3600;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, 5) != "link-") continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (st.st_mtime > day_ago) continue;
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 && errno == ENOENT) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

fs::path instance_state_dir() { return temp_dir() / fmt::format("tarnbeck-sandbox-state-{}", ::geteuid()); }

fs::path state_file_for(SandboxKind kind, const fs::path& workspace_root, const fs::path& state_dir) {
  return state_dir / state_file_name(kind, workspace_root);
}

std::optional<SandboxInstanceState> load_instance_state(SandboxKind kind, const fs::path& workspace_root,
                                                        const fs::path& dir) {
  std::string name = state_file_name(kind, workspace_root);
  std::string file = (dir / name).string();
  UniqueFd dir_fd = open_state_dir(dir);
  if (!dir_fd) return std::nullopt;
  struct stat st;
  if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  std::string text;
  int err = 0;
  if (!read_state_file(dir_fd.get(), name, text, err))
    throw Error::from_os(fmt::format("Read sandbox state '{}'", file), err);
  try {
    return base::json::from_text<SandboxInstanceState>(text);
  } catch (const Error& e) {
    throw Error(fmt::format("Parse sandbox state '{}': {}", file, e.what()), e);
  }
}

void save_instance_state(const SandboxInstanceState& state, const fs::path& dir) {
  std::string name = state_file_name(state.backend, state.workspace_root);
  std::string file = (dir / name).string();
  UniqueFd dir_fd = create_state_dir(dir);
  std::string text = base::json::to_text(state);

  static std::atomic<unsigned> counter{0};
  base::AtomicWrite how;
  how.temp_name = fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
  how.create_mode = 0600;
  // Rewritten at each use of a sandbox to record its last activity, which
  // does not wait for the disk.
  how.durable = false;
  how.error_context = fmt::format("Write sandbox state '{}'", file);
  base::atomic_write(dir_fd.get(), name, text, how);
}

std::vector<SandboxInstanceState> list_instance_states(const fs::path& dir) {
  std::vector<SandboxInstanceState> states;
  UniqueFd dir_fd = open_state_dir(dir);
  if (!dir_fd) return states;
  int listing_fd = ::dup(dir_fd.get());
  if (listing_fd < 0) return states;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return states;
  }
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    // Hidden names are this module's own half-written temporary files.
    if (name.empty() || name[0] == '.') continue;
    std::string text;
    int err = 0;
    if (!read_state_file(dir_fd.get(), name, text, err)) continue;
    try {
      states.push_back(base::json::from_text<SandboxInstanceState>(text));
    } catch (const std::exception&) {
      // Not a state file (or a broken one): callers only want the good ones.
    }
  }
  ::closedir(listing);
  return states;
}

fs::path instance_link_for(const fs::path& target, const fs::path& state_dir) {
  return state_dir / fmt::format("link-{:016x}", base::path_hash(target.native()));
}

void save_instance_link(const fs::path& target, const fs::path& state_dir) {
  fs::path link = instance_link_for(target, state_dir);
  std::string name = link.filename().native();
  auto fail = [&](int err) {
    throw Error(fmt::format("Write sandbox link '{}': {}", link.native(), os_error_text(err)),
                error_kind_from_errno(err));
  };
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  if (ec) fail(ec.value());
  UniqueFd dir_fd = create_state_dir(link.parent_path());
  char current[PATH_MAX];
  ssize_t n = ::readlinkat(dir_fd.get(), name.c_str(), current, sizeof current);
  if (n >= 0 && std::string_view(current, static_cast<std::size_t>(n)) == absolute.native()) return;

  prune_dangling_links(dir_fd.get());
  static std::atomic<unsigned> counter{0};
  std::string temp = fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
  if (::symlinkat(absolute.c_str(), dir_fd.get(), temp.c_str()) != 0) fail(errno);
  if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir_fd.get(), temp.c_str(), 0);
    fail(err);
  }
}

bool is_instance_name(std::string_view prefix, std::string_view name) {
  if (name.size() != prefix.size() + 17 || !name.starts_with(prefix) || name[prefix.size()] != '-') return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_stale_instances(SandboxKind kind, std::string_view prefix, std::uint64_t idle_timeout_secs,
                            const fs::path& state_dir, const std::function<void(const std::string& name)>& remove) {
  std::error_code ec;
  fs::directory_iterator it(state_dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    SandboxInstanceState state;
    try {
      state = base::json::from_text<SandboxInstanceState>(text.str());
    } catch (const Error&) {
      continue;
    }
    if (state.backend != kind || !is_instance_name(prefix, state.name)) continue;
    std::int64_t now = base::now_secs();
    if (now < 0) continue;
    std::uint64_t idle = static_cast<std::uint64_t>(now) > state.last_active_epoch_secs
                             ? static_cast<std::uint64_t>(now) - state.last_active_epoch_secs
                             : 0;
    if (idle <= idle_timeout_secs) continue;
    remove(state.name);
    fs::remove(entry.path(), ec);
  }
}

}  // namespace tarnbeck::agent_core::sandbox

#include "tarnbeck/local/workspace_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/file_io.hpp"
#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::local {

namespace fs = std::filesystem;

namespace {

using Components = std::vector<std::string>;

Error leave_error() { return Error("Local path cannot leave the workspace", ErrorKind::kInvalidInput); }
Error invalid_path_error() { return Error("Invalid local path", ErrorKind::kInvalidInput); }

// Pieces between "/" separators, without empty pieces and ".": the path rules
// work on these, since fs::path would read "/ws/a/" as having an empty file
// name and let an absolute right-hand side replace the left one in a join.
Components split(std::string_view path) {
  Components out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

fs::path absolute_of(const Components& parts, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += '/';
    text += parts[i];
  }
  return text.empty() ? fs::path("/") : fs::path(text);
}

fs::path join(const fs::path& base, const Components& parts) {
  std::string text = base.native();
  for (const auto& p : parts) {
    if (text.empty() || text.back() != '/') text += '/';
    text += p;
  }
  return text;
}

fs::path real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) throw Error::last_os_error();
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

bool starts_with_components(const Components& path, const Components& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Components checked_relative(std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') throw leave_error();
  // The system calls would end the path at a NUL byte, so it would name
  // something other than what was checked.
  if (relative.find('\0') != std::string_view::npos) throw invalid_path_error();
  Components parts = split(relative);
  for (const auto& p : parts) {
    if (p == "..") throw leave_error();
  }
  return parts;
}

using base::UniqueFd;

// The name a save gives its file until the file takes the target's. A save
// killed in that moment leaves it; the next save in the folder, or listing of
// it, removes it.
constexpr std::string_view kSavePrefix = ".tarnbeck-save-";

// Where an operation acts: an open folder and a name in it.
struct Place {
  UniqueFd folder;
  std::string name;  // "." for the file system root itself
};

// Opens the folder holding `resolved` by walking from "/" one component at a
// time without following links. Resolution saw no link on this way (the path
// is canonical); one found now was put there since, and could lead anywhere.
Place locate(const fs::path& resolved) {
  Components parts = split(resolved.native());
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw Error::last_os_error();
  std::size_t folders = parts.empty() ? 0 : parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    UniqueFd next(::openat(fd.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw Error::last_os_error();
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) throw Error::last_os_error();
    if (S_ISLNK(st.st_mode)) throw leave_error();
    if (!S_ISDIR(st.st_mode)) throw Error::from_os(ENOTDIR);
    fd = std::move(next);
  }
  return Place{std::move(fd), parts.empty() ? std::string(".") : parts.back()};
}

// The entry's own metadata; nullopt when it does not exist.
std::optional<struct stat> stat_entry(const Place& place) {
  struct stat st {};
  if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throw Error::last_os_error();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Dir open_dir(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder that became a link since it was looked at.
    if (errno == ELOOP) throw leave_error();
    throw Error::last_os_error();
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    throw Error::from_os(err);
  }
  return Dir(dir);
}

// Removes the folder `name` in `parent` and everything below it. Links met on
// the way are removed as links: the walk never leaves the tree it started in.
void remove_tree(int parent, const std::string& name) {
  {
    Dir dir = open_dir(parent, name);
    int fd = ::dirfd(dir.get());
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) throw Error::last_os_error();
        break;
      }
      std::string child = entry->d_name;
      if (child == "." || child == "..") continue;
      struct stat st {};
      if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::last_os_error();
      if (S_ISDIR(st.st_mode)) {
        remove_tree(fd, child);
      } else if (::unlinkat(fd, child.c_str(), 0) != 0) {
        throw Error::last_os_error();
      }
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) throw Error::last_os_error();
}

}  // namespace

fs::path resolve_workspace_path(const fs::path& folder, std::string_view relative, bool must_exist) {
  Components parts = checked_relative(relative);
  fs::path result;
  if (must_exist) {
    result = real_path(join(folder, parts));
  } else {
    // Parent and last component of the joined path, taken over components so
    // that "a/" names a and "" names the folder itself.
    Components whole = split(join(folder, parts).native());
    if (whole.empty()) throw invalid_path_error();
    fs::path parent = real_path(absolute_of(whole, whole.size() - 1));
    result = join(parent, {whole.back()});
  }
  Components root = split(real_path(folder).native());
  if (!starts_with_components(split(result.native()), root)) throw leave_error();
  return result;
}

WorkspaceFolder::WorkspaceFolder(fs::path folder, ResolvedHook after_resolve, SaveStepHook at_save_step)
    : folder_(std::move(folder)), after_resolve_(std::move(after_resolve)), at_save_step_(std::move(at_save_step)) {}

fs::path WorkspaceFolder::resolve(std::string_view relative, bool must_exist) const {
  fs::path resolved = resolve_workspace_path(folder_, relative, must_exist);
  if (after_resolve_) after_resolve_(resolved);
  return resolved;
}

fs::path WorkspaceFolder::resolve_entry(std::string_view relative) const {
  Components parts = checked_relative(relative);
  if (parts.empty()) return resolve(relative, true);
  // The parent is resolved as a whole and the last component stays as it
  // is, so a link there is the entry itself.
  fs::path resolved = resolve(relative, false);
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) throw Error::last_os_error();
  return resolved;
}

std::vector<LocalFileEntry> WorkspaceFolder::list(std::string_view relative) const {
  fs::path resolved = resolve(relative, true);
  Place place = locate(resolved);
  auto st = stat_entry(place);
  if (!st) throw Error::from_os(ENOENT);
  if (S_ISLNK(st->st_mode)) throw leave_error();
  if (!S_ISDIR(st->st_mode)) throw Error("Local path is not a directory", ErrorKind::kInvalidInput);

  // Entry paths are relative to the folder's canonical form, which is what
  // resolution measured containment against.
  Components root = split(real_path(folder_).native());
  Components inner = split(resolved.native());
  std::string prefix;
  for (std::size_t i = root.size(); i < inner.size(); ++i) {
    prefix += base::from_utf8_lossy(inner[i]);
    prefix += '/';
  }

  Dir dir = open_dir(place.folder.get(), place.name);
  int fd = ::dirfd(dir.get());
  // The page looks at a folder before anything else touches it.
  base::remove_abandoned_temp_files(fd, kSavePrefix);
  std::vector<LocalFileEntry> entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A failed read of the directory ends the listing with what was read.
      break;
    }
    std::string_view raw = entry->d_name;
    if (raw.empty() || raw.front() == '.') continue;
    struct stat est {};
    if (::fstatat(fd, entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string name = base::from_utf8_lossy(raw);
    entries.push_back(
        LocalFileEntry{name, prefix + name, S_ISDIR(est.st_mode), static_cast<std::uint64_t>(est.st_size)});
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(entries.begin(), entries.end(), [](const LocalFileEntry& a, const LocalFileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return entries;
}

std::string WorkspaceFolder::read_text(std::string_view relative) const {
  fs::path resolved = resolve(relative, true);
  Place place = locate(resolved);
  auto st = stat_entry(place);
  if (!st) throw Error::from_os(ENOENT);
  if (S_ISLNK(st->st_mode)) throw leave_error();
  if (!S_ISREG(st->st_mode)) throw Error("Local path is not a file", ErrorKind::kInvalidInput);
  Error too_big("File exceeds the 2 MB editor limit", ErrorKind::kInvalidInput);
  if (static_cast<std::uint64_t>(st->st_size) > kMaxEditorFileBytes) throw too_big;

  // Non-blocking, so that a pipe put in the file's place cannot hang the
  // caller; the descriptor is checked again before anything is read.
  UniqueFd fd(::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) throw leave_error();
    throw Error::last_os_error();
  }
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) throw Error::last_os_error();
  if (!S_ISREG(fst.st_mode)) throw Error("Local path is not a file", ErrorKind::kInvalidInput);

  // A read that fails is the system's error: only bytes read are judged as text.
  std::string content = base::read_all(fd.get(), kMaxEditorFileBytes);
  // The size was checked before reading; a file growing meanwhile is held to
  // the same limit.
  if (content.size() > kMaxEditorFileBytes) throw too_big;
  if (!base::is_valid_utf8(content)) throw Error("File is not valid UTF-8 text", ErrorKind::kInvalidInput);
  return content;
}

void WorkspaceFolder::write_text(std::string_view relative, std::string_view content) const {
  struct stat probe {};
  bool exists = ::stat(join(folder_, split(relative)).c_str(), &probe) == 0;
  fs::path resolved = resolve(relative, exists);
  Place place = locate(resolved);
  auto st = stat_entry(place);
  // A live link inside the folder was resolved to its target above; a link
  // still here dangles (or was put here since), and writing through it would
  // create its target wherever it points.
  if (st && S_ISLNK(st->st_mode)) throw leave_error();
  if (st && S_ISDIR(st->st_mode)) throw Error::from_os(EISDIR);
  if (st && !S_ISREG(st->st_mode)) throw Error("Local path is not a file", ErrorKind::kInvalidInput);

  base::remove_abandoned_temp_files(place.folder.get(), kSavePrefix);
  base::AtomicWrite how;
  // A hidden name, so that a listing taken meanwhile does not show it; it is
  // only taken for the rename that places the file, where the file system
  // allows.
  how.temp_name = std::string(kSavePrefix) + base::new_uuid_simple();
  how.unnamed_until_placed = true;
  // The file keeps its permission bits.
  if (st) how.final_mode = st->st_mode & 07777;
  how.at_step = at_save_step_;
  base::atomic_write(place.folder.get(), place.name, content, how);
}

void WorkspaceFolder::create_directory(std::string_view relative) const {
  fs::path resolved = resolve(relative, false);
  Place place = locate(resolved);
  if (::mkdirat(place.folder.get(), place.name.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    auto st = stat_entry(place);
    if (st && S_ISDIR(st->st_mode)) return;
  }
  throw Error::from_os(err);
}

void WorkspaceFolder::rename(std::string_view from, std::string_view to) const {
  fs::path source = resolve_entry(from);
  fs::path target = resolve(to, false);
  Place src = locate(source);
  Place dst = locate(target);
  if (::renameat(src.folder.get(), src.name.c_str(), dst.folder.get(), dst.name.c_str()) != 0) {
    throw Error::last_os_error();
  }
}

void WorkspaceFolder::remove(std::string_view relative) const {
  fs::path resolved = resolve_entry(relative);
  if (split(resolved.native()) == split(real_path(folder_).native())) {
    throw Error("Cannot delete workspace root", ErrorKind::kInvalidInput);
  }
  Place place = locate(resolved);
  auto st = stat_entry(place);
  if (!st) throw Error::from_os(ENOENT);
  if (S_ISDIR(st->st_mode)) {
    remove_tree(place.folder.get(), place.name);
  } else if (::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0) {
    throw Error::last_os_error();
  }
}

}  // namespace tarnbeck::local

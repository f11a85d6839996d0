#include "tarnbeck/base/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/ids.hpp"

namespace tarnbeck::base {

namespace fs = std::filesystem;

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::close() {
  if (fd_ < 0) return;
  if (::close(release()) != 0 && errno != EINTR) throw Error::last_os_error();
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

bool rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw Error::last_os_error();
#endif
  // A file system without the flag: a hard link refuses an existing name too.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
    if (errno == EEXIST) return false;
    throw Error::last_os_error();
  }
  ::unlinkat(from_dir, from, 0);
  return true;
}

// Makes the folder's entries survive a crash.
void sync_folder(int folder_fd, bool required) {
  UniqueFd dir(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (required) throw Error::last_os_error();
    return;
  }
  // Some file systems cannot flush a folder at all; there is nothing to wait for then.
  if (::fsync(dir.get()) != 0 && required && errno != EINVAL && errno != ENOTSUP) throw Error::last_os_error();
}

Error in_context(const AtomicWrite& how, const Error& e) {
  if (how.error_context.empty()) return e;
  return Error(fmt::format("{}: {}", how.error_context, e.message()), e);
}

// Gives the nameless file open as `fd` the name `name` in the folder. False
// with errno set when it cannot: a name already there (EEXIST), or a system
// that allows neither an empty path nor the /proc way to the file.
bool link_unnamed(int fd, int folder_fd, const char* name) {
  if (::linkat(fd, "", folder_fd, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  const std::string proc_path = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, proc_path.c_str(), folder_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

fs::path set_aside(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  fs::path aside = path.parent_path() / fmt::format("{}{}{}", prefix, new_uuid_simple(), suffix);
  if (!rename_no_replace(path, aside)) throw Error::from_os(EEXIST);
  return aside;
}

bool atomic_write(int folder_fd, const std::string& name, std::string_view bytes, const AtomicWrite& how) {
  const char* temp = how.temp_name.c_str();
  auto reached = [&](AtomicWriteStep step) {
    if (how.at_step) how.at_step(step);
  };
  auto fill = [&](int fd) {
    reached(AtomicWriteStep::kCreated);
    if (how.final_mode && ::fchmod(fd, *how.final_mode) != 0) throw Error::last_os_error();
    write_all(fd, bytes);
    if (how.durable && ::fsync(fd) != 0) throw Error::last_os_error();
    reached(AtomicWriteStep::kWritten);
  };
  // Held from the file's creation until it is placed: the lock goes with the
  // writer's process however that ends, which tells a file still being
  // written from one left behind (remove_abandoned_temp_files).
  UniqueFd lock;
  bool named = false;  // the temporary name is taken, ours to remove on failure
  bool placed = false;
  try {
    if (how.unnamed_until_placed) {
      UniqueFd fd(::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, how.create_mode));
      if (fd) {
        ::flock(fd.get(), LOCK_EX);
        fill(fd.get());
        // Without replacing, the file takes the target's name at once, which
        // refuses one already there; otherwise its temporary name first.
        if (link_unnamed(fd.get(), folder_fd, how.replace ? temp : name.c_str())) {
          placed = !how.replace;
          named = how.replace;
          lock.reset(::dup(fd.get()));
          fd.close();
        } else if (errno == EEXIST) {
          if (!how.replace) return false;
          throw Error::last_os_error();
        }
        // Otherwise this system cannot name it, and it is written again below.
      }
    }
    if (!named && !placed) {
      UniqueFd fd(::openat(folder_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.create_mode));
      if (!fd) throw Error::last_os_error();
      named = true;
      ::flock(fd.get(), LOCK_EX);
      fill(fd.get());
      lock.reset(::dup(fd.get()));
      fd.close();
    }
    if (!placed) {
      reached(AtomicWriteStep::kNamed);
      if (how.replace) {
        // rename replaces whatever holds the name, a link included, and never
        // follows one.
        if (::renameat(folder_fd, temp, folder_fd, name.c_str()) != 0) throw Error::last_os_error();
        placed = true;
      } else {
        placed = rename_no_replace_at(folder_fd, temp, folder_fd, name.c_str());
      }
      if (!placed) {
        ::unlinkat(folder_fd, temp, 0);
        return false;
      }
    }
    if (how.durable) sync_folder(folder_fd, how.folder_sync_required);
  } catch (const Error& e) {
    if (named && !placed && how.remove_temp_on_failure) ::unlinkat(folder_fd, temp, 0);
    throw in_context(how, e);
  }
  return true;
}

void remove_abandoned_temp_files(int folder_fd, std::string_view prefix) {
  int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) {
    // Non-blocking: whatever else stands at such a name must not hold us.
    UniqueFd file(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (!file || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // Its writer still at work holds the lock.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    if (::fstatat(fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

bool atomic_write(const fs::path& path, std::string_view bytes, const AtomicWrite& how) {
  const fs::path folder = path.parent_path();
  UniqueFd dir;
  int folder_fd = AT_FDCWD;
  if (!folder.empty()) {
    // O_PATH: the folder need only be searchable, as for a write by its path.
    dir.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw in_context(how, Error::last_os_error());
    folder_fd = dir.get();
  }
  return atomic_write(folder_fd, path.filename().string(), bytes, how);
}

}  // namespace tarnbeck::base

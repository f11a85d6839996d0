#include "tarnbeck/base/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
  UniqueFd fd(::openat(folder_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.create_mode));
  if (!fd) throw in_context(how, Error::last_os_error());
  bool placed = false;
  try {
    if (how.final_mode && ::fchmod(fd.get(), *how.final_mode) != 0) throw Error::last_os_error();
    write_all(fd.get(), bytes);
    if (how.durable && ::fsync(fd.get()) != 0) throw Error::last_os_error();
    fd.close();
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
    if (how.durable) sync_folder(folder_fd, how.folder_sync_required);
  } catch (const Error& e) {
    if (!placed && how.remove_temp_on_failure) ::unlinkat(folder_fd, temp, 0);
    throw in_context(how, e);
  }
  return true;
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

/*
 * Finds the per-user data folder in two steps: user_dirs_from_environment reads XDG_DATA_HOME and
 * HOME, and replaces an unusable HOME with the current user's password-database home.
 * local_data_dir then takes the first usable of the two and appends kAppIdentifier. Both steps
 * judge values with usable, so empty or relative strings count as unset.
 */
#include "tarnbeck/app/local_data_dir.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the limit is indeterminate; a 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

bool usable(const std::optional<std::string>& dir) {
  return dir && !dir->empty() && std::filesystem::path(*dir).is_absolute();
}

}  // namespace

UserDirs user_dirs_from_environment() {
  UserDirs dirs{env("XDG_DATA_HOME"), env("HOME")};
  if (!usable(dirs.home)) dirs.home = home_from_passwd();
  return dirs;
}

std::filesystem::path local_data_dir(const UserDirs& dirs) {
  if (usable(dirs.xdg_data_home)) return std::filesystem::path(*dirs.xdg_data_home) / kAppIdentifier;
  if (usable(dirs.home)) return std::filesystem::path(*dirs.home) / ".local" / "share" / kAppIdentifier;
  throw Error("unknown path", ErrorKind::kNotFound);
}

}  // namespace tarnbeck::app

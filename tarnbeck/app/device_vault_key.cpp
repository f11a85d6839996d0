#include "tarnbeck/app/device_vault_key.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSecretLength = 64;
// A key file is 64 digits and perhaps a line end; anything far longer is not
// a key, and is not read whole to find that out.
constexpr std::size_t kMaxKeyFileBytes = 4096;

bool is_hex_secret(std::string_view s) {
  if (s.size() != kSecretLength) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (some file systems report a failed
  // write only here).
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw Error::last_os_error();
  }

 private:
  int fd_;
};

// Whether anything at all is at p, a dangling link included. Only a plain
// "nothing there" is absence: a path that cannot be looked at may well hold
// the key.
bool nothing_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

bool is_regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Renames without replacing what is at `to`: a key file another instance of
// the application wrote meanwhile must win over ours, or the vault it already
// sealed with it could never be opened again. Gives false when `to` exists.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw Error::last_os_error();
#endif
  // A file system without the flag: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw Error::last_os_error();
  }
  ::unlink(from.c_str());
  return true;
}

// Makes a rename in dir survive a crash.
void sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw Error::last_os_error();
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) throw Error::last_os_error();
}

// The key file's password; nullopt when there is no file. Any other failure
// to read is thrown.
std::optional<std::string> read_key_file(const fs::path& key) {
  Fd fd(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::last_os_error();
  }
  std::string bytes;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxKeyFileBytes) break;
  }
  const std::string_view text = base::is_valid_utf8(bytes) ? base::trim(bytes) : std::string_view();
  if (bytes.size() > kMaxKeyFileBytes || !is_hex_secret(text)) {
    throw Error("Device vault key is invalid", ErrorKind::kInvalidInput);
  }
  return std::string(text);
}

// Writes a new key file whole: a fresh temporary file, flushed to the device,
// then moved to its name, so that "vault.key" never holds part of a key.
// Gives false when a key file appeared meanwhile (and leaves it alone).
bool write_key_file(const fs::path& dir, const fs::path& key, const std::string& password) {
  const fs::path temp = dir / (".vault-key-" + base::new_uuid_simple());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw Error::last_os_error();
  try {
    // Exactly 0600 whatever the creation mask: a mask that took the owner's
    // read bit would leave a key nobody can read back.
    if (::fchmod(fd.get(), 0600) != 0) throw Error::last_os_error();
    std::size_t done = 0;
    while (done < password.size()) {
      ssize_t n = ::write(fd.get(), password.data() + done, password.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error::last_os_error();
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw Error::last_os_error();
    fd.close();
    const bool placed = rename_no_replace(temp, key);
    if (!placed) ::unlink(temp.c_str());
    sync_dir(dir);
    return placed;
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void set_aside_snapshot(const fs::path& dir, const fs::path& snapshot) {
  const fs::path aside = dir / ("session.unreadable-" + base::new_uuid_simple() + ".hold");
  if (!rename_no_replace(snapshot, aside)) throw Error::from_os(EEXIST);
}

}  // namespace

std::string new_device_secret() { return base::new_uuid_simple() + base::new_uuid_simple(); }

bool is_usable_device_secret(std::string_view secret) {
  return base::is_valid_utf8(secret) && is_hex_secret(base::trim(secret));
}

DeviceVaultConfig device_vault_config(const fs::path& data_dir, const std::optional<std::string>& legacy_secret) {
  const fs::path snapshot = data_dir / kVaultSnapshotName;
  const fs::path key = data_dir / kVaultKeyName;
  DeviceVaultConfig out{base::from_utf8_lossy(snapshot.native()), ""};

  const bool key_absent = nothing_at(key);
  const bool legacy_usable = legacy_secret && is_usable_device_secret(*legacy_secret);

  // With no key and no usable legacy secret, the snapshot's password is gone:
  // it is moved out of the way (never deleted) so a new vault can start. Only
  // when nothing at all is at the key path: a key path that exists but cannot
  // be read says the password may still be there, and the read below reports
  // what is wrong with it instead.
  if (!legacy_usable && key_absent && is_regular_file_at(snapshot)) set_aside_snapshot(data_dir, snapshot);

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw Error::from_os(ec.value());

  if (auto existing = read_key_file(key)) {
    out.password = std::move(*existing);
    return out;
  }
  std::string password =
      legacy_usable ? std::string(base::trim(*legacy_secret)) : new_device_secret();
  if (write_key_file(data_dir, key, password)) {
    out.password = std::move(password);
    return out;
  }
  // Another instance made the key first; its key is the one to use.
  auto theirs = read_key_file(key);
  if (!theirs) throw Error::from_os(ENOENT);
  out.password = std::move(*theirs);
  return out;
}

}  // namespace tarnbeck::app

#include "tarnbeck/app/device_vault_key.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/file_io.hpp"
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

// The key file's password; nullopt when there is no file. Any other failure
// to read is thrown.
std::optional<std::string> read_key_file(const fs::path& key) {
  base::UniqueFd fd(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::last_os_error();
  }
  const std::string bytes = base::read_all(fd.get(), kMaxKeyFileBytes);
  const std::string_view text = base::is_valid_utf8(bytes) ? base::trim(bytes) : std::string_view();
  if (bytes.size() > kMaxKeyFileBytes || !is_hex_secret(text)) {
    throw Error("Device vault key is invalid", ErrorKind::kInvalidInput);
  }
  return std::string(text);
}

// Writes a new key file whole: a fresh temporary file, flushed to the device,
// then moved to its name, so that "vault.key" never holds part of a key. The
// move never replaces a key file that another instance of the application
// wrote meanwhile: that one must win over ours, or the vault it already sealed
// with it could never be opened again. Gives false then (and leaves it alone).
bool write_key_file(const fs::path& key, const std::string& password) {
  base::AtomicWrite how;
  how.temp_name = ".vault-key-" + base::new_uuid_simple();
  // Exactly 0600 whatever the creation mask: a mask that took the owner's
  // read bit would leave a key nobody can read back.
  how.create_mode = 0600;
  how.final_mode = 0600;
  how.replace = false;
  how.folder_sync_required = true;
  return base::atomic_write(key, password, how);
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
  if (!legacy_usable && key_absent && is_regular_file_at(snapshot)) {
    base::set_aside(snapshot, "session.unreadable-", ".hold");
  }

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw Error::from_os(ec.value());

  if (auto existing = read_key_file(key)) {
    out.password = std::move(*existing);
    return out;
  }
  std::string password =
      legacy_usable ? std::string(base::trim(*legacy_secret)) : new_device_secret();
  if (write_key_file(key, password)) {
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

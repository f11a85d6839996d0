#pragma once

// The device key of the page's encrypted vault. The page neither chooses nor
// keeps the vault's password: it asks for it, and the key file "vault.key" in
// the local data folder holds it, made once and then only read.
//
// While no key file exists the password is adopted from the secret an older
// page kept (the legacy secret) when that is usable; otherwise a snapshot
// "session.hold" left behind, whose password is then lost for good, is set
// aside as "session.unreadable-<32 hex>.hold" so that a fresh vault can start.

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::app {

inline constexpr const char* kVaultSnapshotName = "session.hold";
inline constexpr const char* kVaultKeyName = "vault.key";

// What the page opens its vault with.
struct DeviceVaultConfig {
  std::string snapshot_path;  // the snapshot's full path, even when none exists yet
  std::string password;       // 64 hexadecimal digits
  bool operator==(const DeviceVaultConfig&) const = default;
};

inline auto json_record(std::type_identity<DeviceVaultConfig>) {
  namespace j = base::json;
  using R = DeviceVaultConfig;
  return j::record<R>("DeviceVaultConfig", j::required("snapshot_path", &R::snapshot_path),
                      j::required("password", &R::password));
}

// A new password: two random UUIDs in their 32-digit form, one after the
// other (64 lower-case hexadecimal digits).
std::string new_device_secret();

// Whether a legacy secret is usable: 64 hexadecimal digits of either case
// once white space around it is removed.
bool is_usable_device_secret(std::string_view secret);

// Makes sure the key file in data_dir exists (creating the folder and the
// file as needed) and gives the snapshot's path with the password. Throws the
// I/O error, or "Device vault key is invalid" for a key file that does not
// hold 64 hexadecimal digits.
DeviceVaultConfig device_vault_config(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& legacy_secret);

}  // namespace tarnbeck::app

/*
 * Reads and writes the vault's salt file and its sealed snapshot. A snapshot file is the 5-byte
 * magic, a 2-byte little-endian version and an age body encrypted under the derived key, which
 * holds one LZ4 block of the encoded state. Reading peels these layers in that order and writing
 * builds them in reverse. read_or_create_salt must run before a key exists, and a snapshot found
 * without its salt is moved aside before a new salt is made. Both files are written through
 * base::atomic_write from a randomly named temporary file.
 */
#include "tarnbeck/app/vault/snapshot_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "tarnbeck/app/vault/age.hpp"
#include "tarnbeck/app/vault/lz4_block.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/file_io.hpp"
#include "tarnbeck/base/ids.hpp"

namespace tarnbeck::app::vault {

namespace fs = std::filesystem;

namespace {

// These are bytes 0-4 of every snapshot; bytes 5 and 6 carry kVersion, low byte first.
constexpr std::string_view kMagic = "PARTI";
constexpr uint16_t kVersion = 3;
// Below this no age body with one scrypt stanza can follow the 7-byte prefix.
constexpr size_t kMinSnapshotSize = 173;

std::string quoted(const fs::path& p) {
  std::string out = p.string();
  out.insert(out.begin(), '\'');
  out.push_back('\'');
  return out;
}

// The whole content of an open file; a failure names the file.
std::string read_file(int fd, const fs::path& path) {
  try {
    return base::read_all(fd);
  } catch (const Error& e) {
    throw Error("Could not read " + quoted(path) + ": " + e.message(), e);
  }
}

// Gives two hex digits per random byte, so 6 bytes give the 12 digits of a temporary name; bytes
// must not exceed the 16-byte buffer.
std::string random_hex(size_t bytes) {
  ensure_sodium();
  uint8_t raw[16];
  randombytes_buf(raw, bytes);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kDigits[raw[i] >> 4]);
    out.push_back(kDigits[raw[i] & 15]);
  }
  return out;
}

// Only a regular file, after following links, counts; a missing path or a directory is not set
// aside.
bool is_snapshot_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Salt parse_salt(const std::string& bytes, const fs::path& salt_path) {
  if (bytes.size() != Salt().size()) {
    throw Error("the vault salt file " + quoted(salt_path) + " holds " + std::to_string(bytes.size()) +
                    " bytes instead of 32",
                ErrorKind::kInvalidInput);
  }
  Salt salt;
  std::copy(bytes.begin(), bytes.end(), salt.begin());
  return salt;
}

// Writes a fresh salt; when another initialise made one first, that one wins
// and is answered, so that both derive the same key.
Salt create_salt(const fs::path& salt_path) {
  Salt salt;
  randombytes_buf(salt.data(), salt.size());
  // With replace false the write refuses to take an existing name, and a false answer is read as
  // another salt having arrived first.
  base::AtomicWrite how;
  how.temp_name = salt_path.filename().string() + "." + random_hex(6) + ".tmp";
  how.create_mode = 0600;
  how.replace = false;
  how.error_context = "Could not create the vault salt file " + quoted(salt_path);
  std::error_code ec;
  if (salt_path.has_parent_path()) fs::create_directories(salt_path.parent_path(), ec);
  if (ec) throw Error::from_os(how.error_context, ec.value());
  if (base::atomic_write(salt_path, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                         how)) {
    return salt;
  }
  base::UniqueFd existing(::open(salt_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!existing) throw Error::from_os("Could not read " + quoted(salt_path), errno);
  return parse_salt(read_file(existing.get(), salt_path), salt_path);
}

}  // namespace

Salt read_or_create_salt(const fs::path& salt_path, const fs::path& snapshot_path) {
  ensure_sodium();
  base::UniqueFd fd(::open(salt_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) return parse_salt(read_file(fd.get(), salt_path), salt_path);
  // Any open failure other than absence is thrown rather than answered with a new salt, since a
  // new salt would strand the existing snapshot.
  if (errno != ENOENT) throw Error::from_os("Could not read " + quoted(salt_path), errno);

  // The set-aside happens before the salt is made, so a failure leaves no new salt beside a
  // snapshot it cannot open.
  if (is_snapshot_file(snapshot_path)) {
    try {
      base::set_aside(snapshot_path, "session.unreadable-", ".hold");
    } catch (const Error& e) {
      throw Error("Could not set aside the snapshot " + quoted(snapshot_path) + ", whose salt is lost: " +
                      e.message(),
                  e);
    }
  }
  return create_salt(salt_path);
}

std::optional<VaultState> read_snapshot(const fs::path& path, const SecretBytes& key) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A path through a file is as absent as a missing one.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error::from_os("Could not read snapshot file " + quoted(path), errno);
  }
  std::string file = read_file(fd.get(), path);
  // The size check comes first so that the reads of bytes 5 and 6 below stay inside the file.
  if (file.size() < kMinSnapshotSize || std::string_view(file).substr(0, kMagic.size()) != kMagic) {
    throw Error(quoted(path) + " is not a snapshot", ErrorKind::kInvalidInput);
  }
  // Little-endian: bytes 03 00 give version 3.
  uint16_t version = static_cast<uint16_t>(static_cast<uint8_t>(file[5]) | static_cast<uint8_t>(file[6]) << 8);
  if (version != kVersion) {
    throw Error("unsupported version: expected " + std::to_string(kVersion) + ", found " +
                    std::to_string(version),
                ErrorKind::kInvalidInput);
  }
  // Everything after the 7-byte prefix is the age body.
  SecretBytes compressed = age::decrypt_with_passphrase(std::string_view(file).substr(7), key.view());
  SecretBytes encoded = lz4_decompress_block(compressed.view());
  return decode_state(encoded.view());
}

void write_snapshot(const fs::path& path, const VaultState& state, const SecretBytes& key) {
  std::error_code ec;
  if (!fs::exists(path, ec) && path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw Error::from_os("Could not create snapshot file " + quoted(path), ec.value());
    }
  }
  std::string sealed;
  {
    // Each plaintext stage lives in guarded memory and is wiped as it goes.
    SecretBytes encoded = encode_state(state);
    SecretBytes compressed = lz4_compress_block(encoded.view());
    // Dropping the encoded state here wipes the larger plaintext before encryption, rather than at
    // the end of the block.
    encoded = SecretBytes();
    // The 512 bytes are headroom for the age header and framing; they only spare a regrowth.
    sealed.reserve(7 + compressed.size() + 512);
    sealed.append(kMagic);
    sealed.push_back(static_cast<char>(kVersion & 0xff));
    sealed.push_back(static_cast<char>(kVersion >> 8));
    sealed += age::encrypt_with_passphrase(compressed.view(), key.view());
  }

  base::AtomicWrite how;
  how.temp_name = path.filename().string() + "." + random_hex(6);
  // A failed save leaves its temporary file where it is; the old snapshot is
  // untouched either way.
  how.remove_temp_on_failure = false;
  how.error_context = "Could not write snapshot file " + quoted(path);
  base::atomic_write(path, sealed, how);
}

}  // namespace tarnbeck::app::vault

#include "tarnbeck/app/vault/snapshot_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "tarnbeck/app/vault/age.hpp"
#include "tarnbeck/app/vault/lz4_block.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/ids.hpp"

namespace tarnbeck::app::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "PARTI";
constexpr uint16_t kVersion = 3;
// Below this no age body with one scrypt stanza can follow the 7-byte prefix.
constexpr size_t kMinSnapshotSize = 173;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is reported rather than ignored.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::string quoted(const fs::path& p) {
  std::string out = p.string();
  out.insert(out.begin(), '\'');
  out.push_back('\'');
  return out;
}

// The whole content of an open file.
std::string read_all(int fd, const fs::path& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_os("Could not read " + quoted(path), errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Fails with "<context>: <os error>": a full disk must read as such, not only
// as the file that could not be written.
void write_all(int fd, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_os(context, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Makes a rename or a new name survive a crash: the folder's entry is flushed too.
void sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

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
  const std::string context = "Could not create the vault salt file " + quoted(salt_path);
  std::error_code ec;
  if (salt_path.has_parent_path()) fs::create_directories(salt_path.parent_path(), ec);
  if (ec) throw Error::from_os(context, ec.value());
  fs::path temp = salt_path.string() + "." + random_hex(6) + ".tmp";
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw Error::from_os(context, errno);
  try {
    write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()), context);
  } catch (const Error&) {
    ::unlink(temp.c_str());
    throw;
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw Error::from_os(context, err);
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, salt_path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    if (err != EEXIST) throw Error::from_os(context, err);
    Fd existing(::open(salt_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (existing.get() < 0) throw Error::from_os("Could not read " + quoted(salt_path), errno);
    return parse_salt(read_all(existing.get(), salt_path), salt_path);
  }
  sync_folder(salt_path.parent_path());
  return salt;
}

}  // namespace

Salt read_or_create_salt(const fs::path& salt_path, const fs::path& snapshot_path) {
  ensure_sodium();
  Fd fd(::open(salt_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) return parse_salt(read_all(fd.get(), salt_path), salt_path);
  if (errno != ENOENT) throw Error::from_os("Could not read " + quoted(salt_path), errno);

  if (is_snapshot_file(snapshot_path)) {
    fs::path aside = snapshot_path.parent_path() / ("session.unreadable-" + base::new_uuid_simple() + ".hold");
    if (::rename(snapshot_path.c_str(), aside.c_str()) != 0) {
      throw Error::from_os("Could not set aside the snapshot " + quoted(snapshot_path) +
                               ", whose salt is lost",
                           errno);
    }
  }
  return create_salt(salt_path);
}

std::optional<VaultState> read_snapshot(const fs::path& path, const SecretBytes& key) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A path through a file is as absent as a missing one.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error::from_os("Could not read snapshot file " + quoted(path), errno);
  }
  std::string file = read_all(fd.get(), path);
  if (file.size() < kMinSnapshotSize || std::string_view(file).substr(0, kMagic.size()) != kMagic) {
    throw Error(quoted(path) + " is not a snapshot", ErrorKind::kInvalidInput);
  }
  uint16_t version = static_cast<uint16_t>(static_cast<uint8_t>(file[5]) | static_cast<uint8_t>(file[6]) << 8);
  if (version != kVersion) {
    throw Error("unsupported version: expected " + std::to_string(kVersion) + ", found " +
                    std::to_string(version),
                ErrorKind::kInvalidInput);
  }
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
    encoded = SecretBytes();
    sealed.reserve(7 + compressed.size() + 512);
    sealed.append(kMagic);
    sealed.push_back(static_cast<char>(kVersion & 0xff));
    sealed.push_back(static_cast<char>(kVersion >> 8));
    sealed += age::encrypt_with_passphrase(compressed.view(), key.view());
  }

  const std::string context = "Could not write snapshot file " + quoted(path);
  fs::path temp = path.string() + "." + random_hex(6);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw Error::from_os(context, errno);
  write_all(fd.get(), sealed, context);
  if (::fsync(fd.get()) != 0 || fd.close() != 0) throw Error::from_os(context, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) throw Error::from_os(context, errno);
  sync_folder(path.parent_path());
}

}  // namespace tarnbeck::app::vault

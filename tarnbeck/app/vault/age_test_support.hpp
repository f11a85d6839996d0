#pragma once

// Helpers the vault's tests share: the scrypt seam as a scoped guard, and
// small byte-text conversions.

#include <sodium.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnbeck/app/vault/age.hpp"

namespace tarnbeck::app::vault::testing {

// Lowers the writer's work factor and records the work factor of every scrypt
// run while it lives; puts the production settings back when it goes.
class ScopedScrypt {
 public:
  explicit ScopedScrypt(int writer_work_factor = 10,
                        std::function<void(int)> also = nullptr) {
    age::set_scrypt_testing({writer_work_factor, [this, also](int work_factor) {
                               {
                                 std::lock_guard lock(mutex_);
                                 calls_.push_back(work_factor);
                               }
                               if (also) also(work_factor);
                             }});
  }
  ~ScopedScrypt() { age::set_scrypt_testing({}); }
  ScopedScrypt(const ScopedScrypt&) = delete;
  ScopedScrypt& operator=(const ScopedScrypt&) = delete;

  std::vector<int> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> calls_;
};

inline std::string to_hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace tarnbeck::app::vault::testing

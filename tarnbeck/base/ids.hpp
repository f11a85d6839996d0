#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnbeck::base {

// A random UUID version 4, lower-case hyphenated (36 characters).
std::string new_uuid_v4();
// A random UUID version 4 as 32 lower-case hexadecimal digits, no hyphens.
std::string new_uuid_simple();

// SipHash-1-3 (one compression round, three finalisation rounds), fed
// incrementally. The digest depends only on the bytes written, not on how
// they were split across calls.
class SipHasher13 {
 public:
  SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

  void write(std::string_view bytes);
  void write(const void* data, std::size_t size);
  void write_u64_le(uint64_t v);
  // The digest of everything written so far; the hasher stays usable.
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;      // pending bytes, little-endian
  std::size_t ntail_ = 0;  // number of pending bytes (0..7)
  uint64_t length_ = 0;    // total bytes written
};

// The 64-bit hash of a path that names sandbox instances, their state files
// and local workspaces. It is taken over the path's components, so
// "/data/proj", "/data/proj/" and "/data//proj/." hash alike.
uint64_t path_hash(std::string_view path);

// "local-" and path_hash(canonical_path) as 16 lower-case hexadecimal digits.
std::string local_workspace_id(std::string_view canonical_path);

}  // namespace tarnbeck::base

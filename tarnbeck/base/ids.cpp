/*
 * Makes random UUID strings through libuuid and implements SipHash-1-3 as an incremental hasher.
 * path_hash uses the hasher to reduce a path's components to a 64-bit digest, which
 * local_workspace_id prints as a fixed-width id. SipHasher13 keeps its four state words and a
 * partial 8-byte word between write calls. finish works on a copy of that state, so writing may
 * continue afterwards.
 */
#include "tarnbeck/base/ids.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <uuid/uuid.h>

namespace tarnbeck::base {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string new_uuid_simple() {
  std::string out = new_uuid_v4();
  // Drops the four hyphens, leaving 32 hexadecimal digits.
  std::erase(out, '-');
  return out;
}

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // Absorbs one 64-bit message word with a single round, the 1 of SipHash-1-3.
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

// Bytes collect little-endian in tail_, and each full 8 are compressed, so a word split across
// calls is completed by the next call. The loop works on a local copy of the state, which is
// stored back at the end.
void SipHasher13::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  SipState s{v0_, v1_, v2_, v3_};
  for (std::size_t i = 0; i < size; ++i) {
    tail_ |= uint64_t{p[i]} << (8 * ntail_);
    if (++ntail_ == 8) {
      s.compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write_u64_le(uint64_t v) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  write(bytes, sizeof bytes);
}

// Works on a copy of the state, so finish can be called again. The last word holds the pending
// bytes, with the low 8 bits of the total length in its top byte. The three finalisation rounds
// follow.
uint64_t SipHasher13::finish() const {
  SipState s{v0_, v1_, v2_, v3_};
  s.compress(tail_ | (length_ << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Pieces are hashed without their separators, and a counter built from their lengths is written
// last so that "/ab/c" and "/a/bc" differ. For "/private/tmp/demo" the lengths 7, 3 and 4 turn the
// counter into 0xC000000000000001, then 0x3000000000000001, then 0x4C00000000000001.
uint64_t path_hash(std::string_view path) {
  SipHasher13 hasher(0, 0);
  uint64_t counter = 0;
  std::size_t start = 0;
  // The <= lets the piece after the last separator be taken. A trailing '/' yields an empty piece,
  // which is skipped, and an empty path hashes like "/".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // "." only disappears after a separator: a leading "." (a relative path
    // such as "./a") is a piece of its own.
    const bool skip = piece.empty() || (piece == "." && start > 0);
    if (!skip) {
      hasher.write(piece);
      counter = std::rotr(counter + piece.size(), 2);
    }
    start = end + 1;
  }
  hasher.write_u64_le(counter);
  return hasher.finish();
}

std::string local_workspace_id(std::string_view canonical_path) {
  // Zero-pads the hash so every id is 22 characters.
  return fmt::format("local-{:016x}", path_hash(canonical_path));
}

}  // namespace tarnbeck::base

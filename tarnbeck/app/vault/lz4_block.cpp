#include "tarnbeck/app/vault/lz4_block.hpp"

#include <lz4.h>

#include <cstdint>
#include <limits>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::vault {

namespace {

[[noreturn]] void unexpected_end() { throw Error("Unexpected End", ErrorKind::kInvalidInput); }

// Reads the extension bytes of a length whose 4-bit field was 15: each byte is
// added, and a byte below 255 is the last one.
size_t read_extension(const uint8_t*& in, const uint8_t* end, size_t length) {
  for (;;) {
    if (in == end) unexpected_end();
    uint8_t byte = *in++;
    // A length past the address space cannot be backed by any input; refuse it
    // before it wraps around.
    if (length > std::numeric_limits<size_t>::max() - 255) unexpected_end();
    length += byte;
    if (byte != 255) return length;
  }
}

}  // namespace

SecretBytes lz4_compress_block(std::string_view input) {
  if (input.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    throw Error("the vault state is too large to compress", ErrorKind::kInvalidInput);
  }
  int bound = LZ4_compressBound(static_cast<int>(input.size()));
  SecretBytes out;
  out.resize(static_cast<size_t>(bound));
  int written = LZ4_compress_default(input.data(), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(input.size()), bound);
  if (written <= 0) throw Error("the vault state could not be compressed");
  out.resize(static_cast<size_t>(written));
  return out;
}

SecretBytes lz4_decompress_block(std::string_view input) {
  const auto* in = reinterpret_cast<const uint8_t*>(input.data());
  const uint8_t* end = in + input.size();
  SecretBytes out;
  // Snapshots compress a few-fold; one guess spares most regrowths.
  out.reserve(input.size() * 4 + 64);
  for (;;) {
    if (in == end) unexpected_end();
    uint8_t token = *in++;
    size_t literals = token >> 4;
    if (literals == 15) literals = read_extension(in, end, literals);
    if (literals > static_cast<size_t>(end - in)) unexpected_end();
    out.append(in, literals);
    in += literals;
    // The last sequence of a block is literals only.
    if (in == end) return out;

    if (end - in < 2) unexpected_end();
    size_t offset = static_cast<size_t>(in[0]) | static_cast<size_t>(in[1]) << 8;
    in += 2;
    size_t match = token & 0x0f;
    if (match == 15) match = read_extension(in, end, match);
    match += 4;
    if (offset == 0 || offset > out.size()) {
      throw Error("Invalid Duplicate", ErrorKind::kInvalidInput);
    }
    // Byte by byte: a match may overlap the bytes it is producing (offset 1
    // repeats the last byte), which a block copy would get wrong.
    size_t from = out.size() - offset;
    out.reserve(out.size() + match);
    for (size_t i = 0; i < match; ++i) out.push_back(out.data()[from + i]);
  }
}

}  // namespace tarnbeck::app::vault

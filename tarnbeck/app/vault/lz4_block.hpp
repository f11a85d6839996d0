#pragma once

#include <string_view>

#include "tarnbeck/app/vault/secret_bytes.hpp"

namespace tarnbeck::app::vault {

// One block of the LZ4 block format: no frame, no size prefix. The snapshot
// body is exactly one such block.
SecretBytes lz4_compress_block(std::string_view input);

// Decodes one LZ4 block. Input that ends inside a sequence (or is empty)
// fails with "Unexpected End"; a match offset of 0 or reaching before the
// start of the output fails with "Invalid Duplicate". Both are invalid input.
SecretBytes lz4_decompress_block(std::string_view input);

}  // namespace tarnbeck::app::vault

#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "tarnbeck/app/vault/secret_bytes.hpp"

namespace tarnbeck::app::vault {

using Salt = std::array<uint8_t, 32>;

// The snapshot key: Argon2id (version 0x13, 19456 KiB, 2 passes, 1 lane,
// 32 bytes, no secret, no associated data) over the password text's bytes
// exactly as given and the whole 32-byte salt.
SecretBytes derive_snapshot_key(std::string_view password, const Salt& salt);

}  // namespace tarnbeck::app::vault

#include "tarnbeck/app/vault/key_derivation.hpp"

#include <argon2.h>

#include <string>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::vault {

SecretBytes derive_snapshot_key(std::string_view password, const Salt& salt) {
  SecretBytes key;
  key.resize(32);
  // libargon2 rather than the general password hash of libsodium, which
  // would quietly use only the first 16 bytes of the salt.
  int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) {
    throw Error(std::string("the vault key could not be derived: ") + argon2_error_message(rc));
  }
  return key;
}

}  // namespace tarnbeck::app::vault

#pragma once

#include <filesystem>
#include <optional>

#include "tarnbeck/app/vault/key_derivation.hpp"
#include "tarnbeck/app/vault/secret_bytes.hpp"
#include "tarnbeck/app/vault/vault_state.hpp"

// The vault's two files: the salt file and the snapshot "PARTI" (version 3,
// then an age body holding one LZ4 block of the encoded state).
namespace tarnbeck::app::vault {

// The salt of the snapshot key. An existing salt file must hold exactly 32
// bytes, else this fails and the file is left alone: another salt would make
// the snapshot unreadable for good. Without a salt file a new one is made
// (temporary file, flushed, then moved onto the name without ever replacing
// one that appeared meanwhile). If a snapshot already sits at snapshot_path
// it was sealed under the lost salt, so it is first moved aside to
// "session.unreadable-<32 hex digits>.hold" beside it; when that fails no
// salt is made.
Salt read_or_create_salt(const std::filesystem::path& salt_path,
                         const std::filesystem::path& snapshot_path);

// The state in the snapshot at path, or nullopt when no file is there.
// Failures name what is wrong: "not a snapshot", "unsupported version:
// expected 3, found N", the age failure, the LZ4 faults, a damaged state.
std::optional<VaultState> read_snapshot(const std::filesystem::path& path, const SecretBytes& key);

// Writes the whole state as a new snapshot: creates the folder when the
// snapshot does not exist yet ("Could not create snapshot file" when that
// fails), writes "<path>.<12 hex digits>" made exclusively, flushes it and
// moves it onto path. On any failure the old snapshot is untouched.
void write_snapshot(const std::filesystem::path& path, const VaultState& state, const SecretBytes& key);

}  // namespace tarnbeck::app::vault

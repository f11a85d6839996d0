#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tarnbeck/app/vault/secret_bytes.hpp"

// The age v1 file format, limited to what the vault writes: one scrypt
// recipient whose passphrase is arbitrary bytes (the vault passes its 32 raw
// key bytes). The header MAC and the chunked payload layers are exposed on
// their own so that they can be checked against files of other recipients.
namespace tarnbeck::app::vault::age {

using FileKey = std::array<uint8_t, 16>;

// The one display text of every failure to read an age file: a wrong key, a
// damaged header or a damaged payload all look alike to the caller.
inline constexpr std::string_view kFailure = "failed to decode/decrypt age content";

// The work factor (log2 of the scrypt cost) the writer uses, and the highest
// the reader will try: above it the file is refused before any scrypt runs.
inline constexpr int kWriteWorkFactor = 19;
inline constexpr int kMaxReadWorkFactor = 23;

// Encrypts plaintext to a passphrase with one scrypt stanza; file key, scrypt
// salt and payload nonce are fresh random values.
std::string encrypt_with_passphrase(std::string_view plaintext, std::string_view passphrase);

// Decrypts a file written to a passphrase. Only the layout the writer makes is
// read: one scrypt stanza, a work factor of one or two digits (no leading
// zero, 1 to kMaxReadWorkFactor), canonical unpadded base64, single line feeds.
// Every failure is an Error with the text kFailure.
SecretBytes decrypt_with_passphrase(std::string_view file, std::string_view passphrase);

// An age file cut at its MAC line: the header up to and including "---" (what
// the MAC covers), the MAC, and everything after the MAC line (nonce and
// payload). Throws kFailure when no well-formed MAC line is found.
struct MacSplit {
  std::string_view header;
  std::array<uint8_t, 32> mac{};
  std::string_view payload;
};
MacSplit split_at_mac(std::string_view file);

// Throws kFailure unless mac is the header MAC of header under file_key.
void verify_header_mac(std::string_view header, const std::array<uint8_t, 32>& mac,
                       const FileKey& file_key);

// The payload after the header: the 16-byte nonce and the chunks. Throws
// kFailure on any damage, a missing or misplaced last chunk, or bytes after it.
SecretBytes decrypt_payload(std::string_view payload, const FileKey& file_key);

// Test seam: lowers the writer's work factor (0 keeps kWriteWorkFactor) and
// reports the work factor of every scrypt run before it runs; an exception
// thrown by the observer leaves the reader or writer unchanged. Process-wide:
// set it before the calls it should affect, and reset it after.
struct ScryptTesting {
  int writer_work_factor = 0;
  std::function<void(int work_factor)> on_scrypt;
};
void set_scrypt_testing(ScryptTesting testing);

// The scrypt step of the stanza: N = 2^work_factor, r = 8, p = 1, over the
// passphrase and "age-encryption.org/v1/scrypt" followed by the 16-byte salt.
std::array<uint8_t, 32> scrypt_wrap_key(std::string_view passphrase,
                                        const std::array<uint8_t, 16>& salt, int work_factor);

}  // namespace tarnbeck::app::vault::age

/*
 * Reads and writes age v1 files sealed to a single scrypt passphrase stanza, built on libsodium.
 * The writer draws a random file key, salt and payload nonce, then seals the file key in the
 * stanza body under a scrypt-derived wrap key. It MACs the header text with an HKDF "header" key
 * and encrypts the plaintext in 64 KiB ChaCha20-Poly1305 chunks under an HKDF "payload" key salted
 * with the nonce. The reader accepts only that exact layout and caps the work factor before
 * scrypt. It then unwraps the file key, verifies the MAC and decrypts the chunks. A mutex-guarded,
 * process-wide testing state is copied per call to override the writer's work factor and observe
 * scrypt runs.
 */
#include "tarnbeck/app/vault/age.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::vault::age {

namespace {

// Matched byte for byte including the line feed, so a header line ending in CRLF fails
// take_prefix.
constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kStanzaStart = "-> scrypt ";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
// Every chunk but the last is exactly kChunkSize + kTagSize = 65552 ciphertext bytes.
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
// The payload nonce precedes the chunks and serves only as the HKDF salt for the payload key.
constexpr size_t kNonceSize = 16;

[[noreturn]] void fail() { throw Error(std::string(kFailure), ErrorKind::kInvalidInput); }

std::mutex testing_mutex;
ScryptTesting testing_state;

// Returns a copy so the lock is released before the observer runs; an observer may therefore call
// set_scrypt_testing without deadlocking.
ScryptTesting current_testing() {
  std::lock_guard lock(testing_mutex);
  return testing_state;
}

std::string base64(const uint8_t* data, size_t size) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, variant);
  // The encoded length counts a terminating NUL, so the string is trimmed to the text; 16 bytes
  // give 22 characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decodes unpadded base64 that must decode to exactly N bytes and be the one
// canonical spelling of them. The library's decoder stops quietly at the
// first character outside its alphabet ("=" padding, the URL-safe "-" and
// "_") and still reports success, so where it stopped and how much it wrote
// are checked as well.
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_base64(std::string_view text) {
  std::array<uint8_t, N> out{};
  size_t written = 0;
  const char* stopped = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                        &stopped, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return std::nullopt;
  }
  if (stopped != text.data() + text.size() || written != N) return std::nullopt;
  // Re-encoding and comparing rejects any text that is not the encoder's own spelling of these
  // bytes.
  if (base64(out.data(), out.size()) != text) return std::nullopt;
  return out;
}

void hmac_sha256(const uint8_t* key, size_t key_size, std::string_view message,
                 uint8_t out[crypto_auth_hmacsha256_BYTES]) {
  // The state holds key-derived material and is wiped once the tag is out.
  crypto_auth_hmacsha256_state state;
  // The init form takes a key of any length; the one-shot call wants exactly 32 bytes.
  crypto_auth_hmacsha256_init(&state, key, key_size);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const uint8_t*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, out);
  sodium_memzero(&state, sizeof state);
}

// HKDF-SHA-256 for one 32-byte output block, which is all the format needs.
std::array<uint8_t, 32> hkdf_sha256(std::string_view salt, const FileKey& ikm, std::string_view info) {
  uint8_t prk[32];
  // An empty salt still needs a non-null pointer; its length stays 0, and a zero-length HMAC key
  // acts like the all-zero default salt.
  static const uint8_t kNoKey[1] = {0};
  hmac_sha256(salt.empty() ? kNoKey : reinterpret_cast<const uint8_t*>(salt.data()), salt.size(),
              std::string_view(reinterpret_cast<const char*>(ikm.data()), ikm.size()), prk);
  // Expand step T(1) = HMAC(PRK, info || 0x01); one block is enough because the output equals the
  // hash length.
  std::string expand(info);
  expand.push_back('\x01');
  std::array<uint8_t, 32> okm{};
  hmac_sha256(prk, sizeof prk, expand, okm.data());
  sodium_memzero(prk, sizeof prk);
  return okm;
}

// Keyed with an empty salt and info "header"; the caller passes the header through "---", before
// the space and MAC text.
std::array<uint8_t, 32> header_mac(std::string_view header, const FileKey& file_key) {
  auto key = hkdf_sha256("", file_key, "header");
  std::array<uint8_t, 32> mac{};
  hmac_sha256(key.data(), key.size(), header, mac.data());
  sodium_memzero(key.data(), key.size());
  return mac;
}

// Bytes 0..10 hold the counter big-endian, and byte 11 flags the last chunk. For example, counter
// 1 as the last chunk sets nonce[10] = 1 and nonce[11] = 1. Bytes 0..2 stay zero.
void chunk_nonce(uint64_t counter, bool last, uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

// Takes the next text up to (not including) stop; nullopt when stop is absent.
std::optional<std::string_view> take_until(std::string_view& rest, char stop) {
  size_t at = rest.find(stop);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view field = rest.substr(0, at);
  // The stop character is consumed but excluded from the returned field.
  rest.remove_prefix(at + 1);
  return field;
}

bool take_prefix(std::string_view& rest, std::string_view prefix) {
  if (rest.substr(0, prefix.size()) != prefix) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

// One or two decimal digits, no leading zero; nullopt otherwise.
std::optional<int> parse_work_factor(std::string_view text) {
  // "10" gives 10, while "0" and "010" are refused, so values range from 1 to 99 before the
  // caller's cap.
  if (text.empty() || text.size() > 2 || text[0] == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

void set_scrypt_testing(ScryptTesting testing) {
  std::lock_guard lock(testing_mutex);
  testing_state = std::move(testing);
}

std::array<uint8_t, 32> scrypt_wrap_key(std::string_view passphrase,
                                        const std::array<uint8_t, 16>& salt, int work_factor) {
  ensure_sodium();
  // The observer runs before any scrypt work, so an exception it throws aborts the call before the
  // costly step.
  if (auto observer = current_testing().on_scrypt) observer(work_factor);
  // Label (28 bytes) plus the 16-byte salt gives a 44-byte scrypt salt.
  uint8_t full_salt[kScryptLabel.size() + 16];
  std::memcpy(full_salt, kScryptLabel.data(), kScryptLabel.size());
  std::memcpy(full_salt + kScryptLabel.size(), salt.data(), salt.size());
  // N = 2^work_factor; at 19 that is 524288, about 512 MiB with r = 8.
  std::array<uint8_t, 32> key{};
  // The low-level call: it takes the whole salt, where the high-level one
  // would use only its first 16 bytes.
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                            passphrase.size(), full_salt, sizeof full_salt,
                                            uint64_t{1} << work_factor, 8, 1, key.data(),
                                            key.size()) != 0) {
    // A scrypt failure carries the same text but Error's default kind, not kInvalidInput.
    throw Error(std::string(kFailure));
  }
  return key;
}

MacSplit split_at_mac(std::string_view file) {
  // Base64 never holds "-", so the first line that starts with "---" ends
  // the header.
  size_t at = file.find("\n---");
  if (at == std::string_view::npos) fail();
  MacSplit split;
  // The header keeps the "\n---" itself, since those bytes are part of what the MAC covers.
  split.header = file.substr(0, at + 4);
  std::string_view rest = file.substr(at + 4);
  // Exactly one space, then a MAC line ended by a line feed.
  if (!take_prefix(rest, " ")) fail();
  auto mac_text = take_until(rest, '\n');
  if (!mac_text) fail();
  auto mac = decode_base64<32>(*mac_text);
  if (!mac) fail();
  split.mac = *mac;
  // Everything after the MAC line: the 16-byte nonce and the chunks.
  split.payload = rest;
  return split;
}

void verify_header_mac(std::string_view header, const std::array<uint8_t, 32>& mac,
                       const FileKey& file_key) {
  ensure_sodium();
  auto expected = header_mac(header, file_key);
  // Constant-time comparison of the recomputed and stored MAC.
  if (sodium_memcmp(expected.data(), mac.data(), mac.size()) != 0) fail();
}

SecretBytes decrypt_payload(std::string_view payload, const FileKey& file_key) {
  ensure_sodium();
  // A payload of exactly 16 bytes gets past here but then fails in the loop with an empty chunk.
  if (payload.size() < kNonceSize) fail();
  auto key = hkdf_sha256(payload.substr(0, kNonceSize), file_key, "payload");
  std::string_view rest = payload.substr(kNonceSize);
  SecretBytes out;
  // Reserves slightly more than needed, since tags take up part of rest.
  out.reserve(rest.size());
  for (uint64_t counter = 0;; ++counter) {
    // Whatever is left after a full chunk belongs to a later chunk, so a
    // chunk is the last exactly when nothing follows it; a final-flagged
    // chunk with bytes after it then fails its tag.
    bool last = rest.size() <= kChunkSize + kTagSize;
    // For example, 65552 + 20 remaining bytes give one full non-last chunk, then a 20-byte last
    // chunk holding 4 plaintext bytes. Exactly 65552 bytes make a single full last chunk.
    std::string_view chunk = last ? rest : rest.substr(0, kChunkSize + kTagSize);
    // An empty last chunk stands only for an empty payload.
    if (chunk.size() < kTagSize || (last && chunk.size() == kTagSize && counter != 0)) {
      sodium_memzero(key.data(), key.size());
      fail();
    }
    uint8_t nonce[12];
    chunk_nonce(counter, last, nonce);
    size_t at = out.size();
    // Makes room in place for this chunk's plaintext, which is the chunk minus its tag.
    out.resize(at + chunk.size() - kTagSize);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            out.data() + at, &written, nullptr, reinterpret_cast<const uint8_t*>(chunk.data()),
            chunk.size(), nullptr, 0, nonce, key.data()) != 0) {
      sodium_memzero(key.data(), key.size());
      fail();
    }
    rest.remove_prefix(chunk.size());
    if (last) break;
  }
  sodium_memzero(key.data(), key.size());
  return out;
}

SecretBytes decrypt_with_passphrase(std::string_view file, std::string_view passphrase) {
  ensure_sodium();
  std::string_view rest = file;
  if (!take_prefix(rest, kVersionLine) || !take_prefix(rest, kStanzaStart)) fail();
  auto salt_text = take_until(rest, ' ');
  // Salt runs to the space, the work factor to the line feed, and the body fills the next line.
  auto work_factor_text = take_until(rest, '\n');
  auto body_text = take_until(rest, '\n');
  if (!salt_text || !work_factor_text || !body_text) fail();
  auto salt = decode_base64<16>(*salt_text);
  auto body = decode_base64<32>(*body_text);
  auto work_factor = parse_work_factor(*work_factor_text);
  // The cost doubles with each step: a damaged or hostile header must not be
  // able to ask for gigabytes before the MAC has had a chance to refuse it.
  if (!salt || !body || !work_factor || *work_factor > kMaxReadWorkFactor) fail();
  // The "---" line must follow the body directly, so a second stanza or any extra line fails here.
  if (rest.substr(0, 3) != "---") fail();
  MacSplit split = split_at_mac(file);
  // split_at_mac finds the first "\n---" in the file; its header must end exactly three bytes past
  // the body line.
  if (split.header.size() != static_cast<size_t>(rest.data() - file.data()) + 3) fail();

  auto wrap_key = scrypt_wrap_key(passphrase, *salt, *work_factor);
  FileKey file_key{};
  // The stanza body is sealed under an all-zero nonce, matching the writer.
  static const uint8_t kZeroNonce[12] = {};
  unsigned long long unwrapped = 0;
  int opened = crypto_aead_chacha20poly1305_ietf_decrypt(
      file_key.data(), &unwrapped, nullptr, body->data(), body->size(), nullptr, 0, kZeroNonce,
      wrap_key.data());
  sodium_memzero(wrap_key.data(), wrap_key.size());
  if (opened != 0 || unwrapped != file_key.size()) fail();
  // The file key is wiped on both the success path and any thrown failure.
  try {
    verify_header_mac(split.header, split.mac, file_key);
    SecretBytes plaintext = decrypt_payload(split.payload, file_key);
    sodium_memzero(file_key.data(), file_key.size());
    return plaintext;
  } catch (...) {
    sodium_memzero(file_key.data(), file_key.size());
    throw;
  }
}

std::string encrypt_with_passphrase(std::string_view plaintext, std::string_view passphrase) {
  ensure_sodium();
  ScryptTesting testing = current_testing();
  // A writer_work_factor of 0 or less keeps kWriteWorkFactor.
  int work_factor = testing.writer_work_factor > 0 ? testing.writer_work_factor : kWriteWorkFactor;

  FileKey file_key{};
  std::array<uint8_t, 16> salt{};
  uint8_t nonce[kNonceSize];
  randombytes_buf(file_key.data(), file_key.size());
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce, sizeof nonce);

  auto wrap_key = scrypt_wrap_key(passphrase, salt, work_factor);
  static const uint8_t kZeroNonce[12] = {};
  // 16 key bytes plus a 16-byte tag make 32 bytes, which encode to 43 base64 characters.
  uint8_t body[16 + kTagSize];
  crypto_aead_chacha20poly1305_ietf_encrypt(body, nullptr, file_key.data(), file_key.size(),
                                            nullptr, 0, nullptr, kZeroNonce, wrap_key.data());
  sodium_memzero(wrap_key.data(), wrap_key.size());

  std::string out;
  // Empty plaintext still makes one tag-only last chunk, the only empty chunk the reader accepts.
  // For example, 65537 bytes make 2 chunks.
  size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunkSize - 1) / kChunkSize;
  // The 200 bytes are headroom for the header lines.
  out.reserve(200 + kNonceSize + plaintext.size() + chunks * kTagSize);
  out += kVersionLine;
  out += kStanzaStart;
  out += base64(salt.data(), salt.size());
  out += ' ';
  out += std::to_string(work_factor);
  out += '\n';
  out += base64(body, sizeof body);
  out += "\n---";
  // The MAC covers the header exactly as written so far, through "---".
  auto mac = header_mac(out, file_key);
  out += ' ';
  out += base64(mac.data(), mac.size());
  out += '\n';
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);

  auto key = hkdf_sha256(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce),
                         file_key, "payload");
  // The file key is not needed once the payload key is derived.
  sodium_memzero(file_key.data(), file_key.size());
  for (size_t i = 0; i < chunks; ++i) {
    // i * kChunkSize never exceeds the size here, so substr yields at most one chunk and is empty
    // only for empty plaintext.
    std::string_view piece = plaintext.substr(i * kChunkSize, kChunkSize);
    uint8_t chunk_iv[12];
    // Only the final chunk carries the last flag in its nonce.
    chunk_nonce(i, i + 1 == chunks, chunk_iv);
    size_t at = out.size();
    out.resize(at + piece.size() + kTagSize);
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<uint8_t*>(out.data() + at), nullptr,
        reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), nullptr, 0, nullptr,
        chunk_iv, key.data());
  }
  sodium_memzero(key.data(), key.size());
  return out;
}

}  // namespace tarnbeck::app::vault::age

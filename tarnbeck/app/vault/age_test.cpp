#include "tarnbeck/app/vault/age.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cctype>

#include "tarnbeck/app/vault/age_test_support.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::app::vault::age {
namespace {

using vault::testing::ScopedScrypt;
using vault::testing::from_hex;
using vault::testing::sha256_hex;
using tarnbeck::testing::Failure;
using tarnbeck::testing::failure_of;

// The vectors the vault can read, copied into the project with their source
// (tests/data/age/README.md).
const std::filesystem::path kVectors = std::filesystem::path(TARNBECK_SOURCE_DIR) / "tests/data/age";

bool is_base64_text(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
         });
}

// The header the writer makes, with the given work factor: the stanza's salt
// and body are returned when it matches.
bool writer_header(const std::string& file, const std::string& work_factor, std::string* salt,
                   std::string* body) {
  const std::string start = "age-encryption.org/v1\n-> scrypt ";
  if (file.rfind(start, 0) != 0) return false;
  std::string_view rest(file);
  rest.remove_prefix(start.size());
  std::string_view s = rest.substr(0, 22);
  rest.remove_prefix(std::min<size_t>(22, rest.size()));
  std::string factor_line = " " + work_factor + "\n";
  if (!is_base64_text(s, 22) || rest.substr(0, factor_line.size()) != factor_line) return false;
  rest.remove_prefix(factor_line.size());
  std::string_view b = rest.substr(0, 43);
  rest.remove_prefix(std::min<size_t>(43, rest.size()));
  if (!is_base64_text(b, 43) || rest.substr(0, 5) != "\n--- ") return false;
  rest.remove_prefix(5);
  if (!is_base64_text(rest.substr(0, 43), 43) || rest.substr(43, 1) != "\n") return false;
  if (salt) *salt = s;
  if (body) *body = b;
  return true;
}

std::string inflate_zlib(std::string_view in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("inflate failed");
    }
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// One test vector: its header fields and the age file it carries.
struct Vector {
  std::string name;
  std::map<std::string, std::string> fields;
  std::string file;
  bool success() const { return fields.at("expect") == "success"; }
};

std::vector<Vector> vectors_starting_with(const std::string& prefix) {
  std::vector<Vector> out;
  for (const auto& entry : std::filesystem::directory_iterator(kVectors)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string text = tarnbeck::testing::read_bytes(entry.path());
    size_t blank = text.find("\n\n");
    Vector v{name, {}, text.substr(blank + 2)};
    std::string_view head(text.data(), blank + 1);
    while (!head.empty()) {
      size_t eol = head.find('\n');
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(": ");
      v.fields[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
      head.remove_prefix(eol + 1);
    }
    if (v.fields.count("compressed")) v.file = inflate_zlib(v.file);
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const Vector& a, const Vector& b) { return a.name < b.name; });
  return out;
}

const Failure kAgeFailure{std::string(kFailure), ErrorKind::kInvalidInput};

// Thrown by a scrypt observer to stop before a scrypt that would be too
// costly to run in a test, proving the reader got that far.
struct StopBeforeScrypt {};

TEST(AgeVectors, ScryptFilesThroughTheReader) {
  auto vectors = vectors_starting_with("scrypt");
  ASSERT_FALSE(vectors.empty()) << kVectors;
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const std::string& passphrase = v.fields.at("passphrase");
    if (v.name == "scrypt_work_factor_23") {
      // The vault accepts up to 23 although the corpus calls 23 too costly;
      // 8 GiB of scrypt is out of reach here, so stop at the scrypt call.
      ScopedScrypt scrypt(10, [](int) { throw StopBeforeScrypt{}; });
      EXPECT_THROW(decrypt_with_passphrase(v.file, passphrase), StopBeforeScrypt);
      EXPECT_EQ(scrypt.calls(), std::vector<int>{23});
      continue;
    }
    if (v.success()) {
      EXPECT_EQ(sha256_hex(decrypt_with_passphrase(v.file, passphrase).view()), v.fields.at("payload"));
    } else {
      EXPECT_EQ(failure_of([&] { decrypt_with_passphrase(v.file, passphrase); }), kAgeFailure)
          << v.fields.at("expect");
    }
  }
}

// Other recipients' files still exercise the MAC and payload layers, given
// the file key the vector spells out.
TEST(AgeVectors, StreamAndMacFilesThroughTheLayersWithTheFileKey) {
  auto vectors = vectors_starting_with("stream_");
  auto macs = vectors_starting_with("hmac_");
  vectors.insert(vectors.end(), macs.begin(), macs.end());
  ASSERT_GT(vectors.size(), 20u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    std::string key_bytes = from_hex(v.fields.at("file key"));
    ASSERT_EQ(key_bytes.size(), 16u);
    FileKey file_key;
    std::copy(key_bytes.begin(), key_bytes.end(), file_key.begin());
    std::string digest;
    auto failure = failure_of([&] {
      MacSplit split = split_at_mac(v.file);
      verify_header_mac(split.header, split.mac, file_key);
      digest = sha256_hex(decrypt_payload(split.payload, file_key).view());
    });
    if (v.success()) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(digest, v.fields.at("payload"));
    } else {
      EXPECT_EQ(failure, kAgeFailure) << v.fields.at("expect");
    }
  }
}

// Sizes around the 64 KiB chunk: the last chunk may be full, and is empty
// only for an empty payload. Each direction derives its key with one scrypt.
TEST(Age, RoundTripsAcrossChunkBoundaries) {
  ScopedScrypt scrypt(10);
  const size_t chunk = 64 * 1024;
  for (size_t size : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, 2 * chunk + 5}) {
    SCOPED_TRACE(size);
    std::string plaintext(size, '\0');
    for (size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 31 + i / 7);
    scrypt.reset();
    std::string file = encrypt_with_passphrase(plaintext, "correct horse");
    size_t chunks = size == 0 ? 1 : (size + chunk - 1) / chunk;
    MacSplit split = split_at_mac(file);
    EXPECT_EQ(split.payload.size(), 16 + size + 16 * chunks);
    EXPECT_EQ(decrypt_with_passphrase(file, "correct horse").view(), plaintext);
    EXPECT_EQ(scrypt.calls(), (std::vector<int>{10, 10}));
  }
}

// The writer's header is the one layout the reader takes; any other spelling
// of the same header, a wrong key or damage anywhere is the one failure, and
// a work factor above 23 is refused before scrypt runs.
TEST(Age, ReaderRefusesEverythingButItsOwnLayout) {
  ScopedScrypt scrypt(10);
  std::string passphrase(32, '\0');
  for (int i = 0; i < 32; ++i) passphrase[i] = static_cast<char>(i * 9);
  const std::string good = encrypt_with_passphrase("two records", passphrase);
  std::string salt, body;
  ASSERT_TRUE(writer_header(good, "10", &salt, &body)) << good.substr(0, 140);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  std::string flipped_payload = good;
  flipped_payload.back() ^= 1;
  struct Case {
    const char* name;
    std::string file;
    std::string passphrase;
    std::vector<int> scrypt_calls;
  };
  const std::vector<Case> cases = {
      {"wrong passphrase", good, std::string(32, 'x'), {10}},
      {"salt with padding", replaced(salt, salt + "=="), passphrase, {}},
      {"salt in the URL-safe alphabet", replaced(salt, salt.substr(0, 20) + "-_"), passphrase, {}},
      {"work factor 24", replaced(" 10\n", " 24\n"), passphrase, {}},
      {"work factor 0", replaced(" 10\n", " 0\n"), passphrase, {}},
      {"work factor with a leading zero", replaced(" 10\n", " 010\n"), passphrase, {}},
      {"work factor of another value", replaced(" 10\n", " 11\n"), passphrase, {11}},
      {"header line ending in CRLF", replaced("v1\n", "v1\r\n"), passphrase, {}},
      {"second stanza", replaced("\n---", "\n-> scrypt " + salt + " 10\n" + body + "\n---"), passphrase, {}},
      {"damaged payload", flipped_payload, passphrase, {10}},
      {"bytes after the last chunk", good + "x", passphrase, {10}},
      {"cut inside the last chunk", good.substr(0, good.size() - 1), passphrase, {10}},
      {"no payload", good.substr(0, good.find("\n", good.find("--- ")) + 1), passphrase, {10}},
      {"empty", "", passphrase, {}},
  };
  EXPECT_EQ(decrypt_with_passphrase(good, passphrase).view(), "two records");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scrypt.reset();
    EXPECT_EQ(failure_of([&] { decrypt_with_passphrase(c.file, c.passphrase); }), kAgeFailure);
    EXPECT_EQ(scrypt.calls(), c.scrypt_calls);
  }
}

// Without the seam the writer pays the full cost the vault's files promise.
TEST(FullCostScrypt, ProductionWriterUsesWorkFactor19) {
  std::string file = encrypt_with_passphrase("payload", std::string(32, '\x01'));
  EXPECT_TRUE(writer_header(file, "19", nullptr, nullptr)) << file.substr(0, 140);
  EXPECT_EQ(decrypt_with_passphrase(file, std::string(32, '\x01')).view(), "payload");
}

// The stanza's scrypt over the vault's 32 raw key bytes (the Argon2id known
// answer) and the label with an all-zero salt.
TEST(FullCostScrypt, WrapKeyKnownAnswer) {
  std::string key = from_hex("329e684e56fc42f6d60e7a53d572c439725f2245c7bcd7244d811a9f26133614");
  auto wrap = scrypt_wrap_key(key, std::array<uint8_t, 16>{}, 19);
  EXPECT_EQ(vault::testing::to_hex(std::string_view(reinterpret_cast<const char*>(wrap.data()), wrap.size())),
            "db6817579d5bbe3d58ecb463dabaadf0f160ae7a1a372aa077641c9677ca925c");
}

}  // namespace
}  // namespace tarnbeck::app::vault::age

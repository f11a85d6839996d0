/*
 * Tests the LZ4 block decoder against hand-built blocks at each point where decoding stops or
 * fails. It then round-trips inputs compressed by the library through that decoder. Failures are
 * compared by message and kind through the shared test support.
 */
#include "tarnbeck/app/vault/lz4_block.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/test_support.hpp"

namespace tarnbeck::app::vault {
namespace {

// Turns each pair of hex digits into one byte, so "4061626364" gives token 0x40 (four literals, no
// match) followed by "abcd".
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The decoder's behaviour at each place a block can end or go wrong.
TEST(Lz4Block, DecodesBlocksAndNamesTheirFaults) {
  // 271 literals need the 4-bit field 15 plus the extension bytes 255 and 1 (15 + 255 + 1), which
  // is the f0 ff 01 prefix used below; substr never takes the "yz" tail.
  const std::string long_literals = std::string(271, 'x') + "yz";
  struct Case {
    const char* name;
    std::string block;
    std::string output;  // when error is empty
    std::string error;
  };
  // Worked example for the offset-1 case: token 0x11 gives one literal 'a', offset bytes 01 00
  // make 1, and the match is 1 + 4 = 5 copies of the last byte. Token 00 then ends the block, for
  // six 'a's.
  const Case cases[] = {
      {"literals only", unhex("4061626364"), "abcd", ""},
      {"overlapping match of offset 1", unhex("1161010000"), "aaaaaa", ""},
      // Low bits 15: the match is 19 plus the extension bytes (here 0).
      {"match length extension", unhex("1f6101000000"), std::string(20, 'a'), ""},
      {"literal length extension", unhex("f0ff01") + long_literals.substr(0, 271),
       long_literals.substr(0, 271), ""},
      {"literals cut short", unhex("f0ff01") + long_literals.substr(0, 270), "", "Unexpected End"},
      {"empty input", "", "", "Unexpected End"},
      {"cut inside the offset", unhex("116101"), "", "Unexpected End"},
      {"cut after a match", unhex("11610100"), "", "Unexpected End"},
      {"cut inside a length extension", unhex("f0ff"), "", "Unexpected End"},
      {"offset zero", unhex("1161000000"), "", "Invalid Duplicate"},
      {"offset before the start", unhex("1161020000"), "", "Invalid Duplicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(lz4_decompress_block(c.block).view(), c.output);
    } else {
      auto failure = testing::failure_of([&] { lz4_decompress_block(c.block); });
      EXPECT_EQ(failure, (testing::Failure{c.error, ErrorKind::kInvalidInput}));
    }
  }
}

// What the library compresses, our decoder restores: repetitive text (long
// overlapping matches), noise (long literal runs) and both mixed.
TEST(Lz4Block, RoundTripsWhatTheLibraryCompresses) {
  // A fixed seed keeps the noise identical on every run, so a failing input can be reproduced.
  std::mt19937 rng(7);
  std::string noise(70000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string repetitive;
  for (int i = 0; i < 5000; ++i) repetitive += "cloud-session:" + std::to_string(i % 37);
  for (const std::string& input : {std::string("x"), std::string(100000, 'a'), noise, repetitive,
                                   noise.substr(0, 3000) + repetitive + noise.substr(500, 20000)}) {
    SecretBytes block = lz4_compress_block(input);
    EXPECT_EQ(lz4_decompress_block(block.view()).view(), input) << input.size();
  }
}

}  // namespace
}  // namespace tarnbeck::app::vault

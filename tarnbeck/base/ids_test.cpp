#include "tarnbeck/base/ids.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tarnbeck::base {
namespace {

// Matches text against a pattern where 'x' is any lower-case hex digit, 'v'
// one of the variant digits 8, 9, a, b, and every other character itself.
bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (shape[i] == 'x' ? !hex : shape[i] == 'v' ? std::string_view("89ab").find(c) == std::string_view::npos
                                                  : c != shape[i]) {
      return false;
    }
  }
  return true;
}

TEST(UuidTest, ShapesAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto a = new_uuid_v4();
    auto b = new_uuid_simple();
    EXPECT_TRUE(has_shape(a, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx")) << a;
    EXPECT_TRUE(has_shape(b, "xxxxxxxxxxxx4xxxvxxxxxxxxxxxxxxx")) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SipHasher13Test, KnownDigestsAndSplitIndependence) {
  // Reference digests of SipHash-1-3 with the key 00 01 .. 0f over the
  // messages 00 01 .. (n-1).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string msg;
  for (int i = 0; i < 64; ++i) msg.push_back(static_cast<char>(i));

  SipHasher13 empty(k0, k1);
  SipHasher13 fifteen(k0, k1);
  fifteen.write(msg.substr(0, 15));

  // Feeding in pieces must give the digest of feeding in one go.
  for (std::size_t split = 0; split <= msg.size(); split += 7) {
    SipHasher13 whole(k0, k1), parts(k0, k1);
    whole.write(msg);
    parts.write(msg.substr(0, split));
    parts.write(msg.substr(split));
    EXPECT_EQ(whole.finish(), parts.finish()) << split;
  }
  SipHasher13 a, b;
  a.write_u64_le(0x0102030405060708ULL);
  b.write(std::string_view("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(a.finish(), b.finish());
  EXPECT_EQ(empty.finish(), 0xabac0158050fc4dcULL);
  EXPECT_EQ(fifteen.finish(), 0xd320d86d2a519956ULL);
}

TEST(PathHashTest, ComponentsDecideTheHash) {
  EXPECT_EQ(path_hash("/private/tmp/demo"), 0x3d35d2e1e62ae528ULL);
  EXPECT_EQ(local_workspace_id("/private/tmp/demo"), "local-3d35d2e1e62ae528");

  // The documented byte stream: pieces without separators, then the counter.
  SipHasher13 by_hand;
  by_hand.write("privatetmpdemo");
  by_hand.write(std::string_view("\x01\x00\x00\x00\x00\x00\x00\x4C", 8));
  EXPECT_EQ(by_hand.finish(), 0x3d35d2e1e62ae528ULL);

  SipHasher13 root;
  root.write_u64_le(0);
  EXPECT_EQ(path_hash("/"), root.finish());

  struct Same {
    std::string_view a, b;
  };
  for (auto [a, b] : {Same{"/data/proj", "/data/proj/"}, Same{"/data/proj", "/data//proj/."},
                      Same{"/data/proj", "/./data/./proj"}, Same{"/data/proj", "data/proj"}}) {
    EXPECT_EQ(path_hash(a), path_hash(b)) << a << " vs " << b;
  }
  struct Differ {
    std::string_view a, b;
  };
  // The length counter keeps differently split pieces apart; a leading "."
  // and ".." are real pieces.
  for (auto [a, b] : {Differ{"/ab/c", "/a/bc"}, Differ{"/data/proj", "./data/proj"},
                      Differ{"/data/proj", "/data/proj/.."}, Differ{"/data/proj", "/data/Proj"}}) {
    EXPECT_NE(path_hash(a), path_hash(b)) << a << " vs " << b;
  }
  // Ids are always 16 zero-padded digits.
  for (std::string_view p : {"/", "/a", "/private/tmp/demo", "/x/y/z/w"}) {
    auto id = local_workspace_id(p);
    EXPECT_EQ(id.size(), 22u) << id;
  }
}

}  // namespace
}  // namespace tarnbeck::base

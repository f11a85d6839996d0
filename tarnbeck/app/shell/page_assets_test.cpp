/*
 * Checks that the embedded page unpacks to exactly the files in the build's page folder, and that
 * request paths reach the right asset with the right MIME type. Also checks that a damaged Brotli
 * stream stops the unpacking with an error that names the asset. A helper compresses a string in
 * memory, so damaged inputs can be cut from a stream known to be good.
 */
#include "tarnbeck/app/shell/page_assets.hpp"

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.hpp"

namespace tarnbeck::app::shell {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The buffer starts at the encoder's worst-case bound plus some slack. BrotliEncoderCompress
// writes the real size back into size, and the vector is shrunk to that size.
std::vector<unsigned char> brotli(const std::string& data) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// What the build embedded is, byte for byte, the page's files on disk.
TEST(PageAssets, EmbeddedPageUnpacksToTheFilesItWasBuiltFrom) {
  const PageAssets assets = PageAssets::unpack(embedded_page_assets());
  const std::filesystem::path dist = TARNBECK_PAGE_DIST_DIR;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The served path is the file's place under dist, written with forward slashes:
    // dist/assets/x.js becomes "/assets/x.js".
    const std::string served = "/" + entry.path().lexically_relative(dist).generic_string();
    const PageAsset* asset = assets.find(served);
    ASSERT_NE(asset, nullptr) << served;
    EXPECT_EQ(asset->bytes, read_file(entry.path())) << served;
  }
  // Every file was found, and the counts are equal, so the embed holds no asset beyond the files
  // on disk.
  EXPECT_EQ(assets.size(), files);
  // The page names its script and style by these paths.
  for (const char* path : {"/index.html", "/app-icon.svg", "/assets/index-GfpsxVVz.js", "/assets/index-CLz0s9gt.css"}) {
    EXPECT_NE(assets.find(path), nullptr) << path;
  }
}

TEST(PageAssets, RequestPathsFindTheirAssetWithTheRightType) {
  const PageAssets assets = PageAssets::unpack(embedded_page_assets());
  const PageAsset* index = assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  struct Case {
    const char* request;
    const PageAsset* expected;
  };
  const Case cases[] = {
      {"/", index},
      {"", index},
      {"/index.html?session=1", index},
      {"/index.html#top", index},
      {"/missing.js", nullptr},
      {"/assets", nullptr},
  };
  // A query or fragment is ignored, and an empty path or root means index.html. An unknown file or
  // a bare folder name finds nothing.
  for (const auto& c : cases) EXPECT_EQ(assets.find(c.request), c.expected) << c.request;
  // A module script served under any other type is refused by the engine.
  EXPECT_EQ(assets.find("/assets/index-GfpsxVVz.js")->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(assets.find("/assets/index-CLz0s9gt.css")->mime_type, "text/css; charset=utf-8");
  EXPECT_EQ(assets.find("/app-icon.svg")->mime_type, "image/svg+xml");
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
}

TEST(PageAssets, ACorruptAssetStopsTheUnpackingAndIsNamed) {
  const std::vector<unsigned char> good = brotli(std::string(5000, 'x') + "the end");
  // Three damaged inputs: the good stream cut short, the good stream with one byte after its end,
  // and bytes that are not Brotli at all.
  std::vector<unsigned char> truncated(good.begin(), good.end() - 3);
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0x42);
  std::vector<unsigned char> garbage = {'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i'};
  for (const std::vector<unsigned char>* bad : {&truncated, &trailing, &garbage}) {
    // The good asset comes first, so the error must name the later, bad one.
    const EmbeddedAsset list[] = {{"/good.txt", "text/plain", good}, {"/bad.js", "text/javascript", *bad}};
    EXPECT_EQ(testing::failure_of([&] { PageAssets::unpack(list); }),
              (testing::Failure{"page asset /bad.js is corrupt", ErrorKind::kInvalidInput}));
  }
  const EmbeddedAsset ok[] = {{"/good.txt", "text/plain", good}};
  // The same good stream unpacks on its own, so the failures above come only from the bad asset.
  EXPECT_EQ(PageAssets::unpack(ok).find("/good.txt")->bytes, std::string(5000, 'x') + "the end");
}

}  // namespace
}  // namespace tarnbeck::app::shell

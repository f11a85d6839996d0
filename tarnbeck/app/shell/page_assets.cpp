/*
 * Unpacks the Brotli streams the build embedded into a map from request path to MIME type and
 * bytes. Unpacking throws on the first corrupt asset, so no partial set is returned, and a lookup
 * trims the request to a bare path first.
 */
#include "tarnbeck/app/shell/page_assets.hpp"

#include <brotli/decode.h>

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::shell {

namespace {

std::string decompress(const EmbeddedAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) throw Error("out of memory unpacking the page", ErrorKind::kIo);
  std::string out;
  size_t avail_in = asset.brotli.size();
  const uint8_t* next_in = asset.brotli.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[64 * 1024];
  // Each pass refills the 64 KiB buffer and appends what the decoder wrote to it; any other result
  // ends the loop.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  }
  // The decoder is freed before the check below, so a corrupt asset's throw leaves no decoder
  // behind.
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT means the stream was cut short; trailing bytes after a
  // finished stream mean it is not what the build wrote either.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
    throw Error(fmt::format("page asset {} is corrupt", asset.path), ErrorKind::kInvalidInput);
  }
  return out;
}

}  // namespace

PageAssets PageAssets::unpack(std::span<const EmbeddedAsset> assets) {
  PageAssets out;
  for (const auto& asset : assets) {
    // An asset whose path was already seen replaces the earlier one.
    out.assets_.insert_or_assign(asset.path, PageAsset{asset.mime_type, decompress(asset)});
  }
  return out;
}

const PageAsset* PageAssets::find(std::string_view request_path) const {
  const auto cut = request_path.find_first_of("?#");
  // For example, "/index.html?session=1" looks up "/index.html".
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  auto it = assets_.find(request_path);
  return it == assets_.end() ? nullptr : &it->second;
}

}  // namespace tarnbeck::app::shell

#include "tarnbeck/app/shell/window_icon.hpp"

#include <gtk/gtk.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "tarnbeck/app/shell/page_assets.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::shell {
namespace {

std::array<int, 4> rgba(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2], p[3]};
}

// The icon is the program's own image, drawn at every size the window offers:
// a pale rounded square with a teal star, its corners transparent.
TEST(WindowIcon, TheEmbeddedImageIsDrawnAtEverySize) {
  const PageAssets assets = PageAssets::unpack(embedded_page_assets());
  const PageAsset* image = assets.find("/app-icon.svg");
  ASSERT_NE(image, nullptr);
  for (int size : kWindowIconSizes) {
    SCOPED_TRACE(size);
    const Pixbuf icon = icon_pixbuf(image->bytes, size);
    ASSERT_EQ(gdk_pixbuf_get_width(icon.get()), size);
    ASSERT_EQ(gdk_pixbuf_get_height(icon.get()), size);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon.get()));
    // In the image's own 32-unit grid: a corner, the square, the star's middle.
    const auto at = [&](double ux, double uy) {
      return rgba(icon.get(), static_cast<int>(ux * size / 32), static_cast<int>(uy * size / 32));
    };
    EXPECT_EQ(at(0, 0)[3], 0);
    EXPECT_EQ(at(26, 24), (std::array<int, 4>{0xe8, 0xf6, 0xf3, 255}));
    EXPECT_EQ(at(12.5, 17), (std::array<int, 4>{0x11, 0x9d, 0x8e, 255}));
  }
}

TEST(WindowIcon, BytesThatAreNoImageAreRefused) {
  for (const std::string& bytes : {std::string(), std::string("not an image"), std::string("<svg xmlns=")}) {
    SCOPED_TRACE(bytes);
    try {
      icon_pixbuf(bytes, 32);
      ADD_FAILURE() << "drawn";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kInvalidInput);
      EXPECT_EQ(e.message().rfind("draw the window icon: ", 0), 0u) << e.message();
    }
  }
}

}  // namespace
}  // namespace tarnbeck::app::shell

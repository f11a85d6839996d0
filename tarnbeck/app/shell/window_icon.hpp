#pragma once

// The window's icon, drawn from the image the program carries with its page
// (/app-icon.svg), so that it shows whether or not anything was installed
// into the desktop's icon theme.

#include <memory>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWindow GtkWindow;

namespace tarnbeck::app::shell {

class PageAssets;

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const;
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// The sizes the window offers; the desktop picks the one it draws.
inline constexpr int kWindowIconSizes[] = {16, 32, 48, 64, 128, 256};

// image_bytes drawn at size by size pixels, with alpha. Throws tarnbeck::Error
// (invalid input) when the bytes are no image the system can read.
Pixbuf icon_pixbuf(std::string_view image_bytes, int size);

// Gives window the program's icon at every size above. False, with a warning
// logged, when the page carries no icon or it cannot be drawn: the window
// then opens with the desktop's default icon.
bool set_window_icon(GtkWindow* window, const PageAssets& assets);

}  // namespace tarnbeck::app::shell

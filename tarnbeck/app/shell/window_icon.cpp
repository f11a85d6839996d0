#include "tarnbeck/app/shell/window_icon.hpp"

#include <gtk/gtk.h>

#include <string>

#include "tarnbeck/app/shell/page_assets.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/log.hpp"

namespace tarnbeck::app::shell {

namespace {
constexpr std::string_view kLogTarget = "shell";
constexpr std::string_view kIconPath = "/app-icon.svg";
}  // namespace

void PixbufUnref::operator()(GdkPixbuf* pixbuf) const {
  g_object_unref(pixbuf);
}

Pixbuf icon_pixbuf(std::string_view image_bytes, int size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // A vector image is drawn at the size asked for rather than scaled up from
  // its nominal 32 pixels.
  gdk_pixbuf_loader_set_size(loader, size, size);
  GError* error = nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image_bytes.data()),
                                            image_bytes.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
  if (!read) {
    // A failed write or close leaves the loader closed: only the reference is left.
    const std::string reason = error != nullptr ? error->message : "unknown image format";
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    throw Error("draw the window icon: " + reason, ErrorKind::kInvalidInput);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    throw Error("draw the window icon: no image in the bytes", ErrorKind::kInvalidInput);
  }
  // The loader owns the pixbuf; the icon must outlive it. Images without
  // alpha get it, so every size has the same layout.
  Pixbuf out(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  g_object_unref(loader);
  return out;
}

bool set_window_icon(GtkWindow* window, const PageAssets& assets) {
  const PageAsset* image = assets.find(kIconPath);
  if (image == nullptr) {
    base::log_warn(kLogTarget, "the page carries no window icon", {{"path", std::string(kIconPath)}});
    return false;
  }
  GList* icons = nullptr;
  try {
    for (int size : kWindowIconSizes) icons = g_list_append(icons, icon_pixbuf(image->bytes, size).release());
  } catch (const Error& e) {
    g_list_free_full(icons, g_object_unref);
    base::log_warn(kLogTarget, "the window icon cannot be drawn", {{"error", e.message()}});
    return false;
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
  return true;
}

}  // namespace tarnbeck::app::shell

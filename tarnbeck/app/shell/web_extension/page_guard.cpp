// Loaded by the engine into the page's web process. The window decides each
// navigation before it starts, but the engine does not tell it there whether
// the main frame or a frame inside the page is the one navigating, so web
// addresses, which frames show, pass that point. Here, as the request is
// about to go out, the two can be told apart: the main frame's own request is
// for the address the page is now loading. One that is not the application's
// page is turned away before it reaches the network; the window sees the load
// fail and hands the address to the system (main_window.cpp).
//
// Built without the sanitizers and linking nothing of ours: it runs inside
// the engine's own process.

#include "tarnbeck/app/shell/web_extension/page_guard.hpp"

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The application's page under each address it answers to, given by the
// window at start.
std::vector<std::string> page_addresses;

bool is_page(std::string_view uri) {
  for (const std::string& page : page_addresses) {
    if (uri == page) return true;
    if (uri.starts_with(page) && (uri[page.size()] == '?' || uri[page.size()] == '#')) return true;
  }
  return false;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  // While the main frame loads, the page's address is already the one it
  // loads; frames and the page's own resources ask for other addresses.
  const char* loading = webkit_web_page_get_uri(page);
  if (uri == nullptr || loading == nullptr || std::string_view(uri) != loading) return FALSE;
  if (is_page(uri)) return FALSE;
  // Cancelling the request outright would show an empty document in the
  // page's place; a request that fails leaves the page where it is.
  const std::string refused = std::string(tarnbeck::app::shell::kRefusedScheme) + ":" + uri;
  webkit_uri_request_set_uri(request, refused.c_str());
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                 const GVariant* data) {
  if (data == nullptr || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING_ARRAY)) return;
  gsize count = 0;
  const gchar** addresses = g_variant_get_strv(const_cast<GVariant*>(data), &count);
  for (gsize i = 0; i < count; ++i) page_addresses.emplace_back(addresses[i]);
  g_free(addresses);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

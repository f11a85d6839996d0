#include "tarnbeck/app/shell/navigation_policy.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "tarnbeck/base/url.hpp"

namespace tarnbeck::app::shell {

namespace {

bool opens_externally(const base::Url& url) {
  return std::ranges::find(kExternalSchemes, url.scheme()) != kExternalSchemes.end();
}

bool is_web(const base::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// Url::origin() is opaque for schemes it does not know, the page's own
// among them, so the origin is compared by its parts.
bool same_origin(const base::Url& a, const base::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() && !a.host().empty();
}

// The page's scheme serves index.html for "/" as well.
std::string document_path(const base::Url& url) {
  std::string path = url.path();
  return path == "/" ? "/index.html" : path;
}

}  // namespace

bool is_app_page(std::string_view uri, std::string_view page_url) {
  const std::optional<base::Url> to = base::Url::try_parse(uri);
  const std::optional<base::Url> app = base::Url::try_parse(page_url);
  return to && app && same_origin(*to, *app) && document_path(*to) == document_path(*app);
}

bool is_fragment_change(std::string_view target, std::string_view shown) {
  std::optional<base::Url> to = base::Url::try_parse(target);
  std::optional<base::Url> from = base::Url::try_parse(shown);
  if (!to || !from || !to->fragment()) return false;
  to->set_fragment(std::nullopt);
  from->set_fragment(std::nullopt);
  return to->href() == from->href();
}

NavigationVerdict navigation_action(std::string_view target, std::string_view page_url) {
  if (is_app_page(target, page_url)) return NavigationVerdict::kAllow;
  const std::optional<base::Url> to = base::Url::try_parse(target);
  if (!to) return NavigationVerdict::kBlock;
  if (is_web(*to)) return NavigationVerdict::kAllow;
  // A frame never shows mail or phone addresses: only a navigation of the
  // whole window asks for them.
  return opens_externally(*to) ? NavigationVerdict::kOpenExternally : NavigationVerdict::kBlock;
}

NavigationVerdict main_frame_navigation(std::string_view target, std::string_view page_url) {
  if (is_app_page(target, page_url)) return NavigationVerdict::kAllow;
  const std::optional<base::Url> to = base::Url::try_parse(target);
  if (!to) return NavigationVerdict::kBlock;
  return opens_externally(*to) ? NavigationVerdict::kOpenExternally : NavigationVerdict::kBlock;
}

NavigationVerdict new_window_navigation(std::string_view target) {
  const std::optional<base::Url> to = base::Url::try_parse(target);
  if (!to) return NavigationVerdict::kBlock;
  return opens_externally(*to) ? NavigationVerdict::kOpenExternally : NavigationVerdict::kBlock;
}

std::vector<std::string> app_page_addresses(std::string_view page_url) {
  base::Url page = base::Url::parse(page_url);
  page.set_query(std::nullopt);
  page.set_fragment(std::nullopt);
  std::vector<std::string> addresses;
  for (const char* path : {"/", "/index.html"}) {
    page.set_path(path);
    addresses.push_back(page.href());
  }
  return addresses;
}

std::string app_origin_pattern(std::string_view page_url) {
  const base::Url app = base::Url::parse(page_url);
  // Patterns name no port; the native side checks the whole origin of the
  // document a message comes from.
  return app.scheme() + "://" + app.host() + "/*";
}

}  // namespace tarnbeck::app::shell

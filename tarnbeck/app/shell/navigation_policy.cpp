#include "tarnbeck/app/shell/navigation_policy.hpp"

#include <optional>
#include <string>

#include "tarnbeck/base/url.hpp"

namespace tarnbeck::app::shell {

namespace {

// The only kinds of address worth a system handler: web pages, mail and calls.
// A file:, javascript: or custom-scheme address from page content is never
// handed on.
bool opens_externally(const base::Url& url) {
  const std::string scheme = url.scheme();
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// Url::origin() is opaque for schemes it does not know, the page's own
// among them, so the origin is compared by its parts.
bool same_origin(const base::Url& a, const base::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() && !a.host().empty();
}

}  // namespace

NavigationVerdict main_frame_navigation(std::string_view target, std::string_view app_url) {
  const std::optional<base::Url> to = base::Url::try_parse(target);
  const std::optional<base::Url> app = base::Url::try_parse(app_url);
  if (!to || !app) return NavigationVerdict::kBlock;
  if (same_origin(*to, *app)) return NavigationVerdict::kAllow;
  return opens_externally(*to) ? NavigationVerdict::kOpenExternally : NavigationVerdict::kBlock;
}

NavigationVerdict new_window_navigation(std::string_view target) {
  const std::optional<base::Url> to = base::Url::try_parse(target);
  if (!to) return NavigationVerdict::kBlock;
  return opens_externally(*to) ? NavigationVerdict::kOpenExternally : NavigationVerdict::kBlock;
}

}  // namespace tarnbeck::app::shell

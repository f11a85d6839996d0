#pragma once

// What the window does when the page navigates. The page is the whole
// application: a plain click on a link in an assistant message must not
// replace it with a remote site, so a main-frame navigation that leaves the
// page's origin is cancelled and the address handed to the system's browser.
// Frames inside the page are not governed here.

#include <string_view>

namespace tarnbeck::app::shell {

enum class NavigationVerdict {
  kAllow,           // stays on the page's origin
  kOpenExternally,  // cancelled here, opened by the system's default handler
  kBlock,           // cancelled; not a kind of address the system should open for the page
};

// For a navigation of the main frame to target while the page lives at app_url.
NavigationVerdict main_frame_navigation(std::string_view target, std::string_view app_url);

// For a request to open a new window (target "_blank", window.open): the
// application has one window, so it is never opened here.
NavigationVerdict new_window_navigation(std::string_view target);

}  // namespace tarnbeck::app::shell

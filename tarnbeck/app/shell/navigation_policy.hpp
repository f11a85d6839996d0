#pragma once

// What the window does when something navigates. The page is the whole
// application: nothing inside it, neither a link in an assistant message nor
// a frame it shows, may replace it. The main frame shows the application's
// page and nothing else; web, mail and phone addresses it is sent to go to
// the system's handler instead, and every other address is refused.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck::app::shell {

// The only kinds of address worth a system handler: web pages, mail and calls.
// A file:, javascript: or custom-scheme address from page content is never
// handed on. The page's link click handler gets this same list
// (bridge_adapter_script).
inline constexpr std::array<std::string_view, 4> kExternalSchemes{"http", "https", "mailto", "tel"};

enum class NavigationVerdict {
  kAllow,           // goes ahead
  kOpenExternally,  // cancelled here, opened by the system's default handler
  kBlock,           // cancelled; not a kind of address the system should open for the page
};

// Whether uri is the application's page at page_url: the same origin and the
// same document ("/" and "/index.html" are one), whatever query or fragment
// it carries. Another path of the page's own origin is not the page.
bool is_app_page(std::string_view uri, std::string_view page_url);

// Whether going to target from the document at shown only moves to a
// fragment of that document: the same address up to its fragment, and a
// fragment given. Nothing is loaded then.
bool is_fragment_change(std::string_view target, std::string_view shown);

// For a navigation the engine asks about before it starts. It does not say
// there whether the main frame or a frame inside the page is navigating, so
// web addresses go ahead (frames show them) and the main frame is held at
// their response; everything a frame never shows is settled here.
NavigationVerdict navigation_action(std::string_view target, std::string_view page_url);

// For a document about to be shown in the main frame, known at its response
// or its failure.
NavigationVerdict main_frame_navigation(std::string_view target, std::string_view page_url);

// For a request to open a new window (target "_blank", window.open): the
// application has one window, so it is never opened here.
NavigationVerdict new_window_navigation(std::string_view target);

// The addresses under which the engine asks for the page itself, as the web
// process's page guard compares them (a query or fragment may follow).
std::vector<std::string> app_page_addresses(std::string_view page_url);

// The user-script pattern that matches the documents of page_url's origin:
// the bridge's scripts run in those alone.
std::string app_origin_pattern(std::string_view page_url);

}  // namespace tarnbeck::app::shell

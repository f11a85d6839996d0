#include "tarnbeck/app/shell/navigation_policy.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/app/shell/bridge_script.hpp"

namespace tarnbeck::app::shell {
namespace {

constexpr auto kAllow = NavigationVerdict::kAllow;
constexpr auto kExternal = NavigationVerdict::kOpenExternally;
constexpr auto kBlock = NavigationVerdict::kBlock;

constexpr const char* kApp = "tarnbeck://localhost/index.html";
constexpr const char* kDev = "http://localhost:1420";

// Each address as a navigation the engine asks about before it starts (main
// frame or a frame inside the page), and as the main frame's document.
TEST(NavigationPolicy, OnlyThePageItselfIsShownInTheWindow) {
  struct Case {
    const char* target;
    const char* app;
    NavigationVerdict action;
    NavigationVerdict main_frame;
  };
  const Case cases[] = {
      {"tarnbeck://localhost/index.html", kApp, kAllow, kAllow},
      {"tarnbeck://localhost/index.html?x#y", kApp, kAllow, kAllow},
      {"tarnbeck://localhost/", kApp, kAllow, kAllow},
      // The page's own origin, but a blank 404 rather than the page.
      {"tarnbeck://localhost/notes.txt", kApp, kBlock, kBlock},
      {"tarnbeck://localhost/assets/index.js", kApp, kBlock, kBlock},
      {"tarnbeck://elsewhere/index.html", kApp, kBlock, kBlock},
      // Frames show web pages; the window hands them to the system.
      {"https://example.com/docs", kApp, kAllow, kExternal},
      {"http://localhost/index.html", kApp, kAllow, kExternal},
      {"mailto:someone@example.com", kApp, kExternal, kExternal},
      {"tel:+441234", kApp, kExternal, kExternal},
      // Nothing the window shows nor the system should open for the page.
      {"about:blank", kApp, kBlock, kBlock},
      {"foo-bar:x", kApp, kBlock, kBlock},
      {"irc://example.org/x", kApp, kBlock, kBlock},
      {"xmpp:someone@example.org", kApp, kBlock, kBlock},
      {"file:///etc/passwd", kApp, kBlock, kBlock},
      {"javascript:alert(1)", kApp, kBlock, kBlock},
      {"data:text/html,hi", kApp, kBlock, kBlock},
      {"not a url", kApp, kBlock, kBlock},
      // The development server's page is the page in a development build.
      {"http://localhost:1420/", kDev, kAllow, kAllow},
      {"http://localhost:1420/index.html", kDev, kAllow, kAllow},
      {"http://localhost:1420/src/main.tsx", kDev, kAllow, kExternal},
      {"http://localhost:1421/", kDev, kAllow, kExternal},
      {"https://localhost:1420/", kDev, kAllow, kExternal},
      {"tarnbeck://localhost/index.html", kDev, kBlock, kBlock},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_action(c.target, c.app), c.action) << c.target << " from " << c.app;
    EXPECT_EQ(main_frame_navigation(c.target, c.app), c.main_frame) << c.target << " from " << c.app;
    EXPECT_EQ(is_app_page(c.target, c.app), c.main_frame == kAllow) << c.target << " from " << c.app;
  }
}

// The page guard compares the main frame's request with these as strings, so
// they must be spelled as the engine spells the request.
TEST(NavigationPolicy, ThePageGuardKnowsThePageUnderBothItsAddresses) {
  EXPECT_EQ(app_page_addresses(kApp),
            (std::vector<std::string>{"tarnbeck://localhost/", "tarnbeck://localhost/index.html"}));
  EXPECT_EQ(app_page_addresses("http://localhost:1420"),
            (std::vector<std::string>{"http://localhost:1420/", "http://localhost:1420/index.html"}));
  EXPECT_EQ(app_page_addresses("http://localhost:1420/index.html?x#y"),
            (std::vector<std::string>{"http://localhost:1420/", "http://localhost:1420/index.html"}));
}

// Only a move within the shown document leaves the page as it is; anything
// else to the page's address loads it anew.
TEST(NavigationPolicy, AFragmentChangeIsTheSameDocumentAndNothingElseIs) {
  struct Case {
    const char* target;
    const char* shown;
    bool fragment_change;
  };
  const Case cases[] = {
      {"tarnbeck://localhost/index.html#x", kApp, true},
      {"tarnbeck://localhost/index.html#", kApp, true},
      {"tarnbeck://localhost/index.html#y", "tarnbeck://localhost/index.html#x", true},
      {"tarnbeck://localhost/index.html", "tarnbeck://localhost/index.html#x", false},
      {"tarnbeck://localhost/index.html", kApp, false},
      {"tarnbeck://localhost/index.html?x=1#y", kApp, false},
      {"tarnbeck://localhost/index.html#y", "tarnbeck://localhost/index.html?x=1", false},
      // The same page to the policy, but another document to the engine.
      {"tarnbeck://localhost/#x", kApp, false},
      {"https://example.com/#x", kApp, false},
      {"not a url#x", kApp, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fragment_change(c.target, c.shown), c.fragment_change) << c.target;
}

TEST(NavigationPolicy, NewWindowsAreNeverOpenedHere) {
  struct Case {
    const char* target;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"https://example.com/", kExternal},
      {"mailto:a@b.c", kExternal},
      {"tarnbeck://localhost/index.html", kBlock},
      {"file:///home", kBlock},
      {"", kBlock},
  };
  for (const auto& c : cases) EXPECT_EQ(new_window_navigation(c.target), c.verdict) << c.target;
}

// A link click in the page and a navigation of the window hand the same
// kinds of address to the system, as the script the window injects has it.
TEST(NavigationPolicy, ThePagesLinkHandlerOpensWhatThePolicyOpens) {
  const std::string script = bridge_adapter_script();
  const std::string marker = "const external = ";
  const std::size_t at = script.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + marker.size();
  const nlohmann::json list = nlohmann::json::parse(script.substr(from, script.find(';', from) - from));
  for (const char* scheme : {"http", "https", "mailto", "tel", "file", "javascript", "data", "ftp", "tarnbeck"}) {
    const bool script_opens = std::find(list.begin(), list.end(), std::string(scheme) + ":") != list.end();
    EXPECT_EQ(script_opens, new_window_navigation(std::string(scheme) + ":x") == kExternal) << scheme;
  }
}

}  // namespace
}  // namespace tarnbeck::app::shell

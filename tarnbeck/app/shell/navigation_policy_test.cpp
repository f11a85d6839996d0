#include "tarnbeck/app/shell/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace tarnbeck::app::shell {
namespace {

constexpr auto kAllow = NavigationVerdict::kAllow;
constexpr auto kExternal = NavigationVerdict::kOpenExternally;
constexpr auto kBlock = NavigationVerdict::kBlock;

TEST(NavigationPolicy, MainFrameStaysOnThePageOrigin) {
  struct Case {
    const char* target;
    const char* app;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"tarnbeck://localhost/index.html", "tarnbeck://localhost/index.html", kAllow},
      {"tarnbeck://localhost/other?x#y", "tarnbeck://localhost/index.html", kAllow},
      // A link in an assistant message.
      {"https://example.com/docs", "tarnbeck://localhost/index.html", kExternal},
      {"http://localhost/index.html", "tarnbeck://localhost/index.html", kExternal},
      {"mailto:someone@example.com", "tarnbeck://localhost/index.html", kExternal},
      {"tel:+441234", "tarnbeck://localhost/index.html", kExternal},
      // Another host of our own scheme is not the page.
      {"tarnbeck://elsewhere/index.html", "tarnbeck://localhost/index.html", kBlock},
      // Nothing the system should open on the page's behalf.
      {"file:///etc/passwd", "tarnbeck://localhost/index.html", kBlock},
      {"javascript:alert(1)", "tarnbeck://localhost/index.html", kBlock},
      {"about:blank", "tarnbeck://localhost/index.html", kBlock},
      {"data:text/html,hi", "tarnbeck://localhost/index.html", kBlock},
      {"not a url", "tarnbeck://localhost/index.html", kBlock},
      // The development server is the page's origin in a development build.
      {"http://localhost:1420/", "http://localhost:1420", kAllow},
      {"http://localhost:1420/src/main.tsx", "http://localhost:1420", kAllow},
      {"http://localhost:1421/", "http://localhost:1420", kExternal},
      {"https://localhost:1420/", "http://localhost:1420", kExternal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_frame_navigation(c.target, c.app), c.verdict) << c.target << " from " << c.app;
  }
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

}  // namespace
}  // namespace tarnbeck::app::shell

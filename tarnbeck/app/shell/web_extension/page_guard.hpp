#pragma once

// What the page guard (page_guard.cpp, in the web process) and the window
// agree on. A main-frame request the guard stops is sent, instead, to
// kRefusedScheme followed by ":" and the address it was for: a scheme that
// nothing serves, so the load fails at once without touching the network, and
// the window reads the address back from the failure.

#include <string_view>

namespace tarnbeck::app::shell {

inline constexpr std::string_view kRefusedScheme = "tarnbeck-refused";

// The guard's module file, as the build names it (tarnbeck/CMakeLists.txt).
inline constexpr std::string_view kPageGuardFile = "libtarnbeck_page_guard.so";

}  // namespace tarnbeck::app::shell

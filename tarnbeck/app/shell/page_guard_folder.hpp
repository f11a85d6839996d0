#pragma once

// Where the window finds the page guard (web_extension/page_guard.cpp), the
// web process's half of the navigation policy: web-extension/ beside the
// program in a build, ../lib/tarnbeck/web-extension from it once installed.

#include <optional>
#include <string>

namespace tarnbeck::app::shell {

// The folder that holds the guard's module for a program in program_folder.
// A folder there without the module counts as none: the engine would load
// nothing from it, and the window would run unguarded without a word. With
// none found, a warning says that web navigations of the window are stopped
// only at their response, and nullopt comes back.
std::optional<std::string> find_page_guard_folder(const std::string& program_folder);

}  // namespace tarnbeck::app::shell

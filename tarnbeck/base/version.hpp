#pragma once

// The program's version. It is written once, on the project line of the build
// script, which hands it to every component as TARNBECK_VERSION: the device
// sessions the cloud service lists and the cloud client's user agent both
// give this one.

#include <string_view>

namespace tarnbeck::base {

inline constexpr std::string_view kVersion = TARNBECK_VERSION;

}  // namespace tarnbeck::base

#pragma once

// Who the application is and how its one window looks; fixed at build time.

namespace tarnbeck::app::shell {

inline constexpr const char* kProductName = "Tarnbeck";
inline constexpr const char* kAppDescription = "Tarnbeck native client";

inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "Tarnbeck";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 780;
inline constexpr int kWindowMinWidth = 720;
inline constexpr int kWindowMinHeight = 560;

// The page's own origin: a scheme only this application serves.
inline constexpr const char* kPageScheme = "tarnbeck";
inline constexpr const char* kPageUrl = "tarnbeck://localhost/index.html";
// Where a development build loads the page from instead (the page's dev server).
inline constexpr const char* kDevServerUrl = "http://localhost:1420";

}  // namespace tarnbeck::app::shell

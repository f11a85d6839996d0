#pragma once

// Where the application keeps its per-user files: the local database, the
// vault snapshot with its salt, and the device key. On Linux this is the
// identifier's folder under the XDG data home, the counterpart of the
// application-support folder elsewhere.

#include <filesystem>
#include <optional>
#include <string>

namespace tarnbeck::app {

inline constexpr const char* kAppIdentifier = "com.tarnbeck.client";

// The two environment values the folder is derived from, passed in so that
// tests choose the folder without touching the process environment.
struct UserDirs {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
};

// XDG_DATA_HOME and HOME of this process; HOME falls back to the password
// database entry of the current user.
UserDirs user_dirs_from_environment();

// $XDG_DATA_HOME/com.tarnbeck.client, else $HOME/.local/share/com.tarnbeck.client.
// Values that are empty or relative count as unset: a relative one would put
// the user's data wherever the process happens to have been started. Throws
// "unknown path" (kind kNotFound) when neither gives a folder.
std::filesystem::path local_data_dir(const UserDirs& dirs);

}  // namespace tarnbeck::app

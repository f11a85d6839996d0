/*
 * Looks for the guard module first in web-extension beside the program, then in the installed lib
 * folder. It returns the first folder where the module is a regular file.
 */
#include "tarnbeck/app/shell/page_guard_folder.hpp"

#include <filesystem>
#include <system_error>

#include "tarnbeck/app/shell/web_extension/page_guard.hpp"
#include "tarnbeck/base/log.hpp"

namespace tarnbeck::app::shell {

std::optional<std::string> find_page_guard_folder(const std::string& program_folder) {
  namespace fs = std::filesystem;
  const fs::path beside = fs::path(program_folder) / "web-extension";
  const fs::path installed = fs::path(program_folder) / ".." / "lib" / "tarnbeck" / "web-extension";
  for (const fs::path& folder : {beside, installed}) {
    // A failed file check counts as "not here" and does not throw.
    std::error_code ec;
    if (fs::is_regular_file(folder / kPageGuardFile, ec)) return folder.string();
  }
  base::log_warn("shell", "the page guard is missing; web navigations of the window are stopped at their response",
                 {{"folder", beside.string()}, {"installed_folder", installed.string()}});
  return std::nullopt;
}

}  // namespace tarnbeck::app::shell

/*
 * Builds each folder layout under a fresh temporary root, with the program in bin. For each one it
 * checks which folder find_page_guard_folder returns and whether the single warning is logged. The
 * cases cover the build and install places, empty or unrelated folders, and a folder that bears
 * the module's name instead of being the file.
 */
#include "tarnbeck/app/shell/page_guard_folder.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/app/shell/web_extension/page_guard.hpp"
#include "tarnbeck/base/log.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::app::shell {
namespace {

namespace fs = std::filesystem;

// Must match the logged message word for word, because warnings are looked up by their text.
constexpr const char* kMissing = "the page guard is missing; web navigations of the window are stopped at their response";

TEST(PageGuardFolder, OnlyAFolderHoldingTheGuardCountsAndAnythingElseIsSaidAloud) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // made under the layout's root
    std::vector<std::string> folders;
    const char* found;  // relative to the program's folder; nullptr: none
  };
  const Case cases[] = {
      {"a build", {"bin/web-extension/" + std::string(kPageGuardFile)}, {}, "web-extension"},
      {"an install", {"lib/tarnbeck/web-extension/" + std::string(kPageGuardFile)}, {}, "../lib/tarnbeck/web-extension"},
      {"nothing", {}, {}, nullptr},
      {"an empty folder beside the program", {}, {"bin/web-extension"}, nullptr},
      // An empty folder beside the program does not hide an installed guard.
      {"an empty build folder and an install",
       {"lib/tarnbeck/web-extension/" + std::string(kPageGuardFile)},
       {"bin/web-extension"},
       "../lib/tarnbeck/web-extension"},
      {"other files only", {"bin/web-extension/README", "lib/tarnbeck/web-extension/other.so"}, {}, nullptr},
      {"a folder by the guard's name", {}, {"bin/web-extension/" + std::string(kPageGuardFile)}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnbeck::testing::TempDir root{"tb-page-guard"};
    const fs::path program = root.path() / "bin";
    fs::create_directories(program);
    for (const std::string& f : c.folders) fs::create_directories(root.path() / f);
    // The files get placeholder content; the lookup checks only that they exist and are regular
    // files.
    for (const std::string& f : c.files) tarnbeck::testing::write_bytes(root.path() / f, "module");
    // The capture is made anew for each case, so each case sees only its own warnings.
    base::LogCapture log;
    const std::optional<std::string> found = find_page_guard_folder(program.string());
    const auto warnings = log.find(kMissing);
    if (c.found != nullptr) {
      ASSERT_TRUE(found.has_value());
      // Compared lexically as paths, so "bin/../lib/tarnbeck/web-extension" matches without
      // resolving "..".
      EXPECT_EQ(fs::path(*found), program / c.found);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(found, std::nullopt);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, base::LogLevel::Warn);
      // Of the warning's fields, only the build folder is checked.
      EXPECT_EQ(*warnings[0].field("folder"), (program / "web-extension").string());
    }
  }
}

}  // namespace
}  // namespace tarnbeck::app::shell

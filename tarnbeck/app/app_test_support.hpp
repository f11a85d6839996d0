#pragma once

// A router as the shell sets it up, on a data folder in a temp folder, and a
// way to wait for one call's answer.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "tarnbeck/app/cloud_commands.hpp"
#include "tarnbeck/app/cloud_state.hpp"
#include "tarnbeck/app/command_router.hpp"
#include "tarnbeck/app/desktop_state.hpp"
#include "tarnbeck/app/local_commands.hpp"
#include "tarnbeck/app/local_data_dir.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::app::testing {

// Only keeps a broken test from hanging; nothing here waits on time.
inline constexpr auto kGuard = std::chrono::seconds(30);

// The answer a call gives, sync or async. A call not answered within the
// guard fails the test.
inline CommandAnswer call(CommandRouter& router, std::string_view name, std::string_view args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  router.dispatch(name, args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
  if (future.wait_for(kGuard) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return CommandAnswer::failure("<no answer>");
  }
  return future.get();
}

// Whether text is `digits` lower-case hexadecimal digits, with hyphens where
// `pattern` has them ("xxxxxxxx-xxxx-..."): ids and file-name suffixes.
inline bool is_lower_hex(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (pattern[i] == '-') {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}
inline constexpr std::string_view kUuidPattern = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

// The platform name of the system these tests run on, read from the kernel
// rather than from the build, which is what the code under test looks at.
inline std::string running_platform_name() {
  struct utsname names {};
  if (uname(&names) != 0) return "uname failed";
  const std::string system = names.sysname;
  if (system == "Linux") return "linux";
  if (system == "Darwin") return "macos";
  return "unlisted system " + system;
}

// Every command's body, as the application gathers them; dirs is where
// device_vault_config finds the local data folder.
inline CommandBodies app_command_bodies(const UserDirs& dirs) {
  CommandBodies bodies;
  register_local_commands(bodies, dirs);
  register_cloud_commands(bodies);
  return bodies;
}

struct AppFixture {
  tarnbeck::testing::TempDir temp{"tb-app"};
  UserDirs dirs{(temp.path() / "xdg").string(), std::nullopt};
  std::filesystem::path data_dir = local_data_dir(dirs);
  std::filesystem::path folder = temp.path() / "ws";
  CommandRouter router{app_command_bodies(dirs)};

  // The cloud's state is there from the start, disconnected; with_state:
  // register DesktopState as the start-up hook does.
  explicit AppFixture(bool with_state = true) {
    std::filesystem::create_directories(folder);
    router.states().manage(CloudState{});
    if (with_state) router.states().manage(open_desktop_state(data_dir));
  }

  CommandAnswer operator()(std::string_view name, std::string_view args = "{}") {
    return call(router, name, args);
  }
  const DesktopState& desktop() { return *router.states().find<DesktopState>(); }
};

}  // namespace tarnbeck::app::testing

namespace tarnbeck::app {
inline void PrintTo(const CommandAnswer& a, std::ostream* os) {
  *os << (a.ok ? "ok " : "failure ") << a.body;
}
}  // namespace tarnbeck::app

#pragma once

// Start-up: the application is assembled, the embedded page is unpacked, and
// the GTK main loop runs on the main thread. When the loop is ready the window
// `main` is created first and the setup hook runs second, both on the main
// thread; since every page command is served from that thread too, no command
// is answered before setup has returned.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnbeck/app/shell/bridge_dispatcher.hpp"

namespace tarnbeck::app {

// The application's entry point (the executable tarnbeck_app). Returns the
// process's exit status once the window has been closed; a failed start-up
// ends the process with a fatal message instead.
int run(int argc, char** argv);

}  // namespace tarnbeck::app

namespace tarnbeck::app::shell {

struct StartOptions {
  bool automation = false;
  // The page's own origin, or a development server.
  std::string page_url;
};

// --automation allows a WebDriver session; dev_url (TARNBECK_DEV_URL) or a
// build made for the dev server loads the page from there. Unknown arguments
// are refused with a text naming them.
StartOptions parse_start_options(int argc, char** argv, std::optional<std::string> dev_url);

// What the setup hook gets: a way to send events to the page, and to serve
// further plug-in operations (the vault's) over the bridge.
class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  // Pushes `event` once per payload, in order, all in one evaluation on the
  // page, so the page can show them in one render. Main thread only; false
  // once the window is gone.
  virtual bool emit(std::string_view event, const std::vector<std::string>& payloads_json) = 0;
  // Serves "plugin:<plugin>|<operation>" from now on; the page's calls
  // before that were refused.
  virtual void add_operation(const std::string& plugin, const std::string& operation, PluginOperation fn) = 0;
  // Runs `fn` on the main thread when the window closes, before the main
  // loop ends and anything is torn down: the commands still going are
  // cancelled there, so that shutdown does not wait them out.
  virtual void on_close(std::function<void()> fn) = 0;
};

// Runs on the main thread once the window exists; throws to stop start-up.
using SetupHook = std::function<void(ShellHandle&)>;

// Assembles and runs the shell until its window is closed; returns the exit
// status. commands serves every page command that is not a plug-in operation.
// A failing setup ends the process with "Failed to setup app: error
// encountered during setup hook: <text>" on standard error.
int run_shell(const StartOptions& options, CommandHandler commands, SetupHook setup);

// Prints a fatal start-up message and ends the process with a failure status.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tarnbeck::app::shell

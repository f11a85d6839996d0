#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarnbeck/app/local_data_dir.hpp"
#include "tarnbeck/app/shell/app.hpp"
#include "tarnbeck/app/shell/app_identity.hpp"
#include "tarnbeck/app/shell/main_window.hpp"
#include "tarnbeck/app/shell/page_assets.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::shell {

namespace {

// The embedded page, unpacked on the calling thread. The decoder keeps its
// state on the heap and no more than a 64 KiB buffer on the stack, and nothing
// here recurses, so the main thread's stack does. A page that does not unpack
// is a broken build: the process ends before any window exists.
PageAssets unpack_page() {
  std::string why = "unknown failure";
  try {
    return PageAssets::unpack(embedded_page_assets());
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "the application context failed during its creation: %s\n", why.c_str());
  std::exit(101);
}

class Shell final : public ShellHandle {
 public:
  Shell(const StartOptions& options, CommandHandler commands, SetupHook setup)
      : options_(options), bridge_(std::move(commands)), setup_(std::move(setup)) {}

  int run() {
    assets_ = unpack_page();
    g_set_prgname(kAppIdentifier);
    g_set_application_name(kProductName);
    if (!gtk_init_check(nullptr, nullptr)) fatal("run Tarnbeck client: cannot open the display");
    // GDK sets the class from the program name, capitalised ("Com.tarnbeck.
    // client"), while it starts; a desktop could then not match the window to
    // its entry's StartupWMClass.
    gdk_set_program_class(kAppIdentifier);
    g_idle_add(+[](gpointer self) -> gboolean {
      static_cast<Shell*>(self)->on_ready();
      return G_SOURCE_REMOVE;
    }, this);
    gtk_main();
    return 0;
  }

  bool emit(std::string_view event, const std::vector<std::string>& payloads_json) override {
    return window_ != nullptr && window_->emit(event, payloads_json);
  }

  void add_operation(const std::string& plugin, const std::string& operation, PluginOperation fn) override {
    bridge_.add_operation(plugin, operation, std::move(fn));
  }

  void on_close(std::function<void()> fn) override { closing_.push_back(std::move(fn)); }

 private:
  void on_ready() {
    window_ = std::make_unique<MainWindow>(
        WindowOptions{options_.page_url, options_.automation,
                      [this] {
                        for (const auto& fn : closing_) fn();
                        gtk_main_quit();
                      }},
        assets_, bridge_);
    try {
      setup_(*this);
    } catch (const std::exception& e) {
      fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", e.what()));
    }
  }

  StartOptions options_;
  PageAssets assets_;
  BridgeDispatcher bridge_;
  SetupHook setup_;
  std::vector<std::function<void()>> closing_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace

StartOptions parse_start_options(int argc, char** argv, std::optional<std::string> dev_url) {
  StartOptions options;
#ifdef TARNBECK_DEV_SERVER
  options.page_url = kDevServerUrl;
#else
  options.page_url = kPageUrl;
#endif
  if (dev_url && !dev_url->empty()) options.page_url = *dev_url;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.automation = true;
    } else {
      throw Error(fmt::format("unknown argument {}", arg), ErrorKind::kInvalidInput);
    }
  }
  return options;
}

int run_shell(const StartOptions& options, CommandHandler commands, SetupHook setup) {
  Shell shell(options, std::move(commands), std::move(setup));
  return shell.run();
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace tarnbeck::app::shell

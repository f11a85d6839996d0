#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "tarnbeck/app/local_data_dir.hpp"
#include "tarnbeck/app/shell/app.hpp"
#include "tarnbeck/app/shell/app_identity.hpp"
#include "tarnbeck/app/shell/main_window.hpp"
#include "tarnbeck/app/shell/page_assets.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::shell {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// What the start-up thread builds.
struct AppContext {
  std::optional<PageAssets> assets;
  std::exception_ptr failure;
};

void* build_context(void* data) {
  auto* context = static_cast<AppContext*>(data);
  try {
    context->assets.emplace(PageAssets::unpack(embedded_page_assets()));
  } catch (...) {
    context->failure = std::current_exception();
  }
  return nullptr;
}

// Builds the context on a named thread with a stack of its own size, as the
// page unpacking and configuration may recurse deeper than a small default.
AppContext create_context() {
  AppContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", os_error_text(rc)));
  pthread_setname_np(thread, "tarnbeck-context");
  pthread_join(thread, nullptr);
  if (context.failure) {
    std::string why = "unknown failure";
    try {
      std::rethrow_exception(context.failure);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "the application context failed during its creation: %s\n", why.c_str());
    std::exit(101);
  }
  return context;
}

class Shell final : public ShellHandle {
 public:
  Shell(const StartOptions& options, CommandHandler commands, SetupHook setup)
      : options_(options), bridge_(std::move(commands)), setup_(std::move(setup)) {}

  int run() {
    AppContext context = create_context();
    assets_ = std::move(*context.assets);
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

  bool emit(std::string_view event, const std::string& payload_json) override {
    return window_ != nullptr && window_->emit(event, payload_json);
  }

  void add_operation(const std::string& plugin, const std::string& operation, PluginOperation fn) override {
    bridge_.add_operation(plugin, operation, std::move(fn));
  }

 private:
  void on_ready() {
    window_ = std::make_unique<MainWindow>(
        WindowOptions{options_.page_url, options_.automation, [] { gtk_main_quit(); }}, assets_, bridge_);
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

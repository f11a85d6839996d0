#pragma once

// The application's one window, `main`: a GTK window holding the web view that
// shows the page, the page's own scheme serving the embedded assets, the
// bridge's message handler and the navigation policy. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnbeck/app/shell/bridge_dispatcher.hpp"
#include "tarnbeck/app/shell/page_assets.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tarnbeck::app::shell {

struct WindowOptions {
  // kPageUrl, or the development server's address.
  std::string page_url;
  // Lets a WebDriver session drive the window. It opens a loopback port with
  // full control over the page, so only with the --automation flag.
  bool automation = false;
  // Called once when the window has been destroyed (closed by the user or a
  // WebDriver session).
  std::function<void()> on_closed;
};

class MainWindow {
 public:
  // Creates the window and starts loading the page. assets and bridge must
  // outlive the window.
  MainWindow(WindowOptions options, const PageAssets& assets, BridgeDispatcher& bridge);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Sends an event to the page when it listens to it, in call order. False
  // when the window is gone.
  bool emit(std::string_view event, const std::vector<std::string>& payloads_json);

  // nullptr once the window is destroyed.
  GtkWindow* gtk_window() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarnbeck::app::shell

// A bare WebKitGTK window showing the page: the baseline the start-up bench
// weighs the application against. It has what any program showing this page
// in the engine and answering its commands needs, and nothing of ours: a
// window of the same size, a web view with the engine's default settings (so
// the same hardware acceleration policy), the page's built files read from
// disk under a scheme of its own, and the least bridge that answers the page's
// calls: a script message handler with replies, reached from the page's own
// world. It answers every call at once with an error, as there is no core
// behind it, so the page shows the same welcome as the application's first
// start, with the error its first call met.
//
// Usage: bare_webkit_window PAGE_DIST. Prints "first script message answered"
// on stdout once it has answered the page's first call, "page painted" once
// the page has loaded and drawn a frame, then runs until it is killed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path page_dist;

const char* mime_type_of(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const std::filesystem::path file = page_dist / path.substr(1);
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &data, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_type_of(file));
  g_object_unref(stream);
}

// The page's calls, posted straight to the handler; a reply is the JSON text
// of {ok, value} or {ok, error}.
constexpr char kBridge[] = R"((() => {
  const handler = window.webkit.messageHandlers.bare;
  const post = (cmd, args) => handler.postMessage({ cmd, args: args ?? {} }).then((text) => {
    const answer = JSON.parse(text);
    if (!answer.ok) throw answer.error;
    return answer.value;
  });
  window.__TARNBECK__ = Object.freeze({
    invoke: post,
    listen: (event) => post('plugin:event|listen', { event }).then(() => () => Promise.resolve()),
    pickFolder: (options) => post('plugin:dialog|open', options),
  });
})();)";

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer =
      jsc_value_new_string(jsc_value_get_context(message), R"({"ok":false,"error":"no core behind this window"})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  static bool answered_before = false;
  if (!answered_before) {
    answered_before = true;
    std::printf("first script message answered\n");
    std::fflush(stdout);
  }
  return TRUE;
}

void on_painted(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value != nullptr) g_object_unref(value);
  std::printf("page painted\n");
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Resolves once the frame after the load has been produced.
  static const char kTwoFrames[] =
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));";
  webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_webkit_window PAGE_DIST\n");
    return 2;
  }
  page_dist = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

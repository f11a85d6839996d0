// A bare WebKitGTK window showing the page: the baseline the start-up bench
// weighs the application's memory against. It has what any program showing
// this page in the engine needs and nothing of ours: a window of the same size
// and a web view with the engine's default settings (so the same hardware
// acceleration policy), reading the page's built files from disk under a
// scheme of its own. No bridge, no store, no cache model: the page shows the
// same welcome as the application's first start, with a banner saying the
// bridge is missing.
//
// Usage: bare_webkit_window PAGE_DIST. Prints "page painted" on stdout once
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
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

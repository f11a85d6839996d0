#include "tarnbeck/app/shell/main_window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tarnbeck/app/shell/app_identity.hpp"
#include "tarnbeck/app/shell/bridge_script.hpp"
#include "tarnbeck/app/shell/hand_off_gate.hpp"
#include "tarnbeck/app/shell/memory_limits.hpp"
#include "tarnbeck/app/shell/navigation_policy.hpp"
#include "tarnbeck/app/shell/page_draft.hpp"
#include "tarnbeck/app/shell/page_guard_folder.hpp"
#include "tarnbeck/app/shell/reload_backoff.hpp"
#include "tarnbeck/app/shell/web_extension/page_guard.hpp"
#include "tarnbeck/app/shell/window_icon.hpp"
#include "tarnbeck/base/log.hpp"

namespace tarnbeck::app::shell {

namespace {
struct ReplyQueue;
struct PageWatch;
}

struct MainWindow::State {
  WindowOptions options;
  const PageAssets* assets = nullptr;
  BridgeDispatcher* bridge = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The window's own engine context: its memory limits are fixed when it is
  // made. Kept for the life of the process, as the engine's default one is.
  WebKitWebContext* context = nullptr;
  // Whether the main frame's committed document is the application's page:
  // only its messages are answered and only it is sent events.
  bool page_committed = false;
  // Set from a load of the page the shell starts itself until the engine asks
  // about it: no other navigation may replace the page (on_decide_policy).
  bool own_load = false;
  ReloadBackoff reloads{std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::minutes(1)};
  // The timer that loads the page again after its web process ended; set
  // while the window shows the notice instead.
  guint reload_source = 0;
  guint end_web_process_source = 0;
  // The heartbeat that finds a web process that no longer answers (on_watch_tick).
  std::shared_ptr<PageWatch> watch;
  guint watch_source = 0;
  // The shell's own look at its web processes' memory (on_memory_tick), and
  // the resident size in MiB at which it ends one.
  guint memory_source = 0;
  std::uint64_t kill_mib = 0;
  // The web processes last found, and the looks left until they are sought
  // again: reading every thread's children 20 times a second would cost the
  // main loop more than the look itself.
  std::vector<int> web_processes;
  unsigned looks_until_search = 0;
  // Why the shell itself ended the web process, for the log and the notice.
  const char* ending_reason = nullptr;
  HandOffGate hand_offs{std::chrono::seconds(3), 5};
  // A frame asks for hundreds a second: its refusals are logged now and then.
  std::optional<HandOffGate::Clock::time_point> refusal_logged;
  guint quit_signal_source = 0;
  std::shared_ptr<ReplyQueue> replies;
};

namespace {

constexpr std::string_view kLogTarget = "shell";

constexpr const char* kNoticeUri = "about:blank";

// What websites may store on disk (IndexedDB, caches, local storage), as
// fractions of the data folder's volume: each origin, and all of them
// together. The page keeps a few kilobytes; a framed site gets a few hundred
// megabytes on a volume of a hundred gigabytes and more.
constexpr double kOriginStorageRatio = 0.002;
constexpr double kTotalStorageRatio = 0.01;

// Shown while the page waits to be loaded again. Its button loads the page
// at once, a navigation to the page that on_decide_policy lets through only
// while the notice is up.
std::string waiting_notice(const std::string& page_url, long long seconds, const std::string& reason) {
  // A JSON string is a script string too; "</" is written so that it cannot
  // close the script element.
  std::string target = nlohmann::json(page_url).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  for (std::size_t at = 0; (at = target.find("</", at)) != std::string::npos; at += 3) target.replace(at, 2, "<\\/");
  return "<!doctype html><meta charset=\"utf-8\"><title>Tarnbeck</title>"
         "<body style=\"font: 15px sans-serif; margin: 48px\">"
         "<p id=\"notice\">Tarnbeck's page stopped working. It loads again in " +
         std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.") + "</p><p id=\"reason\">" + reason +
         "</p><button id=\"load-now\" type=\"button\">Load it now</button><script>"
         "document.getElementById('load-now').addEventListener('click', () => location.replace(" +
         target + "));</script>";
}

// ---- The page's own scheme ------------------------------------------------

void serve_page_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const PageAssets*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageAsset* asset = assets->find(path != nullptr ? path : "/");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  // The assets live as long as the process, so the stream reads them in place.
  GInputStream* stream = asset != nullptr
                             ? g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                                   static_cast<gssize>(asset->bytes.size()), nullptr)
                             : g_memory_input_stream_new();
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, asset != nullptr ? static_cast<gint64>(asset->bytes.size()) : 0);
  webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset != nullptr ? asset->mime_type.c_str() : "text/plain");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- Bridge ----------------------------------------------------------------

// A reply the page waits for, held until its answer is back on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

// The thread the window was made on, the only one that may call WebKit.
std::thread::id window_thread;

void release_reply(PendingReply* pending) {
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

void finish_reply(PendingReply* pending) {
  if (std::this_thread::get_id() != window_thread) {
    // Its references can only be released on that thread: left as they are.
    base::log_error(kLogTarget, "a command's answer arrived off the window's thread and was dropped");
    return;
  }
  // The reply travels as the JSON text itself, parsed by the page's adapter:
  // an object value would be rebuilt on the way and could lose the key order
  // the record writers gave it.
  JSCValue* value = jsc_value_new_string(pending->context, pending->text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  // The start-up benchmark measures up to this line.
  static bool answered_before = false;
  if (!std::exchange(answered_before, true)) base::log_info(kLogTarget, "first page command answered");
  release_reply(pending);
}

// The replies the page waits for. Commands answer from any thread, some
// after the main loop has ended (the router and the vault join their tasks
// then): an answer only travels to the window's thread through the queue, and
// once the window is gone it is dropped without touching WebKit. Handing the
// answer to g_main_context_invoke would not do: with no loop running, that
// calls back at once, on the calling thread.
struct ReplyQueue {
  std::mutex mutex;
  bool open = true;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, PendingReply*> waiting;

  std::uint64_t add(PendingReply* pending) {
    std::lock_guard lock(mutex);
    waiting.emplace(++next_id, pending);
    return next_id;
  }
  // The reply to answer now; nullptr when the window has gone.
  PendingReply* take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(id);
    if (it == waiting.end()) return nullptr;
    PendingReply* pending = it->second;
    waiting.erase(it);
    return pending;
  }
  // On the window's thread, as the window goes: later answers are dropped,
  // and the replies still waiting are let go without one.
  void close() {
    std::map<std::uint64_t, PendingReply*> left;
    {
      std::lock_guard lock(mutex);
      open = false;
      left.swap(waiting);
    }
    for (auto& [id, pending] : left) release_reply(pending);
  }
};

struct Answer {
  std::shared_ptr<ReplyQueue> queue;
  std::uint64_t id;
  std::string text;
};

gboolean deliver_answer(gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (PendingReply* pending = answer->queue->take(answer->id)) {
    pending->text = std::move(answer->text);
    finish_reply(pending);
  }
  return G_SOURCE_REMOVE;
}

// Called with a command's answer from any thread.
void answer_reply(const std::shared_ptr<ReplyQueue>& queue, std::uint64_t id, std::string text) {
  if (std::this_thread::get_id() == window_thread) {
    if (PendingReply* pending = queue->take(id)) {
      pending->text = std::move(text);
      finish_reply(pending);
    }
    return;
  }
  std::lock_guard lock(queue->mutex);
  if (!queue->open) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_answer, new Answer{queue, id, std::move(text)},
                  [](gpointer data) { delete static_cast<Answer*>(data); });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  // The relay runs only in the page's documents; this holds even if a
  // document of another origin got into the main frame or reached the
  // handler's world some other way.
  if (!state->page_committed) {
    const char* shown = webkit_web_view_get_uri(state->view);
    base::log_warn(kLogTarget, "a message from a document other than the page was refused",
                   {{"uri", shown != nullptr ? shown : ""}});
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  char* json = jsc_value_to_json(message, 0);
  std::string text = json != nullptr ? json : "null";
  g_free(json);
  JSCContext* context = jsc_value_get_context(message);
  // WebKit tears its shared script context down on an idle timer and builds
  // it anew for the next message. Holding it once for the life of the process
  // spares that rebuild, and keeps the teardown (whose inlined library code
  // the sanitizer build misreads as a type mismatch, and aborts on) out of a
  // running application.
  static JSCContext* const kept = JSC_CONTEXT(g_object_ref(context));
  (void)kept;
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), {}};
  const std::uint64_t id = state->replies->add(pending);
  // Async commands answer from their task; WebKit may only be touched from
  // the main thread, so the answer travels there first.
  state->bridge->handle(text, [queue = state->replies, id](std::string reply_json) {
    answer_reply(queue, id, std::move(reply_json));
  });
  return TRUE;
}

// ---- Folder picker ---------------------------------------------------------

void add_folder_picker(MainWindow::State* state) {
  state->bridge->add_operation("dialog", "open", [state](const nlohmann::json& args, CommandResolver reply) {
    const bool directory = args.value("directory", false);
    std::string title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>()
                                                                            : (directory ? "Choose a folder" : "Choose a file");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), state->window != nullptr ? GTK_WINDOW(state->window) : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (auto p = args.find("defaultPath"); p != args.end() && p->is_string()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p->get_ref<const std::string&>().c_str());
    }
    auto* held = new CommandResolver(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* reply = static_cast<CommandResolver*>(data);
                       std::string answer = "null";
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (path != nullptr) answer = nlohmann::json(std::string(path)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                         g_free(path);
                       }
                       (*reply)(CommandAnswer::success(answer));
                       delete reply;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     held);
    gtk_widget_show(dialog);
  });
}

// ---- Navigation ------------------------------------------------------------

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  char* uri = static_cast<char*>(data);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    base::log_warn(kLogTarget, "could not open the address in the system's browser",
                   {{"uri", uri}, {"error", error != nullptr ? error->message : "unknown"}});
    g_clear_error(&error);
  }
  g_free(uri);
}

// Only as many hand-offs as the user pressed for (HandOffGate), and never
// waited for: a launch that takes its time must not hold the window.
void open_externally(MainWindow::State* state, const char* uri) {
  const auto now = HandOffGate::Clock::now();
  if (!state->hand_offs.allow(now)) {
    if (!state->refusal_logged || now - *state->refusal_logged > std::chrono::seconds(5)) {
      state->refusal_logged = now;
      base::log_info(kLogTarget, "an address was not handed to the system: no press of the user's left for it",
                     {{"uri", uri}});
    }
    return;
  }
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, on_launched, g_strdup(uri));
}

// A press of a mouse button or a key that reached the window: nothing a page
// can make. Left for the view to handle as it would.
gboolean on_user_press(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<MainWindow::State*>(data)->hand_offs.activated(HandOffGate::Clock::now());
  return FALSE;
}

const char* request_uri(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

bool refuse(MainWindow::State* state, WebKitPolicyDecision* decision, NavigationVerdict verdict, const char* uri) {
  webkit_policy_decision_ignore(decision);
  base::log_info(kLogTarget, "navigation away from the page stopped", {{"uri", uri}});
  if (verdict == NavigationVerdict::kOpenExternally) open_externally(state, uri);
  return TRUE;
}

// The shell's own loads of the page: at start, and after its web process
// ended. Only these, the notice's button and a reload of the view itself may
// replace the page once it is shown (page_load_allowed). Nothing can come in
// between a load and the engine's question about it: no frame exists yet.
void load_page(MainWindow::State* state) {
  state->own_load = true;
  webkit_web_view_load_uri(state->view, state->options.page_url.c_str());
}

void stop_waiting(MainWindow::State* state) {
  if (state->reload_source == 0) return;
  g_source_remove(state->reload_source);
  state->reload_source = 0;
}

// Whether a navigation to the page itself may go ahead. The shown page holds
// what the user has not saved yet (an edited file, a typed message), and a
// frame inside it, which may show any web page, can send the whole window to
// the page's address with another query, by a form posted to "_top", or back
// through the history. A fragment change within the shown document loads
// nothing and stays harmless.
bool page_load_allowed(MainWindow::State* state, WebKitNavigationAction* action, const char* uri) {
  // The engine may spell the address its own way ("/" added).
  if (std::exchange(state->own_load, false)) return true;
  if (state->reload_source != 0) {
    stop_waiting(state);
    return true;
  }
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) return true;
  const char* shown = webkit_web_view_get_uri(state->view);
  return shown != nullptr && is_fragment_change(uri, shown);
}

// A response that the engine would save to a file instead of showing it: the
// window downloads nothing, and a page in a frame may not write into the
// user's folders. A link with `download` starts no response decision;
// on_download_started stops it, and whatever else starts a download.
bool would_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(decision));
  if (headers == nullptr) return false;
  char* disposition = nullptr;
  const bool attachment = soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                          g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// Every navigation is decided before it starts. The engine does not say at
// that point whether the main frame or a frame inside the page navigates,
// so only web addresses, which frames show, go on from there: the page guard
// in the web process turns the main frame's own away before their request
// goes out (load_page_guard), the response, which does say, stops them should the
// guard be missing, and a failed one never shows an error page in its place
// (on_load_failed). New windows (target "_blank", window.open) never open
// here: the application has one.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      const char* uri = request_uri(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      webkit_policy_decision_ignore(decision);
      if (uri != nullptr && new_window_navigation(uri) == NavigationVerdict::kOpenExternally) {
        open_externally(state, uri);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = request_uri(navigation);
      if (uri == nullptr) uri = "";
      if (state->reload_source != 0 && std::string_view(uri) == kNoticeUri) return FALSE;
      // The history holds nothing the window should go back to: an earlier
      // load of the page, or a notice.
      if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
          (is_app_page(uri, state->options.page_url) && !page_load_allowed(state, action, uri))) {
        webkit_policy_decision_ignore(decision);
        base::log_info(kLogTarget, "a navigation that would replace the page was refused", {{"uri", uri}});
        return TRUE;
      }
      const NavigationVerdict verdict = navigation_action(uri, state->options.page_url);
      return verdict == NavigationVerdict::kAllow ? FALSE : refuse(state, decision, verdict, uri);
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (uri == nullptr) uri = "";
      if (state->reload_source != 0 && std::string_view(uri) == kNoticeUri) return FALSE;
      if (would_download(response)) {
        webkit_policy_decision_ignore(decision);
        base::log_info(kLogTarget, "a download was refused", {{"uri", uri}});
        return TRUE;
      }
      // What the engine shows, frames decide for themselves; the default
      // would download the rest.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      const NavigationVerdict verdict = main_frame_navigation(uri, state->options.page_url);
      return verdict == NavigationVerdict::kAllow ? FALSE : refuse(state, decision, verdict, uri);
    }
    default:
      return FALSE;
  }
}

// The page's link clicks (see bridge_adapter.js) arrive here; only addresses
// the system should open for a page are opened.
void add_link_opener(MainWindow::State* state) {
  state->bridge->add_operation("opener", "open_url", [state](const nlohmann::json& args, CommandResolver reply) {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      reply(CommandAnswer::failure("missing or invalid `url`"));
      return;
    }
    const std::string& target = url->get_ref<const std::string&>();
    if (new_window_navigation(target) != NavigationVerdict::kOpenExternally) {
      reply(CommandAnswer::failure("cannot open " + target));
      return;
    }
    open_externally(state, target.c_str());
    reply(CommandAnswer::success("null"));
  });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  // A page that loads anew has none of the old page's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) {
    state->bridge->listeners().clear();
    const char* uri = webkit_web_view_get_uri(view);
    state->page_committed = uri != nullptr && is_app_page(uri, state->options.page_url);
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    base::log_debug(kLogTarget, "page loaded", {{"uri", uri != nullptr ? uri : ""}});
  }
}

// Handled in full: the engine's error page would otherwise take the main
// frame's place, and with it the application's.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  // Refusals at the response end this way too, their address already handed on.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return TRUE;
  }
  // The page guard turns the main frame's web navigations away before they
  // go out; they, like any that failed on the way, go to the system's handler.
  std::string_view failed = uri != nullptr ? uri : "";
  if (failed.starts_with(kRefusedScheme) && failed.substr(kRefusedScheme.size()).starts_with(':')) {
    failed.remove_prefix(kRefusedScheme.size() + 1);
  }
  const std::string target(failed);
  if (main_frame_navigation(target, state->options.page_url) == NavigationVerdict::kOpenExternally) {
    base::log_info(kLogTarget, "navigation away from the page stopped", {{"uri", target}});
    open_externally(state, target.c_str());
    return TRUE;
  }
  base::log_error(kLogTarget, "the page failed to load", {{"uri", target}, {"error", error->message}});
  return TRUE;
}

gboolean on_reload_due(gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  state->reload_source = 0;
  load_page(state);
  return G_SOURCE_REMOVE;
}

// A web process that ends leaves the window blank, whatever ended it (an
// engine fault, the memory limit, a framed page that trips the engine into
// ending it); the page starts afresh in a new one. It always comes back, after
// a pause that grows while the ends keep coming (ReloadBackoff); meanwhile
// the window says so, with a button that loads it at once.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  // The shell's own reason first: a process it killed reads as crashed.
  const char* why = state->ending_reason != nullptr                      ? state->ending_reason
                    : reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                          : "was ended";
  state->ending_reason = nullptr;
  base::log_error(kLogTarget, "the page's web process ended", {{"reason", why}});
  state->page_committed = false;
  // The notice's own process ended: its timer still runs.
  if (state->reload_source != 0) return;
  const auto pause = state->reloads.after_end(ReloadBackoff::Clock::now());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
  base::log_info(kLogTarget, "the page loads again after a pause", {{"pause_ms", static_cast<long long>(ms)}});
  state->reload_source = g_timeout_add(static_cast<guint>(ms), on_reload_due, state);
  const std::string notice =
      waiting_notice(state->options.page_url, (ms + 999) / 1000, std::string("Its process ") + why + ".");
  webkit_web_view_load_html(view, notice.c_str(), kNoticeUri);
}

// A script that never returns, in the page or in any frame of it (they all
// share the one web process), leaves the page frozen for good: no click, no
// command answer, no event gets through, and the engine notices only when it
// waits for an answer to input. So the shell asks itself: while the page is
// shown, a trivial script in the shell's own world goes to the process every
// second, and one left unanswered for a few seconds ends the process, from
// which the page recovers as from any other end.
constexpr auto kUnresponsiveGrace = std::chrono::seconds(8);

struct PageWatch {
  // Counts the probes, so that the answer to one given up on changes nothing.
  unsigned generation = 0;
  // When the probe on its way was sent; empty when none is.
  std::optional<std::chrono::steady_clock::time_point> sent;
};

struct Probe {
  std::shared_ptr<PageWatch> watch;
  unsigned generation;
};

void on_probe_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  // An error too is an answer: the process ran the script or is gone.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value != nullptr) g_object_unref(value);
  if (probe->watch->generation == probe->generation) probe->watch->sent.reset();
}

gboolean on_watch_tick(gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  PageWatch& watch = *state->watch;
  const auto now = std::chrono::steady_clock::now();
  if (state->view == nullptr || !state->page_committed) {
    watch.sent.reset();
    ++watch.generation;
    return G_SOURCE_CONTINUE;
  }
  if (!watch.sent) {
    watch.sent = now;
    webkit_web_view_evaluate_javascript(state->view, "0", -1, kBridgeWorld, nullptr, nullptr, on_probe_answered,
                                        new Probe{state->watch, ++watch.generation});
    return G_SOURCE_CONTINUE;
  }
  if (now - *watch.sent < kUnresponsiveGrace) return G_SOURCE_CONTINUE;
  watch.sent.reset();
  ++watch.generation;
  base::log_error(kLogTarget, "the page's web process stopped responding and is ended",
                  {{"seconds", static_cast<long long>(kUnresponsiveGrace.count())}});
  state->ending_reason = "stopped responding";
  webkit_web_view_terminate_web_process(state->view);
  return G_SOURCE_CONTINUE;
}

// The engine looks at a web process's memory from a timer of that process's
// own main thread, the one a framed page's scripts run on: a page that
// allocates without pause, on a busy machine, held that look back until the
// process had passed its kill mark by over a gigabyte and its limit with it.
// The shell looks too, from its own main loop, which no page can hold, and
// ends a web process of its own at the same mark.
constexpr guint kMemoryLookMs = 50;

std::vector<int> own_web_processes() {
  std::vector<int> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream children(task.path() / "children");
    int pid = 0;
    while (children >> pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind("WebKitWebProces", 0) == 0) found.push_back(pid);
    }
  }
  return found;
}

// Empty once the process is gone.
std::optional<std::uint64_t> resident_mib(int pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE)) / (1024 * 1024);
}

// Sought again once a second, or at once when one of them is gone: a new
// process starts small, far below the mark.
constexpr unsigned kLooksPerSearch = 1000 / kMemoryLookMs;

gboolean on_memory_tick(gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (state->looks_until_search == 0) {
    state->web_processes = own_web_processes();
    state->looks_until_search = kLooksPerSearch;
  }
  --state->looks_until_search;
  for (const int pid : state->web_processes) {
    const std::optional<std::uint64_t> mib = resident_mib(pid);
    if (!mib) state->looks_until_search = 0;
    if (!mib || *mib < state->kill_mib) continue;
    base::log_error(kLogTarget, "a web process passed its memory mark and is ended",
                    {{"resident_mib", static_cast<long long>(*mib)},
                     {"mark_mib", static_cast<long long>(state->kill_mib)}});
    state->ending_reason = "exceeded its memory limit";
    kill(pid, SIGKILL);
  }
  return G_SOURCE_CONTINUE;
}

void on_responsiveness_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (!webkit_web_view_get_is_web_process_responsive(view)) {
    base::log_warn(kLogTarget, "the page's web process does not respond");
  }
}

// The page prints nothing, and the print dialog is modal: a framed site that
// prints in a loop would hold the page behind one dialog after another.
// Answered as handled, with no dialog.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  base::log_info(kLogTarget, "a script's request to print was ignored");
  return TRUE;
}

// The engine context of the window, with limits on the memory of its web
// and network processes and on what websites may store: by default there is
// none, and a framed site could take all the machine's memory or disk.
WebKitWebContext* new_web_context() {
  const MemoryLimits limits = memory_limits_for(physical_memory_bytes());
  auto settings_with = [&limits](unsigned limit_mib) {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, limit_mib);
    // The engine checks each threshold against the others as it is set.
    webkit_memory_pressure_settings_set_strict_threshold(settings, limits.strict);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, limits.conservative);
    webkit_memory_pressure_settings_set_kill_threshold(settings, limits.kill);
    webkit_memory_pressure_settings_set_poll_interval(settings, limits.poll_seconds);
    return settings;
  };
  // Before any network process starts: only those started later get it.
  WebKitMemoryPressureSettings* network = settings_with(limits.network_mib);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  // The same folders as the engine's default data manager; what a site
  // stores is bounded per origin and in all, as fractions of the volume.
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "origin-storage-ratio", kOriginStorageRatio, "total-storage-ratio",
      kTotalStorageRatio, nullptr));
  WebKitMemoryPressureSettings* web = settings_with(limits.web_mib);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  g_object_unref(data);
  base::log_info(kLogTarget, "memory limits",
                 {{"web_process_mib", static_cast<long long>(limits.web_mib)},
                  {"network_process_mib", static_cast<long long>(limits.network_mib)},
                  {"kill_at", std::to_string(limits.kill)}});
  return context;
}

// Under automation only: ends the web process as a fault would, for the
// end-to-end test of the reload. A signal, which no page can send; SIGUSR2,
// since the engine's own collector stops threads with SIGUSR1 in this process
// too, and taking that one from it froze the window at its next collection.
gboolean on_end_web_process_signal(gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (state->view != nullptr) webkit_web_view_terminate_web_process(state->view);
  return G_SOURCE_CONTINUE;
}

// The web process's half of the navigation policy (web_extension/
// page_guard.cpp): web-extension/ beside the binary in a build,
// ../lib/tarnbeck/web-extension from it once installed. Without it the main
// frame's web navigations are still stopped, only at their response, after
// the request went out.
void load_page_guard(WebKitWebContext* context, const std::string& page_url) {
  char* binary = g_file_read_link("/proc/self/exe", nullptr);
  if (binary == nullptr) return;
  char* folder = g_path_get_dirname(binary);
  const std::optional<std::string> guard_folder = find_page_guard_folder(folder);
  g_free(folder);
  g_free(binary);
  if (!guard_folder) return;
  webkit_web_context_set_web_extensions_directory(context, guard_folder->c_str());
  std::vector<const char*> addresses;
  const std::vector<std::string> pages = app_page_addresses(page_url);
  for (const std::string& page : pages) addresses.push_back(page.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_strv(addresses.data(), static_cast<gssize>(addresses.size())));
}

// The window downloads nothing: the page has no use for it, and a page in a
// frame would otherwise write what it likes into the user's download folder
// without a click. Stopped as it starts, before the engine has chosen a file.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  base::log_info(kLogTarget, "a download was refused", {{"uri", uri != nullptr ? uri : ""}});
  webkit_download_cancel(download);
}

// The page uses no script dialogs, and one from a frame is modal for the
// whole page: a frame that raises them in a loop would hold the page for as
// long as it likes. None is shown; each is answered at once as dismissed
// (confirm false, prompt null). Leaving a document is never held up by one:
// the only loads left in the main frame are the shell's own.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  }
  return TRUE;
}

// ---- Automation ------------------------------------------------------------

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  return state->view != nullptr ? GTK_WIDGET(state->view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// What a script's window.close() asks for, from the page or, through
// top.close(), from any frame inside it. Only the window's own close (the
// window manager's close request, or quitting) ends the application.
void on_view_close(WebKitWebView*, gpointer) {
  base::log_info(kLogTarget, "a script's request to close the window was ignored");
}

// SIGTERM quits as closing the window does, so that whoever ends the process
// (a session's logout, the window suites) gets the same orderly end.
gboolean on_quit_signal(gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  if (state->window != nullptr) gtk_widget_destroy(state->window);
  return G_SOURCE_CONTINUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<MainWindow::State*>(data);
  state->replies->close();
  state->window = nullptr;
  state->view = nullptr;
  if (state->options.on_closed) state->options.on_closed();
}

}  // namespace

MainWindow::MainWindow(WindowOptions options, const PageAssets& assets, BridgeDispatcher& bridge)
    : state_(std::make_unique<State>()) {
  State* s = state_.get();
  window_thread = std::this_thread::get_id();
  s->replies = std::make_shared<ReplyQueue>();
  s->watch = std::make_shared<PageWatch>();
  s->options = std::move(options);
  s->assets = &assets;
  s->bridge = &bridge;

  s->context = new_web_context();
  WebKitWebContext* context = s->context;
  // One page from memory, no browsing: the engine's large page and resource
  // caches would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page_asset, const_cast<PageAssets*>(&assets),
                                         nullptr);
  load_page_guard(context, s->options.page_url);
  if (s->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), s);
    s->end_web_process_source = g_unix_signal_add(SIGUSR2, on_end_web_process_signal, s);
  }
  s->quit_signal_source = g_unix_signal_add(SIGTERM, on_quit_signal, s);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), s);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, kBridgeWorld);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                   G_CALLBACK(on_script_message), s);
  const std::string relay(bridge_relay_script());
  const std::string adapter = bridge_adapter_script();
  // Only the page's own documents get the bridge: any other document in the
  // main frame, were one ever to get there, finds no way to the native side.
  const std::string origin = app_origin_pattern(s->options.page_url);
  const char* const page_only[] = {origin.c_str(), nullptr};
  WebKitUserScript* scripts[] = {
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, page_only, nullptr),
      webkit_user_script_new(adapter.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr),
  };
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", s->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  // The engine's own hardware acceleration policy stays: only composited
  // layers draw the top bar's and the dialogs' backdrop blurs. Their GL context
  // costs the web process memory, which bench/startup_bench weighs against a
  // bare WebKitGTK window that pays the same.
  WebKitSettings* settings = webkit_web_view_get_settings(s->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(s->view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(s->view, "load-changed", G_CALLBACK(on_load_changed), s);
  g_signal_connect(s->view, "load-failed", G_CALLBACK(on_load_failed), s);
  g_signal_connect(s->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), s);
  g_signal_connect(s->view, "close", G_CALLBACK(on_view_close), s);
  g_signal_connect(s->view, "script-dialog", G_CALLBACK(on_script_dialog), s);
  g_signal_connect(s->view, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness_changed), s);
  g_signal_connect(s->view, "print", G_CALLBACK(on_print), s);
  gtk_widget_add_events(GTK_WIDGET(s->view), GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(s->view, "button-press-event", G_CALLBACK(on_user_press), s);
  g_signal_connect(s->view, "key-press-event", G_CALLBACK(on_user_press), s);

  s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(s->window, kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(s->window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(s->window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(s->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(s->window), GTK_WIN_POS_CENTER);
  // From the program's own image: a name in the icon theme shows only where
  // something installed that name.
  set_window_icon(GTK_WINDOW(s->window), assets);
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  g_signal_connect(s->window, "destroy", G_CALLBACK(on_window_destroy), s);
  add_folder_picker(s);
  add_link_opener(s);
  add_page_draft(bridge);

  load_page(s);
  gtk_widget_show_all(s->window);
  s->watch_source = g_timeout_add_seconds(1, on_watch_tick, s);
  const MemoryLimits limits = memory_limits_for(physical_memory_bytes());
  s->kill_mib = static_cast<std::uint64_t>(limits.web_mib * limits.kill);
  s->memory_source = g_timeout_add(kMemoryLookMs, on_memory_tick, s);
}

MainWindow::~MainWindow() {
  state_->replies->close();
  if (state_->end_web_process_source != 0) g_source_remove(state_->end_web_process_source);
  if (state_->quit_signal_source != 0) g_source_remove(state_->quit_signal_source);
  stop_waiting(state_.get());
  if (state_->watch_source != 0) g_source_remove(state_->watch_source);
  if (state_->memory_source != 0) g_source_remove(state_->memory_source);
  g_signal_handlers_disconnect_by_data(state_->context, state_.get());
  if (state_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(state_->window, state_.get());
    if (state_->view != nullptr) g_signal_handlers_disconnect_by_data(state_->view, state_.get());
    gtk_widget_destroy(state_->window);
  }
}

bool MainWindow::emit(std::string_view event, const std::vector<std::string>& payloads_json) {
  if (state_->view == nullptr) return false;
  if (payloads_json.empty() || !state_->page_committed || !state_->bridge->listeners().has_listener(event)) return true;
  // One script for them all: each evaluation is a task of its own, and the
  // page paints only after the last queued one.
  std::string script = "if(window.__TARNBECK__){const d=window.__TARNBECK__.dispatch,e=" +
                       nlohmann::json(std::string(event)).dump() + ";";
  for (const auto& payload : payloads_json) script += "d(e," + payload + ");";
  script += "}";
  webkit_web_view_evaluate_javascript(state_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return true;
}

GtkWindow* MainWindow::gtk_window() const {
  return state_->window != nullptr ? GTK_WINDOW(state_->window) : nullptr;
}

}  // namespace tarnbeck::app::shell

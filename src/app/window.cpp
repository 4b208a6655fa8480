/*
 * Opens a GTK window with a web view on the bridge's page and runs the main loop until the window
 * is destroyed or a termination signal arrives. The view is held to the bridge's origin by a
 * policy callback. Dialog requests come in through a callback set on the bridge, wait as jobs in
 * the main loop's idle queue, and are answered with JSON text. The callback is removed once the
 * loop has ended, before the window is released.
 */
#include "app/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include <boost/json.hpp>

#include "app/bridge.hpp"
#include "app/version.hpp"
#include "app/window_view.hpp"
#include "core/json.hpp"

namespace json = mvk::core::json;

namespace mvk::app {
namespace {

// Lives on the stack of run_window_here, and the signal handlers get a pointer to it, so it must
// last as long as the main loop runs.
struct WindowContext {
  std::string origin;
  GtkWindow* window = nullptr;
};

// Navigation stays on the page's own origin; new windows are never opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    const std::string u = uri ? uri : "";
    // The slash is part of the comparison because a bare prefix would also match a longer port: an
    // origin ending in :80 would let :8080 through.
    if (u.rfind(ctx->origin + "/", 0) != 0 && u != ctx->origin) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default handling, which also covers the other decision
  // types.
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu (it would offer the inspector)
}

// A missing key, a value of another type or options that are no object give empty text; flag_of
// gives false in the same cases.
std::string text_of(const json::Value& options, const char* key) {
  if (const auto* o = options.if_object())
    if (const auto* v = o->if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return {};
}
bool flag_of(const json::Value& options, const char* key) {
  if (const auto* o = options.if_object())
    if (const auto* v = o->if_contains(key); v && v->is_bool()) return v->get_bool();
  return false;
}

// The folder a file dialog opens in: the one of the last path chosen in this run, else the home
// folder (never the program's working folder, which means nothing to the person).
std::string& last_folder() {
  static std::string folder;
  return folder;
}

// Runs one dialog on the GTK thread and answers with a path, a list of paths or null.
std::string show_dialog(GtkWindow* parent, const std::string& op, const json::Value& options) {
  const bool save = op == "save";
  const bool directory = !save && flag_of(options, "directory");
  const bool multiple = !save && flag_of(options, "multiple");
  std::string title = text_of(options, "title");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.empty() ? nullptr : title.c_str(), parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_current_folder(chooser, last_folder().empty() ? g_get_home_dir() : last_folder().c_str());
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::string def = text_of(options, "defaultPath");
    if (!def.empty()) {
      // A name with a slash is taken as a path, which also selects its folder; a bare name only
      // fills the name field and keeps the folder set above.
      if (def.find('/') != std::string::npos) gtk_file_chooser_set_filename(chooser, def.c_str());
      else gtk_file_chooser_set_current_name(chooser, def.c_str());
    }
  }
  if (const auto* o = options.if_object())
    if (const auto* filters = o->if_contains("filters"); filters && filters->is_array())
      for (const auto& f : filters->get_array()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
        if (const auto* fo = f.if_object())
          if (const auto* exts = fo->if_contains("extensions"); exts && exts->is_array())
            for (const auto& e : exts->get_array())
              if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + std::string(e.get_string())).c_str());
        // The chooser takes over the new filter's floating reference, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
      }
  std::string answer = "null";
  // gtk_dialog_run spins a nested main loop, so other events and idle jobs can run before it
  // returns.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    boost::json::array paths;
    if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
      last_folder() = folder;
      g_free(folder);
    }
    for (GSList* l = files; l; l = l->next) {
      paths.emplace_back(static_cast<const char*>(l->data));
      // The list and its strings belong to the caller; each string is freed once the JSON array
      // has its own copy.
      g_free(l->data);
    }
    g_slist_free(files);
    // With multiple set the answer is an array even for a single file; otherwise it is one string.
    // Cancelling leaves null.
    if (multiple) answer = boost::json::serialize(paths);
    else if (!paths.empty()) answer = boost::json::serialize(paths[0]);
  }
  gtk_widget_destroy(dialog);
  return answer;
}

// Carries one request from the bridge's callback to the main loop. The job owns its text, options
// and reply function, but not the parent window.
struct DialogJob {
  GtkWindow* parent;
  std::string op;
  json::Value options;
  std::function<void(std::string)> done;
};

}  // namespace

namespace {
int run_window_here(Bridge& bridge, const std::filesystem::path& data_dir) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Maravelkin: cannot open the display (try --no-window)\n");
    return 1;
  }
  WindowContext ctx;
  ctx.origin = bridge.origin();

  AppWindow app = make_app_window(data_dir.string(), std::string(kProductName).c_str());
  GtkWidget* window = app.window;
  WebKitWebView* view = app.view;
  ctx.window = GTK_WINDOW(window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &ctx);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // SIGTERM, SIGINT and SIGHUP end the main loop: the quit then runs as when the window closes.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          // Keeps the signal source installed, so a later signal is still caught instead of going
          // unhandled.
          return G_SOURCE_CONTINUE;
        },
        nullptr);

  bridge.set_dialogs([parent = GTK_WINDOW(window)](std::string op, json::Value options, std::function<void(std::string)> done) {
    auto* job = new DialogJob{parent, std::move(op), std::move(options), std::move(done)};
    // GTK must be used from the thread that runs its main loop; g_idle_add may be called from
    // another thread and hands the job over. The unique_ptr then frees the job after the reply.
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<DialogJob> j(static_cast<DialogJob*>(p));
          j->done(show_dialog(j->parent, j->op, j->options));
          return G_SOURCE_REMOVE;
        },
        job);
  });

  // Loading starts after the handlers are connected, so the first navigation already passes
  // on_decide_policy.
  webkit_web_view_load_uri(view, bridge.page_url().c_str());
  gtk_widget_show_all(window);
  gtk_main();
  // The callback holds the window pointer, so it is taken back before the window is released.
  bridge.set_dialogs(nullptr);
  release_app_window(app);
  return 0;
}

}  // namespace
}  // namespace mvk::app

// The entry the program looks up after loading this module (window_loader.cpp).
extern "C" __attribute__((visibility("default"))) int mvk_run_window(mvk::app::Bridge* bridge, const char* data_dir) {
  // The bridge is dereferenced at once, so it must not be null, and it must outlive the call,
  // which lasts until the window is gone.
  return mvk::app::run_window_here(*bridge, data_dir);
}

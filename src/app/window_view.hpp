#pragma once
// The window and its web view as the application makes them: a web context of its own with its
// data and cache folders and no proxy, the view's settings, the title, the size and the position.
// bench_blank_window makes its window through the same function, so that what the benchmarks
// measure beside us (bench/startup, bench/page_output) is the engine as the application runs it.
// Only the window module and that benchmark include this header (they link GTK and WebKit).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/window_painting.hpp"

namespace mvk::app {

struct AppWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* manager = nullptr;
};

// The window (1400x860, at least 960x600, centred) holding its web view; not shown yet. The web
// data lives under DATA_DIR/webview and DATA_DIR/webview-cache.
inline AppWindow make_app_window(const std::string& data_dir, const char* title) {
  choose_window_painting();
  AppWindow w;
  const std::string base = data_dir + "/webview";
  const std::string cache = data_dir + "/webview-cache";
  w.manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(w.manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  w.context = webkit_web_context_new_with_website_data_manager(w.manager);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), title);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 1400, 860);
  GdkGeometry hints{};
  hints.min_width = 960;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);

  w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(w.context));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  return w;
}

// Drops the context and the data manager once the main loop has ended.
inline void release_app_window(AppWindow& w) {
  g_clear_object(&w.context);
  g_clear_object(&w.manager);
}

}  // namespace mvk::app

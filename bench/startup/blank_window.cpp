// The application's WebKitGTK window (made by the application's own make_app_window, its web
// data in a fresh temporary folder) loading about:blank: prints "loaded <unix ns>" when the load
// has finished, waits two seconds idle, prints "rss_kib <n>" and exits.
//
//   bench_blank_window --hold: the same, but after "rss_kib" stays open until its standard input
//   closes (bench/startup measures the whole process tree meanwhile).
//   bench_blank_window URL: loads URL instead and runs until it is stopped (bench/page_output
//   runs its pages in it; they report to their own server).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/window_view.hpp"

namespace {

bool g_hold = false;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer page) {
  if (event != WEBKIT_LOAD_FINISHED || page) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::printf("loaded %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  std::fflush(stdout);
  g_timeout_add(2000, [](gpointer) -> gboolean {
    std::printf("rss_kib %ld\n", rss_kib());
    std::fflush(stdout);
    if (!g_hold) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), [](gint fd, GIOCondition, gpointer) -> gboolean {
      char buf[256];
      if (::read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  char folder[] = "/tmp/mvk-blank-window-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  mvk::app::AppWindow app = mvk::app::make_app_window(folder, "blank window");
  g_hold = argc > 1 && std::string(argv[1]) == "--hold";
  const char* url = argc > 1 && !g_hold ? argv[1] : nullptr;
  g_signal_connect(app.view, "load-changed", G_CALLBACK(on_load), const_cast<char*>(url));
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  }, nullptr);
  webkit_web_view_load_uri(app.view, url ? url : "about:blank");
  gtk_widget_show_all(app.window);
  gtk_main();
  mvk::app::release_app_window(app);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}

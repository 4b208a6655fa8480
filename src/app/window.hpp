#pragma once
// The one window: WebKitGTK on the bridge's page address.
#include <filesystem>

namespace mvk::app {

class Bridge;

// Opens the window (1400x860, at least 960x600, centred), runs the GTK main loop until it is
// closed and returns the exit status. Dialog requests of the page are shown by GTK.
int run_window(Bridge& bridge, const std::filesystem::path& data_dir);

// Starts loading the window's libraries in the background, so that run_window() later finds
// them loaded; called once at start, before the core's own start-up. Does nothing in a build
// without a window.
void preload_window();

}  // namespace mvk::app

#pragma once
// The one window: WebKitGTK on the bridge's page address.
#include <filesystem>

namespace mvk::app {

class Bridge;

// Opens the window (1400x860, at least 960x600, centred), runs the GTK main loop until it is
// closed and returns the exit status. Dialog requests of the page are shown by GTK.
int run_window(Bridge& bridge, const std::filesystem::path& data_dir);

}  // namespace mvk::app

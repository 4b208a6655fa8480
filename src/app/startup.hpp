#pragma once
// Start-up: data folder, log, database, default folders, state, pruning, then the bridge and
// the window (or, with --no-window, the page address on the standard output).
#include <filesystem>
#include <optional>
#include <string>

#include "app/update_state.hpp"

namespace mvk::app {

struct StartOptions {
  bool window = true;
};

// $XDG_DATA_HOME (when absolute), else ~/.local/share, joined with the application identifier.
std::optional<std::filesystem::path> data_folder();

// The process entry; returns the exit status. The first form checks releases against the trust
// this program was built with; the second (test builds of the program) against `update_trust`.
int run(int argc, char** argv);
int run(int argc, char** argv, UpdateTrust update_trust);

}  // namespace mvk::app

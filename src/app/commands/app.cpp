// app_info, settings_get, settings_set.
#include <string>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "app/version.hpp"

namespace mvk::app {

std::string app_info_json(const AppState& state) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object()
      .field("version", kVersion)
      .field("schemaVersion", kSchemaVersion)
      .field("platform", kPlatform)
      .field("arch", kArch)
      .field("defaultDownloadDir", state.paths.download_dir.string())
      .field("defaultSessionLogDir", state.paths.session_log_dir.string())
      .end_object();
  return out;
}

void register_app_commands(Dispatcher& d) {
  d.task("app_info", [](Call& call) -> Task { co_return Reply(app_info_json(call.state)); });
}

}  // namespace mvk::app

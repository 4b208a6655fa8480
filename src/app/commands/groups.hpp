#pragma once
// One registration function per command group (src/app/commands/<group>.cpp); groups.cpp calls
// them all. Add a group: declare it here, add one line to register_all_commands.
namespace mvk::app {

class Dispatcher;

void register_app_commands(Dispatcher& d);  // app_info, settings_get, settings_set

void register_all_commands(Dispatcher& d);

}  // namespace mvk::app

#include "app/commands/groups.hpp"

#include "app/command.hpp"

namespace mvk::app {

void register_all_commands(Dispatcher& d) {
  register_app_commands(d);
}

}  // namespace mvk::app

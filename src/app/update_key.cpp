// The update key is a build setting (CMake cache variable MVK_UPDATE_PUBLIC_KEY), compiled into
// this one file only.
#include "app/update_state.hpp"

#ifndef MVK_UPDATE_PUBLIC_KEY
#define MVK_UPDATE_PUBLIC_KEY ""
#endif

namespace mvk::app {

UpdateTrust build_update_trust() { return UpdateTrust{MVK_UPDATE_PUBLIC_KEY, {}}; }

}  // namespace mvk::app

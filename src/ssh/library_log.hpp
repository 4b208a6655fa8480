#pragma once
// The SSH library's own messages in our log, under the target "libssh": a library warning at
// warn, its protocol messages at info, packets at debug and function traces at trace — and only
// as far as the log filter lets that target through (by default warn and above).
//
// The library keeps its log callback and its level per thread. route_library_log() records the
// level once at start; every thread that may call into the library then takes both over with
// use_library_log_here() (the run time's workers as they start, key loading on the blocking
// pool before it decodes), and a new session is
// given library_log_verbosity() so that configuring it does not switch the thread's level off.
#include <spdlog/common.h>

namespace mvk::ssh {

// `level`: what the log filter lets through for "libssh" (off: nothing is asked of the library).
void route_library_log(spdlog::level::level_enum level);
void use_library_log_here();
int library_log_verbosity();

}  // namespace mvk::ssh

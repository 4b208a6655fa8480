// Linked into every test and benchmark program: a peer that hangs up while a test writes to it
// must show up as a write error (EPIPE) in the code under test, as it does in the application
// (which ignores SIGPIPE from its start), not end the test program by SIGPIPE.
#include <csignal>

namespace {
const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

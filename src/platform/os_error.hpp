#pragma once
// The text of an operating-system error as the core shows it: the system's message for the
// code, then " (os error N)".

#include <cerrno>
#include <string>
#include <system_error>

namespace mvk::platform {

std::string os_error_text(const std::error_code& ec);
inline std::string os_error_text(int err) { return os_error_text({err, std::system_category()}); }
inline std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace mvk::platform

// Fuzzes the settings document as the database stores it and the page sends it. Besides memory
// errors it checks the document's promise: what is stored is the sanitised document, and that
// always reads back, and sanitising is settled after two passes (one pass may not settle: a
// font family is trimmed, then cut to 200 characters, which can leave a blank at its end). An unsanitised document need not: a line height beyond the float range reads as
// infinite and is written as null, for the sanitiser to mend.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.hpp"

using namespace mvk::core;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_app_settings_text(text);
  if (!read) return 0;
  (void)write_app_settings(*read);
  const std::string once = write_app_settings(sanitize_settings(*read));
  auto once_read = read_app_settings_text(once);
  check(once_read.ok());
  const std::string twice = write_app_settings(sanitize_settings(*once_read));
  auto twice_read = read_app_settings_text(twice);
  check(twice_read.ok());
  check(write_app_settings(sanitize_settings(*twice_read)) == twice);
  return 0;
}

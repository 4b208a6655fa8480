// Fuzzes the workspace document a user imports. Besides memory errors it checks that a document
// that reads back writes a text that reads back to the same text, and that the import checks
// (references, jump cycles, every profile's draft) end with an answer for any document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/workspace.hpp"

using namespace mvk::core;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = read_workspace_json(text);
  if (!file) return 0;
  (void)check_workspace_import(*file);
  const std::string written = write_workspace_json(*file);
  auto again = read_workspace_json(written);
  check(again.ok());
  check(write_workspace_json(*again) == written);
  return 0;
}

// Fuzzes what the updater reads from an update folder or a download: the manifest
// (latest.json), its version and date texts, its https addresses, and minisign keys and
// signatures. Each may refuse anything with its failure text; none may crash, hang or throw.
// A version is never newer than itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/minisign.hpp"
#include "app/update.hpp"
#include "app/update_url.hpp"

using namespace mvk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto m = app::parse_manifest(text)) {
        (void)app::is_newer_version(m->version, "0.1.0");
        if (m->pub_date) (void)app::format_release_date(*m->pub_date);
        for (const auto& [platform, entry] : m->platforms) {
          (void)app::parse_https_url(entry.url);
          (void)app::require_installer_file_name(entry.url);
          (void)app::read_minisign_signature(entry.signature);
        }
      }
      break;
    case 1: {
      const auto cut = text.find('\n');
      const auto a = text.substr(0, cut), b = cut == std::string_view::npos ? a : text.substr(cut + 1);
      (void)app::is_newer_version(a, b);
      if (app::is_newer_version(a, a)) std::abort();
      (void)app::format_release_date(text);
      break;
    }
    case 2:
      (void)app::parse_https_url(text);
      (void)app::require_installer_file_name(text);
      break;
    default:
      (void)app::read_minisign_key(text);
      (void)app::read_minisign_signature(text);
      break;
  }
  return 0;
}

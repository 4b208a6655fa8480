/*
 * Provides Unicode lower-casing and the folder entry order built on it, either for one pair of
 * names or for a whole list of precomputed keys.
 */
#include "core/list_order.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace mvk::core {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lower;
  unicode.toUTF8String(lower);
  return lower;
}

bool compare_sftp_entries(bool a_is_dir, std::string_view a_name, bool b_is_dir,
                          std::string_view b_name) {
  if (a_is_dir != b_is_dir) return a_is_dir;
  return unicode_lower(a_name) < unicode_lower(b_name);
}

std::vector<std::size_t> sftp_sorted_positions(std::vector<SftpSortKey> keys) {
  // Stability matters for names such as "A" and "a", whose keys are equal: they stay in listing
  // order.
  std::ranges::stable_sort(keys, [](const SftpSortKey& a, const SftpSortKey& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower_name < b.lower_name;
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const SftpSortKey& key : keys) order.push_back(key.index);
  return order;
}

}  // namespace mvk::core

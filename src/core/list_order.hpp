#pragma once
// The fixed orders of the listings sent to the page: containers, pods, remote folder entries and
// recordings. Every sort is stable and in place; texts compare by their UTF-8 bytes as unsigned
// values (code point order, case-sensitive) unless said otherwise.
//
// The entries belong to the components that list them, so each sort takes projections that read
// the fields it orders by, for example sort_pods(pods, &Pod::ns, &Pod::name).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvk::core {

// The full Unicode lower-case mapping of a whole text (it may change the text's length, and a
// capital sigma that ends a word becomes the final sigma). Bytes that are not UTF-8 are replaced
// by U+FFFD before mapping.
std::string unicode_lower(std::string_view text);

// Remote folder entries: directories first (links count as non-directories), then by the
// lower-cased name in byte order; true when a sorts strictly before b.
bool compare_sftp_entries(bool a_is_dir, std::string_view a_name, bool b_is_dir,
                          std::string_view b_name);

struct SftpSortKey {
  bool is_dir = false;
  std::string lower_name;
  std::size_t index = 0;  // position in the listing
};

// The listing positions in sorted order; the keys are computed once per entry by the caller.
std::vector<std::size_t> sftp_sorted_positions(std::vector<SftpSortKey> keys);

// Containers: by name.
template <class Entry, class NameOf>
void sort_containers(std::span<Entry> entries, NameOf name_of) {
  std::ranges::stable_sort(entries, [&](const Entry& a, const Entry& b) {
    return std::string_view(std::invoke(name_of, a)) < std::string_view(std::invoke(name_of, b));
  });
}

// Pods: by namespace, then by name.
template <class Entry, class NamespaceOf, class NameOf>
void sort_pods(std::span<Entry> entries, NamespaceOf namespace_of, NameOf name_of) {
  std::ranges::stable_sort(entries, [&](const Entry& a, const Entry& b) {
    const std::string_view a_ns(std::invoke(namespace_of, a));
    const std::string_view b_ns(std::invoke(namespace_of, b));
    if (a_ns != b_ns) return a_ns < b_ns;
    return std::string_view(std::invoke(name_of, a)) < std::string_view(std::invoke(name_of, b));
  });
}

// Remote folder entries, as compare_sftp_entries orders them; each name is lower-cased once.
template <class Entry, class IsDir, class NameOf>
void sort_sftp_entries(std::span<Entry> entries, IsDir is_dir, NameOf name_of) {
  if (entries.size() < 2) return;
  std::vector<SftpSortKey> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.push_back({static_cast<bool>(std::invoke(is_dir, entries[i])),
                    unicode_lower(std::invoke(name_of, entries[i])), i});
  }
  const std::vector<std::size_t> order = sftp_sorted_positions(std::move(keys));
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t position : order) sorted.push_back(std::move(entries[position]));
  std::ranges::move(sorted, entries.begin());
}

// Recordings: newest first by an optional modification time; entries without one come last.
template <class Entry, class ModifiedOf>
void sort_recordings(std::span<Entry> entries, ModifiedOf modified_of) {
  std::ranges::stable_sort(entries, [&](const Entry& a, const Entry& b) {
    const std::optional<std::int64_t> a_time = std::invoke(modified_of, a);
    const std::optional<std::int64_t> b_time = std::invoke(modified_of, b);
    if (!a_time) return false;
    if (!b_time) return true;
    return *a_time > *b_time;
  });
}

}  // namespace mvk::core

#pragma once
// Trusted SSH host keys and the decision whether a presented key is one of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace mvk::core {

struct KnownHost {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;  // normalised (normalize_key_algorithm)
  std::string fingerprint;
  std::int64_t added_at = 0;  // Unix ms

  bool operator==(const KnownHost&) const = default;
};

struct PresentedHostKey {
  std::string algorithm;
  std::string fingerprint;
};

struct HostKeyLookup {
  enum class Kind { Match, Unknown, Mismatch };
  Kind kind = Kind::Unknown;
  std::vector<KnownHost> known;  // Mismatch: every trusted key of the endpoint, in given order
};

// "rsa-sha2-256" and "rsa-sha2-512" become "ssh-rsa"; every other name stays (exact match only).
std::string normalize_key_algorithm(std::string_view algorithm);

// Entries of other endpoints (host compared ignoring ASCII case, port exactly) are ignored.
HostKeyLookup lookup_known_host(std::string_view host, std::uint16_t port, const std::vector<KnownHost>& trusted,
                                const PresentedHostKey& presented);

// [{"host":..,"port":..,"algorithm":..,"fingerprint":..,"addedAt":..}, ...]
void write_known_hosts(json::Writer& w, const std::vector<KnownHost>& hosts);
std::string known_hosts_to_json(const std::vector<KnownHost>& hosts);

}  // namespace mvk::core

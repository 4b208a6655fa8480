/*
 * Compares a presented host key with the stored keys of the same host and port, and writes stored
 * keys as JSON. Both sides of the comparison go through normalize_key_algorithm, so an RSA
 * signature name matches a key stored as ssh-rsa.
 */
#include "core/known_host.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace mvk::core {

std::string normalize_key_algorithm(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "ssh-rsa";
  return std::string(algorithm);
}

HostKeyLookup lookup_known_host(std::string_view host, std::uint16_t port, const std::vector<KnownHost>& trusted,
                                const PresentedHostKey& presented) {
  HostKeyLookup out;
  const std::string algorithm = normalize_key_algorithm(presented.algorithm);
  for (const auto& k : trusted) {
    if (k.port != port || !iequals_ascii(k.host, host)) continue;
    if (normalize_key_algorithm(k.algorithm) == algorithm && k.fingerprint == presented.fingerprint) {
      // One exact match settles the lookup, so entries collected so far are dropped and known
      // stays empty.
      return HostKeyLookup{HostKeyLookup::Kind::Match, {}};
    }
    // Kept, not decided yet, because a later entry of this endpoint may still match.
    out.known.push_back(k);
  }
  out.kind = out.known.empty() ? HostKeyLookup::Kind::Unknown : HostKeyLookup::Kind::Mismatch;
  return out;
}

void write_known_hosts(json::Writer& w, const std::vector<KnownHost>& hosts) {
  w.begin_array();
  for (const auto& k : hosts) {
    w.begin_object()
        .field("host", k.host)
        .field("port", k.port)
        .field("algorithm", k.algorithm)
        .field("fingerprint", k.fingerprint)
        .field("addedAt", k.added_at)
        .end_object();
  }
  w.end_array();
}

std::string known_hosts_to_json(const std::vector<KnownHost>& hosts) {
  std::string out;
  json::Writer w(out);
  write_known_hosts(w, hosts);
  return out;
}

}  // namespace mvk::core

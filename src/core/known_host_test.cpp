/*
 * Pins the three outcomes of the host key lookup and the exact JSON text of the stored list. Each
 * lookup case gives an endpoint, the trusted entries and a presented key, then checks both the
 * kind and the returned entries.
 */
#include "core/known_host.hpp"

#include <gtest/gtest.h>

namespace mvk::core {
namespace {

using Kind = HostKeyLookup::Kind;

TEST(KnownHost, Lookup) {
  // The capital S differs from rsa's host on purpose: both entries have to count as the same
  // endpoint.
  const KnownHost ed{"Server01", 22, "ssh-ed25519", "SHA256:ed", 1};
  const KnownHost rsa{"server01", 22, "ssh-rsa", "SHA256:rsa", 2};
  const KnownHost other_port{"db01", 2222, "ssh-ed25519", "SHA256:db", 3};
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::vector<KnownHost> trusted;
    PresentedHostKey key;
    Kind kind;
    std::vector<KnownHost> known;
  };
  // Only the host ignores case; algorithm and fingerprint are compared exactly, so "SSH-RSA" is a
  // mismatch. In the last case other_port sits between ed and rsa but is left out of known, which
  // keeps the given order.
  const Case cases[] = {
      {"empty list", "server01", 22, {}, {"ssh-ed25519", "SHA256:ed"}, Kind::Unknown, {}},
      {"other port only", "db01", 22, {other_port}, {"ssh-ed25519", "SHA256:db"}, Kind::Unknown, {}},
      {"host case folded", "SERVER01", 22, {other_port, ed}, {"ssh-ed25519", "SHA256:ed"}, Kind::Match, {}},
      {"rsa-sha2-512 vs ssh-rsa", "server01", 22, {rsa}, {"rsa-sha2-512", "SHA256:rsa"}, Kind::Match, {}},
      {"stored from rsa-sha2-256", "server01", 22, {{"server01", 22, "rsa-sha2-256", "SHA256:rsa", 2}},
       {"ssh-rsa", "SHA256:rsa"}, Kind::Match, {}},
      {"fingerprint case differs", "server01", 22, {ed}, {"ssh-ed25519", "sha256:ED"}, Kind::Mismatch, {ed}},
      {"algorithm case is exact", "server01", 22, {rsa}, {"SSH-RSA", "SHA256:rsa"}, Kind::Mismatch, {rsa}},
      {"new key type", "server01", 22, {ed, other_port, rsa}, {"ecdsa-sha2-nistp256", "SHA256:x"}, Kind::Mismatch,
       {ed, rsa}},
  };
  for (const auto& c : cases) {
    const auto r = lookup_known_host(c.host, c.port, c.trusted, c.key);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.known, c.known) << c.name;
  }
}

TEST(KnownHost, JsonForm) {
  EXPECT_EQ(known_hosts_to_json({}), "[]");
  EXPECT_EQ(known_hosts_to_json({{"h", 22, "ssh-ed25519", "SHA256:a/b+", -5}}),
            R"([{"host":"h","port":22,"algorithm":"ssh-ed25519","fingerprint":"SHA256:a/b+","addedAt":-5}])");
  EXPECT_EQ(normalize_key_algorithm("rsa-sha2-256"), "ssh-rsa");
  // Certificate names are left alone because only the two plain rsa-sha2 names are mapped.
  EXPECT_EQ(normalize_key_algorithm("rsa-sha2-512-cert-v01@openssh.com"), "rsa-sha2-512-cert-v01@openssh.com");
}

}  // namespace
}  // namespace mvk::core

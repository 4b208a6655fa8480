#include "ssh/target.hpp"

#include <openssl/crypto.h>

#include <limits>

namespace mvk::ssh {

void SecretText::wipe() {
  if (s_.capacity() > 0) OPENSSL_cleanse(s_.data(), s_.capacity());
  s_.clear();
}

SshTarget target_from_hop(const Hop& hop) {
  SshTarget t;
  t.host = hop.host;
  t.port = hop.port;
  t.username = hop.username;
  t.auth = hop.auth;  // SecretText copies are deep
  return t;
}

std::string lookup_name(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::steady_clock::duration limit) {
  using D = std::chrono::steady_clock::duration;
  const auto max = std::chrono::steady_clock::time_point::max();
  if (limit < D::zero() || now > max - limit) {
    const auto thirty_years = std::chrono::duration_cast<D>(std::chrono::seconds(946'080'000));
    return now > max - thirty_years ? max : now + thirty_years;
  }
  return now + limit;
}

// Preference lists. Offered by the program in this order; the protocol library drops names it
// does not implement ("mlkem768x25519-sha256", "diffie-hellman-group17-sha512",
// "diffie-hellman-group15-sha512") and adds the extension and strict-kex markers of the client
// side itself ("ext-info-c", "kex-strict-c-v00@openssh.com"); the server-side markers have no
// meaning in a client's offer.
const ClientConfig& client_config() {
  static const ClientConfig c{
      "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
      "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256",
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa",
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr",
      "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256",
      "none,zlib,zlib@openssh.com",
      1073741824ULL,
      3600,
      std::chrono::seconds(30),
      3,
  };
  return c;
}

}  // namespace mvk::ssh

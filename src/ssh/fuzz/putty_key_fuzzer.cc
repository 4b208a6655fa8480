// Fuzzes the reading of PuTTY key files (and of the other key texts the passphrase check looks
// at). Two kinds of input, chosen by the first byte:
//  - even: the rest is a key file as it stands, read with and without a passphrase;
//  - odd: the rest becomes the public and private blobs of a well-formed, unencrypted version 3
//    file with a correct MAC, so that the decoding of the key itself is reached, which a random
//    file never passes the MAC check to get to.
// A file with Argon2 parameters that would take seconds per try is left out: the limits the
// reader enforces are the user's own key file's, not a fuzzing budget.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "ssh/keys.hpp"

using namespace mvk;

namespace {

void put_str(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(s);
}

std::string lines_of(std::string_view bytes) {
  const std::string b64 = core::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 64) out.append(b64.substr(i, 64)).push_back('\n');
  return out;
}

std::size_t line_count(std::string_view bytes) { return (core::base64_encoded_size(bytes.size()) + 63) / 64; }

std::string well_formed_v3(std::string_view algorithm, std::string_view pub, std::string_view priv) {
  std::string mac_data;
  put_str(mac_data, algorithm);
  put_str(mac_data, "none");
  put_str(mac_data, "fuzz");
  put_str(mac_data, pub);
  put_str(mac_data, priv);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), "", 0, reinterpret_cast<const unsigned char*>(mac_data.data()), mac_data.size(), mac, &mac_size);
  static constexpr char hex[] = "0123456789abcdef";
  std::string mac_hex;
  for (unsigned i = 0; i < mac_size; ++i) mac_hex.append({hex[mac[i] >> 4], hex[mac[i] & 15]});
  return "PuTTY-User-Key-File-3: " + std::string(algorithm) + "\nEncryption: none\nComment: fuzz\nPublic-Lines: " +
         std::to_string(line_count(pub)) + "\n" + lines_of(pub) + "Private-Lines: " + std::to_string(line_count(priv)) +
         "\n" + lines_of(priv) + "Private-MAC: " + mac_hex + "\n";
}

// True when the file names Argon2 costs above a few milliseconds per try.
bool costly(const std::string& text) {
  auto value = [&](std::string_view key) -> unsigned long {
    auto at = text.find(key);
    return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + key.size(), nullptr, 10);
  };
  return value("Argon2-Memory: ") > 1024 || value("Argon2-Passes: ") > 2 || value("Argon2-Parallelism: ") > 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    static constexpr std::string_view algorithms[] = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256",
                                                      "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-dss"};
    const auto algorithm = algorithms[(data[0] >> 1) % std::size(algorithms)];
    const std::size_t cut = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % rest.size();
    const std::string_view blobs = rest.empty() ? rest : rest.substr(1);
    const std::string text = well_formed_v3(algorithm, blobs.substr(0, std::min(cut, blobs.size())),
                                            blobs.substr(std::min(cut, blobs.size())));
    auto out = ssh::putty_to_openssh(text, std::nullopt);
    if (auto* key = std::get_if<ssh::SecretText>(&out))
      if (key->str().rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0) != 0) std::abort();
    return 0;
  }
  const std::string text(rest);
  (void)ssh::key_is_encrypted(text);
  if (ssh::is_putty_key(text)) {
    if (costly(text)) return 0;
    (void)ssh::putty_to_openssh(text, std::nullopt);
    (void)ssh::putty_to_openssh(text, ssh::SecretText("fuzz"));
  } else {
    (void)ssh::pkcs8_ed25519_to_openssh(text, std::nullopt);
  }
  return 0;
}

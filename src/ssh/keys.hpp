#pragma once
// Private-key files: reading (regular files only, at most 1 MiB, UTF-8) and decoding of the PuTTY
// format into the OpenSSH format that the protocol library reads. Blocking; runs on the blocking pool.

#include <optional>
#include <string>
#include <variant>

#include "ssh/target.hpp"

namespace mvk::ssh {

inline constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

// The text of a key file, or the reason it cannot be used (shown after "could not load private key: ").
std::variant<SecretText, std::string> read_key_file(const std::string& path);

// PuTTY private-key files (versions 2 and 3). Returns the key as an unencrypted OpenSSH private key
// (PEM text), or the reason it cannot be decoded. Never called for other formats.
bool is_putty_key(const std::string& text);
std::variant<SecretText, std::string> putty_to_openssh(const std::string& text, const std::optional<SecretText>& passphrase);

// An Ed25519 key in PKCS#8 (plain or encrypted) as an unencrypted OpenSSH private key: the
// protocol library reads that form but cannot sign with the key it makes of it.
std::variant<SecretText, std::string> pkcs8_ed25519_to_openssh(const std::string& text, const std::optional<SecretText>& passphrase);

// True when the key text (any supported format) is protected by a passphrase.
bool key_is_encrypted(const std::string& text);

}  // namespace mvk::ssh

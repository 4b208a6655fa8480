#pragma once
// Checking a minisign signature with Ed25519 (OpenSSL): the public-key file and the four-line
// signature file as minisign writes them, both signature algorithms ("ED": over the BLAKE2b-512
// hash of the file, the default since minisign 0.10; "Ed": the legacy one over the bytes), and
// the global signature over the signature and its trusted comment.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mvk::app {

inline constexpr std::string_view kMinisignBadEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kMinisignUnsupported = "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kMinisignMismatch = "Invalid signature";

struct MinisignKey {
  std::string key_id;      // 8 bytes
  std::string public_key;  // 32 bytes
};

struct MinisignSignature {
  std::string algorithm;   // "ED" or "Ed" (anything else fails verification)
  std::string key_id;      // 8 bytes
  std::string signature;   // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// The text of a public-key file ("untrusted comment: ..." then the key line), or the key line
// alone. Fails with kMinisignBadEncoding or kMinisignUnsupported.
core::Result<MinisignKey, std::string> read_minisign_key(std::string_view text);
// The text of a signature file. Fails with kMinisignBadEncoding.
core::Result<MinisignSignature, std::string> read_minisign_signature(std::string_view text);
// True when `sig` was made over `data` with `key`, its global signature included.
bool minisign_verifies(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);

}  // namespace mvk::app

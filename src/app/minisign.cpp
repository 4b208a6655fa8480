/*
 * Parses minisign key and signature text into raw byte fields and checks Ed25519 signatures over
 * them. Both readers split the text into lines, decode the base64 ones and insist on exact decoded
 * lengths, so the fixed offsets used to cut out the fields stay in range. minisign_verifies then
 * compares key ids, picks the message for the algorithm and checks two signatures. An OpenSSL
 * failure gives the same false as a mismatch.
 */
#include "app/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/base64.hpp"

namespace mvk::app {
namespace {

using core::fail;

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument must stay null, and OpenSSL supports it
  // just through the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

core::Result<MinisignKey, std::string> read_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  std::size_t i = 0;
  if (!lines.empty() && lines[0].starts_with("untrusted comment:")) i = 1;
  if (i >= lines.size()) return fail(std::string(kMinisignBadEncoding));
  for (std::size_t j = i + 1; j < lines.size(); ++j)
    if (!trim_blanks(lines[j]).empty()) return fail(std::string(kMinisignBadEncoding));
  auto raw = core::base64_decode(trim_blanks(lines[i]));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key.
  if (!raw || raw->size() != 42) return fail(std::string(kMinisignBadEncoding));
  if (raw->compare(0, 2, "Ed") != 0) return fail(std::string(kMinisignUnsupported));
  return MinisignKey{raw->substr(2, 8), raw->substr(10, 32)};
}

core::Result<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && trim_blanks(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:")) return fail(std::string(kMinisignBadEncoding));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return fail(std::string(kMinisignBadEncoding));
  auto sig = core::base64_decode(trim_blanks(lines[1]));
  auto global = core::base64_decode(trim_blanks(lines[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the algorithm is judged later,
  // in minisign_verifies.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail(std::string(kMinisignBadEncoding));
  MinisignSignature out;
  out.algorithm = sig->substr(0, 2);
  out.key_id = sig->substr(2, 8);
  out.signature = sig->substr(10, 64);
  // Kept untrimmed, because the global signature covers these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  out.global_signature = std::move(*global);
  return out;
}

bool minisign_verifies(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
  if (sig.key_id != key.key_id) return false;
  // Declared outside the branch because `message` may view its bytes until the check below.
  std::optional<std::string> hash;
  std::string_view message = data;
  if (sig.algorithm == "ED") {
    hash = blake2b512(data);
    if (!hash) return false;
    message = *hash;
  } else if (sig.algorithm != "Ed") {
    return false;
  }
  if (!ed25519_verify(key.public_key, sig.signature, message)) return false;
  return ed25519_verify(key.public_key, sig.global_signature, sig.signature + sig.trusted_comment);
}

}  // namespace mvk::app

#include "ssh/keys.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace mvk::ssh {
namespace {

using Bytes = std::vector<unsigned char>;

struct WipedBytes {
  Bytes b;
  ~WipedBytes() { if (!b.empty()) OPENSSL_cleanse(b.data(), b.size()); }
};

bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned c = p[i];
    std::size_t len = 0;
    unsigned cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c >> 5) == 6) { len = 2; cp = c & 0x1F; }
    else if ((c >> 4) == 14) { len = 3; cp = c & 0x0F; }
    else if ((c >> 3) == 30) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<Bytes> b64decode(const std::string& in) {
  std::string s;
  for (char c : in) if (!std::isspace(static_cast<unsigned char>(c))) s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string b64encode(const Bytes& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> unhex(const std::string& h) {
  if (h.size() % 2) return std::nullopt;
  Bytes b;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = v(h[i]), c = v(h[i + 1]);
    if (a < 0 || c < 0) return std::nullopt;
    b.push_back(static_cast<unsigned char>(a * 16 + c));
  }
  return b;
}

// SSH wire reading and writing.
struct Reader {
  const Bytes& b;
  std::size_t pos = 0;
  bool ok = true;
  std::optional<Bytes> str() {
    if (pos + 4 > b.size()) { ok = false; return std::nullopt; }
    std::uint32_t n = (std::uint32_t(b[pos]) << 24) | (std::uint32_t(b[pos + 1]) << 16) | (std::uint32_t(b[pos + 2]) << 8) | b[pos + 3];
    pos += 4;
    if (n > b.size() - pos) { ok = false; return std::nullopt; }
    Bytes out(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
    pos += n;
    return out;
  }
};

void put_u32(Bytes& o, std::uint32_t v) {
  o.push_back(static_cast<unsigned char>(v >> 24)); o.push_back(static_cast<unsigned char>(v >> 16));
  o.push_back(static_cast<unsigned char>(v >> 8)); o.push_back(static_cast<unsigned char>(v));
}
void put_str(Bytes& o, const Bytes& s) { put_u32(o, static_cast<std::uint32_t>(s.size())); o.insert(o.end(), s.begin(), s.end()); }
void put_str(Bytes& o, const std::string& s) { put_str(o, Bytes(s.begin(), s.end())); }

struct Ppk {
  int version = 0;
  std::string algorithm, encryption, comment;
  std::map<std::string, std::string> headers;
  Bytes pub, priv;
  std::string mac_hex;
};

std::optional<Ppk> parse_ppk(const std::string& text, std::string& why) {
  std::istringstream in(text);
  std::string line;
  Ppk k;
  auto next = [&](std::string& key, std::string& value) -> bool {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(": ");
    if (c == std::string::npos) return false;
    key = line.substr(0, c);
    value = line.substr(c + 2);
    return true;
  };
  auto lines = [&](const std::string& count, Bytes& out) -> bool {
    char* end = nullptr;
    long n = std::strtol(count.c_str(), &end, 10);
    if (*end || n < 0 || n > 10000) return false;
    std::string b64;
    for (long i = 0; i < n; ++i) {
      if (!std::getline(in, line)) return false;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      b64 += line;
    }
    auto d = b64decode(b64);
    if (!d) return false;
    out = std::move(*d);
    return true;
  };
  std::string key, value;
  if (!next(key, value)) { why = "not a PuTTY key file"; return std::nullopt; }
  if (key == "PuTTY-User-Key-File-2") k.version = 2;
  else if (key == "PuTTY-User-Key-File-3") k.version = 3;
  else { why = "unsupported PuTTY key file version"; return std::nullopt; }
  k.algorithm = value;
  while (next(key, value)) {
    if (key == "Public-Lines") {
      if (!lines(value, k.pub)) { why = "damaged PuTTY key file (public lines)"; return std::nullopt; }
    } else if (key == "Private-Lines") {
      if (!lines(value, k.priv)) { why = "damaged PuTTY key file (private lines)"; return std::nullopt; }
    } else if (key == "Private-MAC") {
      k.mac_hex = value;
    } else {
      k.headers[key] = value;
    }
  }
  k.encryption = k.headers["Encryption"];
  k.comment = k.headers["Comment"];
  if (k.pub.empty() || k.priv.empty() || k.mac_hex.empty()) { why = "damaged PuTTY key file"; return std::nullopt; }
  if (k.encryption != "none" && k.encryption != "aes256-cbc") { why = "unsupported PuTTY key encryption " + k.encryption; return std::nullopt; }
  return k;
}

bool aes256cbc_decrypt(const unsigned char* key, const unsigned char* iv, Bytes& data) {
  if (data.size() % 16) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int ok = EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n1 = 0, n2 = 0;
  Bytes out(data.size() + 16);
  ok = ok && EVP_DecryptUpdate(c, out.data(), &n1, data.data(), static_cast<int>(data.size()));
  ok = ok && EVP_DecryptFinal_ex(c, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  if (!ok) { OPENSSL_cleanse(out.data(), out.size()); return false; }
  OPENSSL_cleanse(data.data(), data.size());
  out.resize(static_cast<std::size_t>(n1 + n2));
  data.swap(out);
  OPENSSL_cleanse(out.data(), out.size());
  return true;
}

// Builds the unencrypted OpenSSH private-key text from the public and private blobs of a PuTTY key.
std::variant<SecretText, std::string> build_openssh(const Ppk& k, const Bytes& priv) {
  Reader pub{k.pub};
  auto type = pub.str();
  if (!type) return std::string("damaged PuTTY key (public blob)");
  std::string alg(type->begin(), type->end());
  Reader pr{priv};
  WipedBytes section;
  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  put_u32(section.b, check);
  put_u32(section.b, check);
  if (alg == "ssh-ed25519") {
    auto pk = pub.str();
    auto seed = pr.str();
    if (!pk || !seed || pk->size() != 32 || seed->size() != 32) return std::string("damaged PuTTY Ed25519 key");
    put_str(section.b, alg);
    put_str(section.b, *pk);
    WipedBytes full;
    full.b = *seed;
    full.b.insert(full.b.end(), pk->begin(), pk->end());
    put_str(section.b, full.b);
    OPENSSL_cleanse(seed->data(), seed->size());
  } else if (alg == "ssh-rsa") {
    auto e = pub.str(), n = pub.str();
    auto d = pr.str(), p = pr.str(), q = pr.str(), iqmp = pr.str();
    if (!e || !n || !d || !p || !q || !iqmp) return std::string("damaged PuTTY RSA key");
    put_str(section.b, alg);
    put_str(section.b, *n);
    put_str(section.b, *e);
    put_str(section.b, *d);
    put_str(section.b, *iqmp);
    put_str(section.b, *p);
    put_str(section.b, *q);
    for (auto* x : {&*d, &*p, &*q, &*iqmp}) OPENSSL_cleanse(x->data(), x->size());
  } else if (alg.rfind("ecdsa-sha2-nistp", 0) == 0) {
    auto curve = pub.str(), point = pub.str();
    auto d = pr.str();
    if (!curve || !point || !d) return std::string("damaged PuTTY ECDSA key");
    put_str(section.b, alg);
    put_str(section.b, *curve);
    put_str(section.b, *point);
    put_str(section.b, *d);
    OPENSSL_cleanse(d->data(), d->size());
  } else {
    return "unsupported PuTTY key type " + alg;
  }
  put_str(section.b, k.comment);
  for (unsigned char pad = 1; section.b.size() % 8; ++pad) section.b.push_back(pad);

  WipedBytes blob;
  const std::string magic("openssh-key-v1");
  blob.b.assign(magic.begin(), magic.end());
  blob.b.push_back(0);
  put_str(blob.b, std::string("none"));
  put_str(blob.b, std::string("none"));
  put_str(blob.b, std::string());
  put_u32(blob.b, 1);
  put_str(blob.b, k.pub);
  put_str(blob.b, section.b);
  std::string b64 = b64encode(blob.b);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  SecretText st(out);
  OPENSSL_cleanse(out.data(), out.size());
  return st;
}

}  // namespace

std::variant<SecretText, std::string> pkcs8_ed25519_to_openssh(const std::string& text, const std::optional<SecretText>& passphrase) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::string("out of memory");
  std::string pass = passphrase ? passphrase->str() : std::string();
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass.data());
  OPENSSL_cleanse(pass.data(), pass.size());
  BIO_free(bio);
  if (!pk) return std::string(key_is_encrypted(text) ? "wrong passphrase or damaged key" : "unrecognised or damaged private key");
  WipedBytes seed;
  seed.b.resize(32);
  Bytes pub(32);
  std::size_t sl = 32, pl = 32;
  bool ok = EVP_PKEY_get_id(pk) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_private_key(pk, seed.b.data(), &sl) == 1 &&
            EVP_PKEY_get_raw_public_key(pk, pub.data(), &pl) == 1 && sl == 32 && pl == 32;
  EVP_PKEY_free(pk);
  if (!ok) return std::string("unrecognised or damaged Ed25519 key");
  Ppk k;
  put_str(k.pub, std::string("ssh-ed25519"));
  put_str(k.pub, pub);
  WipedBytes priv;
  put_str(priv.b, seed.b);
  return build_openssh(k, priv.b);
}

std::variant<SecretText, std::string> read_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) { std::string e = std::strerror(errno); ::close(fd); return e; }
  if (!S_ISREG(st.st_mode)) { ::close(fd); return std::string("not a regular file"); }
  if (static_cast<unsigned long long>(st.st_size) > kMaxKeyFileBytes) { ::close(fd); return std::string("the file is larger than 1 MiB"); }
  std::string text;
  text.resize(kMaxKeyFileBytes + 1);
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      OPENSSL_cleanse(text.data(), text.size());
      return e;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kMaxKeyFileBytes) {
      ::close(fd);
      OPENSSL_cleanse(text.data(), text.size());
      return std::string("the file is larger than 1 MiB");
    }
  }
  ::close(fd);
  text.resize(got);
  if (!valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::string("stream did not contain valid UTF-8");
  }
  SecretText out(text);
  OPENSSL_cleanse(text.data(), text.capacity());
  return out;
}

bool is_putty_key(const std::string& text) { return text.rfind("PuTTY-User-Key-File-", 0) == 0; }

bool key_is_encrypted(const std::string& text) {
  if (is_putty_key(text)) return text.find("\nEncryption: none") == std::string::npos;
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) return true;
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  auto b = text.find(begin);
  if (b == std::string::npos) return false;
  auto e = text.find("-----END", b + begin.size());
  auto body = b64decode(text.substr(b + begin.size(), e == std::string::npos ? std::string::npos : e - b - begin.size()));
  if (!body || body->size() < 15) return false;
  Reader r{*body, 15};
  auto cipher = r.str();
  bool enc = cipher && std::string(cipher->begin(), cipher->end()) != "none";
  OPENSSL_cleanse(body->data(), body->size());
  return enc;
}

std::variant<SecretText, std::string> putty_to_openssh(const std::string& text, const std::optional<SecretText>& passphrase) {
  std::string why;
  auto k = parse_ppk(text, why);
  if (!k) return why;
  const bool encrypted = k->encryption == "aes256-cbc";
  if (encrypted && !passphrase) return std::string("the key is encrypted and no passphrase was given");
  const std::string pass = encrypted ? passphrase->str() : std::string();
  WipedBytes priv;
  priv.b = k->priv;
  WipedBytes mac_key;
  bool mac_ok = false;
  auto expected = unhex(k->mac_hex);
  if (!expected) return std::string("damaged PuTTY key file (MAC)");

  Bytes macdata;
  auto macdata_for = [&](const Bytes& p) {
    macdata.clear();
    put_str(macdata, k->algorithm);
    put_str(macdata, k->encryption);
    put_str(macdata, k->comment);
    put_str(macdata, k->pub);
    put_str(macdata, p);
  };

  if (k->version == 3) {
    WipedBytes derived;
    derived.b.assign(80, 0);
    if (encrypted) {
      const std::string kdf = k->headers["Key-Derivation"];
      auto salt = unhex(k->headers["Argon2-Salt"]);
      unsigned long mem = std::strtoul(k->headers["Argon2-Memory"].c_str(), nullptr, 10);
      unsigned long passes = std::strtoul(k->headers["Argon2-Passes"].c_str(), nullptr, 10);
      unsigned long par = std::strtoul(k->headers["Argon2-Parallelism"].c_str(), nullptr, 10);
      // An unknown name is no value of argon2_type at all (not a cast of -1, which the enum cannot hold).
      std::optional<argon2_type> t;
      if (kdf == "Argon2id") t = Argon2_id;
      else if (kdf == "Argon2i") t = Argon2_i;
      else if (kdf == "Argon2d") t = Argon2_d;
      if (!t || !salt || mem == 0 || mem > 4 * 1024 * 1024 || passes == 0 || passes > 1000 || par == 0 || par > 64)
        return std::string("unsupported or damaged PuTTY key derivation parameters");
      int rc = argon2_hash(static_cast<uint32_t>(passes), static_cast<uint32_t>(mem), static_cast<uint32_t>(par), pass.data(), pass.size(),
                           salt->data(), salt->size(), derived.b.data(), derived.b.size(), nullptr, 0, *t, ARGON2_VERSION_13);
      if (rc != ARGON2_OK) return std::string("key derivation failed: ") + argon2_error_message(rc);
      if (!aes256cbc_decrypt(derived.b.data(), derived.b.data() + 32, priv.b)) return std::string("damaged PuTTY key file (private data)");
      mac_key.b.assign(derived.b.begin() + 48, derived.b.end());
    }
    macdata_for(priv.b);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outlen = 0;
    HMAC(EVP_sha256(), mac_key.b.data(), static_cast<int>(mac_key.b.size()), macdata.data(), macdata.size(), out, &outlen);
    mac_ok = outlen == expected->size() && CRYPTO_memcmp(out, expected->data(), outlen) == 0;
  } else {
    if (encrypted) {
      WipedBytes key;
      for (std::uint32_t seq = 0; seq < 2; ++seq) {
        WipedBytes in;
        put_u32(in.b, seq);
        in.b.insert(in.b.end(), pass.begin(), pass.end());
        unsigned char h[SHA_DIGEST_LENGTH];
        SHA1(in.b.data(), in.b.size(), h);
        key.b.insert(key.b.end(), h, h + SHA_DIGEST_LENGTH);
        OPENSSL_cleanse(h, sizeof h);
      }
      unsigned char iv[16] = {0};
      if (!aes256cbc_decrypt(key.b.data(), iv, priv.b)) return std::string("damaged PuTTY key file (private data)");
    }
    WipedBytes in;
    const std::string label = "putty-private-key-file-mac-key";
    in.b.assign(label.begin(), label.end());
    in.b.insert(in.b.end(), pass.begin(), pass.end());
    mac_key.b.resize(SHA_DIGEST_LENGTH);
    SHA1(in.b.data(), in.b.size(), mac_key.b.data());
    macdata_for(priv.b);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outlen = 0;
    HMAC(EVP_sha1(), mac_key.b.data(), static_cast<int>(mac_key.b.size()), macdata.data(), macdata.size(), out, &outlen);
    mac_ok = outlen == expected->size() && CRYPTO_memcmp(out, expected->data(), outlen) == 0;
  }
  OPENSSL_cleanse(macdata.data(), macdata.size());
  if (!mac_ok) return std::string(encrypted ? "wrong passphrase or damaged PuTTY key file" : "damaged PuTTY key file (MAC mismatch)");
  return build_openssh(*k, priv.b);
}

}  // namespace mvk::ssh

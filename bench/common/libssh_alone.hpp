// "libssh alone": a client written straight on libssh's blocking API — no Asio, no strands, none of
// our code — that connects with the algorithms it is told, logs in with a key file, opens one
// channel and reads it into one buffer until end of file, discarding the bytes. A benchmark runs it
// beside our client and OpenSSH's to show how fast the library itself can take data in: what our
// client loses against it is ours, what it loses against OpenSSH is the library's.
//
// The buffer is as large as libssh's channel window (1,280,000 bytes): libssh widens the window to
// the count a read asks for whenever less is buffered and left in it, so a larger buffer would
// make nearly every read send a window adjustment (our client asks for more only now and then).
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace mvk::bench {

struct LibsshAloneTarget {
  std::string user, key_file;  // the key file has no passphrase
  int port = 0;                // on 127.0.0.1
  std::string kex, host_key, cipher, mac;
};

class LibsshAlone {
 public:
  explicit LibsshAlone(const LibsshAloneTarget& t) : s_(ssh_new()) {
    if (!s_) throw std::runtime_error("libssh alone: ssh_new failed");
    const int off = 0, verbosity = SSH_LOG_NOLOG;
    const unsigned port = static_cast<unsigned>(t.port);
    const std::uint64_t rekey = 1ull << 30;  // as our client: 1 GiB
    ssh_options_set(s_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s_, SSH_OPTIONS_USER, t.user.c_str());
    ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s_, SSH_OPTIONS_KEY_EXCHANGE, t.kex.c_str());
    ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, t.host_key.c_str());
    ssh_options_set(s_, SSH_OPTIONS_CIPHERS_C_S, t.cipher.c_str());
    ssh_options_set(s_, SSH_OPTIONS_CIPHERS_S_C, t.cipher.c_str());
    ssh_options_set(s_, SSH_OPTIONS_HMAC_C_S, t.mac.c_str());
    ssh_options_set(s_, SSH_OPTIONS_HMAC_S_C, t.mac.c_str());
    ssh_options_set(s_, SSH_OPTIONS_REKEY_DATA, &rekey);
    if (ssh_connect(s_) != SSH_OK) fail("connect");
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(t.key_file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) fail("key file");
    const int auth = ssh_userauth_publickey(s_, nullptr, key);
    ssh_key_free(key);
    if (auth != SSH_AUTH_SUCCESS) fail("authentication");
  }
  ~LibsshAlone() {
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  LibsshAlone(const LibsshAlone&) = delete;
  LibsshAlone& operator=(const LibsshAlone&) = delete;

  // Runs `command` and reads its standard output until end of file; returns the bytes read.
  std::uint64_t exec(const std::string& command) {
    ssh_channel ch = ssh_channel_new(s_);
    if (!ch || ssh_channel_open_session(ch) != SSH_OK) fail("open session");
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) fail("exec");
    return drain(ch);
  }

  // Opens a direct-tcpip channel to 127.0.0.1:port and reads it until end of file, or `limit`
  // bytes, whichever comes first; returns the bytes read.
  std::uint64_t forward(int port, std::uint64_t limit) {
    ssh_channel ch = ssh_channel_new(s_);
    if (!ch || ssh_channel_open_forward(ch, "127.0.0.1", port, "127.0.0.1", 0) != SSH_OK) fail("direct-tcpip");
    return drain(ch, limit);
  }

 private:
  static constexpr std::uint32_t kBuffer = 1280000;  // libssh's window

  std::uint64_t drain(ssh_channel ch, std::uint64_t limit = UINT64_MAX) {
    auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
    std::uint64_t total = 0;
    int n = 0;
    while (total < limit && (n = ssh_channel_read(ch, buf.get(), kBuffer, 0)) > 0) total += static_cast<std::uint64_t>(n);
    if (total < limit && n < 0) fail("read");
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return total;
  }
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("libssh alone: ") + what + ": " + ssh_get_error(s_));
  }

  ssh_session s_;
};

}  // namespace mvk::bench

#pragma once
// Real peers for live tests (include as "peers/peers.hpp", link mvk_peers). Every object stops
// what it started, by process id, when it goes away. See the scripts in tests/peers/ for details.

#include <sys/types.h>

#include <string>
#include <vector>

namespace mvk::peers {

// Runs argv (no shell), returns its standard output; throws std::runtime_error on a non-zero exit.
std::string run(const std::vector<std::string>& argv, const std::string& stdin_text = {});
// Path of a script in tests/peers/.
std::string script(const std::string& name);
// Path of a tool in tests/tools/ (http_server.py: `PORT DIR`, the files of DIR over HTTP on
// 127.0.0.1, with a listen backlog that takes a burst of a hundred connects at once).
std::string tool(const std::string& name);
// A TCP port on 127.0.0.1 that was free a moment ago, below the ephemeral range, and not given
// before in this program.
int free_port();
// A TCP port on 127.0.0.1 that refuses connections for as long as the object lives: a socket is
// bound to it and never listens, so no other peer can take the port in the meantime.
struct ClosedPort {
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port = 0;

 private:
  int fd_ = -1;
};
// A connected TCP socket to 127.0.0.1:port, or -1.
int dial(int port);
// For a peer that serves one connection only: waits until 127.0.0.1:port is bound, without
// connecting to it; false when it never is (10 s).
bool wait_bound(int port);

// A peer process started from argv (a PATH search, no shell): standard input from /dev/null,
// standard output to /dev/null, standard error too unless `keep_stderr`, no descriptor above 2.
// Throws std::runtime_error when it cannot start; stopped by SIGTERM to its pid and reaped when
// the object goes away.
struct Child {
  explicit Child(const std::vector<std::string>& argv, bool keep_stderr = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid = 0;
};

// A private temporary folder (0700, unique), removed with everything in it.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

struct TestUser {
  std::string name, password;
};
TestUser test_user();  // made once per machine by tests/peers/sshd user

// One OpenSSH server.
struct Sshd {
  struct Options {
    std::string addr = "127.0.0.1";
    int port = 0;             // 0: a free port
    std::string netns;        // start inside this namespace
    std::string keys;         // host key types, e.g. "ed25519 rsa"; empty: all types
    std::vector<std::string> config;  // extra sshd_config lines
  };
  Sshd(const std::string& dir, const Options& o);
  Sshd(const std::string& dir) : Sshd(dir, Options{}) {}
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  std::string dir, addr;
  int port = 0;
  pid_t pid = 0;
  std::string host_pub(const std::string& type) const;  // "ed25519", "ecdsa256", ..., "rsa"
  void authorize(const std::string& public_key_line) const;  // appends to authorized_keys
};

// ssh-keygen -t TYPE (-b BITS) -N PASS -f PATH [-m FORMAT]; returns PATH.
std::string make_key(const std::string& path, const std::string& type, int bits = 0, const std::string& passphrase = {},
                     const std::string& format = {});
std::string read_file(const std::string& path);

// An ssh-agent on its own socket.
struct Agent {
  explicit Agent(const std::string& dir);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  void add(const std::string& key_path, const std::vector<std::string>& extra = {}) const;  // ssh-add
  std::string socket;
  pid_t pid = 0;
};

// Two namespaces: a jump host reachable from here and a target reachable only through it.
struct JumpNet {
  JumpNet();  // unique names from the pid and a counter
  ~JumpNet();
  JumpNet(const JumpNet&) = delete;
  JumpNet& operator=(const JumpNet&) = delete;
  void drop(int port) const;  // silently drop TCP to jump_addr:port
  std::string id, jump_ns, target_ns, jump_addr, target_addr;
};

// tests/tools/latency_relay.py: a relay on 127.0.0.1 to 127.0.0.1:target_port that holds every
// byte back by one_way_ms in each direction (a round trip of twice that).
struct LatencyRelay {
  LatencyRelay(int target_port, double one_way_ms);
  ~LatencyRelay();
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;
  int port = 0;
  pid_t pid = 0;
};

// tinysshd (tests/peers/tinysshd) on 127.0.0.1 and a free port; the test user logs in with a key
// given to authorize().
struct Tinysshd {
  explicit Tinysshd(const std::string& dir);
  ~Tinysshd();
  Tinysshd(const Tinysshd&) = delete;
  Tinysshd& operator=(const Tinysshd&) = delete;
  void authorize(const std::string& public_key_file) const;
  int port = 0;
  pid_t pid = 0;
};

// busybox telnetd on 127.0.0.1 and a free port; each connection gets `login` on a terminal.
struct Telnetd {
  explicit Telnetd(const std::string& login = "/bin/sh");
  ~Telnetd();
  Telnetd(const Telnetd&) = delete;
  Telnetd& operator=(const Telnetd&) = delete;
  int port = 0;
  pid_t pid = 0;
};

// Two linked pseudo-terminals made by socat under `dir`: `port` for the session, `device` for
// the far end of the line.
struct PtyPair {
  explicit PtyPair(const std::string& dir);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  void stop();  // kills socat by its pid: both ends hang up
  std::string port, device;
  pid_t pid = 0;
};

// Every process below pid (children before their own children); empty when there is none.
std::vector<pid_t> descendants(pid_t pid);

// TCP connections (from `ss -tn`) with a peer port in ports.
std::vector<std::string> tcp_connections_to(const std::vector<int>& ports, const std::string& netns = {});

// The pids of every process below `root` (at any depth) whose command name is `comm`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& comm);

// openssl s_server -WWW on a free loopback port, serving the files of `dir`/www over https
// with a certificate for 127.0.0.1 from a test authority (ca_file); see tests/peers/https.
struct HttpsServer {
  // raw_responses: each file served holds a whole HTTP response (status line and headers too).
  // record_bytes (512 or more): the largest TLS record sent, so that a body comes in many pieces.
  explicit HttpsServer(const std::string& dir, bool raw_responses = false, int record_bytes = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  std::string www, ca_file;
  int port = 0;
  pid_t pid = 0;
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace mvk::peers

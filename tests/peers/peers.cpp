/*
 * Starts the real servers, relays and helper programs that live tests talk to, and finds free
 * ports, processes and connections for them. Most constructors run a script through run(), parse
 * the port and pid it prints, and give the pid to hold_peer(); the matching destructor asks
 * peer_still_runs() before it stops anything by that pid. Child is the exception among them, a
 * direct child of this process that is signalled and reaped with no pidfd. Two things are shared
 * by the whole program, each under its own mutex: the map from pids to pidfds and the set of ports
 * already given out.
 */
#include "peers/peers.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/test_paths.hpp"

// Passed to both spawn calls, so a child gets the environment as it stands at that moment, earlier
// setenv calls included.
extern char** environ;

namespace mvk::peers {

namespace {
// The peers below are started by scripts that exit at once, so they are not our children and
// nothing keeps their pids once they end: a peer that a test has killed itself may have handed its
// pid on to another test's process by the time it is stopped (pids wrap within minutes when the
// live suites run side by side). A pidfd taken as a peer starts names that very process; a peer
// is stopped by its pid only while that process still runs.
std::mutex g_peer_mutex;
// Each value is an open descriptor owned by this map: hold_peer() puts it in, peer_still_runs()
// takes it out and closes it. Access only under g_peer_mutex.
std::map<pid_t, int> g_peer_fds;

// Call this as soon as the script has reported the pid: a pidfd names whichever process has that
// pid at the time of the call.
void hold_peer(pid_t pid) {
  if (pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Nothing is stored on failure, and peer_still_runs() then answers from the pid alone.
  if (fd < 0) return;
  std::lock_guard lock(g_peer_mutex);
  auto [it, added] = g_peer_fds.emplace(pid, fd);
  // The pid may still be in the map from an earlier peer that ended and was never asked about.
  // That old descriptor names the dead process, so the new one takes its place.
  if (!added) {
    ::close(it->second);
    it->second = fd;
  }
}
// True when the peer started as `pid` still runs (or was never held); forgets it either way.
bool peer_still_runs(pid_t pid) {
  int fd = -1;
  {
    std::lock_guard lock(g_peer_mutex);
    auto it = g_peer_fds.find(pid);
    // For a pid that is not held, any positive number counts as running. A pid of 0, left by a
    // start that printed nothing usable, gives false, so no stop command is run for it.
    if (it == g_peer_fds.end()) return pid > 0;
    fd = it->second;
    // Removed while the lock is held, so just one caller gets the descriptor and closes it; the
    // system call below then needs no lock.
    g_peer_fds.erase(it);
  }
  // Signal 0 delivers nothing and only checks the target. It fails once that process has ended and
  // been reaped, even if another process has the same pid by then.
  const bool runs = ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0;
  ::close(fd);
  return runs;
}
}  // namespace

std::string script(const std::string& name) { return std::string(MVK_SOURCE_DIR) + "/tests/peers/" + name; }
std::string tool(const std::string& name) { return std::string(MVK_SOURCE_DIR) + "/tests/tools/" + name; }

// A port below the system's ephemeral range, free now: a port from that range (what binding port
// 0 gives) may be taken as the source port of any connection on the host before the server that
// is to listen on it has started (its host keys are made first). Never the same port twice in one
// test program: its peers come and go with keys of their own, and a client that trusted an
// earlier peer's key for a port would refuse the next peer on it as a changed host key.
int free_port() {
  // The usual Linux default, kept when the file cannot be opened. The file holds the lowest and
  // the highest ephemeral port, and only the first number is read.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  // With low = 32768, first is 20768 and count is 12000, so ports 20768 to 32767 are drawn. With
  // low = 10000 the floor of 1024 applies and count is 8976.
  const int first = std::max(1024, low - 12000), count = low - first;
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  static std::set<int> given;
  // Covers the generator as well as the set, since neither may be used by two threads at once.
  std::lock_guard lock(mu);
  // A port already given and a port in use each cost one try; after 200 the search ends with an
  // exception.
  for (int tries = 0; tries < 200; ++tries) {
    const int port = first + static_cast<int>(pick() % static_cast<unsigned>(count));
    if (given.contains(port)) continue;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // A successful bind shows that nobody holds the port. The socket is closed again at once, so
    // from here on only the set keeps the port from being given twice, and only within this
    // program.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) {
      given.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so bind lets the kernel choose a port and getsockname then tells which
  // one it was.
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no closed port");
  port = ntohs(a.sin_port);
}
ClosedPort::~ClosedPort() { ::close(fd_); }

// The caller owns the returned descriptor and has to close it; on failure none stays open.
int dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool wait_bound(int port) {
  for (int i = 0; i < 500; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // Bind fails while another socket has the port, so failure here is the sign that the server
    // has arrived. No connection is made, which leaves a server's single accept for the test.
    const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(s);
    if (taken) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string run(const std::vector<std::string>& argv, const std::string& stdin_text) {
  int out[2], in[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile. The copies
  // that dup2 makes at 0 and 1 do not carry the flag, so the child keeps those.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Nothing of ours beyond 0-2: a client that kept a copy of one of our sockets (Asio opens
  // them without close-on-exec) would hold that connection open after we close it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  // The spawn call wants char* but does not write through it; the pointers stay valid because argv
  // outlives the call.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Our copies of the child's ends must go before the read loop: the read end reports end of file
  // only when every write end is closed.
  close(out[1]);
  close(in[0]);
  if (rc != 0) {
    close(out[0]);
    close(in[1]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (!stdin_text.empty()) [[maybe_unused]] auto n = write(in[1], stdin_text.data(), stdin_text.size());
  // Gives the child its end of input. A child that reads to the end would otherwise wait for us
  // while we wait for its output.
  close(in[1]);
  std::string result;
  char buf[4096];
  // Output is drained before waitpid, since a child blocked on a full pipe would never exit. The
  // loop ends when the last holder of the write end closes it, so a daemon left behind by a script
  // must not keep the script's standard output.
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal counts as failure just like a non-zero status, and the output read so far is
  // dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
  return result;
}

Child::Child(const std::vector<std::string>& argv, bool keep_stderr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!keep_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // When the constructor throws, the destructor does not run, so no signal is sent for a child
  // that never started.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}
// Until it is waited for, a direct child keeps its pid even after it has ended, so the signal
// cannot hit another process. The wait has no time limit: argv must name a program that ends on
// SIGTERM.
Child::~Child() {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TempDir::TempDir() {
  // mkdtemp writes the unique name over the X's in place, so it needs a string of our own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "mvk-peers-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
  // The execute bits let another user open a path below this folder that he already knows, but not
  // list the folder.
  chmod(path.c_str(), 0711);  // sshd reads authorized_keys as the test user
}
TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, as a destructor needs.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

TestUser test_user() {
  // Name and password are split at white space, so neither may contain any.
  std::istringstream in(run({script("sshd"), "user"}));
  TestUser u;
  in >> u.name >> u.password;
  return u;
}

Sshd::Sshd(const std::string& d, const Options& o) : dir(d), addr(o.addr) {
  std::vector<std::string> argv{script("sshd"), "start", dir, "--addr", o.addr};
  // The port is chosen here: the script would start an interpreter for it.
  argv.insert(argv.end(), {"--port", std::to_string(o.port ? o.port : free_port())});
  if (!o.netns.empty()) argv.insert(argv.end(), {"--netns", o.netns});
  if (!o.keys.empty()) argv.insert(argv.end(), {"--keys", o.keys});
  // Each line travels as one argument with no shell between, so spaces in it need no quoting.
  for (auto& c : o.config) argv.insert(argv.end(), {"--option", c});
  argv.insert(argv.end(), {"--owner", std::to_string(getpid())});
  std::istringstream in(run(argv));
  in >> port >> pid;
  hold_peer(pid);
  // Output that cannot be parsed leaves zeros here, and hold_peer() ignores a pid of 0.
  if (!port || !pid) throw std::runtime_error("sshd did not start");
}
Sshd::~Sshd() {
  // run() throws when the stop script fails, and an exception must not leave a destructor.
  if (peer_still_runs(pid)) try { run({script("sshd"), "stop", std::to_string(pid)}); } catch (...) {}
}
std::string Sshd::host_pub(const std::string& type) const { return read_file(dir + "/host_" + type + ".pub"); }
void Sshd::authorize(const std::string& line) const {
  std::ofstream f(dir + "/authorized_keys", std::ios::app);
  // Adds a newline only where the line lacks one, so the text of a .pub file can be passed as it
  // is and the next key still starts on its own line.
  f << line << (line.ends_with("\n") ? "" : "\n");
}

Tinysshd::Tinysshd(const std::string& dir) {
  std::istringstream in(run({script("tinysshd"), "start", dir, "--owner", std::to_string(getpid())}));
  in >> port >> pid;
  hold_peer(pid);
  if (!port || !pid) throw std::runtime_error("tinysshd did not start");
}
Tinysshd::~Tinysshd() {
  if (peer_still_runs(pid)) try { run({script("tinysshd"), "stop", std::to_string(pid)}); } catch (...) {}
}
// Takes the path of a key file, where Sshd::authorize() takes the key line itself.
void Tinysshd::authorize(const std::string& public_key_file) const { run({script("tinysshd"), "authorize", public_key_file}); }

Telnetd::Telnetd(const std::string& login) {
  std::istringstream in(run({script("telnetd"), "start", "--login", login, "--owner", std::to_string(getpid())}));
  in >> port >> pid;
  hold_peer(pid);
  if (!port || !pid) throw std::runtime_error("telnetd did not start");
}
Telnetd::~Telnetd() {
  if (peer_still_runs(pid)) try { run({script("telnetd"), "stop", std::to_string(pid)}); } catch (...) {}
}

PtyPair::PtyPair(const std::string& dir) {
  // The two terminal paths are parsed as words, so they must be free of white space.
  std::istringstream in(run({script("ptypair"), "start", dir, "--owner", std::to_string(getpid())}));
  in >> port >> device >> pid;
  hold_peer(pid);
  if (!pid) throw std::runtime_error("socat did not make its terminals");
}
void PtyPair::stop() {
  if (!pid) return;
  if (peer_still_runs(pid)) try { run({script("ptypair"), "stop", std::to_string(pid)}); } catch (...) {}
  // Makes a second stop() do nothing. It matters because peer_still_runs() has forgotten the pid
  // by now and would answer true for it.
  pid = 0;
}
PtyPair::~PtyPair() { stop(); }

// A file that cannot be opened gives an empty string, not an exception.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string make_key(const std::string& path, const std::string& type, int bits, const std::string& passphrase, const std::string& format) {
  // ssh-keygen asks before it replaces an existing key, and nobody is there to answer. Removing a
  // file that does not exist is no error.
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".pub");
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test-key", "-f", path};
  // Without -b, ssh-keygen uses its default size for the type.
  if (bits) argv.insert(argv.end(), {"-b", std::to_string(bits)});
  if (!format.empty()) argv.insert(argv.end(), {"-m", format});
  run(argv);
  return path;
}

Agent::Agent(const std::string& dir) {
  std::istringstream in(run({script("agent"), "start", dir, std::to_string(getpid())}));
  in >> socket >> pid;
  hold_peer(pid);
}
Agent::~Agent() {
  if (peer_still_runs(pid)) try { run({script("agent"), "stop", std::to_string(pid)}); } catch (...) {}
}
void Agent::add(const std::string& key, const std::vector<std::string>& extra) const {
  // env sets the variable for this one ssh-add, so the socket known to the test process stays as
  // it was.
  std::vector<std::string> argv{"env", "SSH_AUTH_SOCK=" + socket, "ssh-add", "-q"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(key);
  run(argv);
}

HttpsServer::HttpsServer(const std::string& dir, bool raw_responses, int record_bytes) : www(dir + "/www") {
  std::vector<std::string> argv{script("https"), "start", dir, std::to_string(getpid()), raw_responses ? "raw" : "www"};
  if (record_bytes > 0) argv.emplace_back(std::to_string(record_bytes));
  std::istringstream in(run(argv));
  in >> port >> pid >> ca_file;
  hold_peer(pid);
}
HttpsServer::~HttpsServer() {
  if (peer_still_runs(pid)) try { run({script("https"), "stop", std::to_string(pid)}); } catch (...) {}
}

JumpNet::JumpNet() {
  static std::atomic<int> counter{0};
  // The counter keeps several networks of one process apart: process 4711 gets 4711x0, then
  // 4711x1.
  id = std::to_string(getpid()) + "x" + std::to_string(counter++);
  std::istringstream in(run({script("jumpnet"), "up", id, std::to_string(getpid())}));
  std::string kv;
  // The script prints KEY=value words; their order does not matter and unknown keys are passed
  // over.
  while (in >> kv) {
    auto eq = kv.find('=');
    auto k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "JUMP_NS") jump_ns = v;
    else if (k == "TARGET_NS") target_ns = v;
    else if (k == "JUMP_ADDR") jump_addr = v;
    else if (k == "TARGET_ADDR") target_addr = v;
  }
}
JumpNet::~JumpNet() {
  try { run({script("jumpnet"), "down", id}); } catch (...) {}
}
void JumpNet::drop(int port) const { run({script("jumpnet"), "drop", id, std::to_string(port)}); }

LatencyRelay::LatencyRelay(int target_port, double one_way_ms) {
  std::istringstream in(run({tool("latency_relay.py"), "--target-port",
                             std::to_string(target_port), "--one-way-ms", std::to_string(one_way_ms), "--owner",
                             std::to_string(getpid())}));
  in >> port >> pid;
  hold_peer(pid);
  if (!port || !pid) throw std::runtime_error("latency relay did not start");
}
LatencyRelay::~LatencyRelay() {
  // Signalled directly, with no stop script and no wait for its end.
  if (peer_still_runs(pid)) ::kill(pid, SIGTERM);
}

std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::string listed;
  try {
    listed = run({"pgrep", "-P", std::to_string(pid)});
  } catch (const std::exception&) {
    return out;  // pgrep exits 1 when there is none
  }
  std::istringstream in(listed);
  // Each child is followed at once by its own subtree: if 10 has children 11 and 12, and 11 has
  // 13, the result is 11, 13, 12. Every level runs pgrep anew, so this is no single snapshot.
  for (pid_t c; in >> c;) {
    out.push_back(c);
    for (pid_t d : descendants(c)) out.push_back(d);
  }
  return out;
}

std::vector<std::string> tcp_connections_to(const std::vector<int>& ports, const std::string& netns) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.insert(argv.end(), {"ss", "-Htn", "state", "established"});
  std::istringstream in(run(argv));
  std::vector<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    for (int p : ports) {
      // The port must end at a space or at the end of the line, so that 22 does not match :2222.
      if (line.find(":" + std::to_string(p) + " ") != std::string::npos || line.ends_with(":" + std::to_string(p)))
        found.push_back(line);
    }
  }
  return found;
}

std::vector<pid_t> descendants_named(pid_t root, const std::string& comm) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    // Entries that are not processes, such as "self", turn into 0 here.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, hence the
    // first opening and the last closing one. A process that has ended meanwhile gives an empty
    // line and is skipped.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name[pid] = line.substr(open + 1, close - open - 1);
    // Skips ") ", the one-letter state and a space: in "42 (sh) S 7" the parse starts at the 7.
    parent[pid] = std::atoi(line.c_str() + close + 4);
  }
  if (d) ::closedir(d);
  std::vector<pid_t> out;
  for (const auto& [pid, n] : name) {
    // The kernel cuts command names to 15 characters, so a longer comm never matches.
    if (n != comm) continue;
    // Starts at the parent, so root itself is never listed. An ancestor missing from the map
    // yields 0, which ends the climb.
    for (pid_t p = parent[pid]; p > 1; p = parent[p])
      if (p == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

}  // namespace mvk::peers

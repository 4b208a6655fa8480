/*
 * Starts the core as a child with its standard output on a pipe and its standard error in a file,
 * then lets a test watch it through that output, /proc and its log. CoreProcess::wait_ready must
 * succeed before a PageClient connects, because it takes the port and token from the address line
 * that the client's handshake uses. PageClient then exchanges JSON text frames and blocks until an
 * answer arrives. The child's pid ties the measuring and ending methods together: it is valid
 * until wait_exit collects the status, and the destructor kills whatever is still running.
 */
#pragma once
// Test support: the real core binary (`maravelkin --no-window`) in a process of its own with a
// data folder of its own, and a page client that speaks the bridge's WebSocket protocol to it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "core/test_paths.hpp"

namespace mvk::testing {

namespace fs = std::filesystem;

// Reads to the end of the stream rather than asking for a size, so it also works on /proc files;
// one that cannot be opened gives an empty string.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CoreOptions {
  std::optional<rlim_t> open_files;           // RLIMIT_NOFILE of the core
  // Set after XDG_DATA_HOME and NO_COLOR, so an entry here overrides them.
  std::vector<std::pair<std::string, std::string>> env;
};

class CoreProcess {
 public:
  // `root` is the XDG_DATA_HOME of the core; its data folder is root/io.maravelkin.desktop.
  explicit CoreProcess(fs::path root, CoreOptions opt = {}) : root_(std::move(root)) {
    fs::create_directories(root_);
    int out[2];
    // Close-on-exec keeps both ends out of programs started later; the child's copy on descriptor
    // 1 does not inherit the flag and survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const char* dir = std::getenv("MVK_BINARY_DIR");
    const std::string binary = std::string(dir && *dir ? dir : MVK_BINARY_DIR) + "/src/app/maravelkin";
    const std::string err_path = (root_ / "stderr.txt").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      if (opt.open_files) {
        // Soft and hard limit are equal, so an unprivileged core cannot raise its own limit again.
        rlimit rl{*opt.open_files, *opt.open_files};
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      setenv("XDG_DATA_HOME", root_.c_str(), 1);
      setenv("NO_COLOR", "1", 1);
      for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
      execl(binary.c_str(), binary.c_str(), "--no-window", static_cast<char*>(nullptr));
      // Reached only when the exec failed. _exit skips the exit handlers and stream buffers copied
      // from the test process.
      _exit(127);
    }
    // While the parent held this write end, read in wait_ready would never report the end of the
    // child's output.
    close(out[1]);
    out_ = out[0];
  }
  ~CoreProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Waits for the page address on the standard output (other lines, such as log lines when the
  // log goes there, are kept in output()). False when the process ended first.
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several lines or part of one; an unfinished line stays in pending_
      // until its newline arrives.
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        output_ += line + "\n";
        if (line.starts_with("http://127.0.0.1:") && line.find("#token=") != std::string::npos) {
          url_ = line;
          port_ = static_cast<std::uint16_t>(std::stoi(line.substr(17)));
          token_ = line.substr(line.find("#token=") + 7);
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again, where the time left is worked out
      // anew against the fixed deadline.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for the process to end; its exit status (128 + signal when killed), or none after
  // `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    // A pidfd turns readable when the process ends, which gives waitpid the time limit it lacks.
    // The child is not reaped yet, so its pid cannot have been reused.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(limit.count()));
    close(pidfd);
    if (ready <= 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // Marks the child as collected, so the destructor does not signal a pid that may now belong to
    // another process.
    pid_ = -1;
    // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    // Call this only before the status is collected: pid_ is -1 afterwards, which kill takes as
    // every process it may signal. On a timeout pid_ stays set and the destructor ends the child.
    kill(pid_, SIGTERM);
    return wait_exit(limit);
  }

  // Resident set size and its peak, in KiB, from /proc.
  std::pair<long, long> rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    // A value stays -1 when its line is absent.
    long rss = -1, hwm = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
      if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6));
    }
    return {rss, hwm};
  }
  // User + system CPU time in clock ticks.
  long cpu_ticks() const {
    std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so parsing starts after the last one, at field 3.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return utime + stime;
  }

  // How many descriptors the process holds.
  std::size_t open_descriptors() const {
    std::error_code ec;
    std::size_t n = 0;
    // The error_code forms do not throw; a folder that cannot be opened counts as 0.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }

  fs::path data() const { return root_ / "io.maravelkin.desktop"; }
  fs::path log_path() const { return data() / "logs" / "maravelkin.log"; }
  std::string log() const { return slurp(log_path()); }
  std::string stderr_text() const { return slurp(root_ / "stderr.txt"); }
  const std::string& output() const { return output_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_, output_, url_, token_;
  std::uint16_t port_ = 0;
};

// The page's side of the bridge, synchronous.
struct PageClient {
  boost::asio::io_context io;
  // Declared after io, which it refers to, so it is built later and destroyed first.
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};

  // The handshake with this launch's token; false when refused.
  bool connect(const CoreProcess& core, const std::string& token) {
    namespace http = boost::beast::http;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), core.port());
    boost::beast::error_code ec;
    ws.next_layer().connect(ep, ec);
    if (ec) return false;
    const std::string host = "127.0.0.1:" + std::to_string(core.port());
    // Must be set before the handshake, whose request it amends: the origin matches the core's own
    // address, and the token travels as an offered subprotocol.
    ws.set_option(boost::beast::websocket::stream_base::decorator([=](boost::beast::websocket::request_type& req) {
      req.set(http::field::origin, "http://" + host);
      req.set(http::field::sec_websocket_protocol, "maravelkin.v1, token." + token);
    }));
    ws.handshake(host, "/bridge", ec);
    return !ec;
  }
  bool connect(const CoreProcess& core) { return connect(core, core.token()); }

  void send(const std::string& text) { ws.write(boost::asio::buffer(text)); }
  // Takes one whole message; throws when the connection ends or the text is not a JSON object.
  boost::json::object next() {
    boost::beast::flat_buffer b;
    ws.read(b);
    return boost::json::parse(boost::beast::buffers_to_string(b.data())).as_object();
  }
  // The next reply frame (channel frames skipped).
  boost::json::object next_reply() {
    for (;;) {
      auto f = next();
      if (f["t"] == "reply") return f;
    }
  }
  boost::json::object call(std::int64_t id, const std::string& cmd, const std::string& args = "{}") {
    // cmd and args are pasted in unescaped, so args must already be JSON: call(5, "app_info")
    // sends {"t":"call","id":5,"cmd":"app_info","args":{}}.
    send(R"({"t":"call","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    for (;;) {
      auto f = next_reply();
      // Replies to other ids are dropped. The type is tested first because an id may be a string
      // or a fraction, on which as_int64 throws.
      if (f["id"].is_int64() && f["id"].as_int64() == id) return f;
    }
  }
};

}  // namespace mvk::testing

#pragma once
// Test support: the real core binary (`maravelkin --no-window`) in a process of its own with a
// data folder of its own, and the page's end of its bridge (calls, and every channel's events
// and output, read by a thread of its own). Link mvk_core_client; the WebSocket and HTTP code
// is compiled once there (core_client.cpp), not in every test that includes this.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/test_paths.hpp"

namespace mvk::testing {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p);

inline std::string json_text(const std::string& s) { return json::serialize(json::value(s)); }

// The core binary with --no-window and a data folder of its own.
class Core {
 public:
  // `hard_open_files`: the core starts with that hard descriptor limit and the common soft one
  // (1024, or the hard one when lower).
  explicit Core(const fs::path& root, std::vector<std::pair<std::string, std::string>> env = {},
                std::optional<rlim_t> hard_open_files = std::nullopt);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // The page address, once the core printed it.
  bool wait_ready();

  // Sends `sig` and waits for the end: the exit status, 128 + the signal that ended it, or none
  // when the core is still running after `limit`.
  std::optional<int> quit(int sig, std::chrono::milliseconds limit);

  fs::path log_path() const { return root_ / "io.maravelkin.desktop" / "logs" / "maravelkin.log"; }
  std::string stderr_text() const { return slurp(root_ / "stderr.txt"); }

  pid_t pid() const { return pid_; }

  std::uint16_t port = 0;
  std::string token;

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// The page's end of the bridge: calls, and the messages of every channel, read by a thread of
// its own until the core closes the connection.
class Page {
 public:
  explicit Page(const Core& core);
  ~Page();

  // One call; its reply frame ({"ok": ..., "value" or "error": ...}).
  json::object call(const std::string& cmd, const std::string& args) { return reply(send(cmd, args), cmd); }
  // A call sent without waiting; its id, for reply() and arrival().
  std::int64_t send(const std::string& cmd, const std::string& args);
  json::object reply(std::int64_t id, const std::string& cmd = "call");
  // The place of call `id`'s reply among the replies that have arrived (from 1); none yet.
  std::optional<std::size_t> arrival(std::int64_t id);
  json::value value(const std::string& cmd, const std::string& args);

  // Waits until an event of channel `ch` satisfies `pred`; that event.
  template <class Pred>
  std::optional<json::object> wait_event(long ch, Pred pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    std::optional<json::object> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_[ch])
        if (pred(e)) {
          found = e;
          return true;
        }
      return closed_;
    });
    return found;
  }
  std::optional<json::object> wait_type(long ch, const std::string& type, std::chrono::milliseconds limit = 30s) {
    return wait_event(ch, [&](const json::object& e) { return e.at("type") == json::string_view(type); }, limit);
  }
  // Waits until the output of channel `ch` holds `text`.
  bool wait_output(long ch, const std::string& text, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return output_[ch].find(text) != std::string::npos; });
  }
  std::string output(long ch) {
    std::lock_guard lock(mu_);
    return output_[ch];
  }
  // A page slower than the core: the reader pauses this long after each output frame and keeps
  // only the last `keep` bytes of each channel's output.
  void pace_output(std::chrono::microseconds pause, std::size_t keep) {
    std::lock_guard lock(mu_);
    output_pause_ = pause;
    output_keep_ = keep;
  }
  // Waits until the core has closed the page connection.
  bool wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return closed_; });
  }

 private:
  struct Socket;  // the WebSocket connection (core_client.cpp)
  void read_frames();

  std::unique_ptr<Socket> socket_;
  std::thread reader_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t last_id_ = 0;
  bool closed_ = false;
  std::map<std::int64_t, json::object> replies_;
  std::map<std::int64_t, std::size_t> arrivals_;
  std::map<long, std::vector<json::object>> events_;
  std::map<long, std::string> output_;
  std::chrono::microseconds output_pause_{0};
  std::size_t output_keep_ = 0;
};

// The status of a GET of the page's `target` (its files are served beside the bridge).
unsigned fetch_page_file(const Core& core, const std::string& target = "/");

// A password profile for `user` on the sshd at 127.0.0.1:`port`; its id.
std::string save_password_profile(Page& page, int port, const std::string& user);

// Opens an SSH session on channel `ch`, trusts the host key when asked and waits until the
// session is READY: its id, or empty when it never became ready.
std::string connect_ssh(Page& page, const std::string& profile_id, const std::string& password, long ch);

}  // namespace mvk::testing

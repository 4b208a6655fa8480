#pragma once
// MultiExec: one command run on the hosts of many saved profiles, in batches.
//
// A run is one coroutine on a strand of its own; each host of the current batch is a coroutine
// on the same strand that opens its own SSH connection (stored credentials only, a host-key check
// that never asks: a trusted key passes, an unknown or changed key fails that host), runs the
// command under the run's time limit, disconnects (at most 5 s) and reports one result. Only the
// run sends on the page's channel: batchStarted, hostFinished per host in completion order,
// finished last.
//
// The registry holds each running run's control. Whoever removes a run's entry decides how it
// ends: the run itself (it then sends `finished` and writes the closing audit record) or
// multiexec_cancel (which stops the hosts still working and writes the cancellation record).
// So a run ends with exactly one audit record, and a cancel that comes too late replies false.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/channel.hpp"
#include "core/result.hpp"
#include "core/transfer_records.hpp"
#include "core/uuid.hpp"
#include "security/app_error.hpp"

namespace mvk::storage {
class Storage;
}
namespace mvk::platform {
class CredentialStore;
}

namespace mvk::app {

inline constexpr std::size_t kMultiExecMaxHosts = 200;
inline constexpr std::size_t kMultiExecCommandMaxBytes = 8000;
inline constexpr std::size_t kMultiExecOutputCap = 65'536;

// The checked request: duplicates removed (first occurrence kept), batch size 1..50, time-out
// 1..3600 s; INVALID_ARGUMENT otherwise. The command is not trimmed.
core::Result<core::MultiExecRequest, security::AppError> validate_multiexec_request(core::MultiExecRequest request);

struct MultiExecTargets {
  std::string target;                      // "web1, web2, web3 +2"
  std::optional<std::string> environment;  // "PROD, DEV"; none when no profile could be read
  std::vector<std::optional<std::string>> environments;  // of every profile found, in request order
};
MultiExecTargets describe_multiexec_targets(storage::Storage& storage, const core::MultiExecRequest& request);

// Index ranges [start, end) in running order.
std::vector<std::pair<std::size_t, std::size_t>> plan_batches(std::size_t hosts, core::MultiExecMode mode,
                                                              std::uint32_t batch_size);
const char* fmt_multiexec_mode(core::MultiExecMode mode);  // "Parallel", "Sequential", "Canary"

struct MultiExecHostResult {
  core::Uuid profile_id;
  bool ok = false;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
};

std::string batch_started_json(std::size_t index, std::size_t total, const std::vector<core::Uuid>& ids);
std::string host_finished_json(const MultiExecHostResult& r);
std::string run_finished_json(std::uint64_t succeeded, std::uint64_t failed, std::uint64_t skipped, bool stopped);

struct MultiExecHostContext {
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<const platform::CredentialStore> credentials;
  std::optional<std::filesystem::path> home;  // for key paths beginning with "~"
};

class MultiExecControl;

// The running runs by run id.
class MultiExecRuns {
 public:
  void insert(const std::string& run_id, std::shared_ptr<MultiExecControl> control);
  // Takes the entry out; null when there was none.
  std::shared_ptr<MultiExecControl> take(const std::string& run_id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MultiExecControl>> runs_;
};

struct MultiExecRun {
  std::string run_id;
  core::MultiExecRequest request;
  ChannelPtr channel;
  MultiExecTargets targets;
  MultiExecHostContext hosts;
  std::shared_ptr<MultiExecRuns> registry;
  std::optional<std::string> approver;  // whose grant the run spent, for its audit record
};

// Registers the run; the returned function starts it (once the reply has gone to the page).
std::function<void()> register_multiexec(MultiExecRun run);
// Removes the run and stops it: false when it had already ended or was never registered.
bool cancel_multiexec(MultiExecRuns& registry, const std::string& run_id);

}  // namespace mvk::app

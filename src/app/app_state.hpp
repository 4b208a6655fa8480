#pragma once
// AppState: the one value every command receives, built once at start and alive until exit.
// Its members never change identity; each guards itself.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <shared_mutex>

#include "app/session_registry.hpp"
#include "app/update_state.hpp"
#include "core/settings.hpp"

namespace mvk::storage {
class Storage;
}
namespace mvk::platform {
class CredentialStore;
class ShellProvider;
class FolderProvider;
}  // namespace mvk::platform
namespace mvk::transfer {
class TransferManager;
class TransferWatchers;
}  // namespace mvk::transfer

namespace mvk::app {

struct ApprovalRuntime;
class MultiExecRuns;

struct DefaultPaths {
  std::filesystem::path download_dir;
  std::filesystem::path session_log_dir;
};

// download: <Downloads>/Maravelkin, or <data>/downloads/Maravelkin without a Downloads folder;
// session logs: <data>/session-logs.
DefaultPaths default_paths(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& downloads);

// Pending host-key prompts: request id to the one-shot answer (true = trust).
class HostKeyPrompts {
 public:
  using Answer = std::function<bool(bool accept)>;  // false when the waiting side has gone
  void insert(std::string request_id, Answer answer);
  // Removes the entry whether or not delivery succeeds; false when there was none or nobody waits.
  bool take(const std::string& request_id, bool accept);
  void remove(const std::string& request_id);

 private:
  std::mutex mu_;
  std::map<std::string, Answer> prompts_;
};

// The shared settings copy: readers take a copy, settings_set replaces it whole.
class SettingsCell {
 public:
  explicit SettingsCell(core::AppSettings s) : value_(std::move(s)) {}
  core::AppSettings snapshot() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void replace(core::AppSettings s) {
    std::unique_lock lock(mu_);
    value_ = std::move(s);
  }

 private:
  mutable std::shared_mutex mu_;
  core::AppSettings value_;
};

struct AppState {
  // Loads the settings (defaults when they cannot be read) and opens the machine's services.
  AppState(std::shared_ptr<storage::Storage> storage, DefaultPaths paths, std::filesystem::path data_dir);
  // For tests: the services given.
  AppState(std::shared_ptr<storage::Storage> storage, DefaultPaths paths, std::filesystem::path data_dir,
           std::shared_ptr<const platform::CredentialStore> credentials);

  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<const platform::CredentialStore> credentials;
  std::shared_ptr<const platform::ShellProvider> shells;
  std::shared_ptr<const platform::FolderProvider> folders;
  SessionRegistry sessions;
  // The transfer queue and the page's watcher channels (every announced job goes to them).
  std::shared_ptr<transfer::TransferWatchers> transfer_watchers;
  std::shared_ptr<transfer::TransferManager> transfers;
  HostKeyPrompts hostkey_prompts;
  // The production guard's in-memory state: pending enrolments, used codes, lock-outs, grants.
  std::shared_ptr<ApprovalRuntime> approvals;
  // The MultiExec runs still going, by run id.
  std::shared_ptr<MultiExecRuns> multiexec_runs;
  SettingsCell settings;
  DefaultPaths paths;
  std::filesystem::path data_dir;
  // The self-updater: the trust it checks against and the release the last check found.
  UpdateTrust update_trust = build_update_trust();
  PendingUpdateSlot pending_update;
  // Time limits of the operations tools: a container command's remote run, a network tool's
  // remote run or local program. Fixed in the application; tests shorten them.
  struct OpsLimits {
    std::chrono::milliseconds container{60'000};
    std::chrono::milliseconds net_tool{90'000};
  } ops_limits;
  // Ends the application as a quit does (status 0); with `restart`, the program then starts
  // itself again. Set at start-up; unset in tests that build their own state.
  std::function<void(bool restart)> quit;
};

inline core::AppSettings settings_snapshot(const AppState& s) { return s.settings.snapshot(); }

// The quit's first step, while the run time still serves the sessions: every session ends as
// closing its tab would end it (a shell's session is hung up, an SSH shell is closed and its
// connection disconnected), then this waits until nothing that serves a session is left and
// every session log and recording is written out and closed. False when that takes longer than
// `limit`: something may still use the state, which must then not be freed.
bool end_every_session(AppState& state, std::chrono::steady_clock::duration limit);

}  // namespace mvk::app

#pragma once
// What the self-updater keeps in the application state: the trust it checks releases against
// (fixed when the program is built) and the release the last successful check found.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mvk::app {

struct UpdateTrust {
  // Base64 of the minisign public-key file that signs installers; blank: no update key.
  std::string public_key;
  // A PEM file of the certificate authorities an https location may chain to; empty: the
  // system's store.
  std::string ca_file;
};

// The trust this program was built with (the MVK_UPDATE_PUBLIC_KEY build setting, the system's
// certificate store).
UpdateTrust build_update_trust();

// Found at an https location: the installer is fetched from `url`.
struct ServiceUpdate {
  std::string version;
  std::string notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};
// Found in a folder location: the installer beside latest.json.
struct FolderUpdate {
  std::string version;
  std::string installer;
  std::string signature;
};
using PendingUpdate = std::variant<ServiceUpdate, FolderUpdate>;

class PendingUpdateSlot {
 public:
  void replace(std::optional<PendingUpdate> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  std::optional<PendingUpdate> take() {
    std::lock_guard lock(mu_);
    auto v = std::move(value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::optional<PendingUpdate> value_;
};

}  // namespace mvk::app

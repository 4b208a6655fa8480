#pragma once
// The page's watcher channels of the transfer queue. Every announced job goes to each watcher,
// in list order, as the whole job in its JSON form; a watcher whose send fails is dropped. The
// same channel may be added twice and then gets every message twice.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/transfer_records.hpp"

namespace mvk::transfer {

class TransferWatchers {
 public:
  // Sends one JSON text; false when the channel has gone.
  using Send = std::function<bool(const std::string& json)>;

  void add(Send send);
  // The broadcast: holds the list's lock throughout, so broadcasts never interleave.
  void notify(const core::TransferJob& job);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Send> watchers_;
};

}  // namespace mvk::transfer

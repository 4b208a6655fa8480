#pragma once
// The update service's transfers: one GET over https through libcurl (loaded by the first one),
// for the manifest and the installer. Only https is spoken, redirects included; the peer's
// certificate and host name are checked; the body is capped.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mvk::app {

struct HttpsGet {
  std::string ca_file;          // empty: the system's store
  std::uint64_t max_bytes = 0;  // a longer body fails the transfer
  // Called for every chunk received, with the size the server announced (if any).
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
};

// Blocking: run it on the blocking pool. The error is libcurl's description.
core::Result<std::string, std::string> https_get(const std::string& url, const HttpsGet& options);

}  // namespace mvk::app

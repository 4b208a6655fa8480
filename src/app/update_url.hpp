#pragma once
// The update service's address: an https URL read by the WHATWG URL Standard's basic URL
// parser (no base URL), for the special scheme "https" only. The failure texts name the defect
// ("empty host", "invalid port number", "invalid IPv4 address", ...) and never quote the input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mvk::app {

struct HttpsUrl {
  std::string href;                 // the serialised URL
  std::string host;                 // serialised host (IPv6 in brackets)
  std::optional<std::uint16_t> port;  // none for the default port 443
  std::string path;                 // "/..." as serialised
};

// `text` must begin with "https:" (any other scheme fails with "relative URL without a base"
// for a scheme-less text, or "unsupported scheme").
core::Result<HttpsUrl, std::string> parse_https_url(std::string_view text);

}  // namespace mvk::app

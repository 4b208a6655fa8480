// The steps of a ZMODEM transfer, as the engines queue them for the page. The records are the
// session event's own, so the pipeline forwards them unchanged.
#pragma once

#include "core/session_event.hpp"

namespace mvk::zmodem {

using core::ZmodemDirection;
using core::ZmodemEvent;
namespace ev = core::zmodem_event;

// Reason texts shared by the engines.
inline constexpr const char* kOver4GiB = "files over 4 GiB cannot be sent with ZMODEM; use SFTP";
inline constexpr const char* kTimedOut = "the transfer timed out";
inline constexpr const char* kNoProgress = "the transfer made no progress";
inline constexpr const char* kConnectionLost = "the connection was lost during the transfer";

}  // namespace mvk::zmodem

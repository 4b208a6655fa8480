#pragma once
// The application's host-key verifier: a trusted key passes silently, a changed key is blocked
// and shown to the page, an unknown key is shown to the user, who has 90 seconds to trust it
// through `hostkey_respond`. Used by SSH sessions and by the profile connection test.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/channel.hpp"
#include "ssh/client.hpp"

namespace mvk::storage {
class Storage;
}

namespace mvk::app {

class HostKeyPrompts;
struct AppState;

// What an interactive connect (a session, a profile test) hands the SSH client besides the
// verifier: each progress step as a `state` event and each jump-host notice as a `notice` event
// on the page channel, and the run time's executors.
ssh::ConnectProgress progress_events(ChannelPtr channel);
ssh::NoticeSink notice_events(ChannelPtr channel);
ssh::Runtime ssh_runtime();

struct HostKeyVerifierContext {
  AppState* state = nullptr;  // storage, pending prompts, audit trail
  ChannelPtr channel;         // where prompts and mismatch warnings go
  std::chrono::milliseconds prompt_limit{std::chrono::seconds(90)};
};

// The verifier the SSH client calls once per hop (after key exchange, before authentication).
ssh::HostKeyVerifier make_host_key_verifier(std::shared_ptr<HostKeyVerifierContext> ctx);

}  // namespace mvk::app

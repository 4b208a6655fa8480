// The host-key verifier's prompt limit: an unanswered prompt ends as a time-out and stores nothing;
// an answer racing the time-out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_state.hpp"
#include "app/hostkey.hpp"
#include "app/runtime.hpp"
#include "app/test_channel.hpp"
#include "core/json.hpp"
#include "peers/peers.hpp"
#include "storage/known_host_repository.hpp"
#include "storage/storage.hpp"

namespace mvk::app {
namespace {

TEST(HostKeyVerifier, AnUnansweredPromptTimesOutAndStoresNothing) {
  peers::TempDir tmp;
  auto db = *storage::open_storage(tmp.file("m.db"));
  AppState state(db, {tmp.file("downloads"), tmp.file("logs")}, tmp.path, nullptr);
  Runtime runtime;
  auto ctx = std::make_shared<HostKeyVerifierContext>();
  ctx->state = &state;
  ctx->prompt_limit = std::chrono::milliseconds(300);
  auto verify = make_host_key_verifier(ctx);
  ssh::ServerKey key{"ssh-ed25519", "SHA256:" + std::string(43, 'A')};
  auto result = boost::asio::co_spawn(runtime.io(), verify("127.0.0.1", 2222, key), boost::asio::use_future);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto rejection = result.get();
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(*rejection, ssh::HostKeyRejection::PromptTimeout);
  auto known = storage::known_hosts_for_endpoint(*db, "127.0.0.1", 2222);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty());
}

}  // namespace
}  // namespace mvk::app

namespace mvk::app {
namespace {

class Prompts final : public RecordingChannel {};

// The answer and the prompt's time-out meet: whichever wins, the wait the answer wakes is still
// there when the wake-up runs (seen under the sanitizers as a use after free otherwise).
TEST(HostKeyVerifier, AnAnswerThatMeetsTheTimeOutWakesAWaitStillHeld) {
  peers::TempDir tmp;
  auto db = *storage::open_storage(tmp.file("m.db"));
  AppState state(db, {tmp.file("downloads"), tmp.file("logs")}, tmp.path, nullptr);
  Runtime runtime;
  ssh::ServerKey key{"ssh-ed25519", "SHA256:" + std::string(43, 'B')};
  for (int i = 0; i < 200; ++i) {
    auto prompts = std::make_shared<Prompts>();
    auto ctx = std::make_shared<HostKeyVerifierContext>();
    ctx->state = &state;
    ctx->channel = prompts;
    ctx->prompt_limit = std::chrono::milliseconds(1 + i % 3);
    auto verify = make_host_key_verifier(ctx);
    auto result = boost::asio::co_spawn(runtime.io(), verify("127.0.0.1", static_cast<std::uint16_t>(3000 + i), key),
                                        boost::asio::use_future);
    ASSERT_TRUE(prompts->wait_message("hostKeyPrompt"));
    auto prompt = *core::json::parse(prompts->find("hostKeyPrompt"));
    (void)state.hostkey_prompts.take(std::string(prompt.as_object().at("requestId").as_string()), true);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto verdict = result.get();
    EXPECT_TRUE(!verdict || *verdict == ssh::HostKeyRejection::PromptTimeout);
  }
}

}  // namespace
}  // namespace mvk::app

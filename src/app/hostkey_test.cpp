// The host-key verifier's prompt limit: an unanswered prompt ends as a time-out and stores nothing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_state.hpp"
#include "app/hostkey.hpp"
#include "app/runtime.hpp"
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

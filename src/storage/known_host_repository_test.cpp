// Trusted host keys: endpoint lookups ignoring host case, concurrent trusts and forgetting.
#include "storage/known_host_repository.hpp"

#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "storage/storage_test_support.hpp"

namespace mvk::storage {
namespace {


using KnownHosts = testing::StorageTest;

TEST_F(KnownHosts, LookupIgnoresHostCaseOrdersByAlgorithmAndForgetCounts) {
  const auto before = core::now_unix_ms();
  // The keys are added in an order that is not alphabetical, so the sorted result below cannot
  // come from insertion order.
  for (auto [algorithm, fp] : {std::pair{"ssh-ed25519", "SHA256:ed"}, std::pair{"rsa-sha2-512", "SHA256:rsa"},
                               std::pair{"ecdsa-sha2-nistp256", "SHA256:ec"}}) {
    auto r = trust_known_host(*storage_, "server01", 22, {algorithm, fp});
    ASSERT_TRUE(r) << fmt_storage_error(r.error());
    EXPECT_EQ(*r, TrustOutcome::Added);
  }
  // The same host and algorithm on another port is a separate entry, used below to show that
  // forgetting port 22 leaves it alone.
  ASSERT_TRUE(trust_known_host(*storage_, "server01", 2222, {"ssh-ed25519", "SHA256:other-port"}));

  auto keys = known_hosts_for_endpoint(*storage_, "Server01", 22);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].algorithm, "ecdsa-sha2-nistp256");
  EXPECT_EQ((*keys)[1].algorithm, "ssh-ed25519");
  EXPECT_EQ((*keys)[2].algorithm, "ssh-rsa");  // stored normalised
  EXPECT_EQ((*keys)[2].fingerprint, "SHA256:rsa");
  EXPECT_EQ((*keys)[2].host, "server01");
  // The stored time must lie between the clock readings before and after the insert.
  EXPECT_GE((*keys)[2].added_at, before);
  EXPECT_LE((*keys)[2].added_at, core::now_unix_ms());

  auto forgotten = forget_known_host(*storage_, "SERVER01", 22);
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(*forgotten, 3);
  EXPECT_TRUE(known_hosts_for_endpoint(*storage_, "server01", 22)->empty());
  // Forgetting removed the three keys of port 22 and kept the one on 2222.
  EXPECT_EQ(known_hosts_for_endpoint(*storage_, "server01", 2222)->size(), 1u);
  EXPECT_EQ(*forget_known_host(*storage_, "nobody", 22), 0);
}

// All three RSA names used here normalise to the same algorithm, so the second and third calls
// meet the first entry instead of adding their own.
TEST_F(KnownHosts, TrustingAStoredAlgorithmAgainComparesFingerprints) {
  ASSERT_EQ(*trust_known_host(*storage_, "h", 22, {"rsa-sha2-256", "SHA256:one"}), TrustOutcome::Added);
  // The same key again (another session trusted it first), under another RSA signature name.
  EXPECT_EQ(*trust_known_host(*storage_, "H", 22, {"ssh-rsa", "SHA256:one"}), TrustOutcome::AlreadyTrusted);
  // Another key for the same algorithm changes nothing.
  EXPECT_EQ(*trust_known_host(*storage_, "h", 22, {"rsa-sha2-512", "SHA256:two"}), TrustOutcome::Mismatch);
  auto keys = known_hosts_for_endpoint(*storage_, "h", 22);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].fingerprint, "SHA256:one");
}

TEST_F(KnownHosts, TwoSessionsTrustingTheSameNewKeyAtOnceBothSucceed) {
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each one writes its own element and
  // no lock is needed.
  std::vector<TrustOutcome> outcomes(8);
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto r = trust_known_host(*storage_, "race", 22, {"ssh-ed25519", "SHA256:same"});
      if (r) outcomes[i] = *r; else ++failures;
    });
  }
  for (auto& t : threads) t.join();
  // A thread that failed would leave its slot at the default, which is Added, so failures are
  // counted separately.
  EXPECT_EQ(failures, 0);
  // Of eight calls one inserts the key. The other seven meet the conflict, find the same
  // fingerprint and report AlreadyTrusted.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), TrustOutcome::Added), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), TrustOutcome::AlreadyTrusted), 7);
}

}  // namespace
}  // namespace mvk::storage

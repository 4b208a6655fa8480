// The production guard in the real core binary: approvers enrolled with the desktop's secret
// store (gnome-keyring on a private bus) and codes made by oathtool. The guarded person cannot
// lower the guard without a second person's code, a removed approver's grant is void, and
// across a restart a spent code stays spent and a locked-out approver stays locked out.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core_binary/core_client.hpp"
#include "peers/keyring/keyring_peer.hpp"
#include "peers/peers.hpp"

namespace mvk {
namespace {

using namespace std::chrono_literals;
using namespace mvk::testing;

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}
std::uint64_t step_now() { return unix_now() / 30; }

std::string oathtool(const std::string& secret, std::uint64_t step) {
  auto out = peers::run({"/usr/bin/oathtool", "--totp", "-b", secret, "--now", "@" + std::to_string(step * 30)});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Codes of unused steps of each approver (the core takes steps T-1 to T+1, each approver's only
// once and in increasing order).
struct Codes {
  std::map<std::string, std::uint64_t> last;
  // The next unused step from now on; when that is beyond the core's window (a later step was
  // taken for a code that had to stay valid long), this waits for the clock to come near it.
  std::string next(const std::string& secret) {
    auto it = last.find(secret);
    const std::uint64_t step = it == last.end() ? step_now() : std::max(step_now(), it->second + 1);
    while (step_now() + 1 < step) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a state of the clock
    return take(secret, step);
  }
  // A code the core still takes `seconds` from now (up to 60): of this step or, late in it, of
  // the next one (a step is taken until the end of the step after it).
  std::string lasting(const std::string& secret, std::uint64_t seconds, std::uint64_t* valid_until) {
    const std::uint64_t now = unix_now();
    auto it = last.find(secret);
    std::uint64_t step = std::max(now / 30, it == last.end() ? 0 : it->second + 1);
    if ((step + 2) * 30 < now + seconds) ++step;
    EXPECT_LE(step, now / 30 + 1) << "no unused code left in the core's window";
    *valid_until = (step + 2) * 30;
    return take(secret, step);
  }
  std::string take(const std::string& secret, std::uint64_t step) {
    last[secret] = step;
    return oathtool(secret, step);
  }
  // A six-digit code no step near now matches.
  static std::string wrong(const std::string& secret) {
    std::set<std::string> near;
    const std::uint64_t now = step_now();
    for (std::uint64_t s = now - 2; s <= now + 2; ++s) near.insert(oathtool(secret, s));
    for (const char* c : {"000000", "111111", "222222"})
      if (!near.count(c)) return c;
    return "333333";
  }
};

std::string auth(const std::string& id, const std::string& code) {
  return R"({"approverId":")" + id + R"(","code":")" + code + R"("})";
}
std::string grant_args(const std::string& id, const std::string& code) {
  return R"({"authorization":)" + auth(id, code) +
         R"(,"actionLabel":"restart","target":"web1","environment":"PROD","detail":"docker restart api"})";
}
std::string error_message(const json::object& reply) {
  if (reply.at("ok") == true) return "accepted";
  const auto& e = reply.at("error");
  if (!e.is_object()) return json::serialize(e);
  return std::string(e.at("code").as_string()) + " " + std::string(e.at("message").as_string());
}

struct Enrolled {
  std::string id, secret;
};
Enrolled enrol(Page& page, const std::string& name, const std::string& authorization) {
  auto start = page.value("approver_enroll_start", R"({"name":")" + name + R"("})");
  std::string secret(start.at("secret").as_string());
  std::erase(secret, ' ');
  const std::string pending(start.at("pendingId").as_string());
  auto policy = page.value("approver_enroll_finish", R"({"pendingId":")" + pending + R"(","code":")" +
                                                        oathtool(secret, step_now()) + R"(","authorization":)" +
                                                        authorization + "}");
  return Enrolled{std::string(policy.at("approvers").as_array().back().at("id").as_string()), secret};
}

TEST(GuardInTheCore, LoweringTheGuardNeedsACodeAndARemovedApproversGrantIsVoid) {
  KeyringPeer keyring;
  peers::TempDir tmp;
  Codes codes;
  Core core(tmp.path);
  ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
  Page page(core);
  const auto ann = enrol(page, "Ann", "null");
  const auto bob = enrol(page, "Bob", auth(ann.id, codes.next(ann.secret)));
  const auto cy = enrol(page, "Cy", auth(ann.id, codes.next(ann.secret)));
  const auto host = page.value("profile_save", R"({"draft":{"name":"db-1","host":"127.0.0.1","port":1,"username":"ops",)"
                                               R"("auth":{"kind":"agent"},"environment":"PROD"},"secret":{"action":"keep"}})");
  const std::string id(host.at("id").as_string());
  page.value("approval_set_required", R"({"required":true})");
  const auto run = [&](const std::string& token) {
    return error_message(page.call("multiexec_run", R"({"request":{"profileIds":[")" + id +
                                                        R"("],"command":"reboot","mode":"parallel","batchSize":1,)"
                                                        R"("stopOnFailure":false,"timeoutSecs":1},"onEvent":7)" +
                                                        (token.empty() ? "" : R"(,"approval":")" + token + "\"") + "}"));
  };
  const std::string required = "APPROVAL_REQUIRED a second person's approval is needed on production";
  ASSERT_EQ(run(""), required);

  // Marking PROD not production-like, or moving the host out of it, needs a code.
  const std::string lowered = R"({"settings":{"environments":[{"label":"PROD","color":"#ff0000","productionLike":false}]})";
  const std::string moved = R"({"draft":{"id":")" + id + R"(","name":"db-1","host":"127.0.0.1","port":1,"username":"ops",)"
                            R"("auth":{"kind":"agent"},"environment":"DEV"},"secret":{"action":"keep"})";
  const std::string needs = "APPROVAL_REQUIRED an approver's code is needed to take hosts out of production protection";
  EXPECT_EQ(error_message(page.call("settings_set", lowered + "}")), needs);
  EXPECT_EQ(error_message(page.call("profile_save", moved + "}")), needs);
  EXPECT_EQ(run(""), required);
  EXPECT_EQ(error_message(page.call("settings_set", lowered + R"(,"authorization":)" + auth(bob.id, codes.next(bob.secret)) + "}")),
            "accepted");
  EXPECT_NE(run(""), required);
  // Putting the protection back needs no code; moving the host out again does.
  EXPECT_EQ(error_message(page.call("settings_set", R"({"settings":{"environments":[]}})")), "accepted");
  EXPECT_EQ(run(""), required);
  EXPECT_EQ(error_message(page.call("profile_save", moved + R"(,"authorization":)" + auth(bob.id, codes.next(bob.secret)) + "}")),
            "accepted");
  EXPECT_NE(run(""), required);
  const auto audited = page.value("audit_list", R"({"query":"authorised by","limit":50})");
  std::string details;
  for (const auto& r : audited.as_array()) details += std::string(r.at("detail").as_string()) + "\n";
  EXPECT_NE(details.find("environment PROD no longer production-like, authorised by Bob"), std::string::npos) << details;
  EXPECT_NE(details.find("host db-1 moved from PROD to DEV, authorised by Bob"), std::string::npos) << details;

  // A grant of Cy's code, then Cy removed (by Cy's next code): the grant no longer opens a
  // production run.
  page.value("profile_save", moved.substr(0, moved.find("\"DEV\"")) + R"("PROD"},"secret":{"action":"keep"}})");
  ASSERT_EQ(run(""), required);
  const auto granted = page.value("approval_grant", grant_args(cy.id, codes.next(cy.secret)));
  const std::string token(granted.at("token").as_string());
  page.value("approver_remove", R"({"approverId":")" + cy.id + R"(","authorization":)" + auth(cy.id, codes.next(cy.secret)) + "}");
  EXPECT_EQ(run(token), required);
}

TEST(GuardAcrossARestart, ASpentCodeAndALockOutSurviveTheCoresRestart) {
  KeyringPeer keyring;
  peers::TempDir tmp;
  Codes codes;
  Enrolled ann, bob;
  std::string spent;
  std::uint64_t spent_valid_until = 0;
  {
    Core core(tmp.path);
    ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
    Page page(core);
    ann = enrol(page, "Ann", "null");
    bob = enrol(page, "Bob", auth(ann.id, codes.next(ann.secret)));
    page.value("approval_set_required", R"({"required":true})");
    // The spent code is tried again after the restart, so it must still be in the core's window
    // then: one that stays valid for 45 s (the restart took 30 s under the sanitizers on a
    // loaded machine).
    spent = codes.lasting(bob.secret, 45, &spent_valid_until);
    ASSERT_EQ(error_message(page.call("approval_grant", grant_args(bob.id, spent))), "accepted");
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(error_message(page.call("approval_grant", grant_args(ann.id, Codes::wrong(ann.secret)))),
                "APPROVAL_DENIED the code is not correct (check the approver and the phone's time)");
    EXPECT_EQ(core.quit(SIGTERM, 30s), 0);
  }
  Core core(tmp.path);
  ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
  Page page(core);
  ASSERT_LT(unix_now(), spent_valid_until) << "the restart took longer than the spent code stays in the core's window";
  EXPECT_EQ(error_message(page.call("approval_grant", grant_args(bob.id, spent))),
            "APPROVAL_DENIED this code was already used: wait for the next one");
  const std::string locked = error_message(page.call("approval_grant", grant_args(ann.id, codes.next(ann.secret))));
  EXPECT_TRUE(locked.starts_with("APPROVAL_DENIED too many wrong codes for this approver: try again in ")) << locked;
  // Bob's next code still works: the stored record holds the guard, not a blanket refusal.
  EXPECT_EQ(error_message(page.call("approval_grant", grant_args(bob.id, codes.next(bob.secret)))), "accepted");
}

}  // namespace
}  // namespace mvk

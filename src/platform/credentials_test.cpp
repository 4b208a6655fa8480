// The credential store against a real gnome-keyring on a private session bus, cross-checked
// with secret-tool; and the store's answers when there is no bus, no Secret Service or only a
// locked collection.
#include "platform/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "peers/keyring/keyring_peer.hpp"
#include "core/test_process.hpp"
#include "core/uuid.hpp"

namespace mvk::platform {
namespace {

using core::testing::run_process;

// A new UUID each time keeps tests apart, since the whole suite shares one keyring.
std::string fresh_key() { return "profile/" + core::new_uuid_string(); }

// Spells the suffix out instead of using kCredentialService, so a change to the stored name format
// makes these tests fail.
std::string target_of(const std::string& key) { return key + ".Maravelkin"; }

// One keyring peer serves the whole suite, while each test opens its own store. Entries outlive a
// test unless it deletes them.
class CredentialStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new testing::KeyringPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static testing::KeyringPeer* peer_;
  std::shared_ptr<const CredentialStore> store_ = open_credential_store();
};
testing::KeyringPeer* CredentialStoreTest::peer_ = nullptr;

// Gives nothing both for a missing secret and for an error, but an error also records a test
// failure. The error text is evaluated only when the expectation fails, so error() is not called
// on a success.
std::optional<std::string> read(const CredentialStore& store, const std::string& key) {
  auto r = store.get_secret(key);
  EXPECT_TRUE(r) << fmt_credential_error(r.error());
  if (!r || !*r) return std::nullopt;
  return std::string((*r)->view());
}

TEST_F(CredentialStoreTest, StoresReplacesReadsAndDeletesOneSecretPerKey) {
  const auto key = fresh_key();
  EXPECT_EQ(read(*store_, key), std::nullopt);
  EXPECT_TRUE(store_->delete_secret(key));  // nothing stored counts as deleted

  ASSERT_TRUE(store_->set_secret(key, "first"));
  const std::string second = "s\xc3\xa9same \xf0\x9f\x94\x91 \xe5\xaf\x86";  // non-ASCII, outside the BMP too
  ASSERT_TRUE(store_->set_secret(key, second));
  EXPECT_EQ(read(*store_, key), second);
  auto listed = run_process({"secret-tool", "search", "--all", "target", target_of(key)});
  EXPECT_EQ(listed.status, 0);
  // secret-tool heads each entry with its path in square brackets. One '[' over both streams
  // therefore means that the second write replaced the first; neither the key nor the secret
  // contains that character.
  EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '[') + std::count(listed.out.begin(), listed.out.end(), '['), 1)
      << listed.out << listed.err;

  ASSERT_TRUE(store_->delete_secret(key));
  EXPECT_EQ(read(*store_, key), std::nullopt);
}

TEST_F(CredentialStoreTest, EntriesAreSharedWithSecretToolBothWays) {
  // Ours, read by secret-tool: target "<key>.Maravelkin", user the key.
  const auto key = "approver/" + core::new_uuid_string();
  ASSERT_TRUE(store_->set_secret(key, "JBFHX9CSUMMI2IFV"));
  auto looked_up = run_process({"secret-tool", "lookup", "service", "Maravelkin", "target", target_of(key)});
  EXPECT_EQ(looked_up.status, 0) << looked_up.err;
  EXPECT_EQ(looked_up.out, "JBFHX9CSUMMI2IFV");
  // Searches by "user" alone, which works only because set_secret stores the bare key there.
  auto found = run_process({"secret-tool", "search", "--all", "user", key});
  EXPECT_NE((found.out + found.err).find("attribute.target = " + target_of(key)), std::string::npos)
      << found.out << found.err;

  // secret-tool's, read and deleted by us.
  const auto other = fresh_key();
  // The last argument is the secret, which secret-tool reads from standard input.
  auto stored = run_process({"secret-tool", "store", "--label=from secret-tool", "service", "Maravelkin", "target",
                             target_of(other), "user", other},
                            "p\xc3\xa4ssw\xc3\xb6rd");
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(read(*store_, other), "p\xc3\xa4ssw\xc3\xb6rd");
  // Replacing it leaves one entry, ours.
  ASSERT_TRUE(store_->set_secret(other, "replaced"));
  // Looks up by target alone, so the new value must be found without help from the other
  // attributes.
  EXPECT_EQ(run_process({"secret-tool", "lookup", "target", target_of(other)}).out, "replaced");
  ASSERT_TRUE(store_->delete_secret(other));
  // A lookup that matches nothing exits with a nonzero status.
  EXPECT_NE(run_process({"secret-tool", "lookup", "target", target_of(other)}).status, 0);

  // Bytes that are no UTF-8 text, written by another program.
  const auto bad = fresh_key();
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  ASSERT_EQ(run_process({"secret-tool", "store", "--label=bad", "service", "Maravelkin", "target", target_of(bad),
                         "user", bad},
                        "\xff\xfe\x41")
                .status,
            0);
  // The entry is found and loaded, and refused only by the UTF-8 check. The result must be an
  // error and not "nothing stored".
  auto r = store_->get_secret(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_credential_error(r.error()), "credential store operation failed: Data is not UTF-8 encoded");
}

TEST_F(CredentialStoreTest, SecretsOverTheLimitAreRefusedBeforeAnythingIsWritten) {
  const auto key = fresh_key();
  // A marker value: if it can still be read after a refusal, nothing was written.
  ASSERT_TRUE(store_->set_secret(key, "kept"));
  std::string emoji;  // one character, two UTF-16 code units
  // 640 characters of two units, two bytes each, make 2560 bytes, exactly the limit.
  for (int i = 0; i < 640; ++i) emoji += "\xf0\x9f\x94\x91";
  struct Case {
    std::string secret;
    bool fits;
  };
  // Each pair sits on both sides of the limit: 1280 and 1281 single units, then 1280 units of
  // emoji and the same plus one letter. The second pair shows that units are counted, not
  // characters.
  for (const auto& c : {Case{std::string(1280, 'x'), true}, Case{std::string(1281, 'x'), false},
                        Case{emoji, true}, Case{emoji + "x", false}}) {
    auto r = store_->set_secret(key, c.secret);
    EXPECT_EQ(bool(r), c.fits) << c.secret.size();
    if (c.fits) {
      EXPECT_EQ(read(*store_, key), c.secret);
      // Puts the marker back for the refused case that follows.
      ASSERT_TRUE(store_->set_secret(key, "kept"));
    } else {
      EXPECT_EQ(fmt_credential_error(r.error()),
                "credential store operation failed: Attribute 'password encoded as UTF-16' is longer than "
                "platform limit of 2560 chars");
      EXPECT_EQ(read(*store_, key), "kept");
    }
  }
  // One byte over the key limit. The key is checked before the secret, so the short secret plays
  // no part.
  auto long_key = store_->set_secret(std::string(514, 'k'), "x");
  ASSERT_FALSE(long_key);
  EXPECT_EQ(fmt_credential_error(long_key.error()),
            "credential store operation failed: Attribute 'user' is longer than platform limit of 513 chars");
  ASSERT_TRUE(store_->delete_secret(key));
}

// Four threads share one store, each with its own key, and write and read back ten values. A
// thread must see exactly what it wrote last, so any mixing between calls shows up as a wrong
// value.
TEST_F(CredentialStoreTest, CallsFromManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const auto key = fresh_key();
      for (int n = 0; n < 10; ++n) {
        const auto secret = "secret-" + std::to_string(t) + "-" + std::to_string(n);
        if (!store_->set_secret(key, secret)) ++failures;
        auto got = store_->get_secret(key);
        // The order guards the access: first the call's success, then the presence of a value,
        // then its content.
        if (!got || !*got || (*got)->view() != secret) ++failures;
      }
      if (!store_->delete_secret(key)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// The prefix chosen by the error kind survives, and only the value after "password=" is replaced.
TEST(CredentialError, ReachesThePageAsCredentialStoreWithTheRedactedText) {
  auto e = app_error_from_credential(CredentialError::unavailable("no bus password=hunter2"));
  EXPECT_EQ(e.code, security::ErrorCode::CredentialStore);
  EXPECT_EQ(e.message, "credential store unavailable: no bus password=[REDACTED]");
  EXPECT_FALSE(e.field);
  EXPECT_FALSE(e.subject);
}

// Each of these runs in a process of its own: the Secret Service client keeps its bus
// connection for the life of the process.
int expect_all_unavailable(const CredentialStore& store) {
  int failures = 0;
  // Generic because the three calls return different result types. A get that succeeds with
  // nothing stored also counts as a failure, as only Unavailable is accepted.
  auto check = [&](const char* what, auto r) {
    if (r || r.error().kind != CredentialError::Kind::Unavailable) {
      // Printed to standard error because this runs in the child process, where the exit code
      // carries only the number of failures.
      std::cerr << what << ": " << (r ? std::string("succeeded") : fmt_credential_error(r.error())) << "\n";
      ++failures;
    }
  };
  check("set", store.set_secret("profile/x", "secret"));
  check("get", store.get_secret("profile/x"));
  check("delete", store.delete_secret("profile/x"));
  return failures;
}

class CredentialStoreAlone : public ::testing::Test {
 protected:
  // In this style the child runs the test program afresh instead of continuing from a fork, so it
  // inherits no bus connection or threads from earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The address names a socket that does not exist. It is set before the first store call, since the
// connection, once made, would be kept.
TEST_F(CredentialStoreAlone, WithoutASessionBusEveryCallIsUnavailable) {
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mvk-no-bus", 1);
        unsetenv("DISPLAY");
        std::exit(expect_all_unavailable(*open_credential_store()));
      },
      ::testing::ExitedWithCode(0), "");
}

// Here a bus can be reached but nobody on it offers the Secret Service, which must be reported
// just like having no bus.
TEST_F(CredentialStoreAlone, WithoutASecretServiceOnTheBusEveryCallIsUnavailable) {
  EXPECT_EXIT(
      {
        testing::KeyringPeer bus(/*bus_only=*/true);
        std::exit(expect_all_unavailable(*open_credential_store()));
      },
      ::testing::ExitedWithCode(0), "");
}

// The secret is stored before the collection is locked. Without that entry, get and delete would
// find nothing and succeed, and the locked branches would not be reached. A failed store or lock
// command adds to the exit code, so a broken setup cannot pass as a success.
TEST_F(CredentialStoreAlone, ALockedCollectionIsUnavailable) {
  EXPECT_EXIT(
      {
        testing::KeyringPeer peer;
        auto store = open_credential_store();
        int failures = store->set_secret("profile/x", "secret") ? 0 : 1;
        auto locked = run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                   "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                   "array:objpath:/org/freedesktop/secrets/collection/login"});
        if (locked.status != 0) ++failures;
        failures += expect_all_unavailable(*store);
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mvk::platform

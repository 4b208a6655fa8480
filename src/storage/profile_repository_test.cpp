// Profiles with their tags: save, read back, list order, delete cascades, last connection, and
// rows planted with the sqlite3 command-line tool that cannot become a profile.
#include "storage/profile_repository.hpp"

#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "storage/storage_test_support.hpp"
#include "storage/tunnel_repository.hpp"

namespace mvk::storage {
namespace {

using testing::cli;

// Leaves auth at its default, which the update test below expects to be password. That kind needs
// no key path, so the draft satisfies the schema as it stands.
core::ProfileDraft draft(std::string name, std::vector<std::string> tags = {}) {
  core::ProfileDraft d;
  d.name = std::move(name);
  d.host = "host.example";
  d.port = 2222;
  d.username = "ops";
  d.environment = "PROD";
  d.tags = std::move(tags);
  return d;
}

// Gives the tests two shortcuts on top of the base fixture: one inserts a profile under a fresh
// id, the other lists the names in the order returned.
class Profiles : public testing::StorageTest {
 protected:
  core::Profile add(const core::ProfileDraft& d, std::optional<std::string> credential_ref = std::nullopt) {
    auto id = core::Uuid::new_v4();
    auto r = save_profile(*storage_, id, d, credential_ref, false);
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the test
    // goes on with an empty profile. The message is built only when the check fails, so error() is
    // not called on a success.
    EXPECT_TRUE(r) << fmt_storage_error(r.error());
    return r ? *r : core::Profile{};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto all = list_profiles(*storage_);
    EXPECT_TRUE(all);
    if (all) for (auto& p : *all) out.push_back(p.name);
    return out;
  }
};

TEST_F(Profiles, SavedProfilesReadBackWithTagsInOrder) {
  const auto before = core::now_unix_ms();
  // The tags are deliberately out of alphabetical order, so a read sorted by tag instead of
  // position would fail.
  auto d = draft("web", {"b", "a", "c"});
  d.auth = {core::AuthKind::PublicKey, "/home/ops/.ssh/id_ed25519"};
  d.group = "site/a";
  d.favorite = true;
  d.notes = "notes";
  d.download_dir = "/tmp/dl";
  d.log_session = true;
  d.auto_reconnect = true;
  auto p = add(d, "profile/x");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(p.auth, d.auth);
  EXPECT_EQ(p.group, "site/a");
  EXPECT_TRUE(p.favorite && p.log_session && p.auto_reconnect);
  EXPECT_EQ(p.download_dir, "/tmp/dl");
  EXPECT_EQ(p.credential_ref, "profile/x");
  EXPECT_EQ(p.port, 2222);
  EXPECT_GE(p.created_at, before);
  // An insert binds one timestamp to both columns.
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(p.last_connected_at, std::nullopt);
  EXPECT_EQ(*get_profile(*storage_, p.id), p);
  // Looks at the file through the command-line tool, so a mistake that the repository made both
  // when writing and when reading would still show. Positions count from 0.
  EXPECT_EQ(cli(path_, "SELECT tag, position FROM profile_tags ORDER BY position;\n"), "b|0\na|1\nc|2\n");
  EXPECT_EQ(cli(path_, "SELECT auth_kind, key_path FROM profiles;\n"), "publicKey|/home/ops/.ssh/id_ed25519\n");

  ASSERT_TRUE(touch_profile_last_connected(*storage_, p.id));
  auto touched = *get_profile(*storage_, p.id);
  ASSERT_TRUE(touched.last_connected_at);
  // Touching a profile records a connection, not an edit.
  EXPECT_EQ(touched.updated_at, p.updated_at);

  // An update replaces the tags, clears the reference and keeps the creation and connection times.
  auto changed = draft("web", {"c"});
  // Timestamps are in milliseconds. Without the pause both saves could fall in the same one, and
  // the strict comparison of updated_at below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto updated = save_profile(*storage_, p.id, changed, std::nullopt, true);
  ASSERT_TRUE(updated) << fmt_storage_error(updated.error());
  EXPECT_EQ(updated->tags, std::vector<std::string>{"c"});
  EXPECT_EQ(updated->auth.kind, core::AuthKind::Password);
  EXPECT_EQ(updated->credential_ref, std::nullopt);
  EXPECT_EQ(updated->created_at, p.created_at);
  EXPECT_EQ(updated->last_connected_at, touched.last_connected_at);
  EXPECT_GT(updated->updated_at, p.updated_at);
  // The join has no condition, so the count is profiles times tags: 1 x 1 = 1. Had the three old
  // tags stayed beside a new one, it would be larger. NULL shows that the key path went away with
  // the public key authentication.
  EXPECT_EQ(cli(path_, "SELECT count(*), quote(key_path) FROM profiles, profile_tags;\n"), "1|NULL\n");
}

// First runs each operation against an id that does not exist, then saves that break a constraint
// on a profile that does.
TEST_F(Profiles, FailuresChangeNothing) {
  auto absent = core::Uuid::new_v4();
  auto missing = save_profile(*storage_, absent, draft("x"), std::nullopt, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StorageError::Kind::NotFound);
  EXPECT_EQ(get_profile(*storage_, absent).error().kind, StorageError::Kind::NotFound);
  EXPECT_EQ(delete_profile(*storage_, absent).error().kind, StorageError::Kind::NotFound);
  // Unlike the update, the read and the delete above, this succeeds with no row to change.
  EXPECT_TRUE(touch_profile_last_connected(*storage_, absent));
  EXPECT_TRUE(list_profiles(*storage_)->empty());

  auto p = add(draft("web", {"a"}));
  struct Case {
    const char* what;
    core::ProfileDraft d;
    const char* error;
  };
  // The tag column compares without case, so the second tag collides with the first in the primary
  // key. By then the row has been updated and the old tags deleted, so this case shows that the
  // earlier steps are undone too.
  auto case_tags = draft("web", {"prod", "PROD"});
  auto unknown_jump = draft("web");
  unknown_jump.jump_profile_id = core::Uuid::new_v4();
  auto self_jump = draft("web");
  self_jump.jump_profile_id = p.id;
  for (const auto& c : {Case{"tags equal but for case", case_tags, "database error: UNIQUE constraint failed: "
                                                                   "profile_tags.profile_id, profile_tags.tag"},
                        Case{"unknown jump host", unknown_jump, "database error: FOREIGN KEY constraint failed"},
                        Case{"itself as jump host", self_jump,
                             "database error: CHECK constraint failed: jump_profile_id IS NULL OR jump_profile_id <> id"}}) {
    SCOPED_TRACE(c.what);
    auto r = save_profile(*storage_, p.id, c.d, std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_storage_error(r.error()), c.error);
    // Compares the whole profile, tags and timestamps included, with its state before the failed
    // save.
    EXPECT_EQ(*get_profile(*storage_, p.id), p);
  }
  // An insert under an existing id is an error and does not turn into an update.
  auto twice = save_profile(*storage_, p.id, draft("again"), std::nullopt, false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(fmt_storage_error(twice.error()), "database error: UNIQUE constraint failed: profiles.id");
}

TEST_F(Profiles, ListedByNameIgnoringCase) {
  // Saved with beta first, so that insertion order cannot pass for name order.
  add(draft("beta"));
  add(draft("Alpha"));
  add(draft("alpha2"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
}

// One profile has a tag, a tunnel and another profile that uses it as its jump host, so a single
// delete exercises the three ON DELETE rules.
TEST_F(Profiles, DeletingCascadesTagsAndTunnelsAndClearsJumpHosts) {
  auto jump = add(draft("bastion", {"edge"}));
  auto inner = draft("inner");
  inner.jump_profile_id = jump.id;
  auto target = add(inner);
  ASSERT_EQ(target.jump_profile_id, jump.id);
  core::TunnelDraft t;
  t.profile_id = jump.id;
  t.name = "db";
  t.bind_host = "127.0.0.1";
  t.bind_port = 15432;
  t.target_host = "db.internal";
  t.target_port = 5432;
  ASSERT_TRUE(save_tunnel(*storage_, t));

  ASSERT_TRUE(delete_profile(*storage_, jump.id));
  // The profile that pointed at the deleted one is still there and has only lost the reference.
  EXPECT_EQ(get_profile(*storage_, target.id)->jump_profile_id, std::nullopt);
  // The remaining profile is the inner one, which had no tags. The foreign key check prints a line
  // for each violation, so the expected output ending after the counts means that there are none.
  EXPECT_EQ(cli(path_, "SELECT (SELECT count(*) FROM profile_tags), (SELECT count(*) FROM tunnels),"
                       " (SELECT count(*) FROM profiles);\nPRAGMA foreign_key_check;\n"),
            "0|0|1\n");
}

TEST_F(Profiles, RowsThatCannotBecomeAProfileFailTheWholeList) {
  add(draft("good"));
  const std::string insert =
      "PRAGMA ignore_check_constraints = ON;\n"
      "INSERT INTO profiles (id, name, host, port, username, auth_kind, key_path, environment, created_at,"
      " updated_at, jump_profile_id) VALUES ";
  struct Case {
    const char* values;
    const char* error;
  };
  // Several rows hold more than one fault and fix the order of the checks: the second has a bad
  // id, port, environment and jump host as well, yet auth_kind is reported. 'twenty' stays text
  // because SQLite keeps what it cannot convert in an INTEGER column, so that row fails while it
  // is read, before validation.
  const Case cases[] = {
      {"('abc', 'n', 'h', 22, 'u', 'password', NULL, 'DEV', 1, 1, NULL)", "corrupt record in profiles: invalid id"},
      {"('abc', 'n', 'h', 99999, 'u', 'Password', NULL, '', 1, 1, 'zz')",
       "corrupt record in profiles: invalid auth_kind Password"},
      {"('abc', 'n', 'h', 22, 'u', 'publicKey', NULL, 'DEV', 1, 1, NULL)",
       "corrupt record in profiles: invalid auth_kind publicKey"},
      {"('abc', 'n', 'h', 22, 'u', 'agent', NULL, 'DEV', 1, 1, 'zz')", "corrupt record in profiles: invalid jump_profile_id"},
      {"('00000000-0000-4000-8000-000000000001', 'n', 'h', 70000, 'u', 'agent', NULL, 'DEV', 1, 1, NULL)",
       "corrupt record in profiles: invalid port"},
      {"('00000000-0000-4000-8000-000000000001', 'n', 'h', 22, 'u', 'agent', NULL, 'pro d', 1, 1, NULL)",
       "corrupt record in profiles: environment: must be 1-16 characters: letters, digits, '_' or '-'"},
      {"('00000000-0000-4000-8000-000000000001', 'n', 'h', 'twenty', 'u', 'agent', NULL, 'DEV', 1, 1, NULL)",
       "database error: invalid column type text at index 3 (port), expected integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    cli(path_, insert + c.values + ";\n");
    auto r = list_profiles(*storage_);
    // The good profile is in the table as well, so this shows that one bad row is not skipped.
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_storage_error(r.error()), c.error);
    // Removes only the planted row, so the next case meets a single fault and can use the same id
    // again.
    cli(path_, "DELETE FROM profiles WHERE name = 'n';\n");
  }
  // A stored label with blanks and lower case is normalised on the way out.
  cli(path_, insert + "('00000000-0000-4000-8000-000000000002', 'n', 'h', 22, 'u', 'agent', 'ignored', ' prod', 1, 1, NULL);\n");
  auto p = get_profile(*storage_, *core::Uuid::parse("00000000-0000-4000-8000-000000000002"));
  ASSERT_TRUE(p) << fmt_storage_error(p.error());
  EXPECT_EQ(p->environment, "PROD");
  // The row was planted with a key path, which is dropped because the kind is agent.
  EXPECT_EQ(p->auth, (core::AuthConfig{core::AuthKind::Agent, ""}));
}

TEST_F(Profiles, ASaveReportsWhatItCommittedWhileAnotherThreadDeletesEverything) {
  // The read-back runs under the same lock as the commit, so a delete cannot come in between.
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    while (!done) {
      auto all = list_profiles(*storage_);
      // A failed listing is tried again, since this thread only has to keep deleting until it is
      // told to stop.
      if (!all) continue;
      for (auto& p : *all) (void)delete_profile(*storage_, p.id);
    }
  });
  // Failures are counted and checked after the join. Leaving the test early through an ASSERT
  // would destroy a thread that is still joinable, which ends the program.
  int failures = 0;
  for (int n = 0; n < 100; ++n) {
    auto id = core::Uuid::new_v4();
    auto saved = save_profile(*storage_, id, draft("race"), std::nullopt, false);
    if (!saved || saved->id != id) ++failures;
  }
  // Must be set before the join, or the deleter would loop for good.
  done = true;
  deleter.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace mvk::storage

// Saved tunnels: create and update, list orders, constraints, and rows planted with the sqlite3
// command-line tool that cannot become a tunnel.
#include "storage/tunnel_repository.hpp"

#include "core/clock.hpp"
#include "storage/profile_repository.hpp"
#include "storage/storage_test_support.hpp"

namespace mvk::storage {
namespace {

using testing::cli;

class Tunnels : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    profile_ = add_profile();
  }
  // Tunnels refer to a profile through a foreign key, so each test needs a stored one before it
  // can save any.
  core::Uuid add_profile() {
    core::ProfileDraft d;
    d.name = "p";
    d.host = "h";
    d.username = "u";
    d.environment = "DEV";
    auto id = core::Uuid::new_v4();
    EXPECT_TRUE(save_profile(*storage_, id, d, std::nullopt, false));
    return id;
  }
  // A complete local forward: kind and auto_start keep the draft's defaults, and a target is set,
  // which the table demands of a kind other than dynamic.
  core::TunnelDraft draft(std::string name, core::Uuid profile) {
    core::TunnelDraft t;
    t.profile_id = profile;
    t.name = std::move(name);
    t.bind_host = "127.0.0.1";
    t.bind_port = 8080;
    t.target_host = "web.internal";
    t.target_port = 80;
    return t;
  }
  // A failed list is reported as a test failure and gives no names, so the error result is never
  // dereferenced.
  std::vector<std::string> names(const StorageResult<std::vector<core::TunnelDef>>& r) {
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r) for (auto& t : *r) out.push_back(t.name);
    return out;
  }
  core::Uuid profile_;
};

TEST_F(Tunnels, CreateThenUpdateTheSameRow) {
  const auto before = core::now_unix_ms();
  auto created = save_tunnel(*storage_, draft("web", profile_));
  ASSERT_TRUE(created) << fmt_storage_error(created.error());
  EXPECT_FALSE(created->id.is_nil());
  EXPECT_GE(created->created_at, before);
  EXPECT_EQ(created->kind, core::TunnelKind::Local);
  EXPECT_EQ(created->target_port, 80);

  auto again = draft("web2", profile_);
  again.id = created->id;
  again.kind = core::TunnelKind::Dynamic;
  // A dynamic tunnel must have no target host, or the table's CHECK constraint refuses the update.
  again.target_host.reset();
  again.target_port.reset();
  again.auto_start = true;
  auto updated = save_tunnel(*storage_, again);
  ASSERT_TRUE(updated) << fmt_storage_error(updated.error());
  EXPECT_EQ(updated->id, created->id);
  EXPECT_EQ(updated->created_at, created->created_at);
  EXPECT_EQ(updated->kind, core::TunnelKind::Dynamic);
  EXPECT_EQ(updated->target_host, std::nullopt);
  EXPECT_TRUE(updated->auto_start);
  EXPECT_EQ(*get_tunnel(*storage_, created->id), *updated);
  // quote() prints NULL as a word, where the tool would otherwise show an empty field. The count
  // of 1 shows that the update made no second row.
  EXPECT_EQ(cli(path_, "SELECT count(*), kind, quote(target_port) FROM tunnels;\n"), "1|dynamic|NULL\n");

  ASSERT_TRUE(delete_tunnel(*storage_, created->id));
  EXPECT_EQ(get_tunnel(*storage_, created->id).error().kind, StorageError::Kind::NotFound);
  EXPECT_EQ(delete_tunnel(*storage_, created->id).error().kind, StorageError::Kind::NotFound);
}

TEST_F(Tunnels, RefusedSavesStoreNothing) {
  // An id in the draft selects the UPDATE, which finds no row; it does not create a tunnel under
  // that id.
  auto absent = draft("x", profile_);
  absent.id = core::Uuid::new_v4();
  EXPECT_EQ(save_tunnel(*storage_, absent).error().kind, StorageError::Kind::NotFound);
  // The refusal depends on open_storage switching foreign keys on once the migrations are done.
  auto orphan = draft("x", core::Uuid::new_v4());
  EXPECT_EQ(fmt_storage_error(save_tunnel(*storage_, orphan).error()), "database error: FOREIGN KEY constraint failed");
  // The draft keeps its target host, so the constraint compares true (dynamic) with false (host is
  // NULL) and fails.
  auto dynamic_with_target = draft("x", profile_);
  dynamic_with_target.kind = core::TunnelKind::Dynamic;
  EXPECT_EQ(fmt_storage_error(save_tunnel(*storage_, dynamic_with_target).error()),
            "database error: CHECK constraint failed: (kind = 'dynamic') = (target_host IS NULL)");
  EXPECT_TRUE(list_tunnels(*storage_)->empty());
}

TEST_F(Tunnels, ListOrders) {
  auto other = add_profile();
  // Saved out of order and in mixed case: by plain byte order "DB" would come before "api", while
  // ignoring case gives api, DB, web.
  for (auto name : {"web", "DB", "api"}) ASSERT_TRUE(save_tunnel(*storage_, draft(name, profile_)));
  ASSERT_TRUE(save_tunnel(*storage_, draft("zed", other)));
  EXPECT_EQ(names(list_tunnels_for_profile(*storage_, profile_)), (std::vector<std::string>{"api", "DB", "web"}));
  auto all = names(list_tunnels(*storage_));
  auto mine = std::vector<std::string>{"api", "DB", "web"};
  // Profile ids are newly generated on each run, so either profile's group may come first; the
  // expected order follows the same text comparison as the query.
  auto expected = profile_.to_string() < other.to_string() ? mine : std::vector<std::string>{"zed"};
  auto rest = profile_.to_string() < other.to_string() ? std::vector<std::string>{"zed"} : mine;
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, expected);
}

TEST_F(Tunnels, RowsThatCannotBecomeATunnelFailEveryListThatHoldsThem) {
  const auto p = profile_.to_string();
  struct Case {
    std::string id, profile, kind;
    int bind_port;
    std::string target_port;
    const char* error;
  };
  // Each case spoils a single field of an otherwise valid row, so the message can only come from
  // that field's check.
  const Case cases[] = {
      {"abc", p, "local", 80, "80", "corrupt record in tunnels: invalid id"},
      {"00000000-0000-4000-8000-000000000001", "nope", "local", 80, "80", "corrupt record in tunnels: invalid profile id"},
      {"00000000-0000-4000-8000-000000000001", p, "Local", 80, "80", "corrupt record in tunnels: invalid kind"},
      {"00000000-0000-4000-8000-000000000001", p, "local", 70000, "80", "corrupt record in tunnels: invalid port"},
      {"00000000-0000-4000-8000-000000000001", p, "local", 80, "-1", "corrupt record in tunnels: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    cli(path_, "PRAGMA ignore_check_constraints = ON;\nINSERT INTO tunnels VALUES ('" + c.id + "', '" + c.profile +
                   "', 'n', '" + c.kind + "', '127.0.0.1', " + std::to_string(c.bind_port) + ", 't', " +
                   c.target_port + ", 0, 1);\n");
    auto all = list_tunnels(*storage_);
    ASSERT_FALSE(all);
    EXPECT_EQ(fmt_storage_error(all.error()), c.error);
    // Several cases reuse one id, and a leftover bad row would fail the next list with the wrong
    // message.
    cli(path_, "DELETE FROM tunnels;\n");
  }
}

}  // namespace
}  // namespace mvk::storage

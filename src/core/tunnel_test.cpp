/*
 * Covers tunnel drafts from JSON to validation, and the JSON written for definitions and status.
 * Reading tests look at absent members, the array form and exact error texts. The validation test
 * changes one valid draft case by case and then checks the tidied values. The writer test compares
 * whole texts and sends them through a Python round trip.
 */
#include "core/tunnel.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "core/test_process.hpp"

namespace mvk::core {
namespace {

// Two different ids, so a swap of tunnel and profile id would show up in the comparisons.
const Uuid kProfile = *Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
const Uuid kTunnel = *Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c9");

TEST(TunnelDraft, Reads) {
  // Gives the required members alone. The empty `bindHost` is accepted, since replacing it is left
  // to validation.
  const auto d = json::read_text<TunnelDraft>(
      R"({"profileId":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","name":"db","kind":"local","bindHost":"","bindPort":5432})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->id);
  EXPECT_FALSE(d->target_host);
  EXPECT_FALSE(d->target_port);
  EXPECT_FALSE(d->auto_start);
  // Array form: null stands for the absent id, the kind uses its object spelling, and the array
  // may end after the sixth of nine elements because the rest are optional or have a default.
  const auto positional = json::read_text<TunnelDraft>(
      R"([null,"6ba7b810-9dad-41d1-80b4-00c04fd430c8","s",{"dynamic":null},"0.0.0.0",1080])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->kind, TunnelKind::Dynamic);

  // A stored definition sent back as a draft reads cleanly.
  TunnelDef def{kTunnel, kProfile, "db", TunnelKind::Remote, "127.0.0.1", 80, std::string("t"), 8080, true, 99};
  // The written text has a `createdAt` member that a draft does not know; reading must ignore it
  // and keep everything else.
  const auto back = json::read_text<TunnelDraft>(json::to_text(def));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (TunnelDraft{kTunnel, kProfile, "db", TunnelKind::Remote, "127.0.0.1", 80, std::string("t"), 8080, true}));

  // Lacks the braces and `kind`, so a case can add its own kind and still have the other required
  // members in place.
  const std::string base = R"("profileId":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","name":"n","bindHost":"h","bindPort":1)";
  // The two array cases show how the length is reported: with one element the required `profileId`
  // is out of reach, with four it is `bindHost`. Port 65536 is one above the u16 range and so an
  // invalid value, not an invalid type.
  const std::pair<std::string, std::string> failures[] = {
      {"{" + base + R"(,"kind":"Local"})", "unknown variant for field `kind`, expected one of `local`, `remote`, `dynamic`"},
      {"{" + base + R"(,"kind":"LOCAL"})", "unknown variant for field `kind`, expected one of `local`, `remote`, `dynamic`"},
      {"{" + base + R"(,"kind":1})", "invalid type for field `kind`, expected variant identifier"},
      {"{" + base + R"(,"kind":"local","autoStart":null})", "invalid type for field `autoStart`, expected a boolean"},
      {R"({"profileId":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","name":"n","kind":"local","bindHost":"h","bindPort":65536})",
       "invalid value for field `bindPort`, expected u16"},
      {R"({"name":"n"})", "missing field `profileId`"},
      {R"(["6ba7b810-9dad-41d1-80b4-00c04fd430c8"])", "invalid length 1, expected struct TunnelDraft with 9 elements"},
      {R"([null,"6ba7b810-9dad-41d1-80b4-00c04fd430c8","n","local"])",
       "invalid length 4, expected struct TunnelDraft with 9 elements"},
      {"5", "invalid type, expected struct TunnelDraft"},
  };
  for (const auto& [text, error] : failures) EXPECT_EQ(json::read_text<TunnelDraft>(text).error(), error) << text;
}

// Passes validation as it stands, with the blank bind host standing for the default, so a failure
// in a case comes from that case's change alone.
TunnelDraft valid() {
  return TunnelDraft{std::nullopt, kProfile, "db", TunnelKind::Local, "", 5432, std::string("db.internal"), 5432, false};
}

TEST(TunnelDraft, Check) {
  struct Case {
    const char* name;
    // Edits a fresh valid draft in place before it is checked.
    std::function<void(TunnelDraft&)> change;
    const char* field;  // nullptr: passes
    const char* message;
  };
  std::string name64;
  // Builds 64 characters of two bytes each, 128 bytes in all, which tells a character limit from a
  // byte limit.
  for (int i = 0; i < 64; ++i) name64 += "\xc3\xa9";
  // Some cases break two rules to pin the order of the checks: a long name with a tab reports its
  // length, and bind port 0 with an empty name reports the name. The dynamic case has an invalid
  // target that must not matter.
  const Case cases[] = {
      {"64 multi-byte chars", [&](auto& d) { d.name = name64; }, nullptr, nullptr},
      {"65 chars", [&](auto& d) { d.name = name64 + "x"; }, "name", "must be 1-64 characters"},
      {"blank name", [](auto& d) { d.name = "   "; }, "name", "must be 1-64 characters"},
      {"tab in name", [](auto& d) { d.name = "a\tb"; }, "name", "must be printable"},
      {"long name with tab", [](auto& d) { d.name = "\t" + std::string(70, 'x') + "\t!"; }, "name",
       "must be 1-64 characters"},
      {"bad bind host", [](auto& d) { d.bind_host = "a b"; }, "bindHost", "must be a hostname or IP address"},
      {"bind port 0 with bad name", [](auto& d) { d.bind_port = 0; d.name = ""; }, "name", "must be 1-64 characters"},
      {"bind port 0", [](auto& d) { d.bind_port = 0; }, "bindPort", "must be between 1 and 65535"},
      {"blank target", [](auto& d) { d.target_host = "  "; }, "targetHost", "is required for this tunnel type"},
      {"no target", [](auto& d) { d.kind = TunnelKind::Remote; d.target_host.reset(); }, "targetHost",
       "is required for this tunnel type"},
      {"bad target", [](auto& d) { d.target_host = "-x"; }, "targetHost", "must be a hostname or IP address"},
      {"no target port", [](auto& d) { d.target_port.reset(); }, "targetPort", "must be between 1 and 65535"},
      {"target port 0", [](auto& d) { d.target_port = 0; }, "targetPort", "must be between 1 and 65535"},
      {"dynamic ignores target", [](auto& d) { d.kind = TunnelKind::Dynamic; d.target_host = "-x"; d.target_port = 0; },
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto d = valid();
    c.change(d);
    const auto r = validate_tunnel_draft(d);
    // Field and message are compared together, so the right text on the wrong field still fails.
    if (c.field) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), (ValidationError{c.field, c.message})) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    }
  }

  // Padding must be removed from the accepted values, and a bind host of blanks must become
  // loopback.
  auto d = valid();
  d.name = " db ";
  d.bind_host = "  ";
  d.target_host = " db.internal ";
  auto r = validate_tunnel_draft(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "db");
  EXPECT_EQ(r->bind_host, "127.0.0.1");
  EXPECT_EQ(r->target_host, "db.internal");
  // Validation worked on a copy, so `d` still has its padded name and target here. The wildcard
  // address is recognized after trimming.
  d.bind_host = " 0.0.0.0 ";
  EXPECT_EQ(validate_tunnel_draft(d)->bind_host, "0.0.0.0");
  // Switching the kind is enough to lose the target that was valid a moment ago.
  d.kind = TunnelKind::Dynamic;
  r = validate_tunnel_draft(d);
  EXPECT_FALSE(r->target_host);
  EXPECT_FALSE(r->target_port);
}

TEST(Tunnel, Writers) {
  // A dynamic tunnel has no target, so this also covers optional members written as null.
  const TunnelDef dynamic{kTunnel, kProfile, "socks", TunnelKind::Dynamic, "127.0.0.1", 1080, std::nullopt, std::nullopt,
                          false, 1700000000000};
  const std::string def =
      R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c9","profileId":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","name":"socks",)"
      R"("kind":"dynamic","bindHost":"127.0.0.1","bindPort":1080,"targetHost":null,"targetPort":null,"autoStart":false,)"
      R"("createdAt":1700000000000})";
  EXPECT_EQ(json::to_text(dynamic), def);
  const std::string stopped = R"({"tunnelId":"6ba7b810-9dad-41d1-80b4-00c04fd430c9","running":false,"status":null})";
  EXPECT_EQ(json::to_text(TunnelStatus{kTunnel, false, std::nullopt}), stopped);
  // The largest 64-bit count must appear with all its digits; a detour through a double would
  // round it.
  const std::string running =
      R"({"tunnelId":"6ba7b810-9dad-41d1-80b4-00c04fd430c9","running":true,"status":{"listeningOn":"127.0.0.1:1080",)"
      R"("activeConnections":1,"totalConnections":18446744073709551615,"failedConnections":0}})";
  EXPECT_EQ(json::to_text(TunnelStatus{kTunnel, true, TunnelCounters{"127.0.0.1:1080", 1, UINT64_MAX, 0}}), running);
  // A stopped and a running status both take part, so the null and the nested object are both
  // covered.
  EXPECT_EQ(testing::python_json_roundtrip({def, stopped, running}), (std::vector<std::string>{def, stopped, running}));
}

}  // namespace
}  // namespace mvk::core

/*
 * Turns saved profiles, tunnels and environments into a portable workspace file and checks such a
 * file for import. Export replaces profile ids with references such as "p1", and the JSON is
 * written compactly and then laid out for reading. On the way in, read_workspace_json settles
 * structure and types, and check_workspace_import then checks the schema and references and
 * returns profile drafts in an order fit for saving. Tunnels are turned into drafts one by one,
 * once the caller has an id for the profile.
 */
#include "core/workspace.hpp"

#include <arpa/inet.h>

#include <boost/json/value.hpp>

#include <cstring>
#include <map>
#include <unordered_map>

#include "core/field_rules.hpp"
#include "core/json.hpp"
#include "core/settings_json.hpp"
#include "core/text.hpp"

namespace mvk::core {

// ---------------------------------------------------------------------------------------------
// Export

WorkspaceFile build_workspace_export(std::span<const Profile> profiles,
                                     std::span<const TunnelDef> tunnels,
                                     std::span<const EnvironmentDef> environments,
                                     std::int64_t exported_at) {
  // Filled for all profiles before any is exported, because a jump host may come later in the list
  // than the profile using it.
  std::map<Uuid, std::string> ref_of;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // References count from 1: the first profile is "p1". If an id occurs twice, links to it go to
    // the later entry.
    ref_of.insert_or_assign(profiles[i].id, "p" + std::to_string(i + 1));
  }
  auto lookup = [&](const Uuid& id) -> std::optional<std::string> {
    const auto found = ref_of.find(id);
    if (found == ref_of.end()) return std::nullopt;
    return found->second;
  };

  WorkspaceFile file;
  file.exported_at = exported_at;
  file.profiles.reserve(profiles.size());
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const Profile& p = profiles[i];
    WorkspaceProfile w;
    w.ref = "p" + std::to_string(i + 1);
    copy_shared_profile_fields(w, p);
    // A jump host that is not among the exported profiles leaves `jump` unset, so the file never
    // has a dangling reference.
    if (p.jump_profile_id) w.jump = lookup(*p.jump_profile_id);
    file.profiles.push_back(std::move(w));
  }
  for (const TunnelDef& t : tunnels) {
    std::optional<std::string> profile = lookup(t.profile_id);
    // A tunnel is of no use without its profile, so one whose profile is not exported is left out.
    if (!profile) continue;
    file.tunnels.push_back({std::move(*profile), t.name, t.kind, t.bind_host, t.bind_port,
                            t.target_host, t.target_port, t.auto_start});
  }
  file.environments.assign(environments.begin(), environments.end());
  return file;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Optional and empty members are left out instead of written as null or empty. The reader gives an
// absent member the same unset or empty value, so nothing is lost.
void to_json(json::Writer& w, const WorkspaceProfile& p) {
  w.begin_object()
      .field("ref", p.ref)
      .field("name", p.name)
      .field("host", p.host)
      .field("port", p.port)
      .field("username", p.username)
      .field("auth", p.auth)
      .field("environment", p.environment);
  if (p.group) w.field("group", *p.group);
  w.field("favorite", p.favorite);
  if (!p.notes.empty()) w.field("notes", p.notes);
  if (!p.tags.empty()) w.field("tags", p.tags);
  if (p.jump) w.field("jump", *p.jump);
  w.field("logSession", p.log_session).field("autoReconnect", p.auto_reconnect).end_object();
}

// The tunnel names its profile by reference, not by id, and unset targets are left out.
void to_json(json::Writer& w, const WorkspaceTunnel& t) {
  w.begin_object()
      .field("profile", t.profile)
      .field("name", t.name)
      .field("kind", tunnel_kind_name(t.kind))
      .field("bindHost", t.bind_host)
      .field("bindPort", t.bind_port);
  if (t.target_host) w.field("targetHost", *t.target_host);
  if (t.target_port) w.field("targetPort", *t.target_port);
  w.field("autoStart", t.auto_start).end_object();
}

// Lays compact JSON out with one member per line and two blanks per level; an empty list or
// object stays on its key's line.
std::string pretty_layout(std::string_view compact) {
  std::string out;
  // A guess that leaves room for the added blanks and line breaks; the string still grows if it is
  // too small.
  out.reserve(compact.size() * 2);
  // Expects valid JSON without blanks, as the writer produces. `{"a":[],"b":1}` becomes an opening
  // brace, two indented lines, `"a": [],` and `"b": 1`, and a closing brace at the margin.
  int depth = 0;
  auto new_line = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      // Strings are taken whole so that braces, commas and colons inside them are not treated as
      // structure. A backslash skips two characters, which keeps an escaped quote from ending the
      // string early.
      case '"': {
        // Copy the whole string, escapes included.
        const std::size_t start = i++;
        while (compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out += c;
        // Takes the closing bracket at once, so an empty list never changes the depth.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          new_line();
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break so that the closing bracket lines up with the line
        // that opened it.
        --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string write_workspace_json(const WorkspaceFile& file) {
  std::string compact;
  json::Writer w(compact);
  w.begin_object()
      .field("schema", file.schema)
      .field("exportedAt", file.exported_at)
      .key("profiles")
      .begin_array();
  // Profiles and tunnels are written by the local functions above, which leave out unset members;
  // the lists further down go through the writer's own field handling.
  for (const WorkspaceProfile& p : file.profiles) to_json(w, p);
  w.end_array().key("tunnels").begin_array();
  for (const WorkspaceTunnel& t : file.tunnels) to_json(w, t);
  w.end_array()
      .field("environments", file.environments)
      .field("snippets", file.snippets)
      .field("highlights", file.highlights)
      .end_object();
  return pretty_layout(compact);
}

// ---------------------------------------------------------------------------------------------
// Reading

Result<std::string, ValidationError> parse_environment_tag(std::string text) {
  return normalize_environment_tag(text);
}

// The reads follow the field order, which is also the element order if the record comes as an
// array.
WorkspaceProfile from_json(const json::Value& v, json::Tag<WorkspaceProfile>) {
  json::Record r(v, "WorkspaceProfile", 14);
  WorkspaceProfile p;
  p.ref = r.required<std::string>("ref");
  p.name = r.required<std::string>("name");
  p.host = r.required<std::string>("host");
  p.port = r.required<std::uint16_t>("port");
  p.username = r.required<std::string>("username");
  p.auth = r.required<AuthConfig>("auth");
  p.environment = r.required("environment", read_environment_tag);
  // From here on members may be absent, matching those the writer leaves out.
  p.group = r.optional<std::string>("group");
  p.favorite = r.with_default("favorite", false);
  p.notes = r.with_default("notes", std::string());
  p.tags = r.with_default("tags", std::vector<std::string>());
  p.jump = r.optional<std::string>("jump");
  p.log_session = r.with_default("logSession", false);
  p.auto_reconnect = r.with_default("autoReconnect", false);
  r.finish();
  return p;
}

WorkspaceTunnel from_json(const json::Value& v, json::Tag<WorkspaceTunnel>) {
  json::Record r(v, "WorkspaceTunnel", 8);
  WorkspaceTunnel t;
  t.profile = r.required<std::string>("profile");
  t.name = r.required<std::string>("name");
  t.kind = r.required("kind", read_tunnel_kind);
  t.bind_host = r.required<std::string>("bindHost");
  t.bind_port = r.required<std::uint16_t>("bindPort");
  t.target_host = r.optional<std::string>("targetHost");
  t.target_port = r.optional<std::uint16_t>("targetPort");
  t.auto_start = r.with_default("autoStart", false);
  r.finish();
  return t;
}

// The schema alone is required; a file without lists reads as an empty workspace. Its value is
// compared in check_workspace_import, not here.
WorkspaceFile from_json(const json::Value& v, json::Tag<WorkspaceFile>) {
  json::Record r(v, "WorkspaceFile", 7);
  WorkspaceFile f;
  f.schema = r.required<std::string>("schema");
  f.exported_at = r.with_default<std::int64_t>("exportedAt", 0);
  f.profiles = r.with_default("profiles", std::vector<WorkspaceProfile>());
  f.tunnels = r.with_default("tunnels", std::vector<WorkspaceTunnel>());
  f.environments = r.with_default("environments", std::vector<EnvironmentDef>());
  f.snippets = r.with_default("snippets", std::vector<Snippet>());
  f.highlights = r.with_default("highlights", std::vector<HighlightRule>());
  r.finish();
  return f;
}

Result<WorkspaceFile, std::string> read_workspace_json(std::string_view text) {
  return json::read_text<WorkspaceFile>(text);
}

// ---------------------------------------------------------------------------------------------
// Import check

ProfileDraft draft_from_workspace_profile(const WorkspaceProfile& p) {
  // The reference and the jump link are not set here, since a file reference is not an id.
  // check_workspace_import passes them on beside the draft.
  ProfileDraft d;
  copy_shared_profile_fields(d, p);
  return d;
}

// Stops at the first problem and returns either all profiles or an error, never a part of them.
Result<std::vector<ImportedProfile>, ValidationError> check_workspace_import(
    const WorkspaceFile& file) {
  auto error = [](const char* field, const char* message) {
    return fail(ValidationError{field, message});
  };
  // Comes before the other checks, because their messages would mean little for a file of another
  // format.
  if (file.schema != workspace_schema) {
    return error("schema", "unsupported workspace schema (expected maravelkin.workspace/v1)");
  }
  const std::vector<WorkspaceProfile>& profiles = file.profiles;
  if (profiles.size() > max_workspace_profiles) {
    return error("profiles", "too many profiles in one file");
  }

  // The keys are views into the strings of `file.profiles`, which is const here and outlives the
  // map.
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(profiles.size());
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // emplace does not replace an existing entry, so its false result reveals a duplicate. An
    // empty reference gets the same message.
    if (profiles[i].ref.empty() || !index_of.emplace(profiles[i].ref, i).second) {
      return error("ref", "profile references must be unique");
    }
  }

  // The largest index value cannot belong to a real profile, so it can stand for the end of a
  // chain.
  constexpr std::size_t no_jump = static_cast<std::size_t>(-1);
  std::vector<std::size_t> jump_of(profiles.size(), no_jump);
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (!profiles[i].jump) continue;
    const auto found = index_of.find(*profiles[i].jump);
    // Catches unknown references and a profile that jumps through itself; longer loops are found
    // by the walk below.
    if (found == index_of.end() || found->second == i) {
      return error("jump", "jump host reference is invalid");
    }
    jump_of[i] = found->second;
  }

  for (const WorkspaceTunnel& tunnel : file.tunnels) {
    // Checks the reference alone; the host and port rules belong to validate_tunnel_draft.
    if (!index_of.contains(tunnel.profile)) {
      return error("tunnels", "tunnel refers to an unknown profile");
    }
  }

  // Saving order: each profile after the whole chain of its jump hosts. Every profile joins a
  // chain once and a walk stops at the first placed profile, so the pass is linear.
  enum class Mark : std::uint8_t { none, in_chain, placed };
  std::vector<Mark> mark(profiles.size(), Mark::none);
  std::vector<std::size_t> order;
  order.reserve(profiles.size());
  std::vector<std::size_t> chain;
  for (std::size_t start = 0; start < profiles.size(); ++start) {
    chain.clear();
    // Follows the jump links from `start` until the chain ends or meets a profile already in the
    // order. With profile 0 jumping through 1 and 1 through 2, the chain is 0, 1, 2.
    for (std::size_t at = start; at != no_jump && mark[at] != Mark::placed; at = jump_of[at]) {
      // Meeting a profile of the current walk again means a loop: 0 through 1 and 1 through 0
      // returns to 0 while it is still in the chain. Without this the walk would not end.
      if (mark[at] == Mark::in_chain) return error("jump", "jump hosts form a cycle");
      mark[at] = Mark::in_chain;
      chain.push_back(at);
    }
    // Goes backwards because the last link is the host that needs no other, or whose own host is
    // already placed. The chain 0, 1, 2 is placed as 2, 1, 0, and later starts at 1 or 2 add
    // nothing.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      mark[*it] = Mark::placed;
      order.push_back(*it);
    }
  }

  std::vector<ImportedProfile> imported;
  imported.reserve(order.size());
  // Validates in saving order, so with several bad profiles the one reported may not be the first
  // in the file. References are kept so that the caller can connect each jump link to the profile
  // saved before it.
  for (std::size_t i : order) {
    auto draft = validate_profile_draft(draft_from_workspace_profile(profiles[i]));
    if (!draft) return fail(std::move(draft).error());
    imported.push_back({profiles[i].ref, profiles[i].jump, std::move(*draft)});
  }
  return imported;
}

// ---------------------------------------------------------------------------------------------
// Tunnels

bool is_loopback_bind_host(std::string_view host) {
  // Blank counts as loopback because validate_tunnel_draft turns a blank bind host into 127.0.0.1.
  std::string_view h = trim(host);
  if (h.empty() || iequals_ascii(h, "localhost")) return true;
  // Accepts the bracketed spelling, so "[::1]" is looked at as "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // No numeric address is this long, so the copy below can be skipped.
  if (h.size() > 64) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(h);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (reinterpret_cast<const std::uint8_t*>(&v4.s_addr))[0] == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return std::memcmp(v6.s6_addr, mapped_prefix, 12) == 0 && v6.s6_addr[12] == 127;
  }
  // Other host names end here as not loopback; they are not resolved.
  return false;
}

// Copies the fields as they are and leaves the draft id unset; the tunnel rules are applied by
// validate_tunnel_draft.
TunnelDraft draft_from_workspace_tunnel(const WorkspaceTunnel& t, const Uuid& profile_id) {
  TunnelDraft d;
  d.profile_id = profile_id;
  d.name = t.name;
  d.kind = t.kind;
  d.bind_host = t.bind_host;
  d.bind_port = t.bind_port;
  d.target_host = t.target_host;
  d.target_port = t.target_port;
  d.auto_start = t.auto_start && is_loopback_bind_host(t.bind_host);
  return d;
}

}  // namespace mvk::core

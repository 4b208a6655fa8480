#pragma once
// The workspace document "maravelkin.workspace/v1": profiles, the tunnels that hang on them and
// the environment, snippet and highlight lists of the settings, exported to one pretty-printed
// JSON file and checked on import. Inside the document profiles name their jump host, and tunnels
// their profile, by a reference ("p1", "p2", ...) that means something only within the document.
// It never carries a secret, a stored identifier, a credential reference or a time of a profile.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "core/tunnel.hpp"
#include "core/validation_error.hpp"

namespace mvk::core {

inline constexpr std::string_view workspace_schema = "maravelkin.workspace/v1";
inline constexpr std::size_t max_workspace_profiles = 10'000;

struct WorkspaceProfile {
  std::string ref;
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthConfig auth;
  std::string environment;  // normalised when read
  std::optional<std::string> group;
  bool favorite = false;
  std::string notes;
  std::vector<std::string> tags;
  std::optional<std::string> jump;  // the ref of its jump host
  bool log_session = false;
  bool auto_reconnect = false;
  bool operator==(const WorkspaceProfile&) const = default;
};

struct WorkspaceTunnel {
  std::string profile;  // the ref of its profile
  std::string name;
  TunnelKind kind = TunnelKind::Local;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  bool auto_start = false;
  bool operator==(const WorkspaceTunnel&) const = default;
};

struct WorkspaceFile {
  std::string schema{workspace_schema};
  std::int64_t exported_at = 0;  // Unix epoch milliseconds; informational
  std::vector<WorkspaceProfile> profiles;
  std::vector<WorkspaceTunnel> tunnels;
  std::vector<EnvironmentDef> environments;
  std::vector<Snippet> snippets;
  std::vector<HighlightRule> highlights;
  bool operator==(const WorkspaceFile&) const = default;
};

// One profile accepted by the import check, in saving order (every jump host before the profiles
// that use it): its references in the document and its validated draft, which has no identifier,
// no jump host identifier and no download folder yet.
struct ImportedProfile {
  std::string ref;
  std::optional<std::string> jump;
  ProfileDraft draft;
};

// A document of the given profiles (references p1, p2, ... by position), their tunnels and the
// environments. A jump host outside the sequence, and a tunnel of a profile outside it, are left
// out. The caller fills in the snippets and highlights.
WorkspaceFile build_workspace_export(std::span<const Profile> profiles,
                                     std::span<const TunnelDef> tunnels,
                                     std::span<const EnvironmentDef> environments,
                                     std::int64_t exported_at);

// The pretty-printed document: two blanks per level, absent optional keys left out, no final
// line feed.
std::string write_workspace_json(const WorkspaceFile& file);

// Reads a document from JSON text; a repeated key, a missing required key, a wrong type or an
// environment tag that breaks its rule fails the whole document with the reader's text.
Result<WorkspaceFile, std::string> read_workspace_json(std::string_view text);

// Schema, profile count, references, jump references, tunnel references and jump cycles, then
// every profile's draft in saving order; the first broken rule comes back.
Result<std::vector<ImportedProfile>, ValidationError> check_workspace_import(
    const WorkspaceFile& file);

ProfileDraft draft_from_workspace_profile(const WorkspaceProfile& profile);

// Copies the members that profiles, drafts and workspace profiles share: name, host, port,
// username, auth, environment, group, favorite, notes, tags, logSession and autoReconnect.
template <class To, class From>
void copy_shared_profile_fields(To& to, const From& from) {
  to.name = from.name;
  to.host = from.host;
  to.port = from.port;
  to.username = from.username;
  to.auth = from.auth;
  to.environment = from.environment;
  to.group = from.group;
  to.favorite = from.favorite;
  to.notes = from.notes;
  to.tags = from.tags;
  to.log_session = from.log_session;
  to.auto_reconnect = from.auto_reconnect;
}

// The tunnel as a draft for `profile_id`, still to be validated. A tunnel that would listen on
// anything but a loopback address comes in with auto-start off: a file from someone else must
// not open a listener on the network at the next connect.
TunnelDraft draft_from_workspace_tunnel(const WorkspaceTunnel& tunnel, const Uuid& profile_id);

// True for an empty host (it stands for 127.0.0.1), "localhost", 127.0.0.0/8, ::1 and
// ::ffff:127.0.0.0/104, with or without brackets and surrounding white space.
bool is_loopback_bind_host(std::string_view host);

// The environment-tag rule as the reader of an environment label.
Result<std::string, ValidationError> parse_environment_tag(std::string text);

WorkspaceProfile from_json(const json::Value& v, json::Tag<WorkspaceProfile>);
WorkspaceTunnel from_json(const json::Value& v, json::Tag<WorkspaceTunnel>);
WorkspaceFile from_json(const json::Value& v, json::Tag<WorkspaceFile>);

}  // namespace mvk::core

/*
 * Declares the three shapes of a tunnel and the functions that move between them and JSON. A
 * TunnelDraft is read, then validated; a TunnelDef adds the identity and creation time; a
 * TunnelStatus reports on a tunnel by its id.
 */
#pragma once
// Saved port forwards: the draft the page sends, the stored definition, the running status.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "core/validation_error.hpp"

namespace mvk::core {

enum class TunnelKind { Local, Remote, Dynamic };  // "local", "remote", "dynamic"

struct TunnelDraft {
  // May be unset; a definition sent back as a draft brings its id along.
  std::optional<Uuid> id;
  Uuid profile_id;
  std::string name;
  TunnelKind kind = TunnelKind::Local;
  std::string bind_host;
  // Zero fits the type but is refused by validate_tunnel_draft, so it marks a port not yet given.
  std::uint16_t bind_port = 0;
  // Both target members are unset after validation of a Dynamic tunnel and present for the other
  // kinds.
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  bool auto_start = false;

  bool operator==(const TunnelDraft&) const = default;
};

struct TunnelDef {
  // Unlike in the draft, the id is mandatory.
  Uuid id;
  Uuid profile_id;
  std::string name;
  TunnelKind kind = TunnelKind::Local;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  bool auto_start = false;
  std::int64_t created_at = 0;

  bool operator==(const TunnelDef&) const = default;
};

struct TunnelCounters {
  std::string listening_on;
  std::uint64_t active_connections = 0;
  std::uint64_t total_connections = 0;
  std::uint64_t failed_connections = 0;

  bool operator==(const TunnelCounters&) const = default;
};

struct TunnelStatus {
  Uuid tunnel_id;
  bool running = false;
  std::optional<TunnelCounters> status;  // null when not running
};

std::string_view tunnel_kind_name(TunnelKind k) noexcept;
TunnelKind read_tunnel_kind(const json::Value& v);

// Checks structure, types and ranges, not the tunnel rules.
TunnelDraft from_json(const json::Value& v, json::Tag<TunnelDraft>);
void write_tunnel(json::Writer& w, const TunnelDef& t);
void write_tunnel_status(json::Writer& w, const TunnelStatus& s);
void to_json(json::Writer& w, const TunnelDef& t);
void to_json(json::Writer& w, const TunnelStatus& s);

// Takes a copy and returns the trimmed, defaulted draft; use the result, not the argument.
Result<TunnelDraft, ValidationError> validate_tunnel_draft(TunnelDraft draft);

}  // namespace mvk::core

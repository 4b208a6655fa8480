/*
 * Reads tunnel drafts from JSON, checks and tidies them, and writes stored definitions and running
 * status back out. A draft passes through from_json, which settles types and number ranges, and
 * then through validate_tunnel_draft, which applies the rules and returns the cleaned copy. The
 * write_ functions hold the output layout, and the to_json overloads forward to them so that
 * json::to_text and nested fields can use the same code.
 */
#include "core/tunnel.hpp"

#include "core/field_rules.hpp"
#include "core/enum_names.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace mvk::core {

std::string_view tunnel_kind_name(TunnelKind k) noexcept { return json::enum_name(k); }
TunnelKind read_tunnel_kind(const boost::json::value& v) { return json::read_as<TunnelKind>(v); }

// The order of the reads matters: a draft may come as an array, and no index is passed, so each
// call takes the next element. Moving a line changes what an array means.
TunnelDraft from_json(const boost::json::value& v, json::Tag<TunnelDraft>) {
  json::Record r(v, "TunnelDraft", 9);
  TunnelDraft d;
  d.id = r.optional<Uuid>("id");
  d.profile_id = r.required<Uuid>("profileId");
  d.name = r.required<std::string>("name");
  d.kind = r.required<TunnelKind>("kind");
  d.bind_host = r.required<std::string>("bindHost");
  d.bind_port = r.required<std::uint16_t>("bindPort");
  d.target_host = r.optional<std::string>("targetHost");
  d.target_port = r.optional<std::uint16_t>("targetPort");
  // Absent gives false, but an explicit null is a type error, unlike for the optional members
  // above.
  d.auto_start = r.with_default("autoStart", false);
  r.finish();
  return d;
}

void write_tunnel(json::Writer& w, const TunnelDef& t) {
  w.begin_object()
      .field("id", t.id)
      .field("profileId", t.profile_id)
      .field("name", t.name)
      .field("kind", t.kind)
      .field("bindHost", t.bind_host)
      .field("bindPort", t.bind_port)
      .field("targetHost", t.target_host)
      .field("targetPort", t.target_port)
      .field("autoStart", t.auto_start)
      .field("createdAt", t.created_at)
      .end_object();
}

// The `status` key is written in both cases, with an object or with null, so a reader can count on
// finding it.
void write_tunnel_status(json::Writer& w, const TunnelStatus& s) {
  w.begin_object().field("tunnelId", s.tunnel_id).field("running", s.running).key("status");
  if (s.status) {
    w.begin_object()
        .field("listeningOn", s.status->listening_on)
        .field("activeConnections", s.status->active_connections)
        .field("totalConnections", s.status->total_connections)
        .field("failedConnections", s.status->failed_connections)
        .end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void to_json(json::Writer& w, const TunnelDef& t) { write_tunnel(w, t); }
void to_json(json::Writer& w, const TunnelStatus& s) { write_tunnel_status(w, s); }

// Stops at the first broken rule, so the order of checks decides what is reported: name, bind
// host, bind port, then target. A draft with an empty name and bind port 0 gets the name error.
Result<TunnelDraft, ValidationError> validate_tunnel_draft(TunnelDraft d) {
  const auto invalid = [](const char* field, const char* message) {
    return fail(ValidationError{field, message});
  };
  d.name = std::string(trim(d.name));
  // Counts characters, not bytes: 64 two-byte characters take 128 bytes and still pass.
  const std::size_t chars = char_count(d.name);
  if (chars == 0 || chars > 64) return invalid("name", "must be 1-64 characters");
  if (contains_control_char(d.name)) return invalid("name", "must be printable");

  d.bind_host = std::string(trim(d.bind_host));
  // A blank bind host means loopback, so a tunnel is exposed on other interfaces only on request.
  if (d.bind_host.empty()) {
    d.bind_host = "127.0.0.1";
  } else if (d.bind_host != "0.0.0.0" && !validate_host(d.bind_host)) {
    return invalid("bindHost", "must be a hostname or IP address");
  }

  if (d.target_host) {
    d.target_host = std::string(trim(*d.target_host));
    // Turns blank into unset, so the error below says the target is required and not that it is
    // malformed.
    if (d.target_host->empty()) d.target_host.reset();
  }

  if (d.bind_port == 0) return invalid("bindPort", "must be between 1 and 65535");

  // A dynamic tunnel has no fixed target, so leftover values are dropped before they can fail a
  // check.
  if (d.kind == TunnelKind::Dynamic) {
    d.target_host.reset();
    d.target_port.reset();
  } else {
    if (!d.target_host) return invalid("targetHost", "is required for this tunnel type");
    if (!validate_host(*d.target_host)) return invalid("targetHost", "must be a hostname or IP address");
    if (!d.target_port || *d.target_port == 0) return invalid("targetPort", "must be between 1 and 65535");
  }
  return d;
}

}  // namespace mvk::core

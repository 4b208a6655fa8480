/*
 * Turns session and zmodem events into compact JSON text. Most events go through a json::Writer
 * and a visit over their variant, while terminal output skips both and is base64-encoded directly
 * into a string sized beforehand. State names, error names and retry flags come from tables
 * indexed by enumerator value, so the tables and the enums in the header must change together.
 * Framed output events draw their strings from a small per-thread pool: recycle_output_event puts
 * a written buffer in and the next framed_output_event on that thread takes it out.
 */
#include "core/session_event.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace mvk::core {

namespace {

// Indexed by the value of ConnectionState, so Ready, with value 6, finds "READY". A new state
// needs its name at the same position here and a larger array size.
constexpr std::array<std::string_view, 9> kStateNames = {
    "DISCONNECTED", "RESOLVING", "CONNECTING", "HANDSHAKE", "HOST_VERIFY",
    "AUTHENTICATING", "READY", "CLOSING", "FAILED"};

struct CodeInfo {
  std::string_view name;
  bool retryable;
};
// One row per SessionErrorCode, in the order of its declaration. ConnectionLost has value 15 and
// so reads the sixteenth row, which marks it as retryable.
constexpr std::array<CodeInfo, 18> kCodes = {{
    {"DNS_FAILED", true},
    {"CONNECT_TIMEOUT", true},
    {"CONNECT_FAILED", true},
    {"HANDSHAKE_TIMEOUT", true},
    {"HANDSHAKE_FAILED", true},
    {"HOST_KEY_REJECTED", false},
    {"HOST_KEY_MISMATCH", false},
    {"HOST_KEY_PROMPT_TIMEOUT", true},
    {"AUTH_TIMEOUT", true},
    {"AUTH_FAILED", false},
    {"CREDENTIAL_MISSING", false},
    {"CREDENTIAL_STORE_ERROR", false},
    {"KEY_LOAD_FAILED", false},
    {"AGENT_UNAVAILABLE", false},
    {"CHANNEL_FAILED", false},
    {"CONNECTION_LOST", true},
    {"SPAWN_FAILED", false},
    {"INTERNAL", false},
}};
// Ties the row count to the enum as long as Internal stays the last enumerator (17 + 1 == 18). It
// checks the count alone; the order of the rows has to be kept by hand.
static_assert(static_cast<std::size_t>(SessionErrorCode::Internal) + 1 == kCodes.size());

std::string_view direction_name(ZmodemDirection d) { return d == ZmodemDirection::Upload ? "upload" : "download"; }

// Merges several lambdas into one callable whose overloads std::visit chooses from by the type
// held. A variant alternative that no lambda accepts fails to compile, so a new event type cannot
// be forgotten in the visits below.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Writes a complete object, which lets it serve both as the value after key("event") and as a
// whole document in serialize_zmodem_event.
void write_zmodem(json::Writer& w, const ZmodemEvent& event) {
  namespace z = zmodem_event;
  w.begin_object();
  std::visit(Overload{
                 [&](const z::Started& e) { w.field("kind", "started").field("direction", direction_name(e.direction)); },
                 [&](const z::UploadRequested&) { w.field("kind", "uploadRequested"); },
                 [&](const z::FileStarted& e) { w.field("kind", "fileStarted").field("name", e.name).field("size", e.size); },
                 [&](const z::Progress& e) {
                   w.field("kind", "progress").field("name", e.name).field("bytes", e.bytes).field("total", e.total);
                 },
                 [&](const z::FileCompleted& e) {
                   w.field("kind", "fileCompleted").field("name", e.name).field("path", e.path).field("bytes", e.bytes);
                 },
                 [&](const z::FileSkipped& e) { w.field("kind", "fileSkipped").field("name", e.name).field("reason", e.reason); },
                 [&](const z::Finished& e) { w.field("kind", "finished").field("direction", direction_name(e.direction)); },
                 [&](const z::Failed& e) { w.field("kind", "failed").field("reason", e.reason); },
                 [&](const z::Cancelled&) { w.field("kind", "cancelled"); },
             },
             event);
  w.end_object();
}

}  // namespace

// The value is used as an index without a range check, here and in the two lookups below, so it
// must be a declared enumerator.
std::string_view connection_state_name(ConnectionState s) noexcept { return kStateNames[static_cast<std::size_t>(s)]; }
std::string_view session_error_code_name(SessionErrorCode c) noexcept { return kCodes[static_cast<std::size_t>(c)].name; }
bool is_retryable(SessionErrorCode c) noexcept { return kCodes[static_cast<std::size_t>(c)].retryable; }

namespace {
constexpr std::string_view kOutputHead = R"({"type":"output","data":")";
constexpr std::string_view kOutputTail = R"("})";
}  // namespace

// Grows `out` once to the exact final size and fills the new part in place. Four input bytes
// encode to 8 characters, so with the 25-character head and the 2-character tail the string grows
// by 35. `bytes` must not point into `out`, because the resize may move its storage.
void append_output_event(std::string& out, std::string_view bytes) {
  constexpr std::string_view head = kOutputHead, tail = kOutputTail;
  const std::size_t old = out.size();
  const std::size_t encoded = base64_encoded_size(bytes.size());
  // resize_and_overwrite would skip the zero fill; resize is fine next to the encoding cost.
  out.resize(old + head.size() + encoded + tail.size());
  // Taken after the resize, since an earlier pointer could refer to storage that has been
  // released.
  char* p = out.data() + old;
  std::memcpy(p, head.data(), head.size());
  // The encoder returns the position just past its last character, which is where the tail
  // belongs.
  p = base64_encode_to(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), p + head.size());
  std::memcpy(p, tail.data(), tail.size());
}

namespace {
// Buffers of written output events, per thread; at most kKept, of at most kKeptCapacity each.
constexpr std::size_t kKept = 8;
// With eight buffers of 128 KiB, a thread holds on to about 1 MiB at most.
constexpr std::size_t kKeptCapacity = 128 * 1024;
// Being thread-local, the pool needs no lock, but a buffer serves only the thread that handed it
// back.
thread_local std::vector<std::string> t_kept;
}  // namespace

void recycle_output_event(std::string&& text) noexcept {
  // On this return `text` has not been moved from, so the caller's string still owns the buffer
  // and frees it as usual.
  if (t_kept.size() >= kKept || text.capacity() > kKeptCapacity) return;
  try {
    // Room for all eight entries is reserved before the first one is stored. The push_back below
    // stands outside the try block and must therefore never allocate, as an exception leaving this
    // noexcept function would end the program.
    if (t_kept.capacity() < kKept) t_kept.reserve(kKept);
  } catch (...) {
    return;
  }
  text.clear();  // a reserve that grows it then copies nothing
  t_kept.push_back(std::move(text));
}

std::string framed_output_event(std::string_view bytes) {
  std::string out;
  if (!t_kept.empty()) {
    out = std::move(t_kept.back());
    t_kept.pop_back();
  }
  // One reservation covers everything written below, so neither the padding nor the event
  // reallocates. Four bytes of output need 72 + 25 + 8 + 2 = 107 characters, and the extra one is
  // left free for the frame's closing brace.
  out.reserve(kFrameHeadroom + kOutputHead.size() + base64_encoded_size(bytes.size()) + kOutputTail.size() + 1);
  // assign replaces whatever the string held, so the event begins right after the headroom.
  out.assign(kFrameHeadroom, ' ');
  append_output_event(out, bytes);
  return out;
}

std::string serialize_output_event(std::string_view bytes) {
  std::string out;
  append_output_event(out, bytes);
  return out;
}

std::string serialize_zmodem_event(const ZmodemEvent& event) {
  std::string out;
  json::Writer w(out);
  write_zmodem(w, event);
  return out;
}

std::string serialize_session_event(const SessionEvent& event) {
  namespace s = session_event;
  // Output leaves here, before a writer is set up. Its empty lambda further down is there because
  // the visit must accept every alternative.
  if (const auto* o = std::get_if<s::Output>(&event)) return serialize_output_event(o->data);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  std::visit(Overload{
                 [&](const s::State& e) { w.field("type", "state").field("state", connection_state_name(e.state)); },
                 [&](const s::Output&) {},
                 [&](const s::HostKeyPrompt& e) {
                   w.field("type", "hostKeyPrompt")
                       .field("requestId", e.request_id)
                       .field("host", e.host)
                       .field("port", e.port)
                       .field("algorithm", e.algorithm)
                       .field("fingerprint", e.fingerprint);
                 },
                 [&](const s::HostKeyMismatch& e) {
                   w.field("type", "hostKeyMismatch")
                       .field("host", e.host)
                       .field("port", e.port)
                       .field("algorithm", e.algorithm)
                       .field("fingerprint", e.fingerprint)
                       .key("known");
                   write_known_hosts(w, e.known);
                 },
                 [&](const s::Failed& e) {
                   // The retry flag is looked up from the code, so a sender cannot give a flag
                   // that disagrees with it.
                   w.field("type", "failed")
                       .field("code", session_error_code_name(e.code))
                       .field("message", e.message)
                       .field("retryable", is_retryable(e.code));
                 },
                 [&](const s::Exited& e) { w.field("type", "exited").field("exitCode", e.exit_code); },
                 [&](const s::Reconnecting& e) {
                   w.field("type", "reconnecting")
                       .field("attempt", e.attempt)
                       .field("maxAttempts", e.max_attempts)
                       .field("delaySecs", e.delay_secs);
                 },
                 [&](const s::Notice& e) { w.field("type", "notice").field("message", e.message); },
                 [&](const s::Zmodem& e) {
                   w.field("type", "zmodem").key("event");
                   write_zmodem(w, e.event);
                 },
                 [&](const s::Logging& e) { w.field("type", "logging").field("path", e.path); },
             },
             event);
  w.end_object();
  return out;
}

}  // namespace mvk::core

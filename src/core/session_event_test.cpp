/*
 * Checks the event serialisers against exact JSON texts and against two outside readers, Python's
 * JSON module and the base64 command. One shared table of events and expected texts feeds both the
 * direct comparison and the Python round trip, so a row added there is covered by both. The retry
 * flags are compared with a separately written set, and the output path is tried with
 * pseudo-random bytes of several lengths.
 */
#include "core/session_event.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/test_process.hpp"

namespace mvk::core {
namespace {

namespace s = session_event;
namespace z = zmodem_event;

// `json` is the full expected text, compared character by character, so member order and the lack
// of spaces count as well.
struct Case {
  SessionEvent event;
  const char* json;
};

// Holds at least one row for each session event and each zmodem kind, with extra rows for edge
// cases. Optional values appear both set and absent, and the largest 32-bit and 64-bit numbers
// must come out with all their digits. The bytes "hi\n\xff" become "aGkK/w==": three bytes fill
// the first group and the fourth needs two padding signs. In the INTERNAL message, byte 1 is
// escaped while the two UTF-8 bytes of the accented letter pass unchanged; they sit in an ordinary
// literal because a raw one would not interpret \x.
std::vector<Case> cases() {
  return {
      {s::State{ConnectionState::Ready}, R"({"type":"state","state":"READY"})"},
      {s::State{ConnectionState::HostVerify}, R"({"type":"state","state":"HOST_VERIFY"})"},
      {s::Output{""}, R"({"type":"output","data":""})"},
      {s::Output{"hi\n\xff"}, R"({"type":"output","data":"aGkK/w=="})"},
      {s::HostKeyPrompt{"3f2b8c1e-0000-4000-8000-000000000001", "h", 22, "ssh-ed25519", "SHA256:x"},
       R"({"type":"hostKeyPrompt","requestId":"3f2b8c1e-0000-4000-8000-000000000001","host":"h","port":22,)"
       R"("algorithm":"ssh-ed25519","fingerprint":"SHA256:x"})"},
      {s::HostKeyMismatch{"h", 2222, "ssh-rsa", "SHA256:y", {{"h", 2222, "ssh-ed25519", "SHA256:z", 17}}},
       R"({"type":"hostKeyMismatch","host":"h","port":2222,"algorithm":"ssh-rsa","fingerprint":"SHA256:y",)"
       R"("known":[{"host":"h","port":2222,"algorithm":"ssh-ed25519","fingerprint":"SHA256:z","addedAt":17}]})"},
      {s::HostKeyMismatch{"h", 22, "a", "f", {}},
       R"({"type":"hostKeyMismatch","host":"h","port":22,"algorithm":"a","fingerprint":"f","known":[]})"},
      {s::Failed{SessionErrorCode::ConnectionLost, "lost"},
       R"({"type":"failed","code":"CONNECTION_LOST","message":"lost","retryable":true})"},
      {s::Failed{SessionErrorCode::Internal, "q\"b\\n\n\x01 \xc3\xa9"},
       R"({"type":"failed","code":"INTERNAL","message":"q\"b\\n\n\u0001 )" "\xc3\xa9" R"(","retryable":false})"},
      {s::Exited{std::nullopt}, R"({"type":"exited","exitCode":null})"},
      {s::Exited{4294967295u}, R"({"type":"exited","exitCode":4294967295})"},
      {s::Reconnecting{2, 5, 18446744073709551615ull},
       R"({"type":"reconnecting","attempt":2,"maxAttempts":5,"delaySecs":18446744073709551615})"},
      {s::Notice{"via jump 1/2"}, R"({"type":"notice","message":"via jump 1/2"})"},
      {s::Logging{"/tmp/a b.log"}, R"({"type":"logging","path":"/tmp/a b.log"})"},
      {s::Zmodem{z::Cancelled{}}, R"({"type":"zmodem","event":{"kind":"cancelled"}})"},
      {s::Zmodem{z::Started{ZmodemDirection::Upload}}, R"({"type":"zmodem","event":{"kind":"started","direction":"upload"}})"},
      {s::Zmodem{z::UploadRequested{}}, R"({"type":"zmodem","event":{"kind":"uploadRequested"}})"},
      {s::Zmodem{z::FileStarted{"f", std::nullopt}}, R"({"type":"zmodem","event":{"kind":"fileStarted","name":"f","size":null}})"},
      {s::Zmodem{z::Progress{"f", 10, std::nullopt}},
       R"({"type":"zmodem","event":{"kind":"progress","name":"f","bytes":10,"total":null}})"},
      {s::Zmodem{z::Progress{"f", 10, 20}}, R"({"type":"zmodem","event":{"kind":"progress","name":"f","bytes":10,"total":20}})"},
      {s::Zmodem{z::FileCompleted{"f", std::string("/d/f"), 20}},
       R"({"type":"zmodem","event":{"kind":"fileCompleted","name":"f","path":"/d/f","bytes":20}})"},
      {s::Zmodem{z::FileCompleted{"f", std::nullopt, 0}},
       R"({"type":"zmodem","event":{"kind":"fileCompleted","name":"f","path":null,"bytes":0}})"},
      {s::Zmodem{z::FileSkipped{"f", "exists"}}, R"({"type":"zmodem","event":{"kind":"fileSkipped","name":"f","reason":"exists"}})"},
      {s::Zmodem{z::Finished{ZmodemDirection::Download}},
       R"({"type":"zmodem","event":{"kind":"finished","direction":"download"}})"},
      {s::Zmodem{z::Failed{"crc"}}, R"({"type":"zmodem","event":{"kind":"failed","reason":"crc"}})"},
  };
}

TEST(SessionEvent, Messages) {
  // EXPECT_EQ carries on after a mismatch, so one run reports every row that differs.
  for (const auto& c : cases()) EXPECT_EQ(serialize_session_event(c.event), c.json);
}

TEST(SessionEvent, RetryableFlags) {
  // Written out independently of the table in session_event.cpp, so changing a flag there fails
  // here until this set is changed too.
  const std::set<SessionErrorCode> retryable = {
      SessionErrorCode::DnsFailed,        SessionErrorCode::ConnectTimeout,       SessionErrorCode::ConnectFailed,
      SessionErrorCode::HandshakeTimeout, SessionErrorCode::HandshakeFailed,      SessionErrorCode::HostKeyPromptTimeout,
      SessionErrorCode::AuthTimeout,      SessionErrorCode::ConnectionLost};
  // Visits every code by counting from 0, which relies on the enumerators being contiguous and on
  // Internal being the last.
  for (int i = 0; i <= static_cast<int>(SessionErrorCode::Internal); ++i) {
    const auto c = static_cast<SessionErrorCode>(i);
    EXPECT_EQ(is_retryable(c), retryable.count(c) == 1) << session_error_code_name(c);
  }
  // These two names sit late in their tables, at index 11 and index 8, so a row added or lost
  // before them would shift the result and show up here.
  EXPECT_EQ(session_error_code_name(SessionErrorCode::CredentialStoreError), "CREDENTIAL_STORE_ERROR");
  EXPECT_EQ(connection_state_name(ConnectionState::Failed), "FAILED");
}

// The texts must come back from Python exactly as they went in, which shows that another JSON
// implementation accepts them and that key order, numbers and escapes survive.
TEST(SessionEvent, PythonReadsEveryMessageWithItsKeyOrder) {
  std::vector<std::string> docs;
  for (const auto& c : cases()) docs.push_back(serialize_session_event(c.event));
  EXPECT_EQ(testing::python_json_roundtrip(docs), docs);
}

TEST(SessionEvent, OutputDecodesWithCoreutils) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Lengths 1, 2 and 3 end in two, one and no padding signs. 65537 is 3 * 21845 + 2, a long input
  // that again ends in one.
  for (std::size_t n : {1u, 2u, 3u, 100u, 65537u}) {
    std::string bytes(n, '\0');
    // The cast keeps the low eight bits, so zero bytes and values above 127 can occur.
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string msg = serialize_output_event(bytes);
    const std::string prefix = R"({"type":"output","data":")";
    ASSERT_EQ(msg.substr(0, prefix.size()), prefix);
    ASSERT_EQ(msg.substr(msg.size() - 2), "\"}");
    // Removes the prefix and the two closing characters checked above, leaving just the base64
    // text as the command's input.
    const auto decoded = testing::run_process({"base64", "-d"}, msg.substr(prefix.size(), msg.size() - prefix.size() - 2));
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, bytes) << n;
    // Starting with a character already in the buffer shows that append_output_event adds to the
    // text instead of replacing it.
    std::string appended = "x";
    append_output_event(appended, bytes);
    EXPECT_EQ(appended, "x" + msg);
  }
}

}  // namespace
}  // namespace mvk::core

/*
 * Checks how the transfer, multi-exec, container, tool, approval and manifest records read from
 * JSON and, for some, how they write back. Inputs are small literal texts passed through
 * json::read_text, json::parse with a read_ function, or json::to_text. Failing inputs are
 * compared with the exact error wording, so a changed message or a changed order of checks in the
 * reader breaks a test. Selected written texts also go through a Python round trip and must come
 * back byte for byte.
 */
#include "core/transfer_records.hpp"

#include <gtest/gtest.h>

#include "core/enum_names.hpp"
#include "core/json.hpp"
#include "core/test_process.hpp"

namespace mvk::core {
namespace {

// Serves as a session id in the first test and as a profile id in the second; the tests need a
// parseable UUID, not a particular one.
const char* kSession = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

TEST(TransferRecords, RequestsAndJobs) {
  // Stops before the closing brace so that a case can end the object itself or first append a
  // `collision` member.
  const std::string base = std::string(R"({"sessionId":")") + kSession +
                           R"(","protocol":"sftp","direction":"download","localPath":"/l","remotePath":"/r")";
  const auto req = json::read_text<TransferRequest>(base + "}");
  ASSERT_TRUE(req) << req.error();
  // With `collision` absent the policy falls back to rename.
  EXPECT_EQ(req->collision, CollisionPolicy::rename);
  // An explicit null is not the same as an absent member: the default does not apply and the read
  // fails on the type.
  EXPECT_EQ(json::read_text<TransferRequest>(base + R"(,"collision":null})").error(),
            "invalid type for field `collision`, expected variant identifier");
  // Variant names are matched with their case, so "Skip" is unknown while "skip" below is
  // accepted.
  EXPECT_EQ(json::read_text<TransferRequest>(base + R"(,"collision":"Skip"})").error(),
            "unknown variant for field `collision`, expected one of `rename`, `overwrite`, `skip`");
  EXPECT_EQ(json::read_text<TransferRequest>(base + R"(,"collision":"skip"})")->collision, CollisionPolicy::skip);
  // A record may also arrive as an array whose elements are taken in field order. Here the bad
  // first element is reported before the short length is noticed.
  EXPECT_EQ(json::read_text<TransferRequest>(R"(["x"])").error(), "invalid value for field `sessionId`, expected a UUID string");
  // Both elements present are valid, so reading gets as far as the absent third one and reports
  // the length found, 2, against the 6 expected.
  EXPECT_EQ(json::read_text<TransferRequest>(std::string("[\"") + kSession + "\",\"scp\"]").error(),
            "invalid length 2, expected struct TransferRequest with 6 elements");

  const Uuid job_id = *Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c9");
  // The direction decides which path becomes the source: a download goes from remote "/r" to local
  // "/l", and the upload below starts at "/l".
  const auto download = new_transfer_job(*req, job_id, 42);
  EXPECT_EQ(download.source, "/r");
  EXPECT_EQ(download.destination, "/l");
  auto up = *req;
  up.direction = TransferDirection::Upload;
  EXPECT_EQ(new_transfer_job(up, job_id, 0).source, "/l");

  // Fixes the member order and the state of a new job: queued, totals unknown and written as null,
  // done counters at 0, and attempts already at 1. The 42 given to new_transfer_job comes out as
  // `createdAt`.
  const std::string job =
      R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c9","sessionId":"6ba7b810-9dad-41d1-80b4-00c04fd430c8",)"
      R"("protocol":"sftp","direction":"download","source":"/r","destination":"/l","state":"queued",)"
      R"("bytesTotal":null,"bytesDone":0,"filesTotal":null,"filesDone":0,"error":null,"resultPath":null,)"
      R"("attempts":1,"retryPolicy":{"maxAttempts":5},"createdAt":42})";
  EXPECT_EQ(json::to_text(download), job);
  auto done = download;
  // Fills the optional members that were null above, to show that they are written as plain values
  // once set.
  done.state = TransferState::Completed;
  done.bytes_total = done.bytes_done = 10;
  done.files_total = done.files_done = 1;
  done.result_path = "/l";
  const auto done_text = json::to_text(done);
  // Compares a fragment of the text, since the members around it are already pinned by the full
  // comparison above.
  EXPECT_NE(done_text.find(R"("state":"completed","bytesTotal":10,"bytesDone":10,"filesTotal":1,"filesDone":1,)"
                           R"("error":null,"resultPath":"/l")"),
            std::string::npos);
  EXPECT_EQ(testing::python_json_roundtrip({job, done_text}), (std::vector<std::string>{job, done_text}));
}

TEST(TransferRecords, MultiExecContainersAndTools) {
  // Gives each member a value, including a one-element UUID list, so the failures below can be
  // traced to the single thing each one changes.
  const auto m = json::read_text<MultiExecRequest>(
      std::string(R"({"profileIds":[")") + kSession +
      R"("],"command":"uptime","mode":"canary","batchSize":2,"stopOnFailure":true,"timeoutSecs":30})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->mode, MultiExecMode::Canary);
  // Separates two kinds of number error: -1 is a whole number outside u32 and gives "invalid
  // value", while 2.5 is not a whole number and gives "invalid type". A bad list element is
  // reported under the name of the list, without its index.
  const std::pair<const char*, const char*> multiexec_failures[] = {
      {R"({"profileIds":[],"command":"c","mode":"parallel","batchSize":1,"stopOnFailure":false})", "missing field `timeoutSecs`"},
      {R"({"profileIds":[],"command":"c","mode":"parallel","batchSize":-1,"stopOnFailure":false,"timeoutSecs":1})",
       "invalid value for field `batchSize`, expected u32"},
      {R"({"profileIds":[],"command":"c","mode":"parallel","batchSize":2.5,"stopOnFailure":false,"timeoutSecs":1})",
       "invalid type for field `batchSize`, expected u32"},
      {R"({"profileIds":["nope"],"command":"c","mode":"parallel","batchSize":1,"stopOnFailure":false,"timeoutSecs":1})",
       "invalid value for field `profileIds`, expected a UUID string"},
  };
  // The input text is added to a failure so the broken case can be told from the others.
  for (auto [text, error] : multiexec_failures) EXPECT_EQ(json::read_text<MultiExecRequest>(text).error(), error) << text;

  const auto docker = json::read_text<ContainerTarget>(R"({"runtime":"docker","name":"web"})");
  ASSERT_TRUE(docker) << docker.error();
  // For Docker, `runtime` and `name` are enough; the members left out compare equal to empty ones.
  EXPECT_EQ(*docker, (ContainerTarget{ContainerRuntime::Docker, {}, {}, {}, "web", {}}));
  // Goes through read_container_target on a parsed value instead of read_text, and shows that a
  // null `container` reads as unset.
  const auto pod = read_container_target(
      *json::parse(R"({"runtime":"kubernetes","cli":"kubectl","context":"c","namespace":"ns","name":"p","container":null})"));
  EXPECT_EQ(pod.namespace_, "ns");
  EXPECT_FALSE(pod.container);
  EXPECT_EQ(json::read_text<ContainerTarget>(R"({"runtime":"docker"})").error(), "missing field `name`");
  // With two variants the message joins them with "or"; longer lists use "one of", as in the tool
  // check below.
  EXPECT_EQ(json::read_text<ContainerTarget>(R"({"runtime":"Docker","name":"w"})").error(),
            "unknown variant for field `runtime`, expected `kubernetes` or `docker`");
  EXPECT_EQ(read_net_tool(*json::parse(R"("portCheck")")), NetTool::PortCheck);
  // The value is the whole document here, so the message has no field name in it.
  EXPECT_EQ(json::read_text<NetTool>(R"("portcheck")").error(),
            "unknown variant, expected one of `ping`, `portCheck`, `dnsLookup`, `traceroute`");
  // An enum is also accepted as an object with the variant as its key and null as its value.
  EXPECT_EQ(read_container_action(*json::parse(R"({"restart":null})")), ContainerAction::Restart);
}

TEST(TransferRecords, ApprovalsAndManifest) {
  // Both members may be absent; an empty object equals a default-built policy.
  EXPECT_EQ(*json::read_text<ApprovalPolicy>("{}"), ApprovalPolicy{});
  // `approvers` comes before `required` here, the reverse of the written order checked below, so
  // members are found by name and not by place.
  const auto p = json::read_text<ApprovalPolicy>(R"({"approvers":[{"id":"a","name":"Ann","addedAt":5}],"required":true})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->approvers, (std::vector<Approver>{{"a", "Ann", 5}}));
  EXPECT_EQ(json::read_text<ApprovalPolicy>(R"({"approvers":[{"id":"a","name":"Ann"}]})").error(), "missing field `addedAt`");
  // The array form works for nested records too, and the length error names the inner struct,
  // Approver, not the policy.
  EXPECT_EQ(json::read_text<ApprovalPolicy>(R"({"approvers":[["a","Ann"]]})").error(),
            "invalid length 2, expected struct Approver with 3 elements");
  const std::string written = R"({"required":true,"approvers":[{"id":"a","name":"Ann","addedAt":5}]})";
  EXPECT_EQ(json::to_text(*p), written);
  // An empty approver list is written as [] and not left out.
  EXPECT_EQ(json::to_text(ApprovalPolicy{}), R"({"required":false,"approvers":[]})");
  EXPECT_EQ(testing::python_json_roundtrip({written}), std::vector<std::string>{written});

  EXPECT_EQ(read_authorization(*json::parse(R"({"approverId":"a","code":"123456"})")).code, "123456");
  // The code has to be a JSON string. A number is refused even when its digits are the same, and a
  // JSON number could not carry leading zeros.
  EXPECT_EQ(json::read_text<Authorization>(R"({"approverId":"a","code":123456})").error(),
            "invalid type for field `code`, expected a string");

  // `notes` is given and the publication date is left out, which must read as unset and not as an
  // error.
  const auto m = json::read_text<Manifest>(
      R"({"version":"1.2.0","notes":"n","platforms":{"linux-x86_64":{"url":"u1","signature":"s1"},)"
      R"("windows-x86_64":{"url":"u2","signature":"s2"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->pub_date);
  // The lookup result is tested before it is dereferenced, because an unknown platform such as
  // "mac" gives an empty result.
  ASSERT_TRUE(m->platform("windows-x86_64"));
  EXPECT_EQ(m->platform("windows-x86_64")->url, "u2");
  EXPECT_FALSE(m->platform("mac"));
  // An empty array is not taken for an empty map.
  EXPECT_EQ(json::read_text<Manifest>(R"({"version":"1","platforms":[]})").error(),
            "invalid type for field `platforms`, expected a map");
  // A member missing inside a platform entry is reported by its own name, without the path through
  // `platforms` and "w".
  EXPECT_EQ(json::read_text<Manifest>(R"({"version":"1","platforms":{"w":{"url":"u"}}})").error(),
            "missing field `signature`");
  EXPECT_EQ(json::read_text<Manifest>(R"({"platforms":{}})").error(), "missing field `version`");
}

}  // namespace
}  // namespace mvk::core

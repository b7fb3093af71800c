/*
 * Runs the proof API client against a fake HTTP server and checks both what it returns and what it
 * sent. Tests script replies by method and path with On, call an endpoint through a client from
 * Make, then read the recorded requests back. The client waits between attempts through the
 * fixture's FakeSleeper, so retries cost no real time and the waits can be counted. Uploads draw
 * their bytes from BytesSource through an opener, and the open and close counts show whether each
 * attempt got its own source. Counts, requests and waits add up within a test, so totals are
 * checked before later calls change them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "fake_sleeper.h"
#include "proofclient/client.h"
#include "support/fake_http_server.h"

namespace talmo::proofclient {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Gives its bytes in reads of at most 1000, and counts how often it was opened and closed.
class BytesSource : public ObjectSource {
 public:
  BytesSource(std::string bytes, std::atomic<int>& closed) : bytes_(std::move(bytes)), closed_(closed) {}
  // Destruction counts as the close, so the total rises when the owner lets go of the source,
  // whether the upload succeeded or failed.
  ~BytesSource() override { ++closed_; }
  base::Result<size_t> Read(std::span<char> buf) override {
    // The copy is bounded by the buffer's room, the bytes left and 1000. With 2500 bytes and a
    // roomy buffer the reads return 1000, 1000, 500 and then 0, and pos_ cannot pass the end.
    const size_t n = std::min({buf.size(), bytes_.size() - pos_, size_t{1000}});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  // Refers to the fixture's counter, which must outlive the source; the count stays readable after
  // the source is gone.
  std::atomic<int>& closed_;
};

class EndpointsTest : public ::testing::Test {
 protected:
  // An empty base_url selects the fixture's own server. The fixed token callback is why requests
  // to that server are expected to carry "Bearer tok-1".
  Client Make(std::string base_url = "") {
    Options o;
    // Shared with the fixture, so a test can read the recorded waits after the client has used
    // them.
    o.sleeper = sleeper;
    auto c = New(base_url.empty() ? srv->url() : base_url,
                 [](const base::Context&) -> base::Result<std::string> { return std::string("tok-1"); }, o);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // The opener holds its own copy of the bytes and builds a new source at position 0 on each call,
  // so a retry can send the whole object again. It also captures the fixture for the counters and
  // must not be called after the test ends.
  ObjectOpener Opener(std::string bytes) {
    return [this, bytes]() -> base::Result<std::unique_ptr<ObjectSource>> {
      ++opened;
      return std::make_unique<BytesSource>(bytes, closed);
    };
  }

  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
  base::Context ctx = base::Context::Background();
  std::atomic<int> opened{0}, closed{0};
};

TEST_F(EndpointsTest, BatchSendsTheDescriptorsAndRetriesLikeAnyOperation) {
  // The replies are given out in order: the first attempt gets the 503, the second the 200 with
  // both lists.
  srv->On("POST", "/api/v1/talmo/cas/objects/batch",
          {Reply::Text(503, "busy"),
           Reply::Json(200, R"({"missing":[{"cid":"sha256:a","method":"PUT","path":"/cas/a"}],
                                "uploads":[{"cid":"sha256:b","path":"/cas/b"}]})")});
  auto c = Make();
  auto r = c.Batch(ctx, "proj-1", {{"sha256:a", 3}, {"sha256:b", 4}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Missing, (std::vector<UploadTarget>{{"sha256:a", "PUT", "/cas/a"}})) << "both given: missing kept";
  // The upload entry came without a method, and the empty string is kept rather than filled in
  // with PUT; PutObject applies that default itself.
  EXPECT_EQ(r->Uploads, (std::vector<UploadTarget>{{"sha256:b", "", "/cas/b"}}));
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u) << "a POST endpoint is retried too";
  EXPECT_EQ(reqs[1].body, R"({"project_id":"proj-1","objects":[{"cid":"sha256:a","size":3},{"cid":"sha256:b","size":4}]})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  // The body has to be complete on both attempts, so the first one must not use it up.
  EXPECT_EQ(reqs[0].body, reqs[1].body);

  // Scripting the same route again replaces its replies for the calls that follow.
  srv->On("POST", "/api/v1/talmo/cas/objects/batch",
          {Reply::Json(200, R"({"uploads":[{"cid":"sha256:b","method":"PUT","path":"/cas/b"}]})")});
  auto only_uploads = c.Batch(ctx, "proj-1", {{"sha256:b", 4}});
  ASSERT_TRUE(only_uploads.has_value());
  // With no "missing" in the answer, the entries of "uploads" are handed out as Missing, so a
  // caller can read that one list for either form of answer.
  EXPECT_EQ(only_uploads->Missing, (std::vector<UploadTarget>{{"sha256:b", "PUT", "/cas/b"}}));

  srv->On("POST", "/api/v1/talmo/cas/objects/batch", {Reply::Json(200, R"({"missing":[]})")});
  auto nothing = c.Batch(ctx, "proj-1", {});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->Missing.empty());
  // An empty descriptor list is still sent, and as [] rather than null or a left-out member.
  EXPECT_EQ(srv->Requests().back().body, R"({"project_id":"proj-1","objects":[]})");
}

TEST_F(EndpointsTest, PutObjectStreamsTheBytesInChunks) {
  srv->On("PUT", "/cas/objects/a", {Reply::Json(201, "")});
  auto c = Make();
  const std::string bytes(2500, 'z');
  std::vector<int64_t> progress;
  // The method is given as " put " to show that surrounding spaces and letter case are ignored;
  // the server sees PUT.
  auto r = c.PutObject(ctx, {"sha256:a", " put ", "/cas/objects/a"}, Opener(bytes), 2500,
                       [&](int64_t sent) { progress.push_back(sent); });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const RecordedRequest got = srv->Requests().back();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, bytes);
  // The length is not announced up front: the body goes out chunked, so the number of bytes sent
  // is known only once the source has been read.
  EXPECT_EQ(got.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got.Header("Content-Length"), "");
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-1");
  // Progress is a running total, not the size of each piece: the reads of 1000, 1000 and 500 bytes
  // are reported as 1000, 2000 and 2500.
  EXPECT_EQ(progress, (std::vector<int64_t>{1000, 2000, 2500}));
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(closed.load(), 1);

  // An empty method means PUT; 200 is accepted as well as 201.
  srv->On("PUT", "/cas/objects/a", {Reply::Json(200, "")});
  EXPECT_TRUE(c.PutObject(ctx, {"sha256:a", "", "/cas/objects/a"}, Opener("abc"), 3).has_value());
}

TEST_F(EndpointsTest, PutObjectSendsOneByteTooManyAndFailsOnTheCount) {
  srv->On("PUT", "/cas/a", {Reply::Json(201, "")});
  auto c = Make();
  // The source holds 5000 bytes but the descriptor says 2000. Reading stops at 2001, since one
  // extra byte is enough to prove the source too long without sending the rest.
  auto r = c.PutObject(ctx, {"sha256:a", "PUT", "/cas/a"}, Opener(std::string(5000, 'x')), 2000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "uploaded byte count 2001 does not match descriptor size 2000");
  // Retried with a freshly opened source each time; each attempt sent size + 1 bytes.
  EXPECT_EQ(opened.load(), 6);
  // Equal to the open count, so failed attempts release their sources as well.
  EXPECT_EQ(closed.load(), 6);
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& q : reqs) EXPECT_EQ(q.body.size(), 2001u);
  // Six attempts have five gaps between them. This is read before the next uploads, which add
  // waits of their own.
  EXPECT_EQ(sleeper->waits().size(), 5u);

  // The opposite mismatch: the source ends after 3 of the 4 promised bytes, and the same count
  // check reports it.
  auto short_source = c.PutObject(ctx, {"sha256:a", "PUT", "/cas/a"}, Opener("abc"), 4);
  ASSERT_FALSE(short_source.has_value());
  EXPECT_EQ(short_source.error().Text(), "uploaded byte count 3 does not match descriptor size 4");

  // The largest size leaves no room for the extra byte; the limit must not overflow.
  auto huge = c.PutObject(ctx, {"sha256:a", "PUT", "/cas/a"}, Opener("abc"), std::numeric_limits<int64_t>::max());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Text(), "uploaded byte count 3 does not match descriptor size 9223372036854775807");
}

TEST_F(EndpointsTest, PutObjectRefusesOtherMethodsAndSurvivesRetries) {
  auto c = Make();
  auto r = c.PutObject(ctx, {"sha256:a", " post", "/cas/a"}, Opener("abc"), 3);
  ASSERT_FALSE(r.has_value());
  // The message quotes the method as it was given, leading space included, although spaces are
  // ignored when it is compared.
  EXPECT_EQ(r.error().Text(), "unsupported server upload method \" post\"");
  // The method is checked before anything else happens, so a refused upload neither opens the
  // object nor reaches the server.
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(srv->RequestCount(), 0u);

  // A failed open is retried; so is a 5xx answer; the third attempt succeeds.
  srv->On("PUT", "/cas/a", {Reply::Text(502, "gateway"), Reply::Json(201, "")});
  int opens = 0;
  ObjectOpener flaky = [&]() -> base::Result<std::unique_ptr<ObjectSource>> {
    if (++opens == 1) return base::Fail("object file gone");
    return std::make_unique<BytesSource>("abc", closed);
  };
  ASSERT_TRUE(c.PutObject(ctx, {"sha256:a", "PUT", "/cas/a"}, flaky, 3).has_value());
  // Open 1 fails, so no request goes out; open 2 is sent and answered with 502; open 3 is sent and
  // gets the 201.
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(srv->Requests().back().body, "abc");

  // A 4xx answer is not retried.
  srv->On("PUT", "/cas/b", {Reply::Json(403, R"({"error":"forbidden","message":"no"})")});
  auto denied = c.PutObject(ctx, {"sha256:b", "PUT", "/cas/b"}, Opener("abc"), 3);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "proof API 403 forbidden: no");
  EXPECT_EQ(srv->RequestCount("/cas/b"), 1u);
}

TEST_F(EndpointsTest, PutObjectToAnotherServerGoesWithoutTheBearer) {
  // A second server has an address of its own, which makes it a different destination from the
  // client's base URL.
  auto storage = FakeHttpServer::Start();
  storage->On("PUT", "/bucket/a", {Reply::Json(200, "")});
  auto c = Make();
  // A full URL as the path is used as it stands, query included, instead of being joined to the
  // base URL.
  ASSERT_TRUE(c.PutObject(ctx, {"sha256:a", "PUT", storage->url() + "/bucket/a?sig=1"}, Opener("abc"), 3).has_value());
  const RecordedRequest got = storage->Requests().back();
  EXPECT_EQ(got.target, "/bucket/a?sig=1");
  // The bearer belongs to the proof API, so it must not follow an upload to another host.
  EXPECT_EQ(got.Header("Authorization"), "");
  EXPECT_EQ(got.body, "abc");
}

TEST_F(EndpointsTest, HeadObjectReadsPresenceFromTheStatus) {
  // One path for each outcome: a 503 is retried until a status settles it, 404 is a plain "no",
  // and 403 is an error because it does not tell whether the object is there.
  srv->On("HEAD", "/cas/present", {Reply::Text(503, ""), Reply::Json(200, "")});
  srv->On("HEAD", "/cas/absent", {Reply::Text(404, "")});
  srv->On("HEAD", "/cas/forbidden", {Reply::Json(403, R"({"error":"forbidden","message":"no"})")});
  auto c = Make();
  auto present = c.HeadObject(ctx, "/cas/present");
  ASSERT_TRUE(present.has_value()) << present.error().Text();
  EXPECT_TRUE(*present);
  EXPECT_EQ(srv->RequestCount("/cas/present"), 2u);
  const RecordedRequest head = srv->Requests().back();
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.Header("Content-Type"), "");

  auto absent = c.HeadObject(ctx, "/cas/absent");
  ASSERT_TRUE(absent.has_value()) << absent.error().Text();
  // Absence is a successful result holding false, so callers must check for the error first and
  // then read the value.
  EXPECT_FALSE(*absent);
  EXPECT_EQ(srv->RequestCount("/cas/absent"), 1u);

  auto forbidden = c.HeadObject(ctx, "/cas/forbidden");
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(AsAPIError(forbidden.error())->StatusCode, 403);
  EXPECT_EQ(srv->RequestCount("/cas/forbidden"), 1u);
}

TEST_F(EndpointsTest, JSONEndpointsUseTheirPathsAndStatuses) {
  // The fake matches decoded paths; what went over the wire is checked on each request's target.
  srv->On("POST", "/api/v1/talmo/projects/p/1/proofs",
          {Reply::Json(202, R"({"operation_id":"op 1","status":"pending"})")});
  srv->On("POST", "/api/v1/event-bundles/mint",
          {Reply::Json(202, R"({"schema_version":"talmo.event-bundle.v1","event_id":"e","bundle_hash":"sha256:h",
                                "token_id":"t","transaction_id":"x"})")});
  srv->On("GET", "/api/v1/talmo/projects/p/1/operations/op 1",
          {Reply::Json(200, R"({"operation_id":"op 1","status":"finalized","retryable":false})")});
  srv->On("GET", "/api/v1/talmo/projects/p/1/proofs/sha256:abc",
          {Reply::Json(200, R"({"proof_root":"sha256:r","status":"certified","chain_receipt":{"final":true,"height":9}})")});
  srv->On("GET", "/api/v1/talmo/validator-key",
          {Reply::Text(500, "x"), Reply::Json(200, R"({"key_id":"val-1","algorithm":"x25519","public_key":"AAAA"})")});
  // The base URL gets a path of its own to show that endpoint paths start at the root and do not
  // extend it.
  auto c = Make(srv->url() + "/prefix");

  proofwire::ProofSubmission sub;
  sub.SchemaVersion = std::string(proofwire::kSubmissionSchema);
  // The slash in the project id must travel as %2F; left bare it would split the id into two path
  // segments. The space in "op 1" likewise becomes %20, while the colon in "sha256:abc" stays.
  sub.ProjectID = "p/1";
  auto op = c.Submit(ctx, "p/1", sub);
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  EXPECT_EQ(op->OperationID, "op 1");
  EXPECT_EQ(srv->Requests().back().target, "/api/v1/talmo/projects/p%2F1/proofs");
  // Compared with the shared encoder's output, so the client must send those exact bytes.
  EXPECT_EQ(srv->Requests().back().body, proofwire::Marshal(sub).value());

  proofwire::EventBundleMintRequest mint;
  mint.EventID = "e";
  auto minted = c.MintEventBundle(ctx, mint);
  ASSERT_TRUE(minted.has_value()) << minted.error().Text();
  EXPECT_EQ(minted->BundleHash, "sha256:h");
  EXPECT_EQ(srv->Requests().back().target, "/api/v1/event-bundles/mint") << "the base path is replaced";
  EXPECT_EQ(srv->Requests().back().body, proofwire::Marshal(mint).value());

  auto polled = c.Operation(ctx, "p/1", "op 1");
  ASSERT_TRUE(polled.has_value()) << polled.error().Text();
  EXPECT_EQ(polled->Status, "finalized");
  EXPECT_EQ(srv->Requests().back().target, "/api/v1/talmo/projects/p%2F1/operations/op%201");

  auto proof = c.Proof(ctx, "p/1", "sha256:abc");
  ASSERT_TRUE(proof.has_value()) << proof.error().Text();
  ASSERT_TRUE(proof->ChainReceipt.has_value());
  EXPECT_EQ(proof->ChainReceipt->Height, 9);
  EXPECT_EQ(srv->Requests().back().target, "/api/v1/talmo/projects/p%2F1/proofs/sha256:abc");

  auto key = c.ValidatorKey(ctx);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(key->KeyID, "val-1");
  const RecordedRequest got = srv->Requests().back();
  // GET requests on the JSON endpoints carry the content type even with an empty body, unlike
  // HeadObject.
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, "");

  // A status outside the accepted list is an error; the record stays empty.
  srv->On("GET", "/api/v1/talmo/projects/p/1/proofs/missing", {Reply::Json(404, R"({"error":"not_found","message":"no proof"})")});
  auto none = c.Proof(ctx, "p/1", "missing");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "proof API 404 not_found: no proof");
}

TEST_F(EndpointsTest, SubmitIsRetriedWithTheSameBytes) {
  // The second reply is 200 where the test above used 202; Submit accepts both.
  srv->On("POST", "/api/v1/talmo/projects/p/proofs",
          {Reply::Text(500, "x"), Reply::Json(200, R"({"operation_id":"op","status":"accepted"})")});
  auto c = Make();
  proofwire::ProofSubmission sub;
  sub.Signature = "c2ln";
  auto op = c.Submit(ctx, "p", sub);
  ASSERT_TRUE(op.has_value());
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

}  // namespace
}  // namespace talmo::proofclient

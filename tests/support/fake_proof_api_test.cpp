// The proof stand-in judges with its own writing of the records: its forms against bytes written
// by hand from the record rules, and each of its checks against one broken record, which it must
// refuse with its code (the ledger with a refused push).
#include "support/fake_proof_api.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <functional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/x25519.h"
#include "proofwire/envelope.h"
#include "support/proof_judge.h"

namespace talmo::testsupport {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::string_literals;

// Given to the fake at start, then sent as the bearer header of mint requests and as both user
// name and password in the ledger URL, so the uses must stay one value.
constexpr const char* kToken = "tok-judge-1";

TEST(ProofJudgeTest, WritesTheRecordFormsByTheRules) {
  auto v = base::json::Parse(R"({"a":"<b> & c\u2028\u2029\u0001\n\"\\/\u00e9","n":[1,-2,true,null],"o":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(judge::Compact(*v),
            R"({"a":"\u003cb\u003e \u0026 c\u2028\u2029\u0001\n\"\\/)"s + "\xc3\xa9" + R"(","n":[1,-2,true,null],"o":{}})");
  // Two spaces per level, an empty object kept as {} on its line, and no newline at the end; the
  // ledger test adds that newline itself when it writes the files.
  EXPECT_EQ(judge::Indented(*v), "{\n  \"a\": \"\\u003cb\\u003e \\u0026 c\\u2028\\u2029\\u0001\\n\\\"\\\\/\xc3\xa9\",\n"
                                 "  \"n\": [\n    1,\n    -2,\n    true,\n    null\n  ],\n  \"o\": {}\n}");
  // A text that held invalid UTF-8 reads back as U+FFFD and stands written as the escape.
  EXPECT_TRUE(judge::SameCanonical("\"\xef\xbf\xbd\"", R"("\ufffd")"));
  // substr(0, 2) cuts off the closing quote, so the second text is an unterminated string and must
  // compare as different instead of being accepted.
  EXPECT_FALSE(judge::SameCanonical("\"<\"", "\"<\""s.substr(0, 2)));

  // The first event's hashed bytes hold no prev_hash; a later one's do, after the payload.
  auto first = base::json::Parse(R"({"index":0,"timestamp":"t0","type":"session.started","payload":{ "a" : "<" }})");
  // The payload is parsed with spaces and a bare <, but the hash is taken over its compact form,
  // so spacing in the source text has no effect on it.
  EXPECT_EQ(judge::EventHash(*first, ""),
            judge::DigestText(R"({"index":0,"timestamp":"t0","type":"session.started","payload":{"a":"\u003c"}})"));
  // This event has no payload, so the hashed bytes leave the member out altogether instead of
  // writing null, and prev_hash follows type directly.
  auto second = base::json::Parse(R"({"index":1,"timestamp":"t1","type":"x"})");
  EXPECT_EQ(judge::EventHash(*second, "sha256:p"),
            judge::DigestText(R"({"index":1,"timestamp":"t1","type":"x","prev_hash":"sha256:p"})"));

  // Builds the expected inner node by hand: the digest of the left and right texts joined by "|",
  // with their "sha256:" prefixes included.
  const auto h = [](const std::string& a, const std::string& b) { return judge::DigestText(a + "|" + b); };
  EXPECT_EQ(judge::MerkleRoot({}), judge::DigestText(""));
  // A lone leaf is its own root and isn't hashed again; it merely gains the prefix if it lacks
  // one.
  EXPECT_EQ(judge::MerkleRoot({"abc"}), "sha256:abc");
  // The bare prefix with nothing behind it doesn't count as prefixed, so it gets a second one.
  EXPECT_EQ(judge::MerkleRoot({"sha256:"}), "sha256:sha256:");
  // With three leaves the odd last one is paired with itself: c becomes sha256:c, then h(c, c) is
  // joined to h(a, b).
  EXPECT_EQ(judge::MerkleRoot({"sha256:a", "sha256:b", "c"}),
            h(h("sha256:a", "sha256:b"), h("sha256:c", "sha256:c")));

  const std::string cid = judge::DigestText("object");
  // The CID is written with a space on both sides, while the expected leaf below uses it without
  // them, so this also pins the trimming.
  auto objects = base::json::Parse(R"([{"cid":" )" + cid.substr(0, 8) + std::string(cid.substr(8)) + R"( ","size":6}])");
  // A leaf hashes the CID, a newline and the size in decimal, here "\n6" for six bytes. With one
  // object, that leaf is the storage root.
  const auto leaf = base::crypto::Sha256Sum(cid + "\n6");
  EXPECT_EQ(judge::StorageRoot(*objects), "sha256:" + base::encoding::HexEncode(std::span<const uint8_t>(leaf)));
  // Two hex digits are too few for a SHA-256 CID, so there is no root at all.
  EXPECT_FALSE(judge::StorageRoot(*base::json::Parse(R"([{"cid":"sha256:ab","size":1}])")));
}

// Gives the lower-level id Git assigns an object: SHA-1 over the header and body together, 20
// bytes written as 40 hex digits.
std::string Sha1Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
  return base::encoding::HexEncode(std::span<const uint8_t>(out, n));
}

// Dereferences the parse result without a check, so the text must be valid JSON; meant for
// literals and for the fake's own answers.
Value J(std::string_view text) { return *base::json::Parse(text); }

// One sound proof of session "s-1" of project "proj-1", built by hand; each case breaks one part.
class FakeProofJudgeTest : public ::testing::Test {
 protected:
  // The steps follow the dependencies between hashes: policy hash, recorded decision, event chain,
  // minted event bundle, then the signed bundle and the manifest around it. Moving a step up would
  // hash a value that isn't filled in yet.
  void SetUp() override {
    // The fixture's members are initialised before SetUp runs, so the fake already holds this path
    // by the time the directory and its bare repository are made.
    fs::create_directories(tmp.path() / "ledger");
    base::proc::Command bare;
    bare.argv = {"git", "init", "-q", "--bare", "proj-1.git"};
    bare.dir = tmp.path() / "ledger";
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
    // Registers the public half of the seed that signs both the bundle claim and the submission,
    // under the id "key-1" that both of them name.
    api->ProvisionSigningKeys("proj-1", R"({"key-1":")" +
                                            base::encoding::Base64Encode(*base::crypto::Ed25519PublicKey(seed)) + "\"}");
    // The validator's public key has to come from the running fake, because the manifest must open
    // with the envelope wrapped for it.
    auto vk = client.Get("/api/v1/talmo/validator-key");
    ASSERT_TRUE(vk);
    validator_public = *base::encoding::Base64Decode(J(vk->body)["public_key"].get<std::string>());
    owner_public = *base::crypto::X25519PublicKey(std::string(32, '\x31'));

    // The policy hash covers all four members, empty lists included. The mint request further down
    // carries the same policy with its empty lists left out.
    policy = J(R"({"allowed_commands":["ls"],"denied_commands":[],"allowed_credentials":[],"allow_network":false})");
    const std::string policy_hash = judge::DigestText(judge::Compact(policy));
    // Tree and parent ids are made up; what counts is that these lines and the trailers agree with
    // the manifest's git fields, project and session.
    const std::string body = "tree " + std::string(40, 'a') + "\nparent " + std::string(40, 'b') +
                             "\nauthor Dev <d@example.invalid> 0 +0000\ncommitter Dev <d@example.invalid> 0 +0000\n\n"
                             "feat: x\n\nTALMO-Project: proj-1\nTALMO-Session: s-1\n";
    // The NUL is appended as a char because a "\0" literal would end at once and add nothing.
    // Git's object id covers this header, so both digests of the commit are taken over raw, not
    // body.
    const std::string raw = "commit " + std::to_string(body.size()) + '\0' + body;
    const std::string diff = "diff --git a/a.txt b/a.txt\n";

    // The input holds <, > and & on purpose: input_hash is over the plain text, while the manifest
    // writes the characters as escapes, which gives the manifest_canonical case something to
    // replace.
    Value recorded = J(R"({"id":"d-1","timestamp":"2026-01-01T00:00:01Z","event_type":"hook.pre_tool_use",
                           "action":"approved","input":"ls <x> & y"})");
    recorded["policy_hash"] = policy_hash;
    recorded["input_hash"] = judge::DigestText("ls <x> & y");
    // Left empty in the event payload, since the event's hash covers this record and so can't be
    // contained in it.
    recorded["decision_hash"] = "";
    recorded["denied"] = false;
    recorded["kind"] = "decision";
    Value e0 = J(R"({"index":0,"timestamp":"2026-01-01T00:00:00Z","type":"session.started","payload":{"s":"s-1"}})");
    e0["hash"] = judge::EventHash(e0, "");
    Value e1 = J(R"({"index":1,"timestamp":"2026-01-01T00:00:01Z","type":"hook.pre_tool_use"})");
    e1["payload"] = recorded;
    // Links the second event to the first; the same hash is passed to EventHash below, and the two
    // must agree for the chain to hold.
    e1["prev_hash"] = e0["hash"];
    e1["hash"] = judge::EventHash(e1, e0["hash"].get<std::string>());

    Value mint = J(R"({"schema_version":"talmo.event-bundle.v1"})");
    // substr(7) drops "sha256:", leaving the bare hex digest of the decision's id.
    mint["event_id"] = judge::DigestText("d-1").substr(7);
    mint["session_id"] = "s-1";
    mint["project_id"] = "proj-1";
    mint["event_kind"] = "decision";
    mint["policy"] = J(R"({"allowed_commands":["ls"],"allow_network":false})");
    mint["policy"]["policy_hash"] = policy_hash;
    mint["minter_address"] = "user-42";
    auto minted = client.Post("/api/v1/event-bundles/mint", {{"Authorization", "Bearer "s + kToken}},
                              judge::Compact(mint), "application/json");
    ASSERT_TRUE(minted);
    ASSERT_EQ(minted->status, 200) << minted->body;
    const std::string bundle_hash = J(minted->body)["bundle_hash"].get<std::string>();

    // Works on a copy, so the hashes filled in here reach the bundle's decision while the payload
    // already hashed into the event stays as it was.
    Value decision = recorded;
    decision["decision_hash"] = e1["hash"];
    decision["event_bundle_hash"] = bundle_hash;
    Value bundle = J(R"({"schema_version":"vuz.bundle.v1","session_id":"s-1","vuz_id":"vuz-1","user_id":"user-42",
                        "project_id":"proj-1","started_at":"2026-01-01T00:00:00Z","completed_at":"2026-01-01T00:00:02Z"})");
    bundle["workspace_base_hash"] = judge::DigestText("base");
    bundle["workspace_final_hash"] = judge::DigestText("final");
    bundle["policy_hash"] = policy_hash;
    bundle["tool_runs"] = Value::array();
    bundle["permission_decisions"] = Value::array({decision});
    bundle["artifacts"] = Value::array();
    bundle["memvid_refs"] = Value::array();
    // The hash of the last event stands for the whole log, as it covers the earlier hash through
    // prev_hash.
    bundle["eventlog_root"] = e1["hash"];
    bundle["artifact_merkle_root"] = judge::DigestText("");
    bundle["event_bundle_root"] = judge::MerkleRoot({bundle_hash});
    Value claim = Value::object();
    // Values keep insertion order, so this list fixes the order of the signed bytes, which differs
    // from the order in the bundle. Reordering it breaks the signature even though the values are
    // the same.
    for (const char* k : {"schema_version", "session_id", "vuz_id", "user_id", "project_id", "policy_hash",
                          "eventlog_root", "artifact_merkle_root", "workspace_base_hash", "workspace_final_hash",
                          "event_bundle_root"}) {
      claim[k] = bundle[k];
    }
    bundle["signature"] = J(R"({"key_id":"key-1","algorithm":"ed25519"})");
    bundle["signature"]["value"] = base::encoding::Base64Encode(*base::crypto::Ed25519Sign(seed, judge::Compact(claim)));

    manifest = J(R"({"schema_version":"talmo.proof-manifest.v1","project_id":"proj-1","session_id":"s-1"})");
    manifest["repository_fingerprint"] = judge::DigestText("repository");
    manifest["git"] = J(R"({"object_format":"sha1"})");
    // Together with raw_sha256, tree_oid and parent_oids this must describe the very bytes in
    // git_commit_object; the commit_object cases break one of these at a time.
    manifest["git"]["oid"] = Sha1Hex(raw);
    manifest["git"]["raw_sha256"] = judge::DigestText(raw);
    manifest["git"]["tree_oid"] = std::string(40, 'a');
    manifest["git"]["parent_oids"] = Value::array({std::string(40, 'b')});
    manifest["git_commit_object"] = base::encoding::Base64Encode(raw);
    manifest["git_diff"] = base::encoding::Base64Encode(diff);
    manifest["workspace"] = Value::object();
    manifest["workspace"]["base_hash"] = bundle["workspace_base_hash"];
    manifest["workspace"]["final_hash"] = bundle["workspace_final_hash"];
    manifest["workspace"]["diff_hash"] = judge::DigestText(diff);
    manifest["policy"] = policy;
    manifest["bundle"] = bundle;
    manifest["evidence"] = Value::object();
    manifest["evidence"]["events"] = Value::array({e0, e1});
    manifest["related_proofs"] = Value::array();
  }

  // Four points at which a case can step in, all doing nothing by default, so a case names just
  // the ones it needs. The later the hook runs, the fewer derived values follow the change.
  struct Broken {
    std::function<void(Value&)> manifest = [](Value&) {};
    // Runs on the written manifest before its digest is taken, so the proof root still matches and
    // what is wrong is the writing itself.
    std::function<void(std::string&)> bytes = [](std::string&) {};
    std::function<void(Value&)> submission = [](Value&) {};  // before signing
    // Runs after signing, so a change here is not covered by the signature.
    std::function<void(Value&)> signed_submission = [](Value&) {};
  };

  // Encrypts, uploads, wraps, signs and submits the (broken) proof; the answer.
  httplib::Result Submit(const Broken& broken) {
    // A copy, so one case's damage doesn't carry over to the next.
    Value m = manifest;
    broken.manifest(m);
    std::string plain = judge::Compact(m);
    broken.bytes(plain);
    const std::string root = judge::DigestText(plain);
    auto enc = proofwire::EncryptManifest({}, plain, "proj-1", root);
    EXPECT_TRUE(enc);
    // The object goes up before the submission that names it, at a path holding the CID without
    // its "sha256:" prefix.
    auto put = client.Put("/api/v1/talmo/cas/objects/" + enc->CID.substr(7), enc->Object, "application/octet-stream");
    EXPECT_TRUE(put && put->status == 201);
    Value sub = J(R"({"schema_version":"talmo.proof-submission.v1","bundle_schema":"vuz.bundle.v1",
                     "project_id":"proj-1","session_id":"s-1"})");
    sub["proof_root"] = root;
    Value objects = Value::array({Value::object()});
    objects[0]["cid"] = enc->CID;
    objects[0]["size"] = static_cast<int64_t>(enc->Object.size());
    sub["storage_root"] = *judge::StorageRoot(objects);
    sub["encrypted_manifest_cid"] = enc->CID;
    sub["objects"] = objects;
    sub["key_envelopes"] = Value::array();
    // The order of this list is the order of the envelopes: the owner's first, then the
    // validator's.
    for (const auto& [pub, who, id] : {std::tuple{owner_public, "user-42"s, "owner-key-1"s},
                                       std::tuple{validator_public, "validator"s, "validator-1"s}}) {
      auto env = proofwire::WrapDEK({}, enc->DataKey.view(), pub, who, id, "proj-1", root);
      EXPECT_TRUE(env);
      Value e = Value::object();
      e["recipient_id"] = env->RecipientID;
      e["key_id"] = env->KeyID;
      e["algorithm"] = env->Algorithm;
      e["wrapped_key"] = env->WrappedKey;
      sub["key_envelopes"].push_back(e);
    }
    // These members are copied from the altered manifest, so a change there shows on both sides
    // and reaches the check it is aimed at instead of failing the binding check. The session id is
    // fixed above, so a case that moves it must also set it in the submission.
    sub["repository_fingerprint"] = m["repository_fingerprint"];
    sub["git"] = m["git"];
    sub["workspace"] = m["workspace"];
    sub["policy_hash"] = m["bundle"]["policy_hash"];
    sub["signer_id"] = "user-42";
    sub["signing_key_id"] = "key-1";
    sub["related_proofs"] = m["related_proofs"];
    // Holds the place of the signature among the ordered members; the real value replaces it later
    // without moving it behind event_bundle_root.
    sub["signature"] = "";
    if (m["bundle"].contains("event_bundle_root")) sub["event_bundle_root"] = m["bundle"]["event_bundle_root"];
    broken.submission(sub);
    // The signature covers the compact submission without its signature member, taken after the
    // submission hook, so changes made there are properly signed.
    Value claim = sub;
    claim.erase("signature");
    sub["signature"] = base::encoding::Base64Encode(*base::crypto::Ed25519Sign(seed, judge::Compact(claim)));
    broken.signed_submission(sub);
    return client.Post("/api/v1/talmo/projects/proj-1/proofs", judge::Compact(sub), "application/json");
  }

  // Declaration order matters here: the fake needs the temporary directory's path, and the client
  // needs the fake's URL.
  base::fs::TempDir tmp{"talmo-judge"};
  std::unique_ptr<FakeProofAPI> api = FakeProofAPI::Start(kToken, tmp.path() / "ledger");
  httplib::Client client{api->url()};
  const std::string seed = std::string(32, '\x21');
  std::string validator_public, owner_public;
  Value policy, manifest;
};

TEST_F(FakeProofJudgeTest, EachCheckRefusesItsBrokenRecord) {
  // The untouched proof must pass first; otherwise a refusal below could come from the fixture and
  // not from the case's change.
  auto sound = Submit({});
  ASSERT_TRUE(sound);
  ASSERT_EQ(sound->status, 202) << sound->body;
  ASSERT_TRUE(api->Problems().empty()) << api->Problems().front();

  // Returns a reference, so edits through it land in the case's manifest and not in a copy.
  const auto decision = [](Value& m) -> Value& { return m["bundle"]["permission_decisions"][0]; };
  // A well-formed digest that matches nothing in the proof, so it fails on comparison and not on
  // its form.
  const auto other = judge::DigestText("other");
  struct Case {
    std::string code;
    Broken broken;
  };
  const std::vector<Case> cases = {
      {"manifest_canonical",
       {.bytes = [](std::string& b) { b.replace(b.find("\\u003c"), 6, "<"); }}},
      {"manifest_shape", {.manifest = [](Value& m) { m["extra"] = 1; }}},
      {"manifest_binding", {.submission = [&](Value& s) { s["repository_fingerprint"] = other; }}},
      {"manifest_binding", {.manifest = [](Value& m) { m["bundle"]["session_id"] = "s-2"; }}},
      {"related_proofs", {.submission = [](Value& s) { s["related_proofs"] = nullptr; }}},
      {"related_proofs",
       {.manifest = [&](Value& m) { m["related_proofs"] = Value::array({other}); },
        .submission = [&](Value& s) { s["related_proofs"] = Value::array({other}); }}},
      {"commit_object", {.manifest = [](Value& m) { m["git"]["tree_oid"] = std::string(40, 'c'); }}},
      {"commit_object", {.manifest = [](Value& m) { m["git"]["parent_oids"] = nullptr; }}},
      {"commit_object", {.manifest = [&](Value& m) { m["git"]["raw_sha256"] = other; }}},
      {"commit_object",
       {.manifest = [](Value& m) { m["session_id"] = m["bundle"]["session_id"] = "s-2"; },
        .submission = [](Value& s) { s["session_id"] = "s-2"; }}},
      {"diff_hash", {.manifest = [&](Value& m) { m["workspace"]["diff_hash"] = other; }}},
      {"policy_hash", {.submission = [&](Value& s) { s["policy_hash"] = other; }}},
      {"policy_hash", {.manifest = [](Value& m) { m["policy"]["allow_network"] = true; }}},
      {"evidence_start", {.manifest = [](Value& m) { m["evidence"]["events"][0]["type"] = "session.resumed"; }}},
      {"evidence_chain", {.manifest = [](Value& m) { m["evidence"]["events"][0]["payload"]["s"] = "s-2"; }}},
      {"evidence_chain", {.manifest = [&](Value& m) { m["bundle"]["eventlog_root"] = other; }}},
      {"bundle_signature", {.manifest = [](Value& m) { m["bundle"]["vuz_id"] = "vuz-2"; }}},
      {"bundle_signature", {.manifest = [](Value& m) { m["bundle"].erase("signature"); }}},
      {"artifact_root", {.manifest = [&](Value& m) { m["bundle"]["artifact_merkle_root"] = other; }}},
      {"decision_input_hash", {.manifest = [&](Value& m) { decision(m).erase("input_hash"); }}},
      {"decision_input_hash", {.manifest = [&](Value& m) { decision(m)["input_hash"] = other; }}},
      {"decision_anchored",
       {.manifest = [&](Value& m) { decision(m)["decision_hash"] = m["evidence"]["events"][0]["hash"]; }}},
      {"decision_minted", {.manifest = [&](Value& m) { decision(m)["event_bundle_hash"] = other; }}},
      {"event_bundle_root", {.manifest = [&](Value& m) { m["bundle"]["event_bundle_root"] = other; }}},
      {"signing_key_known", {.submission = [](Value& s) { s["signing_key_id"] = "key-2"; }}},
      {"submission_signature", {.signed_submission = [](Value& s) { s["signer_id"] = "user-43"; }}},
      {"submission_signature", {.signed_submission = [](Value& s) { s["signature"] = "c2ln"; }}},
      {"submission_shape", {.submission = [](Value& s) { s.erase("storage_root"); }}},
      {"storage_root", {.submission = [&](Value& s) { s["storage_root"] = other; }}},
      {"submission_objects",
       {.submission = [](Value& s) {
         s["objects"][0]["size"] = s["objects"][0]["size"].get<int64_t>() + 1;
         // Recomputed for the wrong size, so the storage root agrees and the refusal must come
         // from comparing the size with the uploaded object.
         s["storage_root"] = *judge::StorageRoot(s["objects"]);
       }}},
      {"key_envelopes",
       {.submission = [](Value& s) {
         // Both envelopes stay valid and the submission is signed after the swap, so the order
         // alone is at fault.
         std::swap(s["key_envelopes"][0], s["key_envelopes"][1]);
       }}},
      {"key_envelopes", {.submission = [](Value& s) { s["key_envelopes"][0]["recipient_id"] = "user-43"; }}},
      {"key_envelopes",
       {.submission = [](Value& s) { s["key_envelopes"][0]["wrapped_key"] = s["key_envelopes"][1]["wrapped_key"]; }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const size_t before = api->Problems().size();
    auto r = Submit(c.broken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << r->body;
    EXPECT_EQ(J(r->body).value("error", ""), c.code) << r->body;
    const auto problems = api->Problems();
    // Problems accumulate over the cases, hence the count from before. Exactly one is added per
    // refusal, even where a change would upset several checks.
    ASSERT_EQ(problems.size(), before + 1);
    EXPECT_TRUE(problems.back().starts_with(c.code + ": ")) << problems.back();
  }

  // A mint request of another schema is refused too.
  auto mint = client.Post("/api/v1/event-bundles/mint", {{"Authorization", "Bearer "s + kToken}},
                          R"({"schema_version":"talmo.event-bundle.v2","event_id":"x","session_id":"s-1",)"
                          R"("project_id":"proj-1","event_kind":"decision","policy":{"allow_network":false},)"
                          R"("minter_address":"user-42"})",
                          "application/json");
  ASSERT_TRUE(mint);
  EXPECT_EQ(mint->status, 422);
  EXPECT_EQ(J(mint->body).value("error", ""), "mint_shape");
}

// Runs a command in dir and returns its output whether or not it succeeds; status becomes 0 or 1,
// not the command's own exit code.
std::string Shell(const fs::path& dir, std::vector<std::string> argv, int* status = nullptr) {
  base::proc::Command c;
  c.argv = std::move(argv);
  c.dir = dir;
  // Git reports a refused push on standard error, and the ledger's code is looked for in this
  // text.
  c.combined_output = true;
  c.env = base::proc::Environ();
  c.env->push_back("GIT_CONFIG_NOSYSTEM=1");
  // With prompting off, a rejected login ends the command instead of leaving the test waiting for
  // input.
  c.env->push_back("GIT_TERMINAL_PROMPT=0");
  // A failed run yields no result to read from, so its text is taken from here.
  base::proc::Output partial;
  auto r = base::proc::Run(base::Context::Background(), c, &partial);
  if (status) *status = r ? 0 : 1;
  return r ? r->out : partial.out;
}

// The ledger takes, per session ref, one parentless commit by "TALMO CLI" with the fixed message
// and exactly the three files of a proof it certified; each other commit is refused with its code.
TEST_F(FakeProofJudgeTest, LedgerTakesOnlyTheCertifiedPublication) {
  // The ledger compares a publication with a proof accepted by this same fake, so one must be
  // accepted before the pushes.
  auto sound = Submit({});
  ASSERT_TRUE(sound && sound->status == 202);
  const Value& bundle = manifest["bundle"];
  // One compact event per line, each ended by a newline, the last included.
  std::string events;
  for (const auto& e : manifest["evidence"]["events"]) events += judge::Compact(e) + "\n";
  const std::map<std::string, std::string> files = {{"bundle.json", judge::Indented(bundle) + "\n"},
                                                    {"events.jsonl", events},
                                                    {"artifact-manifest.json", judge::Indented(bundle["artifacts"]) + "\n"}};
  std::string url = api->url();
  url.insert(url.find("//") + 2, std::string(kToken) + ":" + kToken + "@");
  url += "/git/proj-1.git";

  // The defaults describe the publication the ledger takes; a case overrides what it wants wrong.
  struct Publication {
    std::string code;  // empty: taken
    std::string name = "TALMO CLI";
    std::string message = "TALMO VUZ proof s-1";
    // File name to text, laid over the sound files: a known name replaces that file, a new one
    // adds a file.
    std::map<std::string, std::string> changed = {};
    bool parent = false;
    bool force = false;
  };
  // The order counts: refused pushes leave the session ref free, the accepted one then takes it,
  // and the last case needs it taken. Its extra message text makes a different commit, as an
  // identical one could leave nothing to push. It forces the push because Git would otherwise
  // reject it on the client side, before the ledger judged it.
  const std::vector<Publication> cases = {
      {.code = "ledger_author", .name = "Dev"},
      {.code = "ledger_message", .message = "TALMO VUZ proof s-2"},
      {.code = "ledger_files", .changed = {{"notes.txt", "x\n"}}},
      {.code = "ledger_evidence", .changed = {{"events.jsonl", ""}}},
      {.code = "ledger_parent", .parent = true},
      {.code = ""},
      {.code = "ledger_ref_taken", .message = "TALMO VUZ proof s-1\n\nagain", .force = true},
  };
  int n = 0;
  for (const Publication& p : cases) {
    SCOPED_TRACE(p.code.empty() ? "taken" : p.code);
    // A new repository per case gives a commit without a parent unless the case asks for one.
    const fs::path dir = tmp.path() / ("pub-" + std::to_string(n++));
    fs::create_directories(dir);
    Shell(dir, {"git", "init", "-q"});
    // Sets the identity on the command line, so the name comes from the case and a developer's
    // signing setting can't interfere.
    auto id = [&](std::vector<std::string> argv) {
      std::vector<std::string> full = {"git", "-c", "user.name=" + p.name, "-c", "user.email=l@example.invalid",
                                       "-c", "commit.gpgsign=false"};
      full.insert(full.end(), argv.begin(), argv.end());
      return Shell(dir, full);
    };
    // The older file is removed again, so the final commit holds just the three proof files and
    // differs from a sound one in having a parent.
    if (p.parent) {
      base::fs::WriteFile(dir / "old.txt", "old\n");
      Shell(dir, {"git", "add", "old.txt"});
      id({"commit", "-q", "-m", "older"});
      Shell(dir, {"git", "rm", "-q", "old.txt"});
    }
    auto all = files;
    for (const auto& [f, text] : p.changed) all[f] = text;
    for (const auto& [f, text] : all) {
      base::fs::WriteFile(dir / f, text);
      Shell(dir, {"git", "add", f});
    }
    id({"commit", "-q", "-m", p.message});
    const size_t before = api->Problems().size();
    int status = 0;
    std::vector<std::string> push = {"git", "push"};
    if (p.force) push.push_back("--force");
    // The target ref names session s-1 in all cases, even where the commit message names s-2.
    push.insert(push.end(), {url, "HEAD:refs/talmo/vuz/s-1"});
    const std::string out = Shell(dir, push, &status);
    if (p.code.empty()) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(api->Problems().size(), before);
      continue;
    }
    EXPECT_NE(status, 0) << out;
    // The code must reach the user through Git's own output, as well as being kept as a problem by
    // the fake.
    EXPECT_NE(out.find(p.code + ": "), std::string::npos) << out;
    const auto problems = api->Problems();
    ASSERT_EQ(problems.size(), before + 1);
    EXPECT_TRUE(problems.back().starts_with(p.code + ": ")) << problems.back();
  }
}

}  // namespace
}  // namespace talmo::testsupport

/*
 * Builds artifacts from the fixture's evidence and checks the bytes stored, the errors reported
 * and the files written. Most tests go from Input() through MustBuild or BuildError to an exact
 * comparison with the expected record or message. The tampering tests take a built artifact apart
 * with Parts, change one piece, pack it again and compare what Verify says. Parts recomputes
 * nothing by itself, so a change that is meant to stay consistent has to set the digest first and
 * sign the manifest last. The tests share no evidence, but the pass hook lives outside the fixture
 * and has to be taken down by the test that sets it.
 */
#include "vuz_artifact/artifact.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "artifact_fixture.h"
#include "support/scoped_env.h"
#include "base/crypto.h"
#include "chromadb/embedder.h"
#include "vuz_artifact/gzip.h"
#include "vuz_artifact/resolutions.h"
#include "vuz_artifact/wasm_sections.h"
#include "vuz_core/signing_claim.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_artifact {
namespace {

using testing::Evidence;
using testing::TinyModule;
namespace json = base::json;
namespace stdfs = std::filesystem;

// The database JSON of an artifact (null when there is none).
json::Value DB(const Artifact& a) {
  // Text that does not parse, or that has no collections, becomes an empty list of collections, so
  // the two lookups below find nothing instead of indexing a missing key.
  auto v = json::Parse(a.Database);
  return v && v->is_object() && v->contains("collections") ? *v : json::Value::object({{"collections", json::Value::array()}});
}

// The record of `id` in `collection` of a database's JSON: {document, metadata, embedding}.
const json::Value* FindRecord(const json::Value& db, std::string_view collection, std::string_view id) {
  // A linear search by collection name and then by record id; the first match wins.
  for (const auto& c : db["collections"]) {
    if (c["name"] != collection) continue;
    for (const auto& r : c["records"]) {
      // The pointer leads into db, so the database value has to be kept in a variable for as long
      // as the record is used; a temporary from DB() would be gone by the next statement.
      if (r["id"] == id) return &r;
    }
  }
  // An unknown collection and an unknown id look the same to the caller, which is why the tests
  // assert on the pointer before they dereference it.
  return nullptr;
}

// Gives 0 for a missing collection as well as for an empty one, so a test that cares about the
// difference must check the collections themselves.
size_t CountRecords(const json::Value& db, std::string_view collection) {
  for (const auto& c : db["collections"]) {
    if (c["name"] == collection) return c["records"].size();
  }
  return 0;
}

// An artifact taken apart into the runtime and the contents of its three sections.
struct Parts {
  // The db member holds the section as stored, still compressed, and manifest and sig hold JSON
  // text. They are kept as raw bytes because the digests and the signature are taken over exactly
  // these bytes.
  std::string runtime, db, manifest, sig;

  // Dereferences each result unchecked, so the artifact must be a well-formed module with all
  // three sections present.
  static Parts Of(const std::string& artifact) {
    return Parts{*RemoveCustomSections(artifact, {std::string(kChromaDBSection), std::string(kManifestSection),
                                                  std::string(kSignatureSection)}),
                 *ReadCustomSection(artifact, kChromaDBSection), *ReadCustomSection(artifact, kManifestSection),
                 *ReadCustomSection(artifact, kSignatureSection)};
  }
  // Appends the sections in build order: database, manifest, signature. No digest or signature is
  // brought up to date, so a part that was changed stays at odds with whatever covers it, which is
  // what the tampering tests rely on.
  std::string Pack() const {
    return *PackCustomSections(runtime, {{std::string(kChromaDBSection), db},
                                         {std::string(kManifestSection), manifest},
                                         {std::string(kSignatureSection), sig}});
  }
  // Signs the manifest as it stands with `signer`, as a forger holding the key would.
  void Resign(const vuz_core::Signer& signer) {
    // The signature covers the manifest's text, so this has to come after the last SetManifest; a
    // later change would leave it stale again.
    sig = json::ToJSON(ArtifactSignature{"ed25519", signer.KeyID(),
                                         base::encoding::Base64Encode(*signer.SignBytes(manifest))});
  }
  // Parses, replaces one value and writes the whole manifest anew, leaving sig as it was. The
  // members keep their order on the way, so setting a value to what it already was gives back the
  // same bytes.
  void SetManifest(std::string_view key, json::Value v) {
    json::Value m = *json::Parse(manifest);
    m[std::string(key)] = std::move(v);
    manifest = json::Marshal(m);
  }
};

// Folds success into the text "passed", so one string comparison covers both outcomes and a
// failing test prints the actual error.
std::string VerifyError(const std::string& artifact) {
  auto v = Verify(artifact);
  return v ? "passed" : v.error().Text();
}

// The framework constructs a new fixture object for each test, so tests may freely change f_ and
// the files below its directory.
class ArtifactTest : public ::testing::Test {
 protected:
  // A failed build is recorded without ending the test, and an empty artifact is returned.
  // Parts::Of on that empty artifact would dereference missing sections, so the first failure
  // reported is the one to read.
  Artifact MustBuild(const BuildInput& in) {
    auto a = Build(in);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? std::move(*a) : Artifact{};
  }
  // Gives "built" on success, so a build that should have failed shows up as a text mismatch.
  std::string BuildError(const BuildInput& in) {
    auto a = Build(in);
    return a ? "built" : a.error().Text();
  }

  // Owns what Input() points to: the bundle, the evidence and the signer. A BuildInput must
  // therefore not outlive it, and later changes to the bundle are seen through an input made
  // earlier.
  Evidence f_;
};

// Pins the full text of the manifest and the signature, then checks that the artifact passes
// Verify and that its database can be read back.
TEST_F(ArtifactTest, BuildsAVerifiableArtifact) {
  const Artifact a = MustBuild(f_.Input());
  const Parts p = Parts::Of(a.Bytes);
  const std::string pub = base::encoding::Base64Encode(f_.signer.Public());

  // The template's own sections first, then the three sections in build order.
  EXPECT_EQ(p.runtime, TinyModule());
  // Packing the parts again must give the whole artifact, which shows that nothing lies between or
  // after the three sections.
  EXPECT_EQ(a.Bytes, p.Pack());
  EXPECT_EQ(p.db.substr(0, 10), kGzipHeader);
  EXPECT_EQ(*gunzip(p.db), a.Database);
  // The tag " --Sess/2024 01.." becomes "Sess_2024_01": the slash and the inner blank turn into
  // underscores, and the blank, dashes and dots at the ends go. The creation time is the bundle's
  // completion time, not the clock's. The database digest is taken over the compressed section.
  // Three session events and two UI events give the count of 5.
  EXPECT_EQ(p.manifest,
            R"({"schema_version":"talmo.vuz-wasm.v1","session_tag":"Sess_2024_01","session_id":"sess-1",)"
            R"("vuz_id":"vuz-1","project_id":"proj-1","git_oid":"0123456789abcdef0123456789abcdef01234567",)"
            R"("git_raw_sha256":")" + vuz_core::sha256Hex("commit object") +
                R"(","created_at":"2025-03-14T09:15:02Z","runtime_sha256":")" + vuz_core::sha256Hex(TinyModule()) +
                R"(","database_sha256":")" + vuz_core::sha256Hex(p.db) +
                R"(","database_encoding":"gzip+json","bundle_hash":")" + *vuz_core::BundleHash(f_.bundle) +
                R"(","event_count":5,"resolution_count":1,"unresolved_errors":1,"embedded_agent":false,)"
                R"("signing_key_id":"talmo-ed25519-test","signing_public_key":")" + pub + R"("})");
  // The expected signature is made straight from the seed, without the Signer, so it checks the
  // signed message too: exactly the manifest's bytes.
  EXPECT_EQ(p.sig, R"({"algorithm":"ed25519","key_id":"talmo-ed25519-test","value":")" +
                       base::encoding::Base64Encode(*base::crypto::Ed25519Sign(testing::Seed(), p.manifest)) + R"("})");
  EXPECT_EQ(json::ToJSON(a.Manifest), p.manifest);
  EXPECT_EQ(a.SHA256, vuz_core::sha256Hex(a.Bytes));
  // A key is the error's id, a colon and the resolution's id; with no resolution registered, the
  // placeholder's id is "unresolved-" and the error's id.
  EXPECT_EQ(a.ResolutionKeys, std::vector<std::string>{"E1:unresolved-E1"});

  auto v = Verify(a.Bytes);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Manifest, a.Manifest);
  EXPECT_EQ(v->SHA256, a.SHA256);

  auto db = DatabaseFromModule(a.Bytes);
  ASSERT_TRUE(db) << db.error().Text();
  // Decoding the database and marshalling it again must reproduce the stored JSON byte for byte,
  // so neither direction may lose or reorder anything.
  EXPECT_EQ(*(*db)->MarshalBinary(), a.Database);
}

// The bytes an artifact holds are pinned, for a commit whose assets are larger than any piece
// they are read, encoded or compressed in: one of varied bytes (its text has many tokens) and
// one of zeros (one token of 266,668 letters).
TEST_F(ArtifactTest, StoredBytesArePinned) {
  // Bytes from a fixed recurrence, so the content is the same on each run. The unsigned product
  // wraps modulo 2^32 and the top eight bits are kept: from 12345 the first state is 3554416254,
  // which gives the byte 211.
  std::string varied(300000, '\0');
  uint32_t x = 12345;
  for (char& c : varied) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  // The paths are left empty here and filled in below. In Base64 the varied file takes 300000 / 3
  // * 4 = 400000 characters; the zeros need 66667 groups of four, the last one padded.
  for (const auto& [name, content] : {std::pair{"varied.bin", varied}, std::pair{"zeros.bin", std::string(200000, '\0')}}) {
    Evidence::Write(f_.assets / name, content);
    f_.bundle.Artifacts.push_back({name, "", "snapshot", vuz_core::sha256Hex(content),
                                   static_cast<int64_t>(content.size()), {}, {}, {}});
  }
  // Paths as the commit names them, relative to where it runs: none holds the test's own directory.
  testsupport::ScopedEnv cwd;
  // An asset's document repeats the path it was given, so an absolute path would carry the
  // temporary directory into the pinned digests.
  cwd.Chdir(f_.assets);
  for (vuz_core::ArtifactRef& a : f_.bundle.Artifacts) {
    // The entry named "remote" must keep its empty path: that is what makes it a mere reference,
    // and there is no such file to read.
    if (a.Name != "remote") a.Path = a.Name;
  }
  const Artifact a = MustBuild(f_.Input());
  // Three digests narrow down a difference: if the one over the database's JSON still holds while
  // the other two do not, the documents are unchanged and the compression or the packing differs.
  EXPECT_EQ(a.Manifest.DatabaseSHA256, "sha256:802a2c846e8ca636742692c403803b3a796d44e46acef4b37377b5506e45b650");
  EXPECT_EQ(a.SHA256, "sha256:f8d73f484c1e42a16c1ea49df6d1188abdcdf0e35ff143a8d5d20555ba852061");
  EXPECT_EQ(vuz_core::sha256Hex(a.Database), "sha256:66cb3af4c0673ff90bf169dc8885b2732cec2dfa2beb0b518405bd008ffc8529");

  // Written as a stream, the file holds the same bytes.
  const stdfs::path target = f_.tmp.path() / "repo" / ".talmo" / "dves" / "vuz-Sess_2024_01.wasm";
  // The directories below "repo" do not exist yet, so BuildTo has to create them.
  auto streamed = BuildTo(f_.Input(), target);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_EQ(streamed->SHA256, a.SHA256);
  EXPECT_EQ(streamed->Manifest, a.Manifest);
  EXPECT_EQ(streamed->ResolutionKeys, a.ResolutionKeys);
  // The streaming build does not return the module's bytes; the file is the only place to compare
  // them.
  EXPECT_TRUE(streamed->Bytes.empty());
  EXPECT_EQ(*base::fs::ReadFile(target), a.Bytes);
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// What is packed under an asset's digest is the content that digest names: a file rewritten in
// place before any of the packing's passes over it (embedding, measuring, writing) is refused,
// naming the file and the way on. Read from the copy the commit took, the same rewrite changes
// nothing: the copy's bytes are packed.
TEST_F(ArtifactTest, AnAssetRewrittenBetweenPassesIsRefusedOrReadFromItsCopy) {
  // The hook is global and captures this test's locals by reference. Clearing it in a destructor
  // also covers the early return of a failing ASSERT, after which a later test's build would call
  // into dead variables.
  struct Unhook {
    ~Unhook() { vuz_core::SetArtifactPassHook(nullptr); }
  } unhook;
  const stdfs::path file = f_.assets / "notes.md";
  const stdfs::path target = f_.tmp.path() / "repo" / ".talmo" / "dves" / "vuz-sess-1.wasm";
  // Built before any hook is set, as the reference for the builds from the copy.
  const Artifact expected = MustBuild(f_.Input());
  for (const std::string pass : {"embed", "measure", "write"}) {
    SCOPED_TRACE(pass);
    // The build from the copy at the end of the previous round also fired the hook, so the file
    // holds the other text by now and must be put back.
    Evidence::Write(file, "# notes\n");
    vuz_core::SetArtifactPassHook([&](std::string_view at) {
      // Both texts are 8 bytes long, so the recorded size cannot give the change away; only the
      // digest can. The temporary stream is closed at the end of the statement, so the new content
      // is in the file before the pass begins.
      if (at == pass) std::ofstream(file) << "# other\n";
    });
    auto refused = BuildTo(f_.Input(), target);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("VUZ artifact \"notes.md\" (" + file.string() +
                                          ") no longer holds the content whose digest " +
                                          vuz_core::sha256Hex("# notes\n") +
                                          " the commit recorded; put that content back, then run the command again"),
              std::string::npos)
        << refused.error().Text();

    // The refused build left the rewritten text behind; this second build has to start from the
    // recorded content as well.
    Evidence::Write(file, "# notes\n");
    auto copy = base::fs::OpenUnnamedFile(f_.tmp.path());
    ASSERT_TRUE(copy) << copy.error().Text();
    ASSERT_TRUE(base::fs::WriteAll(copy->get(), "# notes\n", file));
    BuildInput in = f_.Input();
    // Copies are looked up by the artifact's name, not by its path. The hook is still set, so the
    // file at the path changes during this build too.
    in.ArtifactCopies.emplace("notes.md", std::make_shared<const base::Fd>(std::move(*copy)));
    auto built = BuildTo(in, target);
    ASSERT_TRUE(built) << built.error().Text();
    // The digest equals that of the undisturbed build, so reading from a copy leaves no trace in
    // the artifact.
    EXPECT_EQ(built->SHA256, expected.SHA256);
  }
}

// Nothing that varies between two runs, such as the time or a random value, may enter the bytes.
TEST_F(ArtifactTest, BuildIsDeterministic) {
  const Artifact a = MustBuild(f_.Input());
  const Artifact b = MustBuild(f_.Input());
  EXPECT_EQ(a.Bytes, b.Bytes);
  EXPECT_EQ(a.Database, b.Database);
  EXPECT_EQ(a.SHA256, b.SHA256);
  // A finished artifact as the template: its old sections are replaced, the runtime is the same.
  f_.templ = a.Bytes;
  // The runtime digest is taken after the old sections are removed. Were it taken over the
  // template as given, building from a finished artifact would give another manifest and so other
  // bytes.
  const Artifact again = MustBuild(f_.Input());
  EXPECT_EQ(again.Manifest.RuntimeSHA256, vuz_core::sha256Hex(TinyModule()));
  EXPECT_EQ(again.Bytes, a.Bytes);
}

// Looks at each kind of record in the database's JSON: its id, its document, its metadata and its
// vector.
TEST_F(ArtifactTest, DatabaseRecords) {
  const Artifact a = MustBuild(f_.Input());
  const json::Value db = DB(a);
  // The collections are events, resolutions and assets, and all of them use vectors of 384
  // numbers.
  ASSERT_EQ(db["collections"].size(), 3u);
  for (const auto& c : db["collections"]) EXPECT_EQ(c["dimension"], 384);
  EXPECT_EQ(CountRecords(db, "events"), 5u);

  // An event's record id is its source, a colon and the event's hash. Without a hash the sequence
  // number stands in, padded to six digits: 7 gives "vuz:event-000007".
  const json::Value* hashless = FindRecord(db, "events", "vuz:event-000007");
  ASSERT_NE(hashless, nullptr);
  EXPECT_EQ((*hashless)["document"],
            R"({"source":"vuz","id":"event-000007","kind":"done","occurred_at":"2025-03-14T09:10:00Z","attachments":[]})");
  EXPECT_EQ(json::Marshal((*hashless)["metadata"]), R"({"error":false,"kind":"done","source":"vuz"})");
  const json::Value* started = FindRecord(db, "events", "vuz:" + vuz_core::sha256Hex("e0"));
  ASSERT_NE(started, nullptr);
  // The payload is embedded as JSON rather than as a quoted string, and the blank after its colon
  // is dropped.
  EXPECT_NE((*started)["document"].get<std::string>().find(R"("payload":{"agent":"claude"},"attachments":[])"),
            std::string::npos);
  ASSERT_NE(FindRecord(db, "events", "vuz:E1"), nullptr);
  EXPECT_EQ(json::Marshal((*FindRecord(db, "events", "vuz:E1"))["metadata"]),
            R"({"error":true,"kind":"ToolFailure","source":"vuz"})");

  // Two files with one content give one attachment (the first listed), sorted by name.
  const json::Value* u1 = FindRecord(db, "events", "ui:u1");
  ASSERT_NE(u1, nullptr);
  // The metadata went in as z before a and comes out sorted, with the angle brackets escaped. Both
  // matter for the digest, since the document is stored and embedded as this exact text.
  EXPECT_EQ((*u1)["document"],
            R"({"source":"ui","id":"u1","kind":"note","title":"A note","detail":"with files",)"
            R"("occurred_at":"2025-03-14T09:12:00.123456789Z","metadata":{"a":"\u003cb\u003e","z":1},"attachments":[)"
            R"({"name":"b.txt","size":4,"sha256":")" + vuz_core::sha256Hex("same") + R"(","content":"c2FtZQ=="},)"
            R"({"name":"c.txt","size":5,"sha256":")" + vuz_core::sha256Hex("other") + R"(","content":"b3RoZXI="}]})");
  // Unlike a session event's, a UI event's metadata also carries its status.
  EXPECT_EQ(json::Marshal((*u1)["metadata"]), R"({"error":false,"kind":"note","source":"ui","status":"staged"})");
  // Each record's vector is the embedding of its document.
  const std::vector<float> want = chromadb::HashEmbedder(384).Embed((*u1)["document"].get<std::string>());
  ASSERT_EQ((*u1)["embedding"].size(), 384u);
  // The floats are compared exactly, so the numbers written to the JSON must read back as the same
  // float and not merely as a close one.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*u1)["embedding"][i].get<float>(), want[i]) << i;

  // The error id reached through a session event and a UI event is looked up once.
  ASSERT_EQ(CountRecords(db, "resolutions"), 1u);
  const json::Value* res = FindRecord(db, "resolutions", "E1:unresolved-E1");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(json::Marshal((*res)["metadata"]), R"({"error_event_id":"E1","status":"unresolved"})");
  EXPECT_EQ((*res)["document"], json::ToJSON(unresolvedResolution("E1")));

  // Only the artifact with a path is an asset.
  ASSERT_EQ(CountRecords(db, "assets"), 1u);
  // An asset's id is the digest of its content, without a source prefix. The document holds the
  // content in Base64 next to the reference as the bundle gives it.
  const json::Value* asset = FindRecord(db, "assets", vuz_core::sha256Hex("# notes\n"));
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ((*asset)["document"], R"({"content":"IyBub3Rlcwo=","reference":{"name":"notes.md","path":")" +
                                      (f_.assets / "notes.md").string() + R"(","class":"doc","hash":")" +
                                      vuz_core::sha256Hex("# notes\n") + R"(","size":8,"caused_by_bead_ids":["bd-1"]}})");
  EXPECT_EQ(json::Marshal((*asset)["metadata"]), R"({"class":"doc","name":"notes.md"})");
}

// Follows one error id through three states: absent, resolved by a file, and failing on bad or
// clashing files.
TEST_F(ArtifactTest, ErrorEventsAndResolutions) {
  // Without error events nothing is looked up.
  Evidence quiet;
  // The error is the last entry in both lists and both lead to the id E1, so both must go for the
  // build to have no errors at all.
  quiet.evidence.Events.pop_back();
  quiet.ui.pop_back();
  const Artifact none = MustBuild(quiet.Input("/nonexistent"));
  EXPECT_EQ(CountRecords(DB(none), "resolutions"), 0u);
  EXPECT_EQ(none.Manifest.ResolutionCount, 0);
  EXPECT_EQ(none.Manifest.UnresolvedErrors, 0);
  EXPECT_TRUE(none.ResolutionKeys.empty());

  // A registered resolution stands in place of the placeholder.
  const stdfs::path dir = f_.tmp.path() / "resolutions";
  // Resolutions are read from a directory named after the error's id, one JSON file each.
  Evidence::Write(dir / "E1" / "fix.json", R"({"schema_version":"talmo.error-resolution.v1","id":"fix","summary":"s"})");
  const Artifact fixed = MustBuild(f_.Input(dir.string()));
  EXPECT_EQ(fixed.ResolutionKeys, std::vector<std::string>{"E1:fix"});
  EXPECT_EQ(fixed.Manifest.ResolutionCount, 1);
  // A placeholder counts as a resolution and as an unresolved error, 1 and 1; a registered
  // resolution counts only as the former, 1 and 0.
  EXPECT_EQ(fixed.Manifest.UnresolvedErrors, 0);

  // Its failure fails the build; two files with one id clash in the database.
  Evidence::Write(dir / "E1" / "fix.json", R"({"schema_version":"talmo.error-resolution.v1","id":"fix"})");
  EXPECT_EQ(BuildError(f_.Input(dir.string())), "load resolutions for E1: resolution fix.json requires id and summary");
  // The first file is made valid again, so that the shared id is the only thing left to fail on.
  Evidence::Write(dir / "E1" / "fix.json", R"({"schema_version":"talmo.error-resolution.v1","id":"fix","summary":"s"})");
  Evidence::Write(dir / "E1" / "fix2.json", R"({"schema_version":"talmo.error-resolution.v1","id":"fix","summary":"t"})");
  // The id inside the file counts, not the file's name: fix.json and fix2.json both yield the key
  // "E1:fix".
  EXPECT_EQ(BuildError(f_.Input(dir.string())), "chromadb: document \"E1:fix\" already exists");
}

// A tag with nothing usable in it falls back to the session's id, and only when that is unusable
// too does the build fail.
TEST_F(ArtifactTest, SessionTag) {
  BuildInput in = f_.Input();
  in.SessionTag = "!!!";
  EXPECT_EQ(MustBuild(in).Manifest.SessionTag, "sess-1");
  // The input points to f_.bundle, so this change reaches the input made above.
  f_.bundle.SessionID = "///";
  EXPECT_EQ(BuildError(in), "vuz artifact: session tag is required");
}

// Each case starts from a complete input and takes one thing away, so the shared message cannot
// come from another missing part.
TEST_F(ArtifactTest, RequiredInputs) {
  const std::function<void(BuildInput&)> cases[] = {
      [](BuildInput& in) { in.Template = ""; },
      [](BuildInput& in) { in.Bundle = nullptr; },
      [](BuildInput& in) { in.Evidence = nullptr; },
      [](BuildInput& in) { in.Signer = nullptr; },
  };
  for (const auto& change : cases) {
    BuildInput in = f_.Input();
    change(in);
    EXPECT_EQ(BuildError(in), "vuz artifact: template, bundle, evidence, and signer are required");
  }
}

// Each case damages its own evidence in one way and expects the exact error text, which names the
// event or the asset concerned.
TEST_F(ArtifactTest, BuildFailures) {
  // In the expected texts $A stands for the attachments' directory and $S for the assets'.
  const auto c = [](const Evidence& e) { return (e.attachments / "c.txt").string(); };
  const auto notes = [](const Evidence& e) { return (e.assets / "notes.md").string(); };
  const struct {
    const char* name;
    std::function<void(Evidence&)> change;
    std::string want;
  } cases[] = {
      {"attachment vanished", [&](Evidence& e) { stdfs::remove(c(e)); },
       "event u1 attachments: lstat $A/c.txt: no such file or directory"},
      {"attachment without path", [](Evidence& e) { e.ui[0].files[0].path.clear(); },
       "event u1 attachments: attachment \"b.txt\" has no path"},
      {"attachment linked outside",
       [&](Evidence& e) {
         stdfs::remove(c(e));
         // The link's target exists and is readable, so the refusal comes from where it lies and
         // not from a missing file.
         stdfs::create_symlink(e.tmp.path() / "secret.txt", c(e));
       },
       "event u1 attachments: attachment \"c.txt\" resolves outside its directory"},
      {"attachment is a pipe",
       [&](Evidence& e) {
         stdfs::remove(c(e));
         // Opening a pipe without a writer would normally block, so a build that opened it as an
         // ordinary file could hang here instead of failing.
         ASSERT_EQ(::mkfifo(c(e).c_str(), 0600), 0);
       },
       "event u1 attachments: attachment \"c.txt\" is not a regular file"},
      {"two UI events with one id", [](Evidence& e) { e.ui[1].id = "u1"; },
       "chromadb: document \"ui:u1\" already exists"},
      {"asset vanished", [&](Evidence& e) { stdfs::remove(notes(e)); },
       "read VUZ artifact notes.md: lstat $S/notes.md: no such file or directory"},
      {"asset linked outside",
       [&](Evidence& e) {
         stdfs::remove(notes(e));
         stdfs::create_symlink(e.tmp.path() / "secret.txt", notes(e));
       },
       "read VUZ artifact notes.md: $S/notes.md resolves outside its directory"},
      {"asset is a directory",
       [&](Evidence& e) {
         stdfs::remove(notes(e));
         stdfs::create_directory(notes(e));
       },
       "read VUZ artifact notes.md: $S/notes.md is not a regular file"},
      {"payload not JSON", [](Evidence& e) { e.evidence.Events[0].Payload = "{"; },
       "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
  };
  for (const auto& tc : cases) {
    // The changes delete and replace files, so the cases cannot share one fixture.
    Evidence e;
    Evidence::Write(e.tmp.path() / "secret.txt", "outside");
    tc.change(e);
    std::string want = tc.want;
    for (const auto& [mark, dir] : {std::pair{"$A", e.attachments.string()}, std::pair{"$S", e.assets.string()}}) {
      // Both marks are two characters long, and only the first occurrence is replaced; each
      // expected text holds at most one.
      if (const size_t at = want.find(mark); at != std::string::npos) want.replace(at, 2, dir);
    }
    auto a = Build(e.Input());
    EXPECT_EQ(a ? std::string("built") : a.error().Text(), want) << tc.name;
  }
}

// The counterpart of the refused links above: what counts is where the link leads. The target has
// the original text because the bundle still records that digest.
TEST_F(ArtifactTest, LinksInsideTheirDirectoryAreRead) {
  stdfs::remove(f_.assets / "notes.md");
  Evidence::Write(f_.assets / "real.md", "# notes\n");
  // A relative target is resolved from the link's own directory, so this stays within the assets.
  stdfs::create_symlink("real.md", f_.assets / "notes.md");
  const Artifact a = MustBuild(f_.Input());
  EXPECT_EQ(CountRecords(DB(a), "assets"), 1u);
}

// The digest is the record's id, so two files with one content would clash. Unlike two UI events
// with one id, this is no error: the first listed is kept, with its name.
TEST_F(ArtifactTest, IdenticalAssetsAreStoredOnce) {
  Evidence::Write(f_.assets / "copy.md", "# notes\n");
  vuz_core::ArtifactRef copy = f_.bundle.Artifacts[0];
  copy.Name = "copy.md";
  copy.Path = (f_.assets / "copy.md").string();
  f_.bundle.Artifacts.push_back(copy);
  const Artifact a = MustBuild(f_.Input());
  const json::Value db = DB(a);
  ASSERT_EQ(CountRecords(db, "assets"), 1u);
  const json::Value* asset = FindRecord(db, "assets", copy.Hash);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(json::Marshal((*asset)["metadata"]), R"({"class":"doc","name":"notes.md"})");
}

// Changes one field at a time under the old signature and expects verification to fail, whatever
// the field.
TEST_F(ArtifactTest, EveryManifestFieldIsBound) {
  const Artifact a = MustBuild(f_.Input());
  const Parts good = Parts::Of(a.Bytes);
  const json::Value manifest = *json::Parse(good.manifest);
  // Adding a manifest field breaks this count on purpose of the loop below, which needs to know
  // which error a new field should give.
  ASSERT_EQ(manifest.size(), 18u);
  for (const auto& [key, value] : manifest.items()) {
    Parts p = good;
    json::Value changed = value;
    if (value.is_string()) {
      // The change keeps the value's JSON type, so the manifest still decodes: text gets a leading
      // x, a flag is flipped, and a number goes up by one, as the event count from 5 to 6.
      changed = "x" + value.get<std::string>();
    } else if (value.is_boolean()) {
      changed = !value.get<bool>();
    } else {
      changed = value.get<int64_t>() + 1;
    }
    p.SetManifest(key, changed);
    // The signature check is the catch-all. The fields listed below are caught by a check of their
    // own, with a message of its own; a public key with an x in front, for one, is no longer valid
    // Base64 of 32 bytes.
    std::string want = "vuz artifact: signature verification failed";
    if (key == "schema_version") want = "vuz artifact: unsupported manifest schema \"xtalmo.vuz-wasm.v1\"";
    if (key == "embedded_agent") want = "vuz artifact: per-commit artifacts must not embed an agent";
    if (key == "database_sha256") want = "vuz artifact: database hash mismatch";
    if (key == "runtime_sha256") want = "vuz artifact: runtime hash mismatch";
    if (key == "signing_key_id") want = "vuz artifact: signature metadata mismatch";
    if (key == "signing_public_key") want = "vuz artifact: invalid signing public key";
    EXPECT_EQ(VerifyError(p.Pack()), want) << key;
  }
  // Another well-formed key is not the one that signed.
  Parts p = good;
  // Thirty-two bytes have the right length for a key, so this gets past the encoding check and
  // fails on the signature itself.
  p.SetManifest("signing_public_key", base::encoding::Base64Encode(std::string(32, '\x01')));
  EXPECT_EQ(VerifyError(p.Pack()), "vuz artifact: signature verification failed");
  // Unchanged values written again give the same bytes, which verify.
  p = good;
  // Shows that parsing and rewriting alone does not break the signature, so the failures above are
  // due to the changed values.
  p.SetManifest("session_id", "sess-1");
  EXPECT_EQ(VerifyError(p.Pack()), "passed");
}

TEST_F(ArtifactTest, EverySectionIsBound) {
  const Artifact a = MustBuild(f_.Input());
  const Parts good = Parts::Of(a.Bytes);
  // Works on a copy of the good parts and packs it without signing again, so the cases do not
  // affect one another.
  const auto with = [&](const std::function<void(Parts&)>& change) {
    Parts p = good;
    change(p);
    return p.Pack();
  };
  // Left open inside the value's string; each case appends a value and closes the quote and the
  // brace.
  const std::string sigHead = R"({"algorithm":"ed25519","key_id":"talmo-ed25519-test","value":")";
  // The runtime case flips a bit in byte 11, inside the type section's contents (8 bytes of
  // header, then id, length and count), so the section lengths still add up and only the digest
  // can notice. For a repeated section, the extra one is packed behind a bare 8-byte header, which
  // is then cut off so that the rest can be appended.
  const struct {
    const char* name;
    std::string artifact;
    std::string want;
  } cases[] = {
      {"database byte", with([](Parts& p) { p.db[p.db.size() / 2] ^= 1; }), "vuz artifact: database hash mismatch"},
      {"runtime byte", with([](Parts& p) { p.runtime[11] ^= 1; }), "vuz artifact: runtime hash mismatch"},
      {"runtime section added", with([](Parts& p) { p.runtime += std::string("\x00\x02\x01z", 4); }),
       "vuz artifact: runtime hash mismatch"},
      {"manifest white space",
       with([](Parts& p) {
         for (size_t at = p.manifest.find(",\""); at != std::string::npos; at = p.manifest.find(",\"", at + 3)) {
           // The blank goes between the comma and the quote, and the search resumes 3 characters
           // on, past all of them. The JSON means the same as before, but the signature covers its
           // bytes.
           p.manifest.insert(at + 1, " ");
         }
       }),
       "vuz artifact: signature verification failed"},
      {"manifest not JSON", with([](Parts& p) { p.manifest = "{"; }),
       "vuz artifact: decode manifest: unexpected end of JSON input"},
      {"signature not JSON", with([](Parts& p) { p.sig = "[1"; }),
       "vuz artifact: decode signature: unexpected end of JSON input"},
      {"algorithm",
       with([&](Parts& p) { p.sig = R"({"algorithm":"ed448","key_id":"talmo-ed25519-test","value":"AA=="})"; }),
       "vuz artifact: signature metadata mismatch"},
      {"key id", with([](Parts& p) { p.sig = R"({"algorithm":"ed25519","key_id":"other","value":"AA=="})"; }),
       "vuz artifact: signature metadata mismatch"},
      {"value not Base64", with([&](Parts& p) { p.sig = sigHead + "!!!\"}"; }), "vuz artifact: invalid signature encoding"},
      {"value 63 bytes",
       with([&](Parts& p) { p.sig = sigHead + base::encoding::Base64Encode(std::string(63, 'a')) + "\"}"; }),
       "vuz artifact: invalid signature encoding"},
      {"value of other bytes",
       with([&](Parts& p) {
         // A genuine signature by the right key, but over another message.
         p.sig = sigHead + base::encoding::Base64Encode(*base::crypto::Ed25519Sign(testing::Seed(), "other")) + "\"}";
       }),
       "vuz artifact: signature verification failed"},
      {"no database section",
       *RemoveCustomSections(a.Bytes, {std::string(kChromaDBSection)}),
       "vuz artifact: custom section \"talmo.vuz.chromadb.v1\" not found"},
      {"no manifest section", *RemoveCustomSections(a.Bytes, {std::string(kManifestSection)}),
       "vuz artifact: custom section \"talmo.vuz.manifest.v1\" not found"},
      {"no signature section", *RemoveCustomSections(a.Bytes, {std::string(kSignatureSection)}),
       "vuz artifact: custom section \"talmo.vuz.signature.v1\" not found"},
      {"module without sections", TinyModule(), "vuz artifact: custom section \"talmo.vuz.manifest.v1\" not found"},
      {"truncated", a.Bytes.substr(0, a.Bytes.size() - 5), "vuz artifact: section exceeds module size"},
      {"not a module", "MZ\x90\0\x03\0\0\0\x04\0", "vuz artifact: invalid WebAssembly header"},
      {"empty", "", "vuz artifact: invalid WebAssembly header"},
      // A second copy of a section escapes every digest; a reader taking that copy would see
      // other content than the one verified.
      {"second database section", a.Bytes + PackCustomSections(TinyModule().substr(0, 8), {{"talmo.vuz.chromadb.v1", "x"}})->substr(8),
       "vuz artifact: custom sections are repeated or out of place"},
      {"second manifest section",
       a.Bytes + PackCustomSections(TinyModule().substr(0, 8), {{"talmo.vuz.manifest.v1", "{}"}})->substr(8),
       "vuz artifact: custom sections are repeated or out of place"},
      {"sections reordered",
       *PackCustomSections(good.runtime, {{"talmo.vuz.signature.v1", good.sig}, {"talmo.vuz.manifest.v1", good.manifest},
                                          {"talmo.vuz.chromadb.v1", good.db}}),
       "vuz artifact: custom sections are repeated or out of place"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyError(c.artifact), c.want) << c.name;
}

// With the digest and the signature both made to match, only the check of the database's own
// contents is left to refuse these.
TEST_F(ArtifactTest, ConsistentForgeriesReachTheDatabaseCheck) {
  const Parts good = Parts::Of(MustBuild(f_.Input()).Bytes);
  const struct {
    const char* name;
    std::string db;
    std::string want;
  } cases[] = {
      {"not gzip", "not gzip", "vuz artifact: invalid embedded database: gzip: invalid header"},
      {"empty", "", "vuz artifact: invalid embedded database: EOF"},
      {"other schema", *deterministicGZIP(R"({"schema_version":"talmo.chromadb.v0"})"),
       "vuz artifact: invalid embedded database: chromadb: unsupported schema \"talmo.chromadb.v0\""},
  };
  for (const auto& c : cases) {
    Parts p = good;
    p.db = c.db;
    // The digest is that of the replaced section, and it must be in the manifest before the
    // signing below.
    p.SetManifest("database_sha256", vuz_core::sha256Hex(c.db));
    p.Resign(f_.signer);
    EXPECT_EQ(VerifyError(p.Pack()), c.want) << c.name;
  }
}

// The changed flag also makes the signature stale, so this error shows that the flag is judged
// before the signature too.
TEST_F(ArtifactTest, EmbeddedAgentIsRefusedFirst) {
  Parts p = Parts::Of(MustBuild(f_.Input()).Bytes);
  p.SetManifest("embedded_agent", true);
  // No database section at all: the agent flag is judged before any digest.
  const std::string artifact = *RemoveCustomSections(p.Pack(), {std::string(kChromaDBSection)});
  EXPECT_EQ(VerifyError(artifact), "vuz artifact: per-commit artifacts must not embed an agent");
}

// The kind is checked besides the text, since it lets a caller tell a module without a database
// from one whose database is broken.
TEST_F(ArtifactTest, DatabaseFromModuleWithoutDatabase) {
  auto db = DatabaseFromModule(TinyModule());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "vuz artifact: custom section \"talmo.vuz.chromadb.v1\" not found");
  EXPECT_EQ(db.error().kind(), base::ErrorKind::kNotFound);
}

// Covers refusal of an empty artifact, the modes of a new file and its directory, and replacement
// of an existing file.
TEST_F(ArtifactTest, WriteAtomic) {
  const stdfs::path target = f_.tmp.path() / "repo" / ".talmo" / "dves" / "vuz-Sess_2024_01.wasm";
  Artifact empty;
  auto r = WriteAtomic(target, &empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vuz artifact: empty artifact");
  EXPECT_FALSE(WriteAtomic(target, nullptr));
  // Refused before anything is touched: not even the target's directories were created.
  EXPECT_FALSE(stdfs::exists(f_.tmp.path() / "repo"));

  const Artifact a = MustBuild(f_.Input());
  ASSERT_TRUE(WriteAtomic(target, &a));
  EXPECT_EQ(*base::fs::ReadFile(target), a.Bytes);
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The directories are created here for the first time, and the one holding the artifact is open
  // to its owner only.
  EXPECT_EQ(stdfs::status(target.parent_path()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // Replaced whole, with nothing left beside it.
  Artifact other = a;
  // Any bytes that are not empty are written as they are; this text is no module, and it is not
  // verified.
  other.Bytes = "new";
  ASSERT_TRUE(WriteAtomic(target, &other));
  EXPECT_EQ(*base::fs::ReadFile(target), "new");
  // One entry in the directory means that no temporary file was left by either of the two writes.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(target.parent_path()), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace talmo::vuz_artifact

/*
 * Checks how loadResolutions turns a directory of JSON manifests into Resolution records for one
 * error event. The event ID goes through safeTag to name a subdirectory, whose manifests are
 * decoded, checked and joined with the contents of the files they refer to. An event with nothing
 * registered gives a single "unresolved" placeholder, whereas a bad manifest or resource fails the
 * whole load with an exact message. The fixture builds these directories in a temporary tree, and
 * the last test covers the JSON form of the records alone.
 */
#include "vuz_artifact/resolutions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json_mapping.h"
#include "vuz_core/digest.h"

namespace talmo::vuz_artifact {
namespace {

namespace stdfs = std::filesystem;

// An unsafe code point becomes "_", then "-", "." and "_" are stripped from both ends. In "
// --Sess/2024 01.." the slash and inner space turn into underscores and the edges fall away,
// leaving "Sess_2024_01". Inner dots stay, as "x_.._y" shows, and the result may be empty.
TEST(SafeTagTest, Forms) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a b", "a_b"},
      {"x/../y", "x_.._y"},
      {"\xC3\xA9" "1", "1"},  // the "_" of the accented letter leads and is stripped
      {"--..", ""},
      {" --Sess/2024 01..", "Sess_2024_01"},
      {"sha256:0a1b", "sha256_0a1b"},
      {"a\xFF" "b", "a_b"},       // an invalid byte is one code point
      {"\xE2\x82\xAC" "x", "x"},  // three bytes, one "_"
      {"a\xE2\x82\xAC" "x", "a_x"},
      {"\t\n Keep.Me_1-2 \n", "Keep.Me_1-2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeTag(c.in), c.want) << c.in;
}

// Each test gets its own temporary tree. SetUp only names root_ and does not create it, because
// the placeholder test needs it to be absent at first.
class ResolutionsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path() / "resolutions"; }

  // Creates the directory as well as naming it, under the same safeTag form that the loader looks
  // up. Call it only once the directory is meant to exist.
  stdfs::path EventDir(std::string_view eventID) {
    const stdfs::path d = root_ / safeTag(eventID);
    stdfs::create_directories(d);
    return d;
  }
  // A failed ASSERT here returns from this helper only; the calling test records the failure and
  // goes on.
  static void Write(const stdfs::path& p, std::string_view content) {
    stdfs::create_directories(p.parent_path());
    ASSERT_TRUE(base::fs::WriteFile(p, content));
  }
  std::string Root() const { return root_.string(); }

  base::fs::TempDir tmp_{"resolutions"};
  stdfs::path root_;
};

TEST_F(ResolutionsTest, PlaceholderWhenNothingIsRegistered) {
  const std::string id = "sha256:0a1b";
  // The two IDs differ on purpose: the placeholder's own id uses the safe form sha256_0a1b, while
  // error_event_id keeps the raw text with its colon.
  const std::string golden =
      R"({"status":"unresolved","manifest":{"schema_version":"talmo.error-resolution.v1","id":"unresolved-sha256_0a1b",)"
      R"("error_event_id":"sha256:0a1b","summary":"No resolution has been registered for this error event."},)"
      R"("resources":[]})";
  // The checks build on one another: each call sees the tree left by the steps before it, so the
  // one for a missing root must run before EventDir creates it.
  auto check = [&](std::string_view dir, const char* why) {
    auto r = loadResolutions(dir, id);
    ASSERT_TRUE(r) << why << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << why;
    EXPECT_EQ(base::json::ToJSON((*r)[0]), golden) << why;
  };
  check("", "no directory configured");
  check("  \t", "blank directory");
  check(Root(), "no resolutions directory");
  const stdfs::path dir = EventDir(id);
  check(Root(), "empty event directory");
  Write(dir / "notes.txt", "{}");
  // The name has to end in .json; containing it is not enough.
  Write(dir / "readme.json.bak", "{}");
  stdfs::create_directories(dir / "nested.json");  // a directory is not a manifest
  check(Root(), "only other entries");
}

TEST_F(ResolutionsTest, ReadsManifestsWithTheirResources) {
  const std::string id = "sha256:0a1b";
  const stdfs::path dir = EventDir(id);
  Write(dir / "skills" / "fix.md", "use the cache");
  Write(dir / "assets" / "diagram.png", "PNG");
  Write(dir / "run.sh", "#!/bin/sh\n");
  // A relative link target is resolved from the link's own directory, not from the working
  // directory of the test.
  stdfs::create_symlink("skills/fix.md", dir / "alias.md");  // a link inside the directory
  const std::string fixDigest = vuz_core::sha256Hex("use the cache");
  // Listed out of order; keys match without regard to case; only the first value is read.
  Write(dir / "b.JSON", R"({"schema_version":"talmo.error-resolution.v1","ID":"second","summary":"again"} trailing)");
  // Paths are normalised before use: "./run.sh" becomes run.sh, "skills//fix.md" loses its doubled
  // slash, and "assets/x/../diagram.png" works although no directory x exists. Only one reference
  // states a sha256, which is then compared with the file.
  Write(dir / "a.json", R"({
    "schema_version": "talmo.error-resolution.v1",
    "id": "first",
    "summary": "Cleared the cache",
    "scripts": [{"name": "run", "path": "./run.sh"}],
    "skills": [{"name": "zeta", "path": "alias.md", "media_type": "text/markdown", "sha256": ")" + fixDigest + R"("},
               {"name": "alpha", "path": "skills//fix.md"}],
    "assets": [{"name": "diagram", "path": "assets/x/../diagram.png"}],
    "credentials": [{"name": "token", "provider": "gh", "scopes": ["repo"], "key_id": "k1", "ciphertext": "Y2lwaGVy"}],
    "metadata": {"z": 1, "a": {"y": 2, "b": 3}}
  })");

  auto r = loadResolutions(Root(), id);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  // Manifests come in file name order, so a.json is first although b.JSON was written before it.
  // The extension is matched without regard to case.
  const Resolution& first = (*r)[0];
  EXPECT_EQ(first.Status, "resolved");
  EXPECT_EQ(first.Manifest.ErrorEventID, id);  // filled in
  std::vector<std::string> order;
  for (const Resource& res : first.Resources) order.push_back(res.Kind + "/" + res.Name + "@" + res.Path);
  // Resources are sorted by kind and then by name, so alpha precedes zeta although the manifest
  // lists them the other way round. Index 3 below relies on this. A linked file keeps the path of
  // the link, alias.md, not of its target.
  ASSERT_EQ(order, (std::vector<std::string>{"asset/diagram@assets/diagram.png", "script/run@run.sh",
                                             "skill/alpha@skills/fix.md", "skill/zeta@alias.md"}));
  EXPECT_EQ(first.Resources[3].Content, "use the cache");  // read through the link
  EXPECT_EQ(first.Resources[3].SHA256, fixDigest);
  EXPECT_EQ((*r)[1].Manifest.ID, "second");
  EXPECT_EQ((*r)[1].Manifest.ErrorEventID, id);

  // The stored record: keys in order, metadata sorted, contents in Base64.
  EXPECT_EQ(base::json::ToJSON((*r)[1]),
            R"({"status":"resolved","manifest":{"schema_version":"talmo.error-resolution.v1","id":"second",)"
            R"("error_event_id":"sha256:0a1b","summary":"again"},"resources":[]})");
  const std::string json = base::json::ToJSON(first);
  // The digest of diagram.png is filled in although its reference gave none, and UE5H is Base64
  // for the three bytes "PNG".
  EXPECT_NE(json.find(R"("credentials":[{"name":"token","provider":"gh","scopes":["repo"],"key_id":"k1","ciphertext":"Y2lwaGVy"}],)"
                      R"("metadata":{"a":{"b":3,"y":2},"z":1}},"resources":[{"kind":"asset","name":"diagram",)"
                      R"("path":"assets/diagram.png","sha256":")" + vuz_core::sha256Hex("PNG") + R"(","content":"UE5H"},)"),
            std::string::npos)
      << json;
}

TEST_F(ResolutionsTest, RefusesBadManifestsAndResources) {
  const std::string id = "E1";
  const stdfs::path dir = EventDir(id);
  Write(dir / "ok.txt", "ok");
  stdfs::create_directories(dir / "sub");
  Write(tmp_.path() / "secret.txt", "outside");
  // A valid manifest, so that when it is linked in at the end, its location is the only reason
  // left to refuse it.
  Write(tmp_.path() / "outside.json", R"({"schema_version":"talmo.error-resolution.v1","id":"x","summary":"y"})");
  stdfs::create_symlink(tmp_.path() / "secret.txt", dir / "leak.txt");
  // Left open after a comma: each case adds its remaining members and the closing brace.
  const std::string head = R"({"schema_version":"talmo.error-resolution.v1","id":"r","summary":"s",)";
  // "escapes" is decided from the path text, before the disk is consulted: "../secret.txt" would
  // name a file in the resolutions directory that was never written, yet the error is not a
  // missing file. Likewise "sub/../../x" normalises to "../x". "resolves outside" needs the link
  // to be followed, so leak.txt passes the first check and fails the second.
  const struct {
    const char* name;
    std::string manifest;
    std::string want;
  } cases[] = {
      {"unknown key", head + R"("extra":1})", "decode resolution r.json: json: unknown field \"extra\""},
      {"unknown key in a reference", head + R"("skills":[{"name":"a","path":"ok.txt","size":2}]})",
       "decode resolution r.json: json: unknown field \"size\""},
      {"unknown key in an envelope", head + R"("credentials":[{"name":"a","key_id":"k","ciphertext":"c","iv":"x"}]})",
       "decode resolution r.json: json: unknown field \"iv\""},
      {"not JSON", "{\"id\":", "decode resolution r.json: unexpected end of JSON input"},
      {"empty", " \n", "decode resolution r.json: EOF"},
      {"wrong type", head + R"("skills":"ok.txt"})",
       "decode resolution r.json: field \"skills\": json: cannot unmarshal string into value of type list"},
      {"schema", R"({"schema_version":"talmo.error-resolution.v2","id":"r","summary":"s"})",
       "resolution r.json uses unsupported schema \"talmo.error-resolution.v2\""},
      {"no summary", R"({"schema_version":"talmo.error-resolution.v1","id":"r"})",
       "resolution r.json requires id and summary"},
      {"other event", head + R"("error_event_id":"E2"})", "resolution r.json targets error \"E2\", expected \"E1\""},
      {"envelope", head + R"("credentials":[{"name":"a","key_id":"k"}]})",
       "resolution r.json contains an incomplete encrypted credential envelope"},
      {"no path", head + R"("capabilities":[{"name":"a","path":""}]})",
       "resolution r.json: capability resource requires name and path"},
      {"dot-dot", head + R"("assets":[{"name":"a","path":"../secret.txt"}]})",
       "resolution r.json: asset resource \"a\" escapes its resolution directory"},
      {"normalises out", head + R"("assets":[{"name":"a","path":"sub/../../x"}]})",
       "resolution r.json: asset resource \"a\" escapes its resolution directory"},
      {"absolute", head + R"("scripts":[{"name":"a","path":"/etc/hostname"}]})",
       "resolution r.json: script resource \"a\" escapes its resolution directory"},
      {"link outside", head + R"("skills":[{"name":"a","path":"leak.txt"}]})",
       "resolution r.json: skill resource \"a\" resolves outside its resolution directory"},
      {"directory", head + R"("skills":[{"name":"a","path":"sub"}]})",
       "resolution r.json: skill resource \"a\" is not a regular file"},
      {"the directory itself", head + R"("skills":[{"name":"a","path":"."}]})",
       "resolution r.json: skill resource \"a\" is not a regular file"},
      {"hash", head + R"("skills":[{"name":"a","path":"ok.txt","sha256":"sha256:00"}]})",
       "resolution r.json: skill resource \"a\" hash mismatch"},
      {"missing", head + R"("skills":[{"name":"a","path":"gone.txt"}]})",
       "resolution r.json: lstat " + (dir / "gone.txt").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same r.json, so the directory holds one manifest at a time and the
    // messages can name it.
    Write(dir / "r.json", c.manifest);
    auto r = loadResolutions(Root(), id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }

  // A manifest is copied into the artifact too: a link to one outside the directory is refused.
  stdfs::remove(dir / "r.json");
  stdfs::create_symlink(tmp_.path() / "outside.json", dir / "r.json");
  auto r = loadResolutions(Root(), id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "resolution r.json resolves outside its resolution directory");
}

TEST_F(ResolutionsTest, EventIDWithoutSafeCharactersHasNoDirectory) {
  // "..." made safe is empty; the manifests of the resolutions directory itself are not its own.
  Write(root_ / "stray.json", R"({"schema_version":"talmo.error-resolution.v1","id":"x","summary":"y"})");
  // Joining an empty name to root_ would give root_ itself, where stray.json would be picked up as
  // if it belonged to this event.
  auto r = loadResolutions(Root(), "...");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Status, "unresolved");
  // The prefix is followed by the safe form of the ID, which is empty here, so nothing comes after
  // the dash.
  EXPECT_EQ((*r)[0].Manifest.ID, "unresolved-");
}

// A missing directory means that nothing is registered and gives the placeholder. Other listing
// errors must reach the caller, or a broken tree would look like an event without resolutions.
TEST_F(ResolutionsTest, ListingErrorOtherThanAbsence) {
  Write(root_ / "E1", "a file where the event's directory should be");
  auto r = loadResolutions(Root(), "E1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not a directory"), std::string::npos) << r.error().Text();
}

TEST(ResolutionRecordsTest, RoundTrip) {
  // The values are matched to fields by position, so adding or moving a field in these structs
  // means changing this list. Some references leave their last two strings empty, to cover both
  // the filled and the blank form.
  ResolutionManifest m{"talmo.error-resolution.v1", "id", "E1", "sum", {{"n", "p", "t", "sha256:1"}}, {{"c", "q", "", ""}},
                       {{"a", "r", "", ""}}, {{"s", "t", "", ""}}, {{"n", "pr", {"x"}, "k", "c"}},
                       *base::json::Parse(R"({"k":1})")};
  EXPECT_TRUE(base::json::CheckRoundTrip(m));
  // The content is two control bytes rather than text, which the Base64 form has to carry
  // unchanged.
  EXPECT_TRUE(base::json::CheckRoundTrip(Resolution{"resolved", m, {{"skill", "n", "p", "t", "sha256:1", "\x01\x02"}}}));
}

}  // namespace
}  // namespace talmo::vuz_artifact

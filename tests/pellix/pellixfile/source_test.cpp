/*
 * Tests how a package is found and how one is packed. Addresses on the GitHub host are parsed into
 * owner, repository, ref and subdirectory, downloaded from a local fake server, unpacked, and
 * loaded from the agent's directory; local directories and archives go through the same
 * loadPellixfile. Successful GitHub loads keep a temporary directory until their cleanup is
 * called, while failed ones must remove it themselves. The packing tests cover output naming,
 * self-exclusion, replacement of an older archive and file mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "pellix/pellixfile/archive.h"
#include "pellix/pellixfile/compress.h"
#include "pellix/pellixfile/source.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "test_util.h"

namespace pellix::pellixfile {
namespace {

namespace stdfs = std::filesystem;
namespace fs = talmo::base::fs;
namespace url = talmo::base::url;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::ScopedEnv;
using testing::MakePackage;
using testing::Put;
using testing::TarEnd;
using testing::TarEntry;

template <class T>
std::string SourceErr(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

TEST(GitHubURL, Parsing) {
  struct Case {
    std::string address;
    std::string owner, repo, ref, sub, err;
  };
  // After "tree" one segment is the ref, split off before percent-decoding: "feat/x/agents" gives
  // ref "feat", and a branch with a slash must be written "feat%2Fx". "tree" with nothing after it
  // is an ordinary directory. Backslashes count as slashes, so "a%5C..%5Cb" reduces to "b". Dots
  // that climb above the repository are refused, encoded or not. A repository called ".git" is
  // empty once its suffix is removed.
  const Case cases[] = {
      {"https://github.com/o/r", "o", "r", "HEAD", "", ""},
      {"https://github.com/o/r.git/", "o", "r", "HEAD", "", ""},
      {"https://github.com/o/r/tree/main/agents/x", "o", "r", "main", "agents/x", ""},
      {"https://github.com/o/r/agents/x?q=1#f", "o", "r", "HEAD", "agents/x", ""},
      {"https://github.com/o/r/tree", "o", "r", "HEAD", "tree", ""},
      {"https://github.com/o/r/tree/feat/x/agents", "o", "r", "feat", "x/agents", ""},
      {"https://github.com/o/r/tree/feat%2Fx/agents", "o", "r", "feat/x", "agents", ""},
      {"https://github.com/o/r/a/../b", "o", "r", "HEAD", "b", ""},
      {"https://github.com/o/r/a%5C..%5Cb", "o", "r", "HEAD", "b", ""},
      {"https://github.com/o/r/tree//x", "", "", "", "", "invalid GitHub agent URL"},
      {"https://github.com/o/.git", "", "", "", "", "invalid GitHub agent URL"},
      {"https://github.com/o", "", "", "", "", "GitHub agent URL must include an owner and repository"},
      {"https://github.com//r", "", "", "", "", "GitHub agent URL must include an owner and repository"},
      {"https://github.com/o/r/a/../../b", "", "", "", "", "unsafe GitHub agent path \"a/../../b\""},
      {"https://github.com/o/r/%2E%2E/x", "", "", "", "", "unsafe GitHub agent path \"../x\""},
  };
  for (const Case& c : cases) {
    auto u = url::Parse(c.address);
    ASSERT_TRUE(u) << c.address;
    auto g = parseGitHubAgentURL(*u);
    if (!c.err.empty()) {
      EXPECT_EQ(SourceErr(g), c.err) << c.address;
      continue;
    }
    ASSERT_TRUE(g) << c.address << ": " << SourceErr(g);
    EXPECT_EQ(g->owner, c.owner) << c.address;
    EXPECT_EQ(g->repo, c.repo) << c.address;
    EXPECT_EQ(g->ref, c.ref) << c.address;
    EXPECT_EQ(g->sub_path, c.sub) << c.address;
  }
  EXPECT_EQ(defaultGitHubArchiveURL("o", "r", "feat/x"), "https://github.com/o/r/archive/feat%2Fx.tar.gz");
  // The dots are escaped as well; left plain, they would be taken as a step up and drop the owner
  // from the path.
  EXPECT_EQ(defaultGitHubArchiveURL("o", "..", "main"), "https://github.com/o/%2E%2E/archive/main.tar.gz");
}

// A repository archive as the host serves it: a pax global header, then everything inside one
// top directory.
std::string RepoArchive(bool valid_manifest = true) {
  // The invalid form declares format 3, so the download and unpacking succeed and the failure
  // comes from the manifest check. In the header record below, 52 is the record's own full length:
  // "52 comment=" is 11 bytes, then 40 digits and a newline.
  std::string manifest = valid_manifest ? R"({"pellixfile":1,"name":"x-agent","version":"0.1"})" : R"({"pellixfile":3})";
  std::string tar = TarEntry("pax_global_header", 'g', 52, "52 comment=0123456789012345678901234567890123456789\n") +
                    TarEntry("r-main/", '5', 0) + TarEntry("r-main/README.md", '0', 3, "hi\n") +
                    TarEntry("r-main/agents/x/manifest.json", '0', manifest.size(), manifest) +
                    TarEntry("r-main/agents/x/AGENT.md", '0', 6, "Be x.\n") + TarEnd();
  return *Gzip(tar);
}

class GitHubSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points temporary files at a directory owned by this test, so that Leftovers counts only what
    // this test's loads created.
    env.Set("TMPDIR", tmp.path().string());
    server = FakeHttpServer::Start();
    // The address builder is a process-wide hook. It is saved here and put back in TearDown, or
    // later tests would keep calling a lambda bound to a fixture that no longer exists.
    saved = githubArchiveURL;
    githubArchiveURL = [this](const std::string& o, const std::string& r, const std::string& ref) {
      return server->url() + "/" + o + "/" + r + "/archive/" + url::SegmentEscape(ref) + ".tar.gz";
    };
  }
  void TearDown() override { githubArchiveURL = saved; }

  // Counts entries carrying the loader's temporary prefix by adding each true comparison as one.
  size_t Leftovers() const {
    size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(tmp.path())) n += e.path().filename().string().starts_with("pellixfile-");
    return n;
  }
  Reply Archive(std::string body) {
    Reply r;
    r.body = std::move(body);
    r.content_type = "application/x-gzip";
    return r;
  }

  fs::TempDir tmp;
  ScopedEnv env;
  std::unique_ptr<FakeHttpServer> server;
  decltype(githubArchiveURL) saved;
};

TEST_F(GitHubSource, LoadsAgentDirectoryWithDirectoryDigest) {
  server->On("GET", "/o/r/archive/main.tar.gz", {Archive(RepoArchive())});
  // Scheme and host are matched without regard to case, while the path is used as written in the
  // request.
  auto loaded = loadPellixfile("HTTPS://GITHUB.COM/o/r/tree/main/agents/x");
  ASSERT_TRUE(loaded) << SourceErr(loaded);
  EXPECT_EQ(loaded->pf.Manifest.Name, "x-agent");
  EXPECT_TRUE(loaded->pf.Dir.ends_with("/r-main/agents/x"));
  fs::TempDir same;
  Put(same.path() / "manifest.json", R"({"pellixfile":1,"name":"x-agent","version":"0.1"})");
  Put(same.path() / "AGENT.md", "Be x.\n");
  // The digest covers the agent's directory only. The README elsewhere in the repository and the
  // way the download was compressed do not affect it, so a local copy of the two files gives the
  // same value.
  EXPECT_EQ(loaded->pf.Digest, digestDirectory(same.path().string()).value_or("?"));
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "pellix");
  EXPECT_EQ(Leftovers(), 1u);
  // The unpacked files have to outlive the load, since Dir points into them; removing them is left
  // to the caller, through this function.
  loaded->cleanup();
  EXPECT_EQ(Leftovers(), 0u);
}

// A failed load returns no cleanup function, so nobody else could remove its temporary directory.
// The rows fail at different stages: the HTTP status, the gzip header, and the manifest after
// unpacking.
TEST_F(GitHubSource, FailuresLeaveNothingBehind) {
  server->On("GET", "/o/r/archive/HEAD.tar.gz", {Reply::Text(404, "Not Found")});
  server->On("GET", "/o/bad/archive/HEAD.tar.gz", {Archive(RepoArchive(false))});
  server->On("GET", "/o/text/archive/HEAD.tar.gz", {Reply::Text(200, "not gzip at all")});
  EXPECT_EQ(SourceErr(loadPellixfile("https://github.com/o/r/agents/x")), "download GitHub repository: HTTP 404");
  EXPECT_EQ(SourceErr(loadPellixfile("https://github.com/o/bad/agents/x")),
            "GitHub agent o/bad/agents/x: unsupported pellixfile version 3");
  EXPECT_EQ(SourceErr(loadPellixfile("https://github.com/o/text")), "read GitHub archive: gzip: invalid header");
  EXPECT_TRUE(SourceErr(loadPellixfile("https://github.com/o/bad")).starts_with("GitHub agent o/bad/: manifest.json is required: "));
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(GitHubSource, OverLimitBodyIsRefused) {
  std::string archive = RepoArchive();
  // The archive in front is valid and the excess is 4096 bytes against an allowance of 100, so the
  // refusal can only be due to size. The limit is a parameter so that a small body can test it;
  // the message names 100 MiB whatever the limit.
  server->On("GET", "/big.tar.gz", {Archive(archive + std::string(4096, 'x'))});
  fs::TempDir dest;
  uint64_t limit = archive.size() + 100;
  EXPECT_EQ(SourceErr(downloadGitHubArchive(server->url() + "/big.tar.gz", dest.path().string(), limit)),
            "GitHub archive exceeds 100 MiB compressed size limit");
  // Nothing was unpacked, although the front of the body held a complete archive.
  EXPECT_TRUE(stdfs::is_empty(dest.path()));
  // A body that stays under the limit is read whole.
  server->On("GET", "/ok.tar.gz", {Archive(archive)});
  EXPECT_TRUE(downloadGitHubArchive(server->url() + "/ok.tar.gz", dest.path().string(), limit));
}

TEST_F(GitHubSource, OtherHostsRefused) {
  for (std::string host : {"gitlab.com", "api.github.com"}) {
    EXPECT_EQ(SourceErr(loadPellixfile("https://" + host + "/o/r")),
              "unsupported pellixfile URL host \"" + host + "\"; only github.com agent directories are supported");
  }
  // The host is judged before any request goes out; a subdomain such as api.github.com is no match
  // either.
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(LocalSource, DirectoryAndArchiveAndMissing) {
  fs::TempDir tmp;
  EXPECT_EQ(SourceErr(loadPellixfile((tmp.path() / "nope").string())),
            "stat " + (tmp.path() / "nope").string() + ": no such file or directory");
  // An archive whose files sit inside one top directory has no manifest at its top.
  Put(tmp.path() / "nested.pellix", *Gzip(TarEntry("pkg/manifest.json", '0', 2, "{}") + TarEnd()));
  // The single top directory is stepped into only for GitHub downloads. A local archive must have
  // its manifest at the root.
  EXPECT_TRUE(SourceErr(loadPellixfile((tmp.path() / "nested.pellix").string())).starts_with("manifest.json is required: "));
}

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg = stdfs::canonical(tmp.path());
    MakePackage(pkg, R"(, "permissions": {"fs": {"read": ["${workspace}"]}, "bash": {"mode": "allowlist", "allow": ["git", "make"]}})");
    Put(pkg / "skills" / "s" / "SKILL.md", "skill");
  }
  fs::TempDir tmp;
  stdfs::path pkg;
  ScopedEnv env;
};

TEST_F(PackTest, PackVerifyInspectRoundTrip) {
  std::ostringstream out;
  std::string archive = (pkg / "dist" / "agent.PELLIX").string();
  stdfs::create_directories(pkg / "dist");
  // The output goes inside the directory being packed, so the writer must leave its own file out
  // of the tar.
  ASSERT_TRUE(pellixPack(pkg.string(), archive, out));
  // The suffix test is case-sensitive: "agent.PELLIX" does not count as having it and becomes
  // "agent.PELLIX.pellix".
  std::string file = archive + ".pellix";
  std::string digest = Sha256Hex(testing::Slurp(file));
  EXPECT_EQ(out.str(), "wrote " + file + "\ndigest sha256:" + digest + "\n");

  auto from_archive = loadPellixfile(file);
  ASSERT_TRUE(from_archive) << SourceErr(from_archive);
  EXPECT_EQ(from_archive->pf.Digest, digest);
  EXPECT_EQ(testing::Slurp(stdfs::path(from_archive->pf.Dir) / "skills" / "s" / "SKILL.md"), "skill");
  from_archive->cleanup();

  std::ostringstream dir_view, archive_view;
  ASSERT_TRUE(pellixInspect(pkg.string(), dir_view));
  std::string dir_digest = digestDirectory(pkg.string()).value_or("?");
  // The two digests cover different things: the compressed file here, the tar of the directory
  // there, which by now also contains the packed archive.
  EXPECT_NE(dir_digest, digest);
  EXPECT_EQ(dir_view.str(),
            "name: repo-auditor\nversion: 1.2.0\ndescription: Audits repos\ndigest: sha256:" + dir_digest +
                "\n\npermissions:\n  fs read: ${workspace}\n  fs write: none\n  bash: allowlist (git, make)\n"
                "\nfiles:\n  AGENT.md\n  dist/\n  dist/agent.PELLIX.pellix\n  manifest.json\n  skills/\n  skills/s/\n"
                "  skills/s/SKILL.md\n");
  ASSERT_TRUE(pellixInspect(file, archive_view));
  EXPECT_NE(archive_view.str().find("digest: sha256:" + digest + "\n"), std::string::npos);
  // The archive lists dist/ but goes straight on to manifest.json, so the directory was packed
  // without the output file. The directory view above does show that file.
  EXPECT_NE(archive_view.str().find("\nfiles:\n  AGENT.md\n  dist/\n  manifest.json\n  skills/\n"), std::string::npos);
}

TEST_F(PackTest, DefaultOutputInCurrentDirectoryLeavesItselfOut) {
  env.Chdir(pkg);
  std::ostringstream first, second;
  // With no output name, the manifest's name is used and the file lands in the current directory,
  // here the package itself.
  ASSERT_TRUE(pellixPack(".", "", first));
  EXPECT_TRUE(first.str().starts_with("wrote repo-auditor.pellix\n"));
  ASSERT_TRUE(pellixPack(".", "", second));
  EXPECT_EQ(first.str(), second.str());  // the first archive is not packed into the second
  std::ostringstream tar_named;
  ASSERT_TRUE(pellixPack(".", "agent.tar", tar_named));
  // The suffix is appended to another extension, not put in its place.
  EXPECT_TRUE(stdfs::exists(pkg / "agent.tar.pellix"));
}

// Packing replaces the output only once the new archive is complete: a failed pack leaves the
// earlier archive as it was, no temporary file behind, and prints nothing.
TEST_F(PackTest, FailedPackKeepsEarlierArchive) {
  fs::TempDir outdir;
  std::string archive = (outdir.path() / "a.pellix").string();
  std::ostringstream ok;
  ASSERT_TRUE(pellixPack(pkg.string(), archive, ok));
  std::string before = testing::Slurp(archive);
  // The name sorts last, so the other entries have been processed by the time the link is met; the
  // failure comes in the middle of the work, not before it.
  stdfs::create_symlink("AGENT.md", pkg / "zz-link");
  std::ostringstream out;
  EXPECT_EQ(SourceErr(pellixPack(pkg.string(), archive, out)),
            "symlinks are not supported in pellixfiles: " + (pkg / "zz-link").string());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(testing::Slurp(archive), before);
  size_t files = 0;
  // Exactly one regular file means that the abandoned temporary output is gone.
  for (const auto& e : stdfs::directory_iterator(outdir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(PackTest, ArchiveModeFollowsTheCreationMask) {
  fs::TempDir outdir;
  mode_t old = ::umask(027);
  std::ostringstream out;
  // The result is held until the mask is restored. An assertion at this point could return early
  // and leave 027 in force for the tests that follow.
  auto r = pellixPack(pkg.string(), (outdir.path() / "a").string(), out);
  ::umask(old);
  ASSERT_TRUE(r) << SourceErr(r);
  struct stat st;
  ASSERT_EQ(::stat((outdir.path() / "a.pellix").c_str(), &st), 0);
  // The mask takes 027 off the usual 0666, which leaves 0640; a temporary file kept at owner-only
  // mode would show 0600 instead.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(PermissionSummary, Lines) {
  tools::PermissionSet p;
  // Empty lists and an unset bash mode print as "none", so the consent question shows all three
  // lines whatever the manifest leaves out.
  EXPECT_EQ(permissionSummary(p), "  fs read: none\n  fs write: none\n  bash: none\n");
  p.fs.read = {"/w", "/d"};
  p.bash.mode = "ask";
  EXPECT_EQ(permissionSummary(p), "  fs read: /w, /d\n  fs write: none\n  bash: ask\n");
}

}  // namespace
}  // namespace pellix::pellixfile

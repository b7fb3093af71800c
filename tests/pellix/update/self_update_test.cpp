/*
 * Runs the update command from start to end against a fake release server and a throwaway
 * installation in a temporary directory. A run asks for the latest release, downloads the checksum
 * list and then the archive, verifies and extracts it, and swaps the binary while keeping the old
 * one beside it. The tests compare the full output and the files left in the binary's directory,
 * so a changed message or a stray file fails them. Further tests call the replacing, extracting
 * and quoting helpers directly.
 */
#include "pellix/update/self_update.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::update {
namespace {

namespace bfs = talmo::base::fs;
namespace stdfs = std::filesystem;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

// Gives the digest as hex text, the form in which checksums.txt lists it.
std::string Sha256Hex(std::string_view data) {
  auto d = talmo::base::crypto::Sha256Sum(data);
  return talmo::base::encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("GITHUB_TOKEN");
    srv_ = FakeHttpServer::Start();
    // The endpoints can only be filled in once the server runs, because its URL is part of both.
    env.endpoints = ReleaseEndpoints{srv_->url() + "/repos/o/r", srv_->url() + "/o/r/releases"};
    env.home = (dir_.path() / "home").string();
    // The binary gets a directory of its own, apart from the home and the archive files, so that
    // BinDir() shows just what an update leaves there.
    stdfs::create_directories(dir_.path() / "bin");
    env.executable = (dir_.path() / "bin" / "pellix").string();
    ASSERT_TRUE(bfs::WriteFile(env.executable, "old-binary", 0755, true).has_value());
    // The command writes through these pointers into the fixture's streams. The text adds up over
    // several runs, so a test that checks a later run clears the stream first.
    env.out = &out_;
    env.err = &err_;
    // Asked from the code under test, so the tests publish the archive under the same name the
    // command will look for.
    asset_ = releaseAssetName("1.3.0")->name;
    srv_->On("GET", "/repos/o/r/releases/latest",
             {Reply::Json(200, R"({"tag_name":"v1.3.0","html_url":")" + srv_->url() +
                                   R"(/o/r/releases/tag/v1.3.0/"})")});
  }

  // A release archive holding `files` (name, content) at its top.
  std::string Archive(const std::vector<std::pair<std::string, std::string>>& files) {
    const stdfs::path stage = dir_.path() / "stage";
    // Starts from an empty directory, so a second call in one test does not find files of the
    // first.
    stdfs::remove_all(stage);
    stdfs::create_directories(stage);
    talmo::base::proc::Command tar;
    // With -C the names are taken relative to the stage directory, which puts the files at the top
    // of the archive and not under a temporary path.
    tar.argv = {"tar", "-czf", (dir_.path() / "a.tgz").string(), "-C", stage.string()};
    for (const auto& [name, content] : files) {
      EXPECT_TRUE(bfs::WriteFile(stage / name, content, 0755).has_value());
      tar.argv.push_back(name);
    }
    EXPECT_TRUE(talmo::base::proc::Run(talmo::base::Context::Background(), tar).has_value());
    return *bfs::ReadFile(dir_.path() / "a.tgz");
  }
  // Serves the archive and its checksum list as given, without checking that they match, so a test
  // can publish a wrong list. Calling it again changes what the next run downloads.
  void Publish(const std::string& archive, const std::string& sums) {
    srv_->On("GET", "/o/r/releases/download/v1.3.0/" + asset_, {Reply::Text(200, archive)});
    srv_->On("GET", "/o/r/releases/download/v1.3.0/checksums.txt", {Reply::Text(200, sums)});
  }
  // A missing binary reads as "<missing>", so a comparison fails with a clear text where taking
  // the value directly would not be valid.
  std::string Installed() { return bfs::ReadFile(env.executable).value_or("<missing>"); }
  std::vector<std::string> BinDir() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_.path() / "bin")) names.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  bfs::TempDir dir_{"pellix-selfupdate"};
  talmo::testsupport::ScopedEnv env_;
  std::unique_ptr<FakeHttpServer> srv_;
  std::ostringstream out_, err_;
  std::string asset_;
  // The settings handed to the command; env_ with the underscore holds the changes to the process
  // environment.
  UpdateEnv env;
};

TEST_F(SelfUpdateTest, InstallsTheVerifiedReleaseBinary) {
  // An extension the pass would report on: without --with-extensions it is left alone.
  const stdfs::path ext = stdfs::path(env.home) / "extensions" / "quiet";
  stdfs::create_directories(ext);
  ASSERT_TRUE(bfs::WriteFile(ext / "extension.json", R"({"name":"quiet","enabled":false})").has_value());
  const std::string archive = Archive({{"pellix", "new-binary"}, {"README", "x"}});
  // The first entry belongs to another file, so the digest has to be picked by name and not by
  // position.
  Publish(archive, "deadbeef  other.tar.gz\n" + Sha256Hex(archive) + "  " + asset_ + "\n");
  auto r = runUpdateCommandWith({"update"}, "1.2.3 (abc)", env);
  // The outer value tells whether the words were an update command at all, the inner one whether
  // that command succeeded.
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().Text();
  // The command prints the resolved path. If the temporary directory is reached through a symbolic
  // link, the path in env.executable would not match the output.
  const std::string target = stdfs::canonical(env.executable).string();
  EXPECT_EQ(out_.str(), "pellix update: querying latest release...\n"
                        "pellix update: 1.2.3 -> 1.3.0\n"
                        "pellix update: release page " + srv_->url() + "/o/r/releases/tag/v1.3.0/\n"
                        "pellix update: target asset " + asset_ + "\n"
                        "pellix update: downloading checksums.txt...\n"
                        "pellix update: downloading archive...\n"
                        "pellix update: verifying checksum...\n"
                        "pellix update: extracting...\n"
                        "pellix update: replacing " + target + "\n"
                        "pellix update: installed 1.3.0\n"
                        "pellix update: extensions left as they are; `pellix update --with-extensions` pulls their checkouts\n");
  EXPECT_EQ(Installed(), "new-binary");
  // The replaced binary is kept under the same name with ".old" added, which leaves a way back to
  // it.
  EXPECT_EQ(*bfs::ReadFile(env.executable + ".old"), "old-binary");
  // Nothing staged is left beside the binary.
  EXPECT_EQ(BinDir(), (std::vector<std::string>{"pellix", "pellix.old"}));
  struct stat st {};
  ASSERT_EQ(::stat(env.executable.c_str(), &st), 0);
  // The mask removes the file type bits, which stat returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SelfUpdateTest, ABadOrMissingChecksumStopsBeforeAnythingIsInstalled) {
  const std::string archive = Archive({{"pellix", "new-binary"}});
  const std::string wrong = Sha256Hex("something else");
  // The archive itself is intact and only the listed digest is wrong, so the failure can come from
  // the comparison alone.
  Publish(archive, wrong + "  " + asset_ + "\n");
  auto r = runUpdateCommandWith({"update"}, "1.2.3", env);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().Text(),
            "checksum mismatch for " + asset_ + ": got " + Sha256Hex(archive) + ", want " + wrong);
  EXPECT_EQ(Installed(), "old-binary");
  // Not even an ".old" copy exists, so the run stopped before it touched the installation.
  EXPECT_EQ(BinDir(), (std::vector<std::string>{"pellix"}));

  // The name in the first field does not count.
  Publish(archive, asset_ + "  " + Sha256Hex(archive) + "\n");
  auto swapped = runUpdateCommandWith({"update"}, "1.2.3", env);
  ASSERT_FALSE(swapped->has_value());
  EXPECT_EQ(swapped->error().Text(), "checksum for " + asset_ + " not listed in checksums.txt");
  // The list is read before the archive is downloaded. The second run finds no entry for the asset
  // and ends there, which leaves the count at 1.
  EXPECT_EQ(srv_->RequestCount("/o/r/releases/download/v1.3.0/" + asset_), 1u);  // only the first run fetched it

  // Upper-case digests match.
  std::string upper = Sha256Hex(archive);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Lists the asset twice, once with the star that sha256sum puts before a name in binary mode and
  // once after a tab. A match on either line lets the update go on.
  Publish(archive, upper + " *" + asset_ + "\n" + upper + "\t" + asset_ + "\n");
  auto ok = runUpdateCommandWith({"update"}, "1.2.3", env);
  ASSERT_TRUE(ok->has_value()) << ok->error().Text();
  EXPECT_EQ(Installed(), "new-binary");
}

TEST_F(SelfUpdateTest, AnArchiveWithoutTheBinaryOrADownloadFailureInstallsNothing) {
  const std::string archive = Archive({{"other", "x"}});
  // The digest is right, so the run gets past verification and fails only when it looks for the
  // binary among the extracted files.
  Publish(archive, Sha256Hex(archive) + "  " + asset_ + "\n");
  auto r = runUpdateCommandWith({"update"}, "1.2.3", env);
  ASSERT_FALSE(r->has_value());
  // Only the start is compared, because the message goes on with the path where the binary was
  // expected.
  EXPECT_TRUE(r->error().Text().starts_with("extracted archive does not contain a pellix binary at "))
      << r->error().Text();
  // Replaces the checksum reply alone; the archive from above is still served, but the run ends
  // before it is needed.
  srv_->On("GET", "/o/r/releases/download/v1.3.0/checksums.txt", {Reply::Text(404, "no")});
  auto missing = runUpdateCommandWith({"update"}, "1.2.3", env);
  ASSERT_FALSE(missing->has_value());
  EXPECT_EQ(missing->error().Text(),
            "download checksums: GET " + srv_->url() + "/o/r/releases/download/v1.3.0/checksums.txt: HTTP 404");
  EXPECT_EQ(Installed(), "old-binary");
}

TEST_F(SelfUpdateTest, DevelopmentBuildsAreRefused) {
  // For a development build --check succeeds and only prints a note, while a plain update is an
  // error. The version "dev" is reported as 0.0.0 in the second case.
  auto check = runUpdateCommandWith({"update", "--check"}, "0.0.0", env);
  ASSERT_TRUE(check->has_value());
  EXPECT_EQ(out_.str(), "pellix: dev build (version 0.0.0) — `pellix update` is disabled\n");
  auto r = runUpdateCommandWith({"update"}, "dev", env);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().Text(),
            "dev build (version 0.0.0): `pellix update` is disabled. Build a release tag or download from " +
                env.endpoints.releases_page);
  // A development build is refused before the release server is asked.
  EXPECT_EQ(srv_->RequestCount(), 0u);
  EXPECT_EQ(Installed(), "old-binary");
}

TEST_F(SelfUpdateTest, CheckReportsWithoutInstalling) {
  // Words after --check have no effect, and the build suffix is left out of the printed version.
  ASSERT_TRUE(runUpdateCommandWith({"update", "--check", "ignored"}, "1.2.3 (abc)", env)->has_value());
  EXPECT_EQ(out_.str(), "pellix 1.2.3 -> 1.3.0 available\n  release: " + srv_->url() +
                            "/o/r/releases/tag/v1.3.0/\n  run 'pellix update' to install\n");
  out_.str("");
  ASSERT_TRUE(runUpdateCommandWith({"update", "--check"}, "1.3.0", env)->has_value());
  EXPECT_EQ(out_.str(), "pellix 1.3.0 is up to date (latest: 1.3.0)\n");
  out_.str("");
  // The running version is above the latest 1.3.0. That counts as up to date, so an update never
  // goes back to the older release, and the version is printed with its "v" as given.
  ASSERT_TRUE(runUpdateCommandWith({"update"}, "v1.4.0", env)->has_value());
  EXPECT_EQ(out_.str(), "pellix update: querying latest release...\npellix v1.4.0 is already up to date.\n");
  EXPECT_EQ(Installed(), "old-binary");

  srv_->On("GET", "/repos/o/r/releases/latest", {Reply::Json(502, "{}")});
  auto down = runUpdateCommandWith({"update", "--check"}, "1.2.3", env);
  ASSERT_FALSE(down->has_value());
  EXPECT_EQ(down->error().Text(), "query latest release: github api 502");
}

TEST_F(SelfUpdateTest, WordsAndHelp) {
  // An empty outer result means that the words are not for this command, which differs from an
  // update that failed.
  EXPECT_FALSE(runUpdateCommandWith({"ext"}, "1.2.3", env).has_value());
  EXPECT_FALSE(runUpdateCommandWith({}, "1.2.3", env).has_value());
  for (const char* h : {"-h", "help", "--help"}) {
    // Cleared in each round, since the help text would otherwise add up and match only the first
    // time.
    err_.str("");
    ASSERT_TRUE(runUpdateCommandWith({"update", h}, "1.2.3", env)->has_value());
    EXPECT_EQ(err_.str(), UpdateHelpText());
  }
  err_.str("");
  auto bad = runUpdateCommandWith({"update", "--force"}, "1.2.3", env);
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(bad->error().Text(), "unknown update flag: --force");
  // An unknown flag returns the error and also prints the help, on the error stream and not on the
  // normal output.
  EXPECT_EQ(err_.str(), UpdateHelpText());
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

TEST_F(SelfUpdateTest, ExtensionsArePulledOnlyWhenAskedFor) {
  const stdfs::path ext = stdfs::path(env.home) / "extensions" / "quiet";
  stdfs::create_directories(ext);
  ASSERT_TRUE(bfs::WriteFile(ext / "extension.json", R"({"name":"quiet","enabled":false})").has_value());
  // The binary is already at the latest version, so this also shows that the extension pass does
  // not depend on a new binary being installed. A disabled extension counts as skipped, not as
  // failed.
  ASSERT_TRUE(runUpdateCommandWith({"update", "--with-extensions"}, "1.3.0", env)->has_value());
  EXPECT_EQ(out_.str(),
            "pellix update: querying latest release...\n"
            "pellix 1.3.0 is already up to date.\n"
            "\n"
            "pellix update: updating extensions...\n"
            "  quiet                           skipped: disabled\n"
            "pellix update: extensions: 0 updated, 0 up-to-date, 1 skipped, 0 failed\n");
}

// The new binary is staged beside the target, so the final rename never crosses file systems
// (the download directory may be on another one), and the downloaded file stays where it was.
TEST(ReplaceBinary, StagesInTheTargetsDirectory) {
  bfs::TempDir tmp("pellix-replace");
  const stdfs::path fresh = tmp.path() / "pellix";
  // Its mode 0700 differs from the target's 0751, so the permission check below can tell which of
  // the two files the mode came from.
  ASSERT_TRUE(bfs::WriteFile(fresh, "new", 0700, true).has_value());
  struct stat a {}, b {};
  ASSERT_EQ(::stat("/dev/shm", &a), 0);
  ASSERT_EQ(::stat(tmp.path().c_str(), &b), 0);
  // Equal device numbers mean one file system, where a rename from the download directory would
  // work too and the test would prove nothing.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system at hand";
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/dev/shm/pellix-target-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const stdfs::path dir(tmpl);
  const std::string target = (dir / "pellix").string();
  ASSERT_TRUE(bfs::WriteFile(target, "old", 0751, true).has_value());
  auto r = replaceBinary(target, fresh.string());
  // Everything is read before the first check on the result, and the directory is then removed. It
  // lies outside tmp, so an ASSERT that returned earlier would leave it behind.
  std::string got = bfs::ReadFile(target).value_or("<missing>");
  std::string old = bfs::ReadFile(target + ".old").value_or("<missing>");
  struct stat st {};
  ::stat(target.c_str(), &st);
  size_t entries = static_cast<size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
  stdfs::remove_all(dir);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(got, "new");
  EXPECT_EQ(old, "old");
  EXPECT_EQ(st.st_mode & 0777, 0751u);  // the installed file keeps the old one's permissions
  // The target and its ".old" copy; a third entry would be a leftover staging file.
  EXPECT_EQ(entries, 2u);
  EXPECT_TRUE(stdfs::exists(fresh));

  auto missing = replaceBinary((tmp.path() / "absent").string(), fresh.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("stat current binary: ")) << missing.error().Text();
}

TEST(ExtractArchive, FailuresNameTheToolAndItsOutput) {
  bfs::TempDir tmp("pellix-extract");
  const std::string junk = (tmp.path() / "junk.tar.gz").string();
  ASSERT_TRUE(bfs::WriteFile(junk, "not an archive").has_value());
  // The format is named by the caller, so tar is run on this file although its content is plain
  // text. Its exit status and its own output both end up in the error.
  auto bad = extractArchive(junk, "tar.gz", tmp.path().string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("tar: exit status 2: ")) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("gzip"), std::string::npos) << bad.error().Text();
  auto kind = extractArchive(junk, "rar", tmp.path().string());
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().Text(), "unknown archive format: rar");
}

TEST(Checksums, PowershellLiteralsQuoteEverything) {
  // Inside single quotes PowerShell expands nothing, so "$x" and the backslashes stay as they are.
  // Only the quote in "it's" has to be doubled.
  EXPECT_EQ(powershellLiteral("C:\\a b\\it's $x.zip"), "'C:\\a b\\it''s $x.zip'");
}

}  // namespace
}  // namespace pellix::update

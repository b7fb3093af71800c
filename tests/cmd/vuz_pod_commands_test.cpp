// `vuz pod` in-process, with a fake runtime on PATH.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "cmd/execute.h"
#include "cmd/vuz_pod.h"
#include "rerori_bundler/embedded_wasm.h"
#include "rerori_bundler/manager.h"
#include "root_harness.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testing::RootHarness;

// Drives the whole command line through RootHarness, with runtimes played by fakes that record
// their calls. XDG_DATA_HOME is moved under the harness home, so pods and runtimes of the user's
// own account stay out of reach.
class VuzPodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.env.Set("PATH", fakes.PathValue());
    h.env.Set("XDG_DATA_HOME", (h.home() / "data").string());
  }
  stdfs::path Pods() { return h.work() / ".talmo" / "rerori" / "pods"; }

  RootHarness h;
  testsupport::FakeExecDir fakes;
};

TEST_F(VuzPodTest, VerifyNeedsAFileAndNoRuntime) {
  // No runtime anywhere: verify must not look for one.
  EXPECT_NE(h.Run({"vuz", "pod", "verify"}), 0);
  EXPECT_NE(h.err.str().find("Error: --file is required"), std::string::npos) << h.err.str();
  EXPECT_EQ(h.out.str().find("installing Wasmer"), std::string::npos);
}

TEST_F(VuzPodTest, RunPrefersTheFileOverThePodID) {
  fakes.Add("wasmtime");
  // The length is given because the bytes start with a NUL: from the bare literal the string would
  // come out empty. They are the eight-byte header of a WebAssembly module, magic and version 1,
  // with no sections after it.
  h.Write(h.work() / "vuz-S.wasm", std::string("\0asm\1\0\0\0", 8));
  ASSERT_EQ(h.Run({"vuz", "pod", "run", "--pod-id", "rerori-00", "--file", "vuz-S.wasm"}), 0) << h.err.str();
  auto calls = fakes.Calls("wasmtime");
  ASSERT_EQ(calls.size(), 1u);
  // The runtime gets the path just as typed, and the pod id is nowhere in its arguments.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"vuz-S.wasm", "--"}));

  // The module still lies in the work directory, but a loose file there does not count as a pod.
  EXPECT_NE(h.Run({"vuz", "pod", "run"}), 0);
  EXPECT_NE(h.err.str().find("no pods found and no pod-id specified"), std::string::npos) << h.err.str();
}

TEST_F(VuzPodTest, NewListAndStatus) {
  if (!rerori_bundler::HasEmbeddedWASM()) GTEST_SKIP() << "this build carries no pod runtime module";
  fakes.Add("wasmedge");
  ASSERT_EQ(h.Run({"vuz", "pod", "new"}), 0) << h.err.str();
  EXPECT_TRUE(h.out.str().starts_with("talmo: launching new RER Ori...\n")) << h.out.str();
  ASSERT_EQ(fakes.Calls("wasmedge").size(), 1u);

  // Drops the launch output, so a match below can only come from the list.
  h.out.str("");
  ASSERT_EQ(h.Run({"vuz", "pod", "list"}), 0) << h.err.str();
  EXPECT_NE(h.out.str().find(" wasmedge\n"), std::string::npos) << h.out.str();

  // Another data directory lists its own pods; the runtime lookup stays as it was.
  h.out.str("");
  ASSERT_EQ(h.Run({"vuz", "pod", "status", "--data-dir", (h.home() / "other").string()}), 0) << h.err.str();
  EXPECT_TRUE(h.out.str().starts_with("No RER Oris found.\nRER Ori Status\n  Runtime:     wasmedge (")) << h.out.str();
  EXPECT_NE(h.out.str().find("  Data Dir:    " + (h.home() / "other").string() + "\n"), std::string::npos);
}

TEST_F(VuzPodTest, BundleMakesTheOutputDirectory) {
  if (!rerori_bundler::HasEmbeddedWASM()) GTEST_SKIP() << "this build carries no pod runtime module";
  fakes.Add("wasmer");
  ASSERT_EQ(h.Run({"vuz", "pod", "bundle"}), 0) << h.err.str();
  EXPECT_TRUE(stdfs::is_regular_file(h.work() / "rerori.html"));
  EXPECT_NE(h.out.str().find("talmo: RER Ori bundle written to rerori.html ("), std::string::npos) << h.out.str();

  // The path is reduced to out/page.html before its directories are made. Created as written,
  // out/deep would be left behind.
  ASSERT_EQ(h.Run({"vuz", "pod", "bundle", "--output", "out/deep/../page.html"}), 0) << h.err.str();
  EXPECT_TRUE(stdfs::is_regular_file(h.work() / "out" / "page.html"));
  EXPECT_FALSE(stdfs::exists(h.work() / "out" / "deep"));
}


// No runtime on PATH and a release host on 127.0.0.1 serving an archive whose wasmer leaves a
// mark when it runs: the host is reached only for a download the user asked for, and what it
// sent runs only when its SHA-256 is the one the user gave, else the one the host publishes beside
// it (this build pins none).
class VuzPodDownloadTest : public ::testing::Test {
 protected:
  // The order matters: the archive is packed before its digest is taken, and the server is up
  // before the asset URL is built, because that URL starts with the server's address.
  void SetUp() override {
    env.Set("PATH", fakes.PathValue());
    env.Set("XDG_DATA_HOME", (tmp.path() / "data").string());
    stdfs::create_directories(tmp.path() / "work");
    // pod.wasm, written below by a relative name, and the --file values of the tests both resolve
    // against this directory.
    env.Chdir(tmp.path() / "work");
    mark = tmp.path() / "ran";
    const stdfs::path rel = tmp.path() / "release";
    stdfs::create_directories(rel / "bin");
    ASSERT_TRUE(base::fs::WriteFile(rel / "bin" / "wasmer", "#!/bin/sh\ntouch " + mark.string() + "\n", 0755));
    base::proc::Command tar;
    // With -C the member is stored as bin/wasmer instead of under the temporary directory's path.
    // Naming the member also keeps a.tar.gz, which is written into the same directory, out of
    // itself.
    tar.argv = {"tar", "-czf", (rel / "a.tar.gz").string(), "-C", rel.string(), "bin/wasmer"};
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), tar));
    archive = *base::fs::ReadFile(rel / "a.tar.gz");
    // The archive holds file times, so its digest differs between runs and has to be computed
    // here.
    sum = base::encoding::HexEncode(base::crypto::Sha256Sum(archive));

    server = testsupport::FakeHttpServer::StartTLS();
    const std::string asset = rerori_bundler::wasmerReleaseURL(server->url() + "/rel");
    server->On("GET", asset.substr(server->url().size()), {testsupport::Reply::Text(200, archive)});
    checksum_path = asset.substr(server->url().size()) + ".sha256";
    asset_name = asset.substr(asset.rfind('/') + 1);
    // No checksum is published unless a test registers another reply for this path.
    server->On("GET", checksum_path, {testsupport::Reply::Text(404, "not found")});
    base::http::TransportOptions topts;
    topts.ca_pem = server->ca_pem();
    options.release_source = server->url() + "/rel";
    options.transport = base::http::NewCurlTransport(topts);
    // Counts the questions and answers no, so a download can happen just when --install-runtime is
    // given.
    options.confirm = [this](cli::Command&, std::string_view) {
      ++asked;
      return false;
    };
    ASSERT_TRUE(base::fs::WriteFile("pod.wasm", std::string("\0asm\1\0\0\0", 8)));
  }

  // Builds a new command tree on each call, so flag values don't carry over, and empties both
  // streams first. The data directory, the server's request count and asked do carry over, and the
  // tests rely on that.
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    cli::Command root("talmo", "");
    root.AddCommand(NewVuzPodCommand(options));
    root.SetArgs(std::move(args));
    root.SetOut(&out);
    root.SetErr(&err);
    return ExecuteCommand(root);
  }
  stdfs::path Installed() { return tmp.path() / "data" / "talmo" / "rerori" / "runtime" / "wasmer"; }

  testing::EnvScope env;
  base::fs::TempDir tmp{"talmo-pod-download"};
  testsupport::FakeExecDir fakes;
  std::unique_ptr<testsupport::FakeHttpServer> server;
  VuzPodOptions options;
  std::string archive, sum, checksum_path, asset_name;
  stdfs::path mark;
  int asked = 0;
  std::ostringstream out, err;
};

TEST_F(VuzPodDownloadTest, ListAndStatusNeverReachTheHost) {
  ASSERT_EQ(Run({"pod", "list"}), 0) << err.str();
  EXPECT_EQ(out.str(), "No RER Oris found.\n");
  ASSERT_EQ(Run({"pod", "status"}), 0) << err.str();
  EXPECT_NE(out.str().find("  Runtime:     none found\n"), std::string::npos) << out.str();
  // Neither takes the download flags.
  EXPECT_NE(Run({"pod", "list", "--install-runtime"}), 0);
  // Covers all three calls above, including the one refused for its flag.
  EXPECT_EQ(server->RequestCount(), 0u);
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(stdfs::exists(Installed()));
}

TEST_F(VuzPodDownloadTest, ARunWithoutARuntimeSaysHowToInstallOne) {
  // The second case gives a digest but not --install-runtime: a digest alone is no consent to
  // download, so the user is still asked.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"pod", "run", "--file", "pod.wasm"}, {"pod", "new", "--runtime-sha256", std::string(64, 'a')}}) {
    SCOPED_TRACE(args.back());
    EXPECT_NE(Run(args), 0);
    EXPECT_NE(err.str().find("no WASM runtime found: put wasmer, wasmtime or wasmedge on PATH, or let talmo "
                             "download Wasmer 5.0.0 with --install-runtime (checked against the SHA-256 its release "
                             "source publishes, or the one given with --runtime-sha256)"),
              std::string::npos)
        << err.str();
  }
  // Both were asked (and said no); nothing was fetched.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(server->RequestCount(), 0u);
  EXPECT_FALSE(stdfs::exists(mark));
}

// The request counts trace each try: two without a given digest, one for the archive and one for
// its checksum; one more with a given digest, since the published one is then not fetched; two
// again once a checksum is published, which makes 2, 3, 5; and none when the runtime is already
// installed.
TEST_F(VuzPodDownloadTest, TheDownloadRunsOnlyWithAMatchingDigest) {
  // The release source publishes no checksum: nothing is installed.
  EXPECT_NE(Run({"pod", "run", "--file", "pod.wasm", "--install-runtime"}), 0);
  EXPECT_NE(err.str().find("runtime checksum unavailable from "), std::string::npos) << err.str();
  EXPECT_EQ(server->RequestCount(), 2u);
  EXPECT_FALSE(stdfs::exists(Installed()));

  // A given digest takes the published one's place; a wrong one installs nothing.
  EXPECT_NE(Run({"pod", "run", "--file", "pod.wasm", "--install-runtime", "--runtime-sha256", std::string(64, '0')}),
            0);
  EXPECT_NE(err.str().find("runtime checksum mismatch: expected " + std::string(64, '0') + " (given), downloaded " + sum),
            std::string::npos)
      << err.str();
  EXPECT_EQ(server->RequestCount(), 3u);
  EXPECT_FALSE(stdfs::exists(Installed()));
  EXPECT_FALSE(stdfs::exists(mark));

  // The published checksum of the archive: installed and run.
  server->On("GET", checksum_path, {testsupport::Reply::Text(200, sum + "  " + asset_name + "\n")});
  // The checksum reply now has the layout sha256sum prints: digest, two spaces, file name.
  ASSERT_EQ(Run({"pod", "run", "--file", "pod.wasm", "--install-runtime"}), 0) << err.str();
  EXPECT_EQ(server->RequestCount(), 5u);
  EXPECT_TRUE(stdfs::exists(Installed()));
  EXPECT_TRUE(stdfs::exists(mark));

  // Installed once, it is used without the flags and without the host.
  stdfs::remove(mark);
  // The mark from the run before was removed, so finding it again proves that the installed
  // runtime ran this time.
  ASSERT_EQ(Run({"pod", "run", "--file", "pod.wasm"}), 0) << err.str();
  EXPECT_TRUE(stdfs::exists(mark));
  EXPECT_EQ(server->RequestCount(), 5u);
}

TEST_F(VuzPodDownloadTest, TheHelpSaysWhatChecksTheDownload) {
  ASSERT_EQ(Run({"pod", "new", "--help"}), 0);
  EXPECT_NE(out.str().find("else the one its release source publishes beside the archive (\".sha256\")."),
            std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace talmo::cmd

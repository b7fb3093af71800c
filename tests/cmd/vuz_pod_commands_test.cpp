// `vuz pod` in-process, with a fake runtime on PATH.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "rerori_bundler/embedded_wasm.h"
#include "root_harness.h"
#include "support/fake_exec.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testing::RootHarness;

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
  h.Write(h.work() / "vuz-S.wasm", std::string("\0asm\1\0\0\0", 8));
  ASSERT_EQ(h.Run({"vuz", "pod", "run", "--pod-id", "rerori-00", "--file", "vuz-S.wasm"}), 0) << h.err.str();
  auto calls = fakes.Calls("wasmtime");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"vuz-S.wasm", "--"}));

  EXPECT_NE(h.Run({"vuz", "pod", "run"}), 0);
  EXPECT_NE(h.err.str().find("no pods found and no pod-id specified"), std::string::npos) << h.err.str();
}

TEST_F(VuzPodTest, NewListAndStatus) {
  if (!rerori_bundler::HasEmbeddedWASM()) GTEST_SKIP() << "this build carries no pod runtime module";
  fakes.Add("wasmedge");
  ASSERT_EQ(h.Run({"vuz", "pod", "new"}), 0) << h.err.str();
  EXPECT_TRUE(h.out.str().starts_with("talmo: launching new RER Ori...\n")) << h.out.str();
  ASSERT_EQ(fakes.Calls("wasmedge").size(), 1u);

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

  ASSERT_EQ(h.Run({"vuz", "pod", "bundle", "--output", "out/deep/../page.html"}), 0) << h.err.str();
  EXPECT_TRUE(stdfs::is_regular_file(h.work() / "out" / "page.html"));
  EXPECT_FALSE(stdfs::exists(h.work() / "out" / "deep"));
}

}  // namespace
}  // namespace talmo::cmd

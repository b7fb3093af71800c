// `forge` through the root command with a fake `forge` on a temporary PATH: the argument lists
// handed to it, what is printed, and where the executable is (and is not) looked for.
#include <gtest/gtest.h>

#include "root_harness.h"
#include "support/fake_exec.h"

namespace talmo::cmd::testing {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeExecDir;
using testsupport::FakeProgram;

constexpr std::string_view kDone =
    "\u2705 Rudid Orara operation completed successfully!\n\U0001F4C1 Output available in specified directory\n";

class ForgeCommandsTest : public ::testing::Test {
 protected:
  ForgeCommandsTest() { h.env.Set("PATH", fakes.PathValue()); }

  int Run(std::vector<std::string> args) {
    h.out.str("");
    h.err.str("");
    return h.Run(std::move(args));
  }
  std::string Forge() const { return (fakes.dir() / "forge").string(); }

  RootHarness h;
  FakeExecDir fakes;
};

TEST_F(ForgeCommandsTest, ArgumentListsAndOutput) {
  fakes.Add("forge", FakeProgram{0, "built \x1b[2Jbrisel.wasm\n", "warning: slow\n", ""});
  struct Case {
    std::vector<std::string> args;
    std::string opening;
    std::vector<std::string> argv;
  } cases[] = {
      {{"forge", "huggingface", "microsoft/phi-3-mini-4k-instruct"},
       "\U0001F680 Forging Hugging Face model: microsoft/phi-3-mini-4k-instruct\n",
       {"huggingface", "--repo-id", "microsoft/phi-3-mini-4k-instruct", "--revision", "main", "--output", "./dist",
        "--runtime", "tract-onnx"}},
      {{"forge", "local", "./my-model", "ignored", "-o", "out dir", "-t", "candle"},
       "\U0001F680 Forging local model: ./my-model\n",
       {"local", "--path", "./my-model", "--output", "out dir", "--runtime", "candle"}},
      // An empty option is left out.
      {{"forge", "url", "https://models.example/m.onnx", "--output", "", "-f", "safetensors"},
       "\U0001F680 Forging model from URL: https://models.example/m.onnx\n",
       {"url", "--url", "https://models.example/m.onnx", "--format", "safetensors", "--runtime", "tract-onnx"}},
      {{"forge", "validate", "./a.wasm"}, "\U0001F50D Validating model: ./a.wasm\n",
       {"validate", "--wasm-file", "./a.wasm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opening);
    fakes.ClearCalls();
    ASSERT_EQ(Run(c.args), 0) << h.out.str();
    auto calls = fakes.Calls("forge");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.argv);
    EXPECT_EQ(calls[0].cwd, stdfs::canonical(h.work()).string());
    std::string joined;
    for (const auto& a : c.argv) joined += (joined.empty() ? "" : " ") + a;
    // The child's standard error is not shown on success; its output loses the escape sequence.
    EXPECT_EQ(h.out.str(), c.opening + "Executing: " + Forge() + " " + joined + "\nbuilt brisel.wasm\n" +
                               std::string(kDone));
  }
}

TEST_F(ForgeCommandsTest, FailureShowsStandardErrorOnly) {
  fakes.Add("forge", FakeProgram{2, "half done\n", "bad model\n", ""});
  EXPECT_EQ(Run({"forge", "validate", "./a.wasm"}), 1);
  EXPECT_TRUE(h.out.str().ends_with("Executing: " + Forge() +
                                    " validate --wasm-file ./a.wasm\n"
                                    "model forge execution failed: exit status 2\n  stderr: bad model\n\n"))
      << h.out.str();
  EXPECT_EQ(h.out.str().find("half done"), std::string::npos);
  // Without its argument nothing is printed or run.
  fakes.ClearCalls();
  EXPECT_EQ(Run({"forge", "validate"}), 1);
  EXPECT_EQ(h.out.str().find("Validating"), std::string::npos) << h.out.str();
  EXPECT_TRUE(fakes.Calls("forge").empty());
}

TEST_F(ForgeCommandsTest, TheWorkingDirectoryIsSearchedOnlyWhenConfigured) {
  // Executables under the working directory, where a checked-out repository could plant them.
  const std::string planted = "#!/bin/sh\necho planted > " + testsupport::ShellQuote((h.work() / "ran").string()) + "\n";
  for (const char* rel : {"forge", "RODIRIVIDEZ/model-forge/target/release/forge"}) {
    h.Write(h.work() / rel, planted);
    stdfs::permissions(h.work() / rel, stdfs::perms::owner_all);
  }
  EXPECT_EQ(Run({"forge", "validate", "./a.wasm"}), 1);
  EXPECT_TRUE(h.out.str().ends_with(
      "model forge binary not found. Please build it first with: cd RODIRIVIDEZ/model-forge && cargo build "
      "--release\n  then put forge on PATH or set forge_path (FORGE_PATH) to it\n"))
      << h.out.str();
  // "." on PATH does not reach it either.
  h.env.Set("PATH", ".:" + fakes.PathValue());
  EXPECT_EQ(Run({"forge", "validate", "./a.wasm"}), 1);
  EXPECT_FALSE(stdfs::exists(h.work() / "ran"));

  // Asked for by the user: used by its absolute path.
  h.env.Set("FORGE_PATH", "./forge");
  ASSERT_EQ(Run({"forge", "validate", "./a.wasm"}), 0) << h.out.str();
  EXPECT_NE(h.out.str().find("Executing: " + (stdfs::canonical(h.work()) / "forge").string() + " validate"),
            std::string::npos)
      << h.out.str();
  EXPECT_TRUE(stdfs::exists(h.work() / "ran"));
  h.env.Set("FORGE_PATH", "/nowhere/forge");
  EXPECT_EQ(Run({"forge", "validate", "./a.wasm"}), 1);
  EXPECT_NE(h.out.str().find("model forge binary not found at /nowhere/forge: "), std::string::npos) << h.out.str();
}

TEST_F(ForgeCommandsTest, ListNeedsNoExecutable) {
  ASSERT_EQ(Run({"forge", "list"}), 0);
  EXPECT_TRUE(h.out.str().starts_with("\U0001F4CB Supported Models:\n\n\U0001F917 Hugging Face Models:\n"
                                      "  \u2022 microsoft/phi-3-mini-4k-instruct (Phi-3 Mini)\n"))
      << h.out.str();
  EXPECT_TRUE(h.out.str().ends_with("  \u2022 .onnx (ONNX format)\n\n")) << h.out.str();
  EXPECT_TRUE(fakes.Calls().empty());
}

}  // namespace
}  // namespace talmo::cmd::testing

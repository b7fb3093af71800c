// The carried pod module itself, run under Node's WASI by tests/support/wasi_run.mjs with the
// pod manager's mapping: the payload directory as /home/rerori and TALMO_VUZ_DB pointing into it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "chromadb/database.h"
#include "openssl_check.h"
#include "rerori_bundler/embedded_wasm.h"
#include "support/tree_paths.h"
#include "vuz_artifact/wasm_sections.h"

namespace talmo::rerori {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own directory tree with the module as a pod file and an empty payload
// directory of the same name. The module sees the payload as its home, so a test can prepare files
// there before a run and inspect them from the host afterwards.
class WasiPodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = base::proc::LookPath("node");
    // A skip in SetUp also keeps the test body from running. A missing module, in contrast, is a
    // failure here and not a skip.
    if (!node) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
    node_ = node->string();
    ASSERT_TRUE(rerori_bundler::HasEmbeddedWASM());
    pod_ = tmp_.path() / "pods" / "rerori-0123456789abcdef.wasm";
    payload_ = tmp_.path() / "pod-data" / "rerori-0123456789abcdef";
    stdfs::create_directories(pod_.parent_path());
    // The .talmo directory is there before the first run but holds no database, so a test that
    // wants one has to write chromadb.json itself.
    stdfs::create_directories(payload_ / ".talmo");
    ASSERT_TRUE(base::fs::WriteFile(pod_, rerori_bundler::TemplateWASM()));
  }

  base::proc::Output Node(std::vector<std::string> args, std::string input = "") {
    base::proc::Command c;
    // The flag lets Node 18 (Debian's own package) run WASI too; later versions ignore it.
    c.argv = {node_, "--no-warnings", "--experimental-wasi-unstable-preview1"};
    // Node's own flags must come first, because what follows the script name is passed on to the
    // script.
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.stdin_data = std::move(input);
    base::proc::Output partial;
    // The deadline runs from the construction of the fixture, so a test that starts the pod twice
    // shares the two minutes between both runs.
    auto r = base::proc::Run(ctx_, c, &partial);
    // When Run reports an error, the output collected so far is returned instead, so a test can
    // still look at the exit status and the error text of a failed run.
    return r ? *r : partial;
  }

  // One run of the pod with the given command lines on its standard input.
  base::proc::Output Pod(const std::string& input, const stdfs::path& module = {}) {
    const stdfs::path runner = testsupport::SourceDir() / "tests" / "support" / "wasi_run.mjs";
    // The volume pairs a host path with a guest path, while the database variable holds a guest
    // path only. The "--" closes the runner's arguments, and no further ones are given to the pod.
    return Node({runner.string(), "run", "--volume", payload_.string() + ":/home/rerori", "--env",
                 "TALMO_VUZ_DB=/home/rerori/.talmo/chromadb.json", (module.empty() ? pod_ : module).string(), "--"},
                input);
  }

  // Returns the text from the first occurrence of the prefix up to the line break, or an empty
  // string when the prefix is absent. The prefix may begin in the middle of a line. Without a
  // later line break the count becomes very large and substr stops at the end of the output.
  static std::string Line(const std::string& out, const std::string& prefix) {
    const size_t at = out.find(prefix);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
  }

  // A pod that waits for input it never gets must not hang the suite.
  base::Context ctx_ = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  base::fs::TempDir tmp_{"rerori-wasi"};
  std::string node_;
  stdfs::path pod_, payload_;
};

TEST_F(WasiPodTest, ModuleInterface) {
  // With -e there is no script file, so process.argv[1] is already the first argument, the path of
  // the module.
  const char* script = R"(
    const b = require('fs').readFileSync(process.argv[1]);
    const m = new WebAssembly.Module(b);
    console.log(JSON.stringify({
      valid: WebAssembly.validate(b),
      imports: WebAssembly.Module.imports(m).map(i => i.module + '.' + i.name),
      exports: WebAssembly.Module.exports(m).map(e => e.kind + ':' + e.name),
      features: WebAssembly.Module.customSections(m, 'target_features').length,
      artifact: WebAssembly.Module.customSections(m, 'talmo.vuz.chromadb.v1').length,
    }));)";
  auto out = Node({"-e", script, pod_.string()});
  ASSERT_EQ(out.exit_status, 0) << out.err;
  auto v = base::json::Parse(out.out);
  ASSERT_TRUE(v) << out.out;
  EXPECT_TRUE((*v)["valid"].get<bool>());
  for (const auto& imp : (*v)["imports"]) {
    const std::string name = imp.get<std::string>();
    // Each entry is "module.name", so this start means that the import comes from WASI preview 1,
    // the interface the runtimes offer.
    EXPECT_EQ(name.rfind("wasi_snapshot_preview1.", 0), 0u) << name;
    EXPECT_EQ(name.find(".sock_"), std::string::npos) << name;
  }
  std::vector<std::string> exports;
  for (const auto& e : (*v)["exports"]) exports.push_back(e.get<std::string>());
  // A WASI runtime starts the program through _start and reads and writes the call buffers through
  // the exported memory, so both have to be exported.
  EXPECT_NE(std::find(exports.begin(), exports.end(), "function:_start"), exports.end());
  EXPECT_NE(std::find(exports.begin(), exports.end(), "memory:memory"), exports.end());
  EXPECT_EQ((*v)["features"].get<int>(), 1);
  // The module as carried has no database section; packing an artifact is what adds it.
  EXPECT_EQ((*v)["artifact"].get<int>(), 0);
}

TEST_F(WasiPodTest, EndOfInputRightAfterStart) {
  auto out = Pod("");
  EXPECT_EQ(out.exit_status, 0) << out.err;
  EXPECT_NE(out.out.find("Embedded Chroma DB (0 collections)"), std::string::npos) << out.out;
  // The last 16 characters are a line break and the 15 of the prompt, so nothing is printed after
  // it when the input ends.
  EXPECT_EQ(out.out.substr(out.out.size() - 16), "\nrerori@solo:~$ ");
  EXPECT_EQ(out.out.find("rerori@"), out.out.size() - 15);  // one prompt
  EXPECT_EQ(out.err, "");
  // No database file appears.
  EXPECT_FALSE(stdfs::exists(payload_ / ".talmo" / "chromadb.json"));
}

TEST_F(WasiPodTest, AnswersItsCommands) {
  auto db = ::talmo::chromadb::New();
  auto events = db->CreateCollection("events", 0);
  ASSERT_TRUE(events);
  ASSERT_TRUE(events->Add({{"e1", "build failed in parser", {}, {}}, {"e2", "tests passed", {}, {}}}));
  // Saved through the host path; the pod opens the same file as /home/rerori/.talmo/chromadb.json.
  ASSERT_TRUE(db->Save(payload_ / ".talmo" / "chromadb.json"));

  // Each line is one command. The pod does not echo its input, so in the output a command's result
  // follows directly after the "$ " of its prompt, which the expected texts below make use of.
  auto out = Pod(
      "db status\n"
      "db collections\n"
      "db query events Tests passed\n"
      "events\n"
      "write \"my notes.txt\" \"hello pod\" again\n"
      "cat \"my notes.txt\"\n"
      "mkdir work/deep\n"
      "cd work\n"
      "pwd\n"
      "ls ..\n"
      "tee attest\n"
      "dock\n"
      "dock http://127.0.0.1:9/\n"
      "undock\n"
      "curl http://127.0.0.1:9/\n"
      "frobnicate\n"
      "version\n");
  EXPECT_EQ(out.exit_status, 0) << out.err;
  const std::string& o = out.out;
  EXPECT_NE(o.find("Embedded Chroma DB (1 collections)"), std::string::npos);
  EXPECT_NE(o.find("Database:    /home/rerori/.talmo/chromadb.json\nCollections: 1\nDocuments:   2\n"), std::string::npos);
  EXPECT_NE(o.find("events           documents=2 dimension=384\n"), std::string::npos);
  // The nearest record comes first with distance 0, and the unrelated one is still listed with
  // distance 1.
  EXPECT_NE(o.find("$ 0.00000\te2\ttests passed\n1.00000\te1\tbuild failed in parser\n"), std::string::npos) << o;
  EXPECT_NE(o.find("$ e1\tbuild failed in parser\ne2\ttests passed\n"), std::string::npos);
  // The quotes hold words together and are then dropped; the remaining arguments are joined with
  // single spaces. The file itself ends without a line break, as the check on the host side shows.
  EXPECT_NE(o.find("$ hello pod again\n"), std::string::npos);
  // The prompt shows the directory relative to home, while pwd prints the full guest path.
  EXPECT_NE(o.find("rerori@solo:~/work$ /home/rerori/work\n"), std::string::npos);
  // The listing includes names that begin with a dot and marks directories with a slash.
  EXPECT_NE(o.find("$ .talmo/\nmy notes.txt\nwork/\n"), std::string::npos);
  EXPECT_NE(o.find("✓ Attestation generated"), std::string::npos);
  EXPECT_NE(o.find("$ RER Ori v1.0.0-pod\nRuntime:  wasmer (WASI)\nTALMO:    1.0.0\n"), std::string::npos);
  EXPECT_EQ(*base::fs::ReadFile(payload_ / "my notes.txt"), "hello pod again");
  EXPECT_TRUE(stdfs::is_directory(payload_ / "work" / "deep"));
  // WASI preview 1 has no sockets: docking fails and the pod stays solo.
  EXPECT_EQ(out.err,
            "\033[31m✗ dock failed: usage: dock <talmoserver-url> [--node-id <id>]\033[0m\n"
            "\033[31m✗ dock failed: Post \"http://127.0.0.1:9/api/vuz/pod/register\": network access not available "
            "in this WASI runtime\033[0m\n"
            "\033[31mcurl: network access not available in solo mode — dock to RERUZODAROV for network access\033[0m\n"
            "rerori: frobnicate: command not found\n");
  // The two failed docks left no session behind, so undock has nothing to end and says so on
  // standard output.
  EXPECT_NE(o.find("Not currently docked."), std::string::npos);
}

TEST_F(WasiPodTest, IdentityLastsAcrossRuns) {
  auto first = Pod("vxt address\nenv\n");
  auto second = Pod("vxt address\nenv\n");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  ASSERT_EQ(second.exit_status, 0) << second.err;
  const std::string address = Line(first.out, "$ 0x");
  // The prefix takes in the end of the prompt: two characters for "$ ", two for "0x" and forty for
  // the address.
  EXPECT_EQ(address.size(), 2u + 2u + 40u);
  // Both runs map the same payload directory, so the key file written there by the first run gives
  // the second the same address. VUZ_ID, in contrast, is new for each run.
  EXPECT_EQ(Line(second.out, "$ 0x"), address);
  EXPECT_NE(Line(first.out, "VUZ_ID="), Line(second.out, "VUZ_ID="));
  EXPECT_EQ(Line(first.out, "VUZ_ID=").size(), 7u + 7u + 16u);
  auto key = base::fs::ReadFile(payload_ / ".talmo" / "identity.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(OpenSSLPublicKeyOf(*key).size(), 91u);  // a P-256 key OpenSSL reads
}

TEST_F(WasiPodTest, BootFailsOnAnotherSchema) {
  ASSERT_TRUE(base::fs::WriteFile(payload_ / ".talmo" / "chromadb.json", R"({"schema_version":"talmo.chromadb.v0"})"));
  auto out = Pod("db status\n");
  EXPECT_EQ(out.exit_status, 1);
  EXPECT_EQ(out.err, "rerori: boot failed: open embedded Chroma database: chromadb: unsupported schema "
                     "\"talmo.chromadb.v0\"\n");
  // The command on standard input is never reached: the pod stops before it prints a first prompt.
  EXPECT_EQ(out.out.find("rerori@"), std::string::npos);
}

TEST_F(WasiPodTest, PackedArtifactStillRuns) {
  // Custom sections appended behind the module's own do not change how it runs.
  auto packed = vuz_artifact::PackCustomSections(rerori_bundler::TemplateWASM(),
                                                 {{"talmo.vuz.chromadb.v1", "data"}, {"talmo.vuz.manifest.v1", "{}"}});
  ASSERT_TRUE(packed);
  const stdfs::path artifact = tmp_.path() / "vuz-session.wasm";
  ASSERT_TRUE(base::fs::WriteFile(artifact, *packed));
  // The second argument takes the place of the fixture's pod file; the payload mapping stays the
  // same.
  auto out = Pod("echo still here\n", artifact);
  EXPECT_EQ(out.exit_status, 0) << out.err;
  EXPECT_NE(out.out.find("$ still here\n"), std::string::npos);
  EXPECT_EQ(*vuz_artifact::ReadCustomSection(*packed, "talmo.vuz.manifest.v1"), "{}");
}

}  // namespace
}  // namespace talmo::rerori

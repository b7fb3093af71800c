/*
 * Exercises the manager that creates, runs, lists, docks and bundles pods, along with the
 * installation of a WASM runtime and the check of packed artifacts. The fixture moves the process
 * into a temporary working tree and points PATH and the per-user data directory at places of its
 * own, so what the manager finds is decided by the test. Fake runtimes record their arguments
 * instead of running anything, and a local server plays the release source and the dock. The
 * runtime is chosen in NewManager, so fakes, PATH and replies have to be ready before a manager is
 * made.
 */
#include "rerori_bundler/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "chromadb/database.h"
#include "rerori_bundler/embedded_wasm.h"
#include "../vuz_artifact/artifact_fixture.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"
#include "vuz_artifact/artifact.h"
#include "vuz_artifact/gzip.h"
#include "vuz_artifact/wasm_sections.h"

namespace talmo::rerori_bundler {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeExecDir;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// The smallest valid module: magic number and version with no sections. The length is given
// because the text starts with a zero byte and would otherwise come out empty.
const std::string kEmptyModule("\0asm\1\0\0\0", 8);

// A working tree of its own, a per-user data directory of its own and a PATH of fakes only.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = tmp.path() / "tree";
    stdfs::create_directories(tree);
    // The manager keeps its pods below the current directory, so this has to come before any
    // manager is made.
    env.Chdir(tree);
    // A runtime installed for the user running the tests would otherwise be found and change the
    // results.
    env.Set("XDG_DATA_HOME", (tmp.path() / "xdg").string());
    env.Set("PATH", fakes.PathValue());
    // Runtimes get the null device as input and output, while the manager's own messages go to the
    // string stream.
    devnull = ::open("/dev/null", O_RDWR);
  }
  void TearDown() override { ::close(devnull); }

  // The options point at the fixture's stream and descriptor, which therefore have to outlive the
  // manager made from them.
  ManagerOptions Options() {
    ManagerOptions o;
    o.out = &out;
    o.stdin_fd = devnull;
    o.stdout_fd = devnull;
    return o;
  }
  Manager Make() {
    auto m = NewManager(Options());
    EXPECT_TRUE(m) << m.error().Text();
    return std::move(*m);
  }
  // Asks the system for the current directory instead of using "tree", so the path has its
  // symbolic links resolved, as it does for any code that asks the same way.
  stdfs::path DataDir() { return stdfs::current_path() / ".talmo" / "rerori"; }

  base::fs::TempDir tmp{"rerori-manager"};
  stdfs::path tree;
  testsupport::ScopedEnv env;
  FakeExecDir fakes;
  std::ostringstream out;
  int devnull = -1;
};

// The carried module with a database section holding one "events" collection.
std::string PackedModule() {
  auto db = chromadb::New();
  auto events = db->CreateCollection("events", 0);
  EXPECT_TRUE(events);
  EXPECT_TRUE(events->Add({{"ev-1", "linker failed on missing symbol", {}, {}}}));
  auto json = db->MarshalBinary();
  // The section holds the compressed JSON, so a manager that unpacks it has to decompress it
  // before the pod can read the database.
  auto gz = vuz_artifact::deterministicGZIP(*json);
  auto packed = vuz_artifact::PackCustomSections(TemplateWASM(), {{std::string(vuz_artifact::kChromaDBSection), *gz}});
  EXPECT_TRUE(packed) << packed.error().Text();
  return *packed;
}

TEST_F(ManagerTest, ArgumentFormsOfTheThreeRuntimes) {
  if (!HasEmbeddedWASM()) GTEST_SKIP() << "this build carries no pod runtime module";
  struct Case {
    std::string runtime;
    std::vector<std::string> args;  // with POD and PAYLOAD standing for the paths
  };
  const std::vector<Case> cases = {
      {"wasmer", {"run", "--volume", "PAYLOAD:/home/rerori", "--env", "TALMO_VUZ_DB=/home/rerori/.talmo/chromadb.json", "POD", "--"}},
      {"wasmtime", {"POD", "--"}},
      {"wasmedge", {"POD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    // Only one runtime is on PATH in each round, so the choice between them is not in question
    // here.
    fakes.Add(c.runtime);
    Manager m = Make();
    EXPECT_EQ(m.runtimeName(), c.runtime);
    EXPECT_EQ(m.runtimePath(), (fakes.dir() / c.runtime).string());
    ASSERT_TRUE(m.New(base::Context::Background()));
    auto calls = fakes.Calls(c.runtime);
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0].args;
    // For wasmer the module comes after "run", two options and their two values, so it is at index
    // 5; the other two take it first.
    const std::string pod = args[c.runtime == "wasmer" ? 5 : 0];
    // The id is made up by the manager, so it is taken from the file name and used to build the
    // other expected paths.
    const std::string id = stdfs::path(pod).stem().string();
    EXPECT_EQ(stdfs::path(pod).parent_path(), DataDir() / "pods");
    std::vector<std::string> want;
    for (std::string a : c.args) {
      if (a == "POD") a = pod;
      // The whole argument is rebuilt, including the guest path after the colon.
      if (a.starts_with("PAYLOAD")) a = (DataDir() / "pod-data" / id).string() + ":/home/rerori";
      want.push_back(a);
    }
    EXPECT_EQ(args, want);
    // The pod is a byte-for-byte copy with its record beside it.
    EXPECT_EQ(*base::fs::ReadFile(pod, size_t{1} << 31), TemplateWASM());
    auto rec = base::json::Parse(*base::fs::ReadFile(DataDir() / "pods" / (id + ".json")));
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["runtime"].get<std::string>(), c.runtime);
    EXPECT_EQ((*rec)["wasm_hash"].get<std::string>(), EmbeddedWASMHash());
    // Plain carried module: no database is written.
    EXPECT_FALSE(stdfs::exists(DataDir() / "pod-data" / id / ".talmo" / "chromadb.json"));
    EXPECT_TRUE(stdfs::is_directory(DataDir() / "pod-data" / id / ".talmo"));
    // Without the removal the next round would find two runtimes, and without the clearing it
    // could count calls from this one.
    fakes.Remove(c.runtime);
    fakes.ClearCalls();
  }
  // Three pods, each listed.
  fakes.Add("wasmer");
  Manager m = Make();
  ASSERT_TRUE(m.ListPods());
  EXPECT_NE(out.str().find("POD ID                   CREATED                  WASM HASH        RUNTIME\n" +
                           std::string(80, '-') + "\n"),
            std::string::npos)
      << out.str();
  for (const char* r : {"wasmer", "wasmtime", "wasmedge"}) {
    // The table shows only the first 16 characters of the hash, followed by the runtime that the
    // pod was made with, not the one in use now.
    EXPECT_NE(out.str().find(EmbeddedWASMHash().substr(0, 16) + " " + r + "\n"), std::string::npos) << out.str();
  }
}

TEST_F(ManagerTest, RunChoosesThePodAndReportsMissingOnes) {
  fakes.Add("wasmer");
  Manager m = Make();
  const base::Context ctx = base::Context::Background();

  auto none = m.Run(ctx, "");
  ASSERT_FALSE(none);
  // The pods directory does not exist yet, which is reported differently from an empty one. Once
  // it has been created below, the message tells the user what to run first.
  EXPECT_TRUE(none.error().Text().starts_with("no pods found and no pod-id specified: ")) << none.error().Text();

  stdfs::create_directories(DataDir() / "pods");
  auto empty = m.Run(ctx, "");
  ASSERT_FALSE(empty);
  // The hint names the command that exists.
  EXPECT_EQ(empty.error().Text(), "no pods found — run 'talmo vuz pod new' first");

  auto missing = m.Run(ctx, "rerori-00");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "pod rerori-00 not found at " + (DataDir() / "pods" / "rerori-00.wasm").string());

  // With no id given, the pod whose name sorts last is run: rerori-ff comes after aa and 11. The
  // file written last is rerori-11, so the order of writing does not decide, and zz is passed over
  // because it is not a .wasm file.
  for (const char* name : {"rerori-aa.wasm", "rerori-ff.wasm", "rerori-zz.json", "rerori-11.wasm"}) {
    ASSERT_TRUE(base::fs::WriteFile(DataDir() / "pods" / name, kEmptyModule));
  }
  ASSERT_TRUE(m.Run(ctx, ""));
  auto calls = fakes.Calls("wasmer");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[5], (DataDir() / "pods" / "rerori-ff.wasm").string());

  // The runtime's failure is wrapped.
  fakes.Add("wasmer", 3);
  auto failed = m.Run(ctx, "rerori-aa");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "WASM runtime error: exit status 3");
}

TEST_F(ManagerTest, RunFileTakesOnlyRegularWasmFiles) {
  fakes.Add("wasmtime");
  Manager m = Make();
  const base::Context ctx = base::Context::Background();
  // The extension is accepted in upper case, and the leading "./" is gone from the path that the
  // runtime receives.
  ASSERT_TRUE(base::fs::WriteFile(tree / "A.WASM", kEmptyModule));
  ASSERT_TRUE(m.RunFile(ctx, "./A.WASM"));
  ASSERT_EQ(fakes.Calls("wasmtime").size(), 1u);
  EXPECT_EQ(fakes.Calls("wasmtime")[0].args, (std::vector<std::string>{"A.WASM", "--"}));

  // A directory fails in spite of its name, and a regular file fails because of its extension.
  stdfs::create_directories(tree / "dir.wasm");
  ASSERT_TRUE(base::fs::WriteFile(tree / "notes.txt", "x"));
  for (const char* bad : {"dir.wasm", "notes.txt"}) {
    auto r = m.RunFile(ctx, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string("VUZ file must be a regular .wasm file: ") + bad);
  }
  EXPECT_FALSE(m.RunFile(ctx, "absent.wasm"));
  // Still the one call from above: none of the refused paths reached the runtime.
  EXPECT_EQ(fakes.Calls("wasmtime").size(), 1u);
}

TEST_F(ManagerTest, PackedArtifactGetsItsDatabase) {
  if (!HasEmbeddedWASM()) GTEST_SKIP() << "this build carries no pod runtime module";
  fakes.Add("wasmer");
  Manager m = Make();
  // The file name without its extension becomes the name of the payload directory, capitals and
  // underscore included.
  ASSERT_TRUE(base::fs::WriteFile(tree / "vuz-Sess_1.wasm", PackedModule()));
  ASSERT_TRUE(m.RunFile(base::Context::Background(), "vuz-Sess_1.wasm"));
  auto saved = base::fs::ReadFile(DataDir() / "pod-data" / "vuz-Sess_1" / ".talmo" / "chromadb.json");
  ASSERT_TRUE(saved);
  // The text can be found directly, so the database was decompressed on its way to the payload
  // directory.
  EXPECT_NE(saved->find("linker failed on missing symbol"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((DataDir() / "pod-data" / "vuz-Sess_1" / ".talmo").c_str(), &st), 0);
  // Only the owner may enter the directory, in which a pod keeps its database and identity key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The working tree's .talmo/rerori/runtime/wasmer is never run; the per-user runtime is.
TEST_F(ManagerTest, RuntimeInTheWorkingTreeIsNeverRun) {
  const stdfs::path user = tmp.path() / "xdg" / "talmo" / "rerori" / "runtime" / "wasmer";
  stdfs::create_directories(DataDir() / "runtime");
  stdfs::create_directories(user.parent_path());
  // Both files are executable, so it is the location and not the file mode that decides between
  // them.
  ASSERT_TRUE(base::fs::WriteFile(DataDir() / "runtime" / "wasmer", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::fs::WriteFile(user, "#!/bin/sh\n", 0755));
  Manager m = Make();
  EXPECT_EQ(m.runtimePath(), user.string());
  EXPECT_EQ(m.runtimeName(), "wasmer");
  // The runtime already in the per-user directory is used without a message or a download.
  EXPECT_EQ(out.str(), "");

  // Even when PATH leads into it.
  env.Set("PATH", (DataDir() / "runtime").string() + ":" + fakes.PathValue());
  Manager again = Make();
  EXPECT_EQ(again.runtimePath(), user.string());
}

// A tar.gz holding bin/wasmer, made with the system's tar.
std::string RuntimeArchive(const stdfs::path& dir) {
  stdfs::create_directories(dir / "bin");
  EXPECT_TRUE(base::fs::WriteFile(dir / "bin" / "wasmer", "#!/bin/sh\necho fake wasmer\n", 0755));
  base::proc::Command c;
  // The -C option makes the entry's name relative, "bin/wasmer", so the archive holds no trace of
  // the temporary directory.
  c.argv = {"tar", "-czf", (dir / "a.tar.gz").string(), "-C", dir.string(), "bin/wasmer"};
  EXPECT_TRUE(base::proc::Run(base::Context::Background(), c));
  return *base::fs::ReadFile(dir / "a.tar.gz");
}

// The download happens only when asked, and what came is installed only when its SHA-256 is the
// one the user gave, else the one its release source publishes beside it (this build pins none):
// a wrong or missing checksum leaves nothing installed.
TEST_F(ManagerTest, InstallChecksTheDigest) {
  ASSERT_EQ(PinnedWasmerDigest(), "") << "a pinned digest changes what these cases expect";
  // The release source has to speak https, since the manager refuses to download over anything
  // else.
  auto server = FakeHttpServer::StartTLS();
  const std::string archive = RuntimeArchive(tmp.path() / "release");
  const std::string sum = base::encoding::HexEncode(base::crypto::Sha256Sum(archive));
  // The address is built by the manager's own function, so the test follows whatever asset name it
  // yields. The path registered with the server is that address without the server's part.
  const std::string asset = wasmerReleaseURL(server->url() + "/rel");
  const std::string path = asset.substr(server->url().size());
  const std::string asset_name = path.substr(path.rfind('/') + 1);
  base::http::TransportOptions topts;
  // The test server's certificate comes from its own authority, which the transport has to be told
  // to accept.
  topts.ca_pem = server->ca_pem();
  const stdfs::path runtime = tmp.path() / "xdg" / "talmo" / "rerori" / "runtime";
  // A well-formed digest that does not belong to the archive, so a refusal comes from the
  // comparison and not from the format.
  const std::string other(64, '0');

  struct Case {
    std::string name;
    bool download;
    std::string digest;  // --runtime-sha256
    Reply published;     // the reply to "<asset>.sha256"
    bool yes;            // the answer to the question, when one is asked
    size_t requests;
    std::string error;  // the start of the error; empty: installed
  };
  const std::vector<Case> cases = {
      {"published digest", true, "", Reply::Text(200, sum + "  " + asset_name + "\n"), true, 2, ""},
      {"published bare digest", true, "", Reply::Text(200, base::text::ToUpper(sum) + "\n"), true, 2, ""},
      {"published among others", true, "",
       Reply::Text(200, other + "  wasmer-darwin-arm64.tar.gz\n" + sum + " *" + asset_name + "\n"), true, 2, ""},
      {"published wrong digest", true, "", Reply::Text(200, other + "  " + asset_name + "\n"), true, 2,
       "failed to install WASM runtime: runtime checksum mismatch: expected " + other + " (published), downloaded " +
           sum + "; not installed"},
      {"no published digest", true, "", Reply::Text(404, "not found"), true, 2,
       "failed to install WASM runtime: runtime checksum unavailable from " + asset + ".sha256; not installed: "
       "download failed (HTTP 404)"},
      {"published digest of another asset", true, "", Reply::Text(200, sum + "  wasmer-windows-amd64.zip\n"), true, 2,
       "failed to install WASM runtime: runtime checksum unavailable from " + asset + ".sha256; not installed: "
       "checksum file: no digest for " + asset_name},
      {"published garbage", true, "", Reply::Text(200, "<html>moved</html>"), true, 2,
       "failed to install WASM runtime: runtime checksum unavailable"},
      {"not asked for", false, sum, Reply::Text(200, sum), false, 0, "no WASM runtime found: "},
      {"malformed digest", true, "abc", Reply::Text(200, sum), true, 0, "--runtime-sha256 must be 64 hexadecimal digits"},
      {"given digest takes the published one's place", true, sum, Reply::Text(200, other), true, 1, ""},
      {"wrong given digest", true, other, Reply::Text(200, sum), true, 1,
       "failed to install WASM runtime: runtime checksum mismatch: expected " + other + " (given)"},
      {"a yes on the terminal", false, "", Reply::Text(200, sum), true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    // An installation left by the previous case would be found and nothing would be downloaded.
    stdfs::remove_all(runtime);
    // The server counts over all cases, so each one is judged by the difference from here.
    const size_t before = server->RequestCount();
    server->On("GET", path, {Reply::Text(200, archive)});
    server->On("GET", path + ".sha256", {c.published});
    ManagerOptions o = Options();
    o.release_source = server->url() + "/rel";
    o.transport = base::http::NewCurlTransport(topts);
    o.download = c.download;
    o.runtime_sha256 = c.digest;
    std::vector<std::string> asked;
    // Keeps each question, so that its wording can be checked, and gives the answer the case
    // prescribes.
    o.confirm = [&](std::string_view q) {
      asked.emplace_back(q);
      return c.yes;
    };
    auto m = NewManager(o);
    // Two requests are the archive and its checksum file. With a digest given, the checksum file
    // is not fetched, which leaves one. A malformed digest or a declined question stops before the
    // first request.
    EXPECT_EQ(server->RequestCount() - before, c.requests);
    // The downloaded archive must be gone in each case, whether it was installed or refused.
    EXPECT_FALSE(stdfs::exists(runtime / "wasmer.tar.gz"));
    EXPECT_EQ(stdfs::exists(runtime / "wasmer"), c.error.empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().Text().starts_with(c.error)) << m.error().Text();
      continue;
    }
    ASSERT_TRUE(m) << m.error().Text();
    // Without the download option the user is asked exactly once, and the question names the full
    // address.
    if (!c.download) {
      EXPECT_EQ(asked, (std::vector<std::string>{"talmo: no WASM runtime found. Download Wasmer 5.0.0 from " + asset +
                                                 "? [y/N] "}));
    }
    // The program lies under bin/ in the archive but is installed directly in the runtime
    // directory.
    EXPECT_EQ(m->runtimePath(), (runtime / "wasmer").string());
    EXPECT_EQ(*base::fs::ReadFile(runtime / "wasmer"), "#!/bin/sh\necho fake wasmer\n");
    struct stat st{};
    ASSERT_EQ(::stat((runtime / "wasmer").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The whole output is compared, which is why the stream is emptied at the start of each case.
    EXPECT_EQ(out.str(), "talmo: WASM runtime not found — installing Wasmer...\n"
                         "talmo: downloading Wasmer from " + asset + "\n"
                         "talmo: Wasmer installed at " + (runtime / "wasmer").string() + "\n");
  }
}

// A digest without a name is accepted only when it stands alone; with other lines beside it,
// nothing says which asset it belongs to. Where names are given, the line for the asked asset
// counts, and two different digests for it are refused. Spaces, a tab, "*" before the name, CRLF
// and capitals are tolerated, and the result is in lower case.
TEST(PublishedChecksum, Forms) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {a, a},
      {a + "\n", a},
      {"  " + base::text::ToUpper(a) + "\r\n", a},
      {a + "  x.tar.gz\n", a},
      {a + " *x.tar.gz", a},
      {a + "\tx.tar.gz", a},
      {b + "  y.tar.gz\n" + a + "  x.tar.gz\n", a},
      {a + "  y.tar.gz\n", ""},
      {a + "\n" + b + "\n", ""},
      {a + "\n" + b + "  y.tar.gz\n", ""},
      {a + "  x.tar.gz\n" + b + "  x.tar.gz\n", ""},
      {a.substr(1), ""},
      {std::string(63, 'a') + "g", ""},
      {"", ""},
      {"<html></html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParsePublishedChecksum(c.text, "x.tar.gz");
    if (c.want.empty()) {
      // The value is read only when the parser wrongly accepted the text, to show what it
      // returned.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Commands that run no pod make a manager without a runtime and download nothing.
TEST_F(ManagerTest, WithoutNeedingARuntimeNothingIsDownloaded) {
  auto server = FakeHttpServer::StartTLS();
  ManagerOptions o = Options();
  o.release_source = server->url();
  o.need_runtime = false;
  // Downloading is allowed and a well-formed digest is given, yet need_runtime alone keeps the
  // manager from fetching anything.
  o.download = true;
  o.runtime_sha256 = std::string(64, 'a');
  Manager m = [&] {
    auto made = NewManager(o);
    EXPECT_TRUE(made) << made.error().Text();
    return std::move(*made);
  }();
  EXPECT_EQ(m.runtimeName(), "");
  // Status works without a runtime and says that there is none.
  ASSERT_TRUE(m.Status());
  EXPECT_NE(out.str().find("  Runtime:     none found\n"), std::string::npos) << out.str();
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(ManagerTest, InstallRefusesPlainHTTP) {
  auto server = FakeHttpServer::Start();
  ManagerOptions o = Options();
  o.release_source = server->url();
  o.download = true;
  // The digest is well formed, so the refusal comes from the scheme of the address and not from a
  // check of the option.
  o.runtime_sha256 = std::string(64, 'a');
  auto m = NewManager(o);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("refusing to download the runtime over anything but https"), std::string::npos)
      << m.error().Text();
  // The refusal comes before the first request, not after a download.
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST_F(ManagerTest, Dock) {
  fakes.Add("wasmer");
  auto server = FakeHttpServer::Start();
  // The replies are used up in order, one for each of the Dock calls below that reach the server.
  // A call added or moved between them shifts the replies of the later ones.
  server->On("POST", "/api/vuz/pod/register",
             {Reply::Json(201, R"({"session_id":"s-1","ws_url":"ws://x/y"})"), Reply::Json(200, R"({"session_id":"s-2"})"),
              Reply::Text(503, "busy"), Reply::Text(503, "busy\nFORGED: certified commit 0000\n"),
              Reply::Json(200, R"({"session_id":"s-3\nFORGED: certified commit 0000","ws_url":"ws://x\u001b[2J"})")});
  Manager m = Make();
  const base::Context ctx = base::Context::Background();

  // The trailing slashes are dropped when the request path is joined, as the target below shows,
  // but the report repeats the address as the user gave it.
  ASSERT_TRUE(m.Dock(ctx, server->url() + "//", ""));
  EXPECT_EQ(out.str(), "talmo: docked to " + server->url() + "//\n  Session ID: s-1\n  WebSocket:  ws://x/y\n");
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/vuz/pod/register");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto body = base::json::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  const std::string hash = EmbeddedWASMHash();
  // The node id is the first 16 characters of the module's hash, and the runtime's name goes in as
  // tee_type. The timestamp changes with each run, so only the text before and after it is
  // compared.
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"attestation":{"node_id":")" + hash.substr(0, 16) +
                                       R"(","tee_type":"wasmer","timestamp":)"))
      << reqs[0].body;
  EXPECT_TRUE(reqs[0].body.ends_with(R"(,"version":"rerori/1.0","wasm_hash":")" + hash + "\"}}")) << reqs[0].body;

  // A token goes to loopback over plain http.
  out.str("");
  ASSERT_TRUE(m.Dock(ctx, server->url(), "tok"));
  // The second reply has no ws_url, and the line for it is left out instead of being printed
  // empty.
  EXPECT_EQ(out.str(), "talmo: docked to " + server->url() + "\n  Session ID: s-2\n");
  reqs = server->Requests();
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
  // The token is sent twice, in the header and inside the attestation; without a token both are
  // left out.
  EXPECT_NE(reqs[1].body.find(R"({"attestation":{"auth_token":"tok","node_id":")"), std::string::npos);

  auto refused = m.Dock(ctx, server->url(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dock failed (HTTP 503): busy");
  // The server's words stay on talmo's lines, in the error and in the report.
  EXPECT_EQ(m.Dock(ctx, server->url(), "").error().Text(), "dock failed (HTTP 503): busy\\x0aFORGED: certified commit 0000");
  out.str("");
  ASSERT_TRUE(m.Dock(ctx, server->url(), ""));
  EXPECT_EQ(out.str(), "talmo: docked to " + server->url() +
                           "\n  Session ID: s-3\\x0aFORGED: certified commit 0000\n  WebSocket:  ws://x\\x1b[2J\n");

  // Never to another host in the clear; nothing is sent.
  auto clear = m.Dock(ctx, "http://dock.invalid:8084", "tok");
  ASSERT_FALSE(clear);
  EXPECT_NE(clear.error().Text().find("over plain http"), std::string::npos) << clear.error().Text();
  // Five calls were answered by the server; the refused one added nothing.
  EXPECT_EQ(server->RequestCount(), 5u);
}

TEST_F(ManagerTest, DockGivesUpAfterItsTimeLimit) {
  fakes.Add("wasmer");
  auto server = FakeHttpServer::Start();
  Reply never;
  // The connection is accepted but no reply comes, so only the manager's own limit can end the
  // call.
  never.mode = Reply::Mode::kNeverAnswer;
  server->On("POST", "/api/vuz/pod/register", {never});
  ManagerOptions o = Options();
  o.dock_timeout = std::chrono::milliseconds(200);
  auto m = NewManager(o);
  ASSERT_TRUE(m);
  auto r = m->Dock(base::Context::Background(), server->url(), "");
  ASSERT_FALSE(r);
  // The kind of the error survives the text that is put in front of it, so callers can still tell
  // a timeout from other failures.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadline)) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("failed to dock to " + server->url() + ": ")) << r.error().Text();
}

TEST_F(ManagerTest, ListPodsSkipsBrokenRecordsAndStatusCountsPods) {
  fakes.Add("wasmer");
  Manager m = Make();
  ASSERT_TRUE(m.ListPods());
  EXPECT_EQ(out.str(), "No RER Oris found.\n");
  const stdfs::path pods = DataDir() / "pods";
  // A record that does not parse is left out of the table and does not make the listing fail.
  ASSERT_TRUE(base::fs::WriteFile(pods / "rerori-b.json", "{broken"));
  // The pod_id "x" differs from the file name on purpose: the table shows the file name. The time
  // loses its "Z", and the 20 characters of the hash are cut to 16.
  ASSERT_TRUE(base::fs::WriteFile(pods / "rerori-a.json",
                                  R"({"created_at":"2024-05-01T10:20:30Z","pod_id":"x","runtime":"wasmtime",)"
                                  R"("wasm_hash":"0123456789abcdef0123","wasm_size":3})"));
  ASSERT_TRUE(base::fs::WriteFile(pods / "rerori-a.wasm", "x"));
  out.str("");
  ASSERT_TRUE(m.ListPods());
  EXPECT_EQ(out.str(), "POD ID                   CREATED                  WASM HASH        RUNTIME\n" +
                           std::string(80, '-') + "\n" +
                           "rerori-a                 2024-05-01T10:20:30      0123456789abcdef wasmtime\n");
  out.str("");
  ASSERT_TRUE(m.Status());
  EXPECT_TRUE(out.str().starts_with("RER Ori Status\n  Runtime:     wasmer (" + (fakes.dir() / "wasmer").string() +
                                    ")\n  Data Dir:    " + DataDir().string() + "\n"))
      << out.str();
  // Two records lie in the directory, but only one pod is counted.
  EXPECT_TRUE(out.str().ends_with("  Local Pods:  1\n")) << out.str();
}

TEST_F(ManagerTest, BundleReportsTheModuleSize) {
  fakes.Add("wasmer");
  Manager m = Make();
  // A build without the module must refuse to write a bundle that could not run.
  if (!HasEmbeddedWASM()) {
    auto r = m.Bundle(tree / "p.html", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "rerori.wasm is not embedded in this binary");
    return;
  }
  ASSERT_TRUE(m.Bundle(tree / "p.html", ""));
  // The size reported is that of the module, not of the page, which is larger because Base64 turns
  // three bytes into four characters.
  EXPECT_EQ(out.str(), "talmo: RER Ori bundle written to " + (tree / "p.html").string() + " (" +
                           std::to_string(EmbeddedWASMSize()) + " bytes)\n");
  auto page = base::fs::ReadFile(tree / "p.html", size_t{1} << 31);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find(base::encoding::Base64Encode(TemplateWASM())), std::string::npos);
}

// A real pod: the Node WASI runner stands in for Wasmer and runs a packed artifact with the
// payload directory mapped.
TEST_F(ManagerTest, RunsUnderTheNodeWASIRunner) {
  auto node = base::proc::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
  if (!HasEmbeddedWASM()) GTEST_SKIP() << "this build carries no pod runtime module";
  const stdfs::path runner = testsupport::SourceDir() / "tests" / "support" / "wasi_run.mjs";
  testsupport::FakeProgram p;
  // With exec, Node takes the shell's place and its exit status goes straight to the manager. The
  // quoted "$@" hands on each argument unsplit, in the form the manager gives to wasmer.
  p.script = "exec " + testsupport::ShellQuote(node->string()) +
             " --no-warnings --experimental-wasi-unstable-preview1 " + testsupport::ShellQuote(runner.string()) +
             " \"$@\"";
  fakes.Add("wasmer", p);

  ASSERT_TRUE(base::fs::WriteFile(tree / "vuz-S.wasm", PackedModule()));
  // The two commands are the pod's whole input; the end of the file then ends the session.
  ASSERT_TRUE(base::fs::WriteFile(tmp.path() / "in.txt", "db collections\nevents linker\n"));
  // Real files take the place of the null device here, because this pod has to read commands and
  // its output is examined.
  const int in = ::open((tmp.path() / "in.txt").c_str(), O_RDONLY);
  const int outfd = ::open((tmp.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ManagerOptions o = Options();
  o.stdin_fd = in;
  o.stdout_fd = outfd;
  auto m = NewManager(o);
  ASSERT_TRUE(m);
  auto r = m->RunFile(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2)), "vuz-S.wasm");
  ::close(in);
  ::close(outfd);
  ASSERT_TRUE(r) << r.error().Text();
  // Read only after the run has ended and the descriptors are closed, so the output is complete.
  const std::string shown = *base::fs::ReadFile(tmp.path() / "out.txt");
  EXPECT_NE(shown.find("Embedded Chroma DB (1 collections)"), std::string::npos) << shown;
  // The one document is the event that PackedModule put in, so the database went from the section
  // through the payload directory into the running pod.
  EXPECT_NE(shown.find("events           documents=1 dimension=384\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ev-1"), std::string::npos) << shown;
}

TEST(VerifyFileTest, PrintsTheSummaryOfAPackedArtifact) {
  vuz_artifact::testing::Evidence f;
  auto a = vuz_artifact::Build(f.Input());
  ASSERT_TRUE(a) << a.error().Text();
  const stdfs::path file = f.tmp.path() / "vuz-x.wasm";
  ASSERT_TRUE(base::fs::WriteFile(file, a->Bytes));
  std::ostringstream out;
  // The system would reject this path, since it goes through a regular file as if it were a
  // directory. It works only because "name/.." is removed from the text before the file is opened.
  ASSERT_TRUE(VerifyFile(file.string() + "/../vuz-x.wasm", &out)) << "the path is cleaned lexically";
  const auto& m = a->Manifest;
  EXPECT_EQ(out.str(), "verified VUZ " + a->SHA256 + "\n  schema:       talmo.vuz-wasm.v1\n  session:      " + m.SessionID +
                           "\n  git:          " + m.GitOID + "\n  events:       " + std::to_string(m.EventCount) +
                           "\n  resolutions:  " + std::to_string(m.ResolutionCount) + " (" +
                           std::to_string(m.UnresolvedErrors) + " unresolved)\n  agent:        not embedded\n");
  // Without a stream the artifact is still checked and nothing is printed.
  EXPECT_TRUE(VerifyFile(file.string(), nullptr));

  std::string bad = a->Bytes;
  // One flipped bit near the end leaves the length unchanged, so the damage has to be noticed from
  // the content.
  bad[bad.size() - 3] ^= 1;
  ASSERT_TRUE(base::fs::WriteFile(file, bad));
  EXPECT_FALSE(VerifyFile(file.string(), &out));
  EXPECT_FALSE(VerifyFile((f.tmp.path() / "absent.wasm").string(), &out));
}

}  // namespace
}  // namespace talmo::rerori_bundler

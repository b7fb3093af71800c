// `init` and `monitor` in-process through the root: the configuration file `init` writes for each
// profile (golden bytes), its refusals and overrides, its health log; the network question on a
// file that is no terminal; `monitor` against a healthy, an unhealthy and an unreachable service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "cmd/init.h"
#include "cmd/monitor.h"
#include "root_harness.h"
#include "support/fake_http_server.h"
#include "support/tree_paths.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

using testing::NoWait;

// Every request of the probe fails without leaving the process: no public host is reached.
class Refused : public base::http::Transport {
 public:
  // Notes the URL before failing, so a test can tell which server the probe chose although no
  // request gets through.
  base::Result<base::http::Response> RoundTrip(const base::Context&, const base::http::Request& req) override {
    urls.push_back(req.url);
    return base::Fail("connection refused");
  }
  std::vector<std::string> urls;
};

// Binary mode keeps line endings as they are, which the comparison with golden bytes needs. A file
// that cannot be opened reads as empty text.
std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Golden files are read from the source tree, so the tests need that tree when they run.
std::string Golden(const std::string& name) {
  return ReadFile(testsupport::SourceDir() / "tests/cmd/testdata/init" / name);
}

class InitMonitorTest : public ::testing::Test {
 protected:
  // The option list outlives the fixture. The constructor replaces its whole content and the
  // destructor empties it, so a sleeper or transport from one test cannot reach the next.
  InitMonitorTest() { healthProbeOptions() = {core::WithSleeper(std::make_shared<NoWait>())}; }
  ~InitMonitorTest() override { healthProbeOptions().clear(); }

  // Appends to the list, which keeps the sleeper set by the constructor. It must be called before
  // the command runs; tests that use a FakeHttpServer leave it out because their requests have to
  // arrive.
  void RefuseProbes() { healthProbeOptions().push_back(core::WithTransport(refused)); }
  stdfs::path ConfigFile() const { return h.home() / ".talmo.yaml"; }
  // The file with the temporary home written as "$HOME".
  std::string Written(const stdfs::path& p) {
    std::string text = ReadFile(p);
    // Starts the search from the beginning after each replacement and ends once the home path is
    // gone. With a home of /tmp/h, "/tmp/h/wallets" becomes "$HOME/wallets", so golden files can
    // stay fixed while the directory changes between runs.
    for (size_t at; (at = text.find(h.home().string())) != std::string::npos;) {
      text.replace(at, h.home().string().size(), "$HOME");
    }
    return text;
  }

  // Shared because the probe options hold the transport while the test reads its urls.
  std::shared_ptr<Refused> refused = std::make_shared<Refused>();
  testing::RootHarness h;
};

TEST_F(InitMonitorTest, InitWritesTheProfileFiles) {
  RefuseProbes();
  // Each profile is reached through two names. " Local " and "DEVNET" also show that surrounding
  // spaces and letter case do not matter.
  struct Case {
    std::string network;
    std::string golden;
    std::string probed;
  } cases[] = {
      {" Local ", "local-devnet.yaml", "http://localhost:8084/health"},
      {"DEVNET", "local-devnet.yaml", "http://localhost:8084/health"},
      {"testnet", "public-testnet.yaml", "https://testnet-gateway.talmo.network/health"},
      {"public-testnet", "public-testnet.yaml", "https://testnet-gateway.talmo.network/health"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    // Cleared for each case so that front() below is the first probe of this run and not of an
    // earlier one.
    refused->urls.clear();
    // From the second case on the file already exists, and without --overwrite it would be left as
    // it was. The run succeeds although its probe is refused: the health check only informs.
    ASSERT_EQ(h.Run({"init", "--overwrite", "--network", c.network}), 0) << h.err.str();
    EXPECT_EQ(Written(ConfigFile()), Golden(c.golden));
    struct stat st {};
    ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. The configuration is readable and writable
    // by its owner alone, and the wallet directory below is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((h.home() / "wallets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Asserted before front(), which is undefined on an empty vector. Only the first URL is
    // compared, so the number of probes stays free.
    ASSERT_FALSE(refused->urls.empty());
    EXPECT_EQ(refused->urls.front(), c.probed);
    EXPECT_EQ(h.out.str(), "");  // a flag asks nothing
  }
  // The log is read after the loop and must hold lines from both profiles, not just from the last
  // run.
  const std::string log = h.Log();
  EXPECT_NE(log.find("RERUZODAROV health check failed for http://localhost:8084: "), std::string::npos) << log;
  EXPECT_NE(log.find("RERUZODAROV network: public-testnet (https://testnet-gateway.talmo.network)"),
            std::string::npos)
      << log;
}

// What a .env file names is never written into the user's file: the same golden bytes as without
// it (and the health probe goes to the built-in server, not to the file's).
TEST_F(InitMonitorTest, InitWritesNothingADotEnvSet) {
  RefuseProbes();
  // Each of the four values differs from what the golden file expects, so one that leaked into the
  // written file would break the byte comparison.
  h.Write(h.work() / ".env",
          "TALMO_LOG_LEVEL=debug\nTALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL=http://dotenv-gateway\n"
          "TALMO_PUBLIC_PRODUCTION_ROVODEZEVEDI_URL=http://dotenv-public\nTALMO_WALLET_DIRECTORY=/tmp/dotenv\n");
  // A variable from the process environment does reach the file, as InitLogsTheServersHealth
  // shows. Clearing the four names leaves .env as their only source.
  for (const char* name : {"TALMO_LOG_LEVEL", "TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL",
                           "TALMO_PUBLIC_PRODUCTION_ROVODEZEVEDI_URL", "TALMO_WALLET_DIRECTORY"}) {
    h.env.Unset(name);
  }
  ASSERT_EQ(h.Run({"init", "--network", "public-testnet"}), 0) << h.err.str();
  EXPECT_EQ(Written(ConfigFile()), Golden("public-testnet.yaml"));
  ASSERT_FALSE(refused->urls.empty());
  EXPECT_EQ(refused->urls.front(), "https://testnet-gateway.talmo.network/health");
}

TEST_F(InitMonitorTest, InitRefusalsAndOverrides) {
  RefuseProbes();
  // An unknown name fails before anything is written.
  EXPECT_EQ(h.Run({"init", "--network", "mainnet"}), 1);
  EXPECT_NE(h.err.str().find("unknown network \"mainnet\"; expected local-devnet or public-testnet"),
            std::string::npos)
      << h.err.str();
  EXPECT_FALSE(stdfs::exists(ConfigFile()));
  // The wallet directory is checked as well, since the name has to be resolved before anything is
  // created on disk.
  EXPECT_FALSE(stdfs::exists(h.home() / "wallets"));

  // Another wallet directory is made and written; the one beside the file is only named.
  const stdfs::path cfg = h.home() / "conf" / "talmo.yaml";
  const stdfs::path other = h.home() / "keys" / "mine";
  stdfs::create_directories(cfg.parent_path());
  // Overrides several settings in one run and moves the file away from its default place, so that
  // paths derived from the file and paths taken from a flag can be told apart.
  ASSERT_EQ(h.Run({"init", "--network", "local", "--config", cfg.string(), "--wallet-dir", other.string(),
                   "--node-url", "http://127.0.0.1:26657", "--log-level", "debug"}),
            0)
      << h.err.str();
  EXPECT_TRUE(stdfs::is_directory(other));
  EXPECT_FALSE(stdfs::exists(h.home() / "conf" / "wallets"));
  const std::string text = Written(cfg);
  // The flag changes the top-level wallet_directory only. The wallet entry checked next keeps the
  // path derived from the file's own location, $HOME/conf/wallets.
  EXPECT_NE(text.find("wallet_directory: $HOME/keys/mine\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  wallet:\n    directory: $HOME/conf/wallets\n"), std::string::npos) << text;
  EXPECT_NE(text.find("node_url: \"http://127.0.0.1:26657\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("log_level: debug\n"), std::string::npos) << text;

  // A second run without --overwrite leaves the file as it was and still succeeds.
  const std::string before = ReadFile(cfg);
  // Names the other profile on purpose: had the file been rewritten, its content would differ from
  // the local one saved in before.
  ASSERT_EQ(h.Run({"init", "--network", "testnet", "--config", cfg.string()}), 0) << h.err.str();
  EXPECT_EQ(ReadFile(cfg), before);
  const std::string log = h.Log();
  EXPECT_NE(log.find("Configuration file already exists at " + cfg.string()), std::string::npos) << log;
  EXPECT_NE(log.find("Use --overwrite flag to overwrite existing configuration"), std::string::npos) << log;

  // A wallet directory that cannot be made stops the run before the file is written.
  h.Write(h.home() / "blocker", "a file");
  const stdfs::path cfg2 = h.home() / "second.yaml";
  EXPECT_EQ(h.Run({"init", "--network", "local", "--config", cfg2.string(), "--wallet-dir",
                   (h.home() / "blocker" / "w").string()}),
            1);
  EXPECT_FALSE(stdfs::exists(cfg2));
}

TEST_F(InitMonitorTest, InitLogsTheServersHealth) {
  auto server = FakeHttpServer::Start();
  // The first run meets the 200 and the second the 404, which gives one success line and one
  // failure line in the same log.
  server->On("GET", "/health", {Reply::Json(200, "{}"), Reply::Json(404, "{}")});
  // The environment variable replaces the profile's built-in URL, both for the probe and in the
  // file written.
  h.env.Set("TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL", server->url());
  ASSERT_EQ(h.Run({"init", "--network", "testnet"}), 0) << h.err.str();
  // Needs --overwrite because the first run left a file behind. An unhealthy server still does not
  // fail the command.
  ASSERT_EQ(h.Run({"init", "--network", "testnet", "--overwrite"}), 0) << h.err.str();
  const std::string log = h.Log();
  EXPECT_NE(log.find("RERUZODAROV health check succeeded for " + server->url()), std::string::npos) << log;
  EXPECT_NE(log.find("RERUZODAROV health check failed for " + server->url() + ": "), std::string::npos) << log;
  EXPECT_NE(ReadFile(ConfigFile()).find("url: \"" + server->url() + "\"\n"), std::string::npos);
}

TEST(InitNetworkQuestionTest, NotAskedOffATerminal) {
  // /dev/null is a character device but no terminal; a pipe is neither.
  std::FILE* devnull = std::fopen("/dev/null", "r");
  ASSERT_NE(devnull, nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* pipe = ::fdopen(fds[0], "r");
  // Leaves an answer waiting in the pipe. If the question were asked it could be read without
  // blocking, so the empty output below shows that the terminal check was what held it back.
  ASSERT_EQ(::write(fds[1], "1\n", 2), 2);
  ::close(fds[1]);
  // The third input is a null stream, which must be accepted like the others. The cast gives the
  // list a single element type.
  for (std::FILE* in : {devnull, pipe, static_cast<std::FILE*>(nullptr)}) {
    std::ostringstream out;
    // With no name given and nobody to ask, the choice falls to public-testnet, and nothing may be
    // printed on the way.
    auto p = resolveInitNetworkProfile(in, out, "");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->name, "public-testnet");
    EXPECT_EQ(out.str(), "");
  }
  std::fclose(devnull);
  // Closes fds[0] too, since fdopen handed that descriptor to the stream.
  std::fclose(pipe);
}

TEST_F(InitMonitorTest, MonitorShowsRegistryAndServices) {
  auto healthy = FakeHttpServer::Start();
  healthy->On("GET", "/health", {Reply::Json(200, R"({"status":"ok"})")});
  auto failing = FakeHttpServer::Start();
  failing->On("GET", "/health", {Reply::Text(503, "down for maintenance")});
  const stdfs::path registryFile = h.home() / "agents.yaml";
  // The C++ literal puts \e and \a into a double-quoted YAML string, where they decode to the ESC
  // and BEL characters. The name thus holds a terminal title sequence that must not be printed
  // raw.
  h.Write(registryFile,
          "agents:\n  - name: \"coder\\e]0;pwned\\a\"\n    type: local\n    path: /bin/true\n"
          "  - name: boxed\n    type: docker\n    image: alpine\n");
  // Covers four kinds of service: one that is healthy though marked enabled: false, one that
  // answers 503, one with an empty URL, and one on port 1, where no listener is expected.
  h.Write(ConfigFile(), "talmo:\n  services:\n    vezerezedud:\n      url: " + healthy->url() +
                            "\n      enabled: false\n    rovodezevedi:\n      url: " + failing->url() +
                            "\n    reruzodarov:\n      url: \"\"\n    zuduvevava:\n      url: http://127.0.0.1:1\n");
  ASSERT_EQ(h.Run({"monitor", "--registry-file", registryFile.string()}), 0) << h.err.str();
  // The whole output is pinned. ESC and BEL appear as the visible texts \x1b and \x07. Only the
  // 200 counts as reachable; the other three are "unverified" and do not change the exit status.
  // An empty URL leaves two spaces after the colon.
  EXPECT_EQ(h.out.str(), "Agent Registry: " + registryFile.string() +
                             "\n"
                             "  - coder\\x1b]0;pwned\\x07 (local)\n"
                             "  - boxed (docker)\n"
                             "\nConfigured Services: 4\n"
                             "  - vezerezedud: " +
                             healthy->url() +
                             " (reachable)\n"
                             "  - rovodezevedi: " +
                             failing->url() +
                             " (unverified)\n"
                             "  - reruzodarov:  (unverified)\n"
                             "  - zuduvevava: http://127.0.0.1:1 (unverified)\n");

  // No registry file: an empty registry, and the services still follow.
  h.out.str("");
  ASSERT_EQ(h.Run({"monitor", "--registry-file", (h.home() / "none.yaml").string()}), 0) << h.err.str();
  EXPECT_NE(h.out.str().find("none.yaml\n  No registered agents\n\nConfigured Services: 4\n"), std::string::npos)
      << h.out.str();

  // A registry that is not YAML fails before anything is printed.
  h.out.str("");
  h.Write(registryFile, "agents: [unclosed\n");
  EXPECT_EQ(h.Run({"monitor", "--registry-file", registryFile.string()}), 1);
  // The registry has to be parsed before its heading is printed, so a bad file leaves no
  // half-finished report.
  EXPECT_EQ(h.out.str().find("Agent Registry"), std::string::npos);
  EXPECT_NE(h.err.str().find("parse registry: "), std::string::npos) << h.err.str();
}

}  // namespace
}  // namespace talmo::cmd

namespace talmo::cmd {
namespace {

// Two servers, so that their request counts tell whether the flag or the configuration chose the
// address.
class OracledTest : public ::testing::Test {
 protected:
  testing::RootHarness h;
  std::unique_ptr<FakeHttpServer> oracle = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> configured = FakeHttpServer::Start();
};

TEST_F(OracledTest, StatusFromTheFlagOrTheConfiguration) {
  // The replies are used in order: the full document for the first run, the empty object for the
  // second. The height 9007199254740993 is 2^53 + 1, which a double cannot hold; read as one it
  // would print as 9007199254740992.
  oracle->On("GET", "/status",
             {Reply::Json(200, R"({"chain_id":"talmo-1","network_id":"net\u001b]0;x\u0007\nFORGED: certified commit 0000",)"
                               R"("token":{"name":"Talmo",)"
                               R"("symbol":"TLM","total_supply":"1000","max_supply":"2000","contract_address":"0xabc"},)"
                               R"("consensus":{"latest_block_height":9007199254740993,"validator_count":7},)"
                               R"("governance":{},"ibc":{"enabled":true}})"),
              Reply::Json(200, "{}")});
  configured->On("GET", "/status", {Reply::Json(503, "upstream down")});
  h.Write(h.home() / ".talmo.yaml", "talmo:\n  services:\n    talmooracled:\n      rpc_url: " + configured->url() + "\n");

  // The flag wins over the configuration; the daemon's text is cleaned.
  ASSERT_EQ(h.Run({"oracled", "status", "--oracled-url", oracle->url()}), 0) << h.err.str();
  // The network id decodes to text with a real line feed. Printed as \x0a, it keeps the FORGED
  // text on the Network ID line instead of letting it pass for a line of the report.
  EXPECT_EQ(h.out.str(),
            "TALMO Oracle Daemon Status:\n"
            "  Chain ID: talmo-1\n"
            "  Network ID: net\\x1b]0;x\\x07\\x0aFORGED: certified commit 0000\n"
            "  Token:\n"
            "    Name: Talmo\n"
            "    Symbol: TLM\n"
            "    Total Supply: 1000\n"
            "    Max Supply: 2000\n"
            "    Contract Address: 0xabc\n"
            "  Consensus:\n"
            "    Latest Block Height: 9007199254740993\n"
            "    Validator Count: 7\n"
            "  IBC Enabled: true\n");
  // Missing members print empty texts, 0 and false.
  h.out.str("");
  ASSERT_EQ(h.Run({"oracled", "status", "--oracled-url", oracle->url()}), 0) << h.err.str();
  EXPECT_EQ(h.out.str(),
            "TALMO Oracle Daemon Status:\n  Chain ID: \n  Network ID: \n  Token:\n    Name: \n    Symbol: \n"
            "    Total Supply: \n    Max Supply: \n    Contract Address: \n  Consensus:\n"
            "    Latest Block Height: 0\n    Validator Count: 0\n  IBC Enabled: false\n");
  // Both runs so far gave the flag, so the configured server must not have been contacted, not
  // even as a fallback.
  EXPECT_EQ(configured->RequestCount(), 0u);

  // Without the flag the configured URL is asked; a 503 fails with its status and body.
  h.out.str("");
  EXPECT_EQ(h.Run({"oracled", "status"}), 1);
  EXPECT_NE(h.err.str().find(
                "failed to get talmo-oracled status: oracled RPC returned non-200 status: 503 - upstream down"),
            std::string::npos)
      << h.err.str();
  EXPECT_EQ(configured->RequestCount(), 1u);
}

// The daemon's refusal reaches the Error line and its repeat on one line: nothing in it starts a
// line of talmo's own.
TEST_F(OracledTest, ADaemonsRefusalStaysOnTheErrorLine) {
  // The body has one newline in the middle and one at the end. The expected text shows the inner
  // one as \x0a and drops the last.
  oracle->On("GET", "/status", {Reply::Text(503, "down\nFORGED: certified commit 0000 with proof sha256:00\n")});
  EXPECT_EQ(h.Run({"oracled", "status", "--oracled-url", oracle->url()}), 1);
  const std::string said = "failed to get talmo-oracled status: oracled RPC returned non-200 status: 503 - "
                           "down\\x0aFORGED: certified commit 0000 with proof sha256:00";
  // The message is expected twice: after "Error: " on standard error, and again on standard
  // output. The closing newline in each match shows that the line ends there.
  EXPECT_NE(h.err.str().find("Error: " + said + "\n"), std::string::npos) << h.err.str();
  EXPECT_NE(h.out.str().find(said + "\n"), std::string::npos) << h.out.str();
}

TEST_F(OracledTest, NoURLFailsBeforeAnyRequest) {
  // This test writes no configuration file and passes no flag, so neither source supplies a URL
  // and the message has to name both.
  EXPECT_EQ(h.Run({"oracled", "status"}), 1);
  EXPECT_NE(h.err.str().find("oracle daemon RPC URL not provided; use --oracled-url or configure "
                             "talmo.services.talmooracled.rpc_url"),
            std::string::npos)
      << h.err.str();
  // The group alone shows its help.
  h.out.str("");
  ASSERT_EQ(h.Run({"oracled"}), 0);
  EXPECT_NE(h.out.str().find("--oracled-url"), std::string::npos) << h.out.str();
}

}  // namespace
}  // namespace talmo::cmd

// The remote runner against a loopback SSH server in this process: output of both streams, the
// command's input ending at once, signals reaching the remote command, exit statuses and
// signals, known-hosts refusals and key failures.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "runner/ssh_runner.h"
#include "support/fake_ssh_server.h"
#include "support/scoped_env.h"

namespace talmo::runner {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeSSHServer;

// Returns what arrived before the end or a failure. A lost connection therefore looks like a
// normal end here and shows up in the Err of WaitFn.
std::string SshReadAllOf(ByteStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string SshReadLine(ByteStream& s) {
  std::string out;
  char c;
  while (out.empty() || out.back() != '\n') {
    // Single bytes, so that the output behind the line feed is left for a later SshReadAllOf.
    auto n = s.Read(std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    out.push_back(c);
  }
  return out;
}

// SetUp prepares a home directory with a new user key; Server then starts a server that accepts
// this key and records its host key. A plain Start with Config therefore succeeds, and a test that
// wants a refusal changes one of these pieces afterwards.
class SSHRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before KnownHosts writes into it: an ofstream does not create
    // directories, and its failure would go unnoticed.
    stdfs::create_directories(home.path() / ".ssh");
    // The runner looks for .ssh/known_hosts below HOME, so this keeps the tests away from the real
    // file of whoever runs them.
    env.Set("HOME", home.path().string());
    userKey = testsupport::MakeSSHKey(KeyPath());
  }

  std::string KeyPath() const { return (home.path() / "agent_key").string(); }

  std::unique_ptr<FakeSSHServer> Server(FakeSSHServer::Options o = {}) {
    // An authorizedKey set by the caller is overwritten; the other options are kept.
    o.authorizedKey = userKey;
    auto s = std::make_unique<FakeSSHServer>(o);
    // The line comes from the running server, so it can be written no sooner. The file is
    // replaced, not extended: after a second call only the newer server has its entry.
    KnownHosts(s->KnownHostsLine() + "\n");
    return s;
  }

  // Opening truncates, so the text becomes the whole file. An empty text leaves a file without
  // entries, which is not the same as no file.
  void KnownHosts(const std::string& text) { std::ofstream(home.path() / ".ssh" / "known_hosts") << text; }

  AgentConfig Config(const FakeSSHServer& s, std::string cmd) const {
    AgentConfig cfg;
    cfg.Name = "remote";
    cfg.Type = "ssh";
    cfg.Host = "127.0.0.1";
    cfg.Port = s.Port();
    cfg.User = "agent";
    cfg.KeyPath = KeyPath();
    cfg.RemoteCmd = std::move(cmd);
    return cfg;
  }

  base::fs::TempDir home{"talmo-ssh-home"};
  testsupport::ScopedEnv env;
  std::string userKey;
};

TEST_F(SSHRunnerTest, RunsTheCommandWithBothStreamsAndNoInputAndReturnsItsExitStatus) {
  auto server = Server();
  // The read fails at once only if the command's input has ended. If the runner left it open, the
  // command would wait there and the test would hang.
  const std::string cmd = "echo out-line; echo err-line >&2; read x || echo input-ended; exit 7";
  auto p = SSHRunner().Start(base::Context::Background(), Config(*server, cmd));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const AgentProcess& a = **p;
  EXPECT_EQ(a.Type, "ssh");
  EXPECT_EQ(a.AgentName, "remote");
  EXPECT_EQ(a.ID.size(), 36u);
  // No local process stands for the agent, so the PID stays 0. With KillFn unset, Kill falls back
  // to Stop.
  EXPECT_EQ(a.PID, 0);
  EXPECT_FALSE(a.KillFn);
  EXPECT_EQ(SshReadAllOf(*a.Stdout), "out-line\ninput-ended\n");
  EXPECT_EQ(SshReadAllOf(*a.Stderr), "err-line\n");
  WaitResult w = a.WaitFn();
  EXPECT_EQ(w.Code, 7);
  EXPECT_FALSE(w.Err.has_value());
  EXPECT_EQ(server->Commands(), std::vector<std::string>{cmd});
  // After the end the controls succeed without sending anything.
  EXPECT_TRUE(Stop(&a, base::Context::Background()).has_value());
  EXPECT_TRUE(Interrupt(&a, base::Context::Background()).has_value());
  // The empty list proves that neither control sent a signal. A local agent answers a stop after
  // its end with an error instead.
  EXPECT_TRUE(server->Signals().empty());

  auto zero = SSHRunner().Start(base::Context::Background(), Config(*server, "true"));
  ASSERT_TRUE(zero.has_value()) << zero.error().Text();
  EXPECT_EQ(SshReadAllOf(*(*zero)->Stdout), "");
  EXPECT_EQ((*zero)->WaitFn().Code, 0);
}

// More output than the channel's first window: reading it keeps the window open.
TEST_F(SSHRunnerTest, OutputLongerThanTheWindowArrivesWhole) {
  auto server = Server();
  auto p = SSHRunner().Start(base::Context::Background(), Config(*server, "head -c 5000000 /dev/zero; echo end >&2"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::string err;
  // Both streams travel over one channel, so they are read side by side. The string err is
  // declared before the thread, which keeps it alive longer, and belongs to the thread until the
  // join.
  std::jthread errReader([&] { err = SshReadAllOf(*(*p)->Stderr); });
  EXPECT_EQ(SshReadAllOf(*(*p)->Stdout).size(), 5000000u);
  errReader.join();
  EXPECT_EQ(err, "end\n");
  WaitResult w = (*p)->WaitFn();
  EXPECT_EQ(w.Code, 0) << (w.Err ? w.Err->Text() : "");
}

TEST_F(SSHRunnerTest, InterruptReachesTheRemoteCommand) {
  auto server = Server();
  auto p = SSHRunner().Start(base::Context::Background(),
                             Config(*server, "trap 'echo got-int; exit 5' INT; echo ready; while :; do sleep 1; done"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // The trap is set before "ready" is printed, so the signal cannot overtake it.
  ASSERT_EQ(SshReadLine(*(*p)->Stdout), "ready\n");
  ASSERT_TRUE(Interrupt(p->get(), base::Context::Background()).has_value());
  EXPECT_EQ(SshReadAllOf(*(*p)->Stdout), "got-int\n");
  WaitResult w = (*p)->WaitFn();
  EXPECT_EQ(w.Code, 5);
  // SSH names signals without the SIG prefix.
  EXPECT_EQ(server->Signals(), std::vector<std::string>{"INT"});
}

TEST_F(SSHRunnerTest, KillFallsBackToStopAndASignalledEndGives128PlusItsNumber) {
  auto server = Server();
  // With exec the sleep takes the shell's place, so the signal ends the command itself and no
  // shell is left to turn it into an ordinary exit status.
  auto p = SSHRunner().Start(base::Context::Background(), Config(*server, "echo ready; exec sleep 30"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_EQ(SshReadLine(*(*p)->Stdout), "ready\n");
  ASSERT_TRUE(Kill(p->get(), base::Context::Background()).has_value());
  EXPECT_EQ(SshReadAllOf(*(*p)->Stdout), "");
  WaitResult w = (*p)->WaitFn();
  // SIGTERM is number 15, which gives 143. A local agent that is killed reports 1 instead, so the
  // two runners' codes are not interchangeable.
  EXPECT_EQ(w.Code, 128 + 15);
  EXPECT_FALSE(w.Err.has_value());
  EXPECT_EQ(server->Signals(), std::vector<std::string>{"TERM"});
}

TEST_F(SSHRunnerTest, AnEndWithNeitherStatusNorSignalIsAnError) {
  FakeSSHServer::Options o;
  // The command exits with 3, but the server does not pass that on. The runner then has to give -1
  // and an error instead of inventing a status.
  o.reportStatus = false;
  auto server = Server(o);
  auto p = SSHRunner().Start(base::Context::Background(), Config(*server, "exit 3"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  WaitResult w = (*p)->WaitFn();
  EXPECT_EQ(w.Code, -1);
  ASSERT_TRUE(w.Err.has_value());
  EXPECT_EQ(w.Err->Text(), "wait: remote command exited without exit status or exit signal");
}

TEST_F(SSHRunnerTest, ALostConnectionEndsTheWaitWithItsError) {
  FakeSSHServer::Options o;
  o.dropOnEnd = true;
  auto server = Server(o);
  auto p = SSHRunner().Start(base::Context::Background(), Config(*server, "echo last"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // Output that came before the connection was lost is still delivered; the loss appears in the
  // wait.
  EXPECT_EQ(SshReadAllOf(*(*p)->Stdout), "last\n");
  WaitResult w = (*p)->WaitFn();
  EXPECT_EQ(w.Code, -1);
  ASSERT_TRUE(w.Err.has_value());
  // Only the prefix is compared, since the cause behind it can differ from run to run.
  EXPECT_TRUE(w.Err->Text().starts_with("ssh: connection lost: ")) << w.Err->Text();
}

TEST_F(SSHRunnerTest, HostKeysWithoutAMatchingEntryAreRefused) {
  auto server = Server();
  const std::string other = testsupport::MakeSSHKey(home.path() / "other_key");
  // A known-hosts entry for a port other than 22 is written as [host]:port, while the expected
  // error texts show the address without brackets.
  const std::string addr = "[127.0.0.1]:" + std::to_string(server->Port());
  const std::string file = (home.path() / ".ssh" / "known_hosts").string();
  // The first entry has the right address with another key, which is a mismatch. The second is for
  // port 1 and so does not apply to this server, and its error is the same as with no file at all.
  struct Case {
    std::string knownHosts;  // empty: no file
    std::string want;
  } cases[] = {
      {addr + " " + other + "\n", "ssh: handshake failed: knownhosts: key mismatch: the host key of 127.0.0.1:" +
                                      std::to_string(server->Port()) + " differs from its entry in " + file},
      {"[127.0.0.1]:1 " + userKey + "\n", "ssh: handshake failed: knownhosts: key is unknown: 127.0.0.1:" +
                                              std::to_string(server->Port()) + " has no entry in " + file},
      {"", "ssh: handshake failed: knownhosts: key is unknown: 127.0.0.1:" + std::to_string(server->Port()) +
               " has no entry in " + file},
  };
  for (const auto& c : cases) {
    // Server has already written a good entry, so the file must go first; otherwise the case
    // without a file would connect.
    stdfs::remove(file);
    if (!c.knownHosts.empty()) KnownHosts(c.knownHosts);
    auto p = SSHRunner().Start(base::Context::Background(), Config(*server, "echo should-not-run"));
    ASSERT_FALSE(p.has_value()) << c.knownHosts;
    EXPECT_EQ(p.error().Text(), c.want);
  }
  // The host key is checked before the command is sent, so none of the three attempts ran
  // anything.
  EXPECT_TRUE(server->Commands().empty());
}

TEST_F(SSHRunnerTest, KeyFailures) {
  auto server = Server();
  std::string locked = (home.path() / "locked_key").string();
  testsupport::MakeSSHKey(locked, "secret");
  std::string stranger = (home.path() / "stranger_key").string();
  testsupport::MakeSSHKey(stranger);
  std::string junk = (home.path() / "junk_key").string();
  std::ofstream(junk) << "not a key\n";
  // The locked and the junk file fail while the key is being loaded. The stranger key loads well
  // and fails later, in the handshake, because the server does not accept it.
  struct Case {
    std::string path, want;
  } cases[] = {
      {locked, "ssh: this private key is passphrase protected"},
      {junk, "ssh: no key found"},
      {stranger, "ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey], no supported "
                 "methods remain"},
  };
  for (const auto& c : cases) {
    AgentConfig cfg = Config(*server, "true");
    cfg.KeyPath = c.path;
    auto p = SSHRunner().Start(base::Context::Background(), cfg);
    ASSERT_FALSE(p.has_value()) << c.path;
    EXPECT_EQ(p.error().Text(), c.want);
  }
  // Nothing listens: the connection's failure names the address.
  {
    int port;
    {
      // This server lives just long enough to be given a port number; the end of the block
      // destroys it and frees the port.
      FakeSSHServer gone(FakeSSHServer::Options{});
      port = gone.Port();
    }
    AgentConfig cfg = Config(*server, "true");
    cfg.Port = port;
    auto p = SSHRunner().Start(base::Context::Background(), cfg);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Text().starts_with("ssh: connect to 127.0.0.1:" + std::to_string(port) + ": "))
        << p.error().Text();
  }
  // The key path is used as written: no home-directory expansion.
  AgentConfig cfg = Config(*server, "true");
  // A usable key does lie in HOME under this name, so expanding the "~" would make the start
  // succeed. The not-found error shows that the path was taken literally.
  cfg.KeyPath = "~/agent_key";
  auto p = SSHRunner().Start(base::Context::Background(), cfg);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(base::ErrorKind::kNotFound)) << p.error().Text();
  EXPECT_TRUE(server->Commands().empty());
}

size_t OpenFiles() {
  size_t n = 0;
  // The iterator itself holds one descriptor while counting. It does so in both counts, so the
  // comparison is not affected.
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every way out closes the connection: a finished agent, one dropped without a wait, a refused
// host.
TEST_F(SSHRunnerTest, ConnectionsAreClosedOnEveryWayOut) {
  // Counted before the server exists, so the server's own descriptors have to be gone at the end
  // too.
  const size_t before = OpenFiles();
  {
    auto server = Server();
    auto done = SSHRunner().Start(base::Context::Background(), Config(*server, "echo hi"));
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    EXPECT_EQ(SshReadAllOf(*(*done)->Stdout), "hi\n");
    EXPECT_EQ((*done)->WaitFn().Code, 0);
    done->reset();
    auto dropped = SSHRunner().Start(base::Context::Background(), Config(*server, "sleep 30"));
    ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
    // The remote sleep is still running and nobody has called WaitFn; letting go of the agent has
    // to close the connection by itself.
    dropped->reset();
    // Emptying the file makes the host unknown, so the next start is refused during the handshake.
    KnownHosts("");
    EXPECT_FALSE(SSHRunner().Start(base::Context::Background(), Config(*server, "true")).has_value());
  }
  EXPECT_EQ(OpenFiles(), before);
}

TEST(SSHAddressTest, PortAndBrackets) {
  // Port 0 stands for the SSH default, 22.
  EXPECT_EQ(SSHAddress("build.lan", 0), "build.lan:22");
  EXPECT_EQ(SSHAddress("10.1.2.3", 2222), "10.1.2.3:2222");
  // A host with colons needs brackets, or its last group could not be told from the port. An
  // interface suffix such as %eth0 stays inside them.
  EXPECT_EQ(SSHAddress("::1", 0), "[::1]:22");
  EXPECT_EQ(SSHAddress("fe80::1%eth0", 2200), "[fe80::1%eth0]:2200");
}

}  // namespace
}  // namespace talmo::runner

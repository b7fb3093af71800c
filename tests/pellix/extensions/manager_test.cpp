/*
 * Runs the extension Manager against live child processes. A test writes an extension directory
 * whose manifest starts a shell script in a named scenario, loads it through a Manager, waits for
 * readiness and stops it. The outcome is judged from the Manager's own state and from what the run
 * leaves on disk: pid, env.txt, ack.txt and got.txt in the extension directory, and logs and trust
 * records under the home. Managers built on the same home share those records, which is how the
 * trust test carries an answer from one run to the next.
 */
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/scoped_env.h"
#include "pellix/extensions/manager.h"

namespace pellix::extensions {
namespace {

namespace stdfs = std::filesystem;
using talmo::base::Context;
using namespace std::chrono_literals;

// Home and project are separate trees under one fresh root, so home extensions, logs and trust
// records cannot mix with project extensions. A Manager made in a test body is destroyed before
// TearDown deletes the tree.
class ExtHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ext_host_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    project_ = root_ / "project";
    stdfs::create_directories(home_);
    stdfs::create_directories(project_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // An extension directory whose manifest runs the fake extension with `scenario`.
  stdfs::path MakeExt(const stdfs::path& dir, const std::string& name, const std::string& scenario) {
    stdfs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the manifest is complete on disk
    // before a Manager reads it. Name and scenario go in unescaped: pass no quotes, and no
    // backslashes.
    std::ofstream(dir / "extension.json")
        << "{\"name\":\"" << name << "\",\"version\":\"0.1\",\"exec\":\"/bin/sh\",\"args\":[\"" FAKE_EXT "\",\""
        << scenario << "\"]}";
    return dir;
  }
  std::unique_ptr<Manager> NewManager(Options o = {}) {
    // A timeout of exactly 10 s is replaced by 2 s; another value, such as the 1 s of the failed
    // handshake test, passes through unchanged.
    if (o.HelloTimeout == std::chrono::seconds(10)) o.HelloTimeout = 2s;
    return Manager::New(home_, project_, "9.9.9", "prov", "mod", nullptr, std::move(o));
  }
  // A file that cannot be read comes back as "", the same as an empty one. Tests that must prove a
  // file is absent use stdfs::exists instead.
  static std::string Read(const stdfs::path& p) {
    auto r = talmo::base::fs::ReadFile(p);
    return r ? *r : "";
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but
  // was not yet waited for still answers, so a false result after a stop also means it was reaped.
  // Without a pid file the answer is false too.
  static bool Alive(const stdfs::path& dir) {
    std::string pid = Read(dir / "pid");
    if (pid.empty()) return false;
    return ::kill(std::stoi(pid), 0) == 0;
  }
  static int Mode(const stdfs::path& p) {
    // Starts zeroed, so a path that stat cannot find gives mode 0 and fails the comparison with
    // 0700 or 0600.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  stdfs::path root_, home_, project_;
};

// An extension starts with the harness's environment, less the embedding program's RPC secret.
TEST_F(ExtHost, ExtensionsDoNotInheritTheRPCToken) {
  talmo::testsupport::ScopedEnv env;
  env.Set("PELLIXCORE_RPC_TOKEN", "tok-secret");
  // An ordinary variable goes in beside the secret, so the test can tell a filtered environment
  // from an empty one.
  env.Set("PELLIX_EXT_TEST_VAR", "kept");
  auto dir = MakeExt(root_ / "a", "alpha", "ok");
  auto m = NewManager();
  auto errs = m->LoadExplicit(Context::Background(), {dir.string()});
  // The streamed part is evaluated only when the assertion fails, so errs[0] is not touched on an
  // empty list.
  ASSERT_TRUE(errs.empty()) << errs[0].Text();
  m->WaitForReady(20s);
  m->Stop(2s);
  // The leading line feed lets the first line of env.txt match the "\nNAME=value\n" pattern like
  // the others.
  const std::string seen = "\n" + Read(dir / "env.txt");
  EXPECT_NE(seen.find("\nPELLIX_EXT_TEST_VAR=kept\n"), std::string::npos) << seen;
  // Searches for the bare name, so the variable is found whatever value it has.
  EXPECT_EQ(seen.find("PELLIXCORE_RPC_TOKEN"), std::string::npos) << seen;
}

TEST_F(ExtHost, HandshakeReadyAndStop) {
  auto dir = MakeExt(root_ / "a", "alpha", "ok");
  auto m = NewManager();
  auto errs = m->LoadExplicit(Context::Background(), {dir.string()});
  ASSERT_TRUE(errs.empty()) << errs[0].Text();
  m->WaitForReady(20s);
  auto e = m->Get("alpha");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Ready());
  // Shows that readiness came from the extension's own ready frame and not from the idle fallback.
  EXPECT_FALSE(e->AutoReady());
  m->Stop(2s);
  // The whole line is compared, so key order counts. The version, provider and model are those
  // given in NewManager, cwd is the project, and data_dir is the extension's own directory.
  EXPECT_EQ(Read(dir / "ack.txt"),
            "{\"type\":\"hello_ack\",\"protocol_version\":1,\"pellix_version\":\"9.9.9\",\"provider\":\"prov\","
            "\"model\":\"mod\",\"cwd\":\"" + project_.string() + "\",\"extension_dir\":\"" + dir.string() +
                "\",\"data_dir\":\"" + dir.string() + "\"}\n");
  EXPECT_EQ(Read(dir / "got.txt"), "{\"type\":\"shutdown\"}\n");
  EXPECT_FALSE(Alive(dir));
  // The log is private and opens with the start line.
  EXPECT_EQ(Mode(home_ / "logs"), 0700);
  EXPECT_EQ(Mode(home_ / "logs" / "ext-alpha.log"), 0600);
  EXPECT_NE(Read(home_ / "logs" / "ext-alpha.log").find("[pellix] starting alpha/0.1 at "), std::string::npos);
  // Stopped extensions stay listed; a second stop returns at once.
  EXPECT_EQ(m->Extensions().size(), 1u);
  m->Stop(2s);
}

TEST_F(ExtHost, FailedHandshakesEndTheProcess) {
  // One string serves as directory name, extension name and scenario, which is why Get can be
  // asked for c.scenario below.
  struct Case {
    const char* scenario;
    const char* want;
  } cases[] = {
      {"slow", "no hello within 1s"},
      {"notify_first", "first frame must be hello (got \"notify\")"},
      {"crash", "extension exited before hello"},
  };
  for (const auto& c : cases) {
    auto dir = MakeExt(root_ / c.scenario, c.scenario, c.scenario);
    Options o;
    // This value appears in the expected text "no hello within 1s", so change the two together.
    o.HelloTimeout = 1s;
    auto m = NewManager(std::move(o));
    auto errs = m->LoadExplicit(Context::Background(), {dir.string()});
    ASSERT_EQ(errs.size(), 1u) << c.scenario;
    EXPECT_EQ(errs[0].Text(), dir.string() + ": " + c.want);
    EXPECT_EQ(m->Get(c.scenario), nullptr);
    // Stop has not been called here: the failed load itself must have ended the process before
    // LoadExplicit returned.
    EXPECT_FALSE(Alive(dir)) << c.scenario << " left running";
  }
}

TEST_F(ExtHost, ManifestNamesMustBeOnePlainElement) {
  // The embedded NUL needs the explicit length 3; built from a plain literal the string would end
  // at "a", which is an acceptable name.
  for (std::string bad : std::vector<std::string>{"../evil", "a/b", "..", "a\\b", std::string("a\0b", 3), "tab\tname", "x\x7f"}) {
    EXPECT_FALSE(CheckManifestName(bad).has_value()) << bad;
  }
  EXPECT_TRUE(CheckManifestName("my-ext.v2").has_value());
  // A name that would put the log outside the logs directory is refused before anything starts.
  stdfs::create_directories(home_ / "logs" / "ext-..");
  // With logs named "ext-" + name + ".log", this name gives logs/ext-../../evil.log, which
  // resolves to logs/evil.log because the ext-.. directory exists. Without that directory the path
  // would not resolve and the check for evil.log would prove nothing.
  auto dir = MakeExt(root_ / "bad", "../../evil", "ok");
  auto m = NewManager();
  auto errs = m->LoadExplicit(Context::Background(), {dir.string()});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].Text().find("manifest: invalid name"), std::string::npos) << errs[0].Text();
  EXPECT_FALSE(stdfs::exists(home_ / "logs" / "evil.log"));
  // The script records its pid when it runs, so a missing pid file shows that no process was
  // started.
  EXPECT_FALSE(stdfs::exists(dir / "pid"));
}

TEST_F(ExtHost, IdleExtensionBecomesReadyItself) {
  auto dir = MakeExt(root_ / "i", "idle", "idle");
  auto m = NewManager();
  ASSERT_TRUE(m->LoadExplicit(Context::Background(), {dir.string()}).empty());
  // The 5 s are an upper limit; the idle fallback has to fire within them.
  m->WaitForReady(5s);
  auto e = m->Get("idle");
  EXPECT_TRUE(e->AutoReady());
  EXPECT_EQ(e->Diagnostics(), std::vector<std::string>{"no ready frame; auto-ready after idle"});
  m->Stop(2s);
}

TEST_F(ExtHost, ChattyExtensionsAreGivenUpAtOneDeadline) {
  auto m = NewManager();
  auto a = MakeExt(root_ / "c1", "c1", "chatty"), b = MakeExt(root_ / "c2", "c2", "chatty");
  ASSERT_TRUE(m->LoadExplicit(Context::Background(), {a.string(), b.string()}).empty());
  // One call covers both extensions. Neither gets the idle fallback, so the wait runs to its limit
  // and both are marked as timed out rather than auto-ready.
  m->WaitForReady(600ms);
  for (auto n : {"c1", "c2"}) {
    EXPECT_TRUE(m->Get(n)->ReadyTimedOut()) << n;
    EXPECT_FALSE(m->Get(n)->AutoReady()) << n;
  }
  // Even with no grace time, Stop has to return with both processes gone.
  m->Stop(0s);
  EXPECT_FALSE(Alive(a));
  EXPECT_FALSE(Alive(b));
}

TEST_F(ExtHost, StopKillsAProcessThatIgnoresTerminate) {
  auto dir = MakeExt(root_ / "t", "stubborn", "ignore_term");
  auto m = NewManager();
  ASSERT_TRUE(m->LoadExplicit(Context::Background(), {dir.string()}).empty());
  m->WaitForReady(20s);
  // Proves that the process was running, so its absence after Stop is Stop's doing.
  ASSERT_TRUE(Alive(dir));
  m->Stop(0s);
  EXPECT_FALSE(Alive(dir));
}

TEST_F(ExtHost, SecondExtensionOfTheSameNameIsStopped) {
  auto a = MakeExt(root_ / "d1", "same", "ok"), b = MakeExt(root_ / "d2", "same", "ok");
  auto m = NewManager();
  ASSERT_TRUE(m->LoadExplicit(Context::Background(), {a.string(), b.string()}).empty());
  EXPECT_EQ(m->Extensions().size(), 1u);
  // The bools add up as integers: exactly one of the two processes runs, and the test leaves open
  // which one won the name. The loser is dropped without an error from LoadExplicit.
  EXPECT_EQ(Alive(a) + Alive(b), 1);
  m->Stop(2s);
}

TEST_F(ExtHost, ProjectExtensionsNeedTrust) {
  auto dir = MakeExt(project_ / ".pellix" / "extensions" / "proj", "proj", "ok");
  {
    // No one to ask: skipped with a hint, never started.
    auto m = NewManager();
    auto errs = m->Discover(Context::Background());
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].Text().find("untrusted project extension \"proj\" skipped"), std::string::npos);
    EXPECT_NE(errs[0].Text().find("--ext " + dir.string()), std::string::npos);
    EXPECT_FALSE(stdfs::exists(dir / "pid"));
  }
  std::atomic<int> asked = 0;
  auto confirm = [&](const std::string&, const stdfs::path&) { ++asked; return true; };
  // Each run has a new Manager on the same home, so only a record on disk can spare the second run
  // the question.
  for (int run = 0; run < 2; ++run) {
    Options o;
    o.ConfirmTrust = confirm;
    auto m = NewManager(std::move(o));
    EXPECT_TRUE(m->Discover(Context::Background()).empty());
    EXPECT_TRUE(m->Get("proj"));
    m->Stop(2s);
  }
  EXPECT_EQ(asked, 1);  // the second run finds the trust record
  EXPECT_EQ(Mode(home_ / "trust"), 0700);
  EXPECT_EQ(Mode(home_ / "trust" / "extensions.json"), 0600);
  // A changed extension is asked about again; a refusal skips it.
  {
    // The added blank leaves the JSON's meaning as it was, so trust has to follow the file itself
    // and not its parsed values.
    std::ofstream(dir / "extension.json", std::ios::app) << " ";
  }
  std::atomic<bool> answer = false;
  Options o;
  // Reads answer through a reference at each call, so the test can change its mind later without
  // building a new Manager.
  o.ConfirmTrust = [&](const std::string&, const stdfs::path&) { ++asked; return answer.load(); };
  auto m = NewManager(std::move(o));
  auto refused = m->Discover(Context::Background());
  ASSERT_EQ(refused.size(), 1u);
  // The code, not the message text, is what tells a refusal from other load errors.
  EXPECT_NE(refused[0].FindCode(kNotTrustedCode), nullptr) << refused[0].Text();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(m->Get("proj"), nullptr);
  // A question put off at discovery is asked when the directory is loaded again.
  answer = true;
  EXPECT_TRUE(m->LoadProject(Context::Background(), {dir}).empty());
  EXPECT_EQ(asked, 3);
  EXPECT_NE(m->Get("proj"), nullptr);
  EXPECT_TRUE(m->IsTrusted(dir));
  m->Stop(2s);
  // An explicit --ext directory is trusted as given.
  auto m2 = NewManager();
  EXPECT_TRUE(m2->LoadExplicit(Context::Background(), {dir.string()}).empty());
  m2->Stop(2s);
}

TEST_F(ExtHost, ReloadRestartsAndHonoursNoDiscover) {
  auto exp = MakeExt(root_ / "e", "explicit", "ok");
  MakeExt(home_ / "extensions" / "h", "homeext", "ok");
  Options o;
  // homeext lies where discovery would find it, so its absence after the reload shows that the
  // option also holds there.
  o.NoDiscover = true;
  auto m = NewManager(std::move(o));
  ASSERT_TRUE(m->LoadExplicit(Context::Background(), {exp.string()}).empty());
  m->WaitForReady(20s);
  // Kept from before the reload, as the restarted process overwrites the pid file in the same
  // directory.
  std::string first_pid = Read(exp / "pid");
  bool called = false;
  m->SetOnReload([&] { called = true; });
  auto stats = m->Reload(Context::Background(), 2s);
  // The explicit directory is remembered: it is stopped, loaded again and ready when Reload
  // returns, without being passed a second time.
  EXPECT_EQ(stats.Stopped, 1);
  EXPECT_EQ(stats.Loaded, 1);
  EXPECT_EQ(stats.Ready, 1);
  EXPECT_TRUE(stats.Errors.empty());
  EXPECT_TRUE(called);
  EXPECT_EQ(m->Get("homeext"), nullptr);
  EXPECT_NE(Read(exp / "pid"), first_pid);
  m->Stop(2s);
  // Without --no-ext the home's extensions join on reload.
  auto m2 = NewManager();
  // Nothing was loaded into this Manager beforehand, so the one extension counted comes from
  // discovery in the home.
  auto s2 = m2->Reload(Context::Background(), 2s);
  EXPECT_EQ(s2.Loaded, 1);
  EXPECT_TRUE(m2->Get("homeext"));
  m2->Stop(2s);
}

TEST_F(ExtHost, ManifestRules) {
  auto m = NewManager();
  auto dis = root_ / "dis";
  stdfs::create_directories(dis);
  // Lacks a name as well as being disabled, and the error expected below is about the name: a
  // disabled manifest is still checked for it.
  std::ofstream(dis / "extension.json") << "{\"enabled\":false}";
  auto noexec = root_ / "noexec";
  stdfs::create_directories(noexec);
  std::ofstream(noexec / "extension.json") << "{\"name\":\"n\"}";
  auto theme = root_ / "theme";
  stdfs::create_directories(theme / "themes");
  // Has no exec, like the "n" manifest above, but its themes/theme.json makes it acceptable
  // without one.
  std::ofstream(theme / "extension.json") << "{\"name\":\"th\"}";
  std::ofstream(theme / "themes" / "theme.json") << "{}";
  auto errs = m->LoadExplicit(Context::Background(), {dis.string(), noexec.string(), theme.string()});
  // Errors come in argument order, and the two failures do not keep the third directory from
  // loading.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Text(), dis.string() + ": manifest: name is required");
  EXPECT_EQ(errs[1].Text(), noexec.string() + ": manifest: exec is required");
  auto th = m->Get("th");
  ASSERT_TRUE(th);
  // Ready without WaitForReady, since there is no process to wait for; for the same reason no log
  // appears.
  EXPECT_TRUE(th->Ready());
  EXPECT_FALSE(stdfs::exists(home_ / "logs" / "ext-th.log"));
}

}  // namespace
}  // namespace pellix::extensions

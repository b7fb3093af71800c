// Runs the built `talmo` in a temporary HOME, XDG_CONFIG_HOME and working directory, with fake
// `bd` and `npm` first on PATH recording how they were called.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/proc.h"
#include "base/sync.h"
#include "support/fake_exec.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

class EntryE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fakes.Add("npm");
  }

  fs::path home() const { return tmp.path() / "home"; }
  fs::path xdg() const { return tmp.path() / "xdg"; }
  fs::path work() const { return tmp.path() / "work"; }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  Result Talmo(std::vector<std::string> args) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = std::vector<std::string>{"HOME=" + home().string(), "XDG_CONFIG_HOME=" + xdg().string(),
                                     "PATH=" + fakes.PathValue()};
    for (auto& e : extra_env) c.env->push_back(e);
    c.dir = run_dir.empty() ? work() : run_dir;
    base::proc::Output partial;
    auto r = base::proc::Run(ctx, c, &partial);
    const base::proc::Output& o = r ? *r : partial;
    return Result{o.exit_status, o.out, o.err};
  }

  std::vector<std::string> CalledPrograms() {
    std::vector<std::string> names;
    for (auto& call : fakes.Calls()) {
      std::string s = call.name;
      for (auto& a : call.args) s += " " + a;
      names.push_back(s);
    }
    return names;
  }

  base::fs::TempDir tmp{"talmo-e2e"};
  testsupport::FakeExecDir fakes;
  std::vector<std::string> extra_env;
  fs::path run_dir;  // empty: work()
  base::Context ctx = base::Context::Background();  // a test that could hang bounds its runs
};

TEST_F(EntryE2ETest, UnknownCommandFailsWithErrorUsageAndMessage) {
  Result r = Talmo({"frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unknown command \"frobnicate\" for \"talmo\"\n");
  EXPECT_EQ(r.err.rfind("Error: unknown command \"frobnicate\" for \"talmo\"\nUsage:\n  talmo [command]\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("Use \"talmo [command] --help\" for more information about a command."),
            std::string::npos);
}

TEST_F(EntryE2ETest, HelpAndGroupsSkipTheInitialiser) {
  extra_env.push_back("TALMO_BEADS_AUTO_INSTALL=true");
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"vuz"}, {"--verbose"}}) {
    Result r = Talmo(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find(args[0] == "vuz" ? "Manage VUZ" : "Usage:"), std::string::npos) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  EXPECT_FALSE(fs::exists(xdg()));  // no team policies seeded
  EXPECT_TRUE(CalledPrograms().empty());
}

TEST_F(EntryE2ETest, BootstrapSkipList) {
  extra_env.push_back("TALMO_BEADS_AUTO_INSTALL=true");  // opted in: a missing bd would be installed
  for (auto args : std::vector<std::vector<std::string>>{
           {"version"}, {"help"}, {"help", "vuz"}, {"auth", "login"}, {"auth", "status"},
           {"completion", "bash", "-h"}, {"completion", "--help", "zsh"}, {"completion", "bash"}}) {
    Talmo(args);
    EXPECT_TRUE(CalledPrograms().empty()) << args[0] << " " << CalledPrograms().front();
  }
  Result r = Talmo({"hook", "install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CalledPrograms(), std::vector<std::string>{"npm install -g @beads/bd"});

  // With bd present, in a Git work tree, the project's store is prepared.
  fakes.Add("bd");
  fakes.ClearCalls();
  ASSERT_EQ(std::system(("git init -q " + work().string() + " >/dev/null 2>&1").c_str()), 0);
  Talmo({"hook", "install"});
  EXPECT_EQ(CalledPrograms(), (std::vector<std::string>{"bd init", "bd setup codex"}));

  // Commands other programs run in the repository change nothing there and print only their
  // answer: a hook's verdict, a credential reply, a completion script, a wrapped CLI.
  fakes.ClearCalls();
  for (auto args : std::vector<std::vector<std::string>>{{"hook", "claude-code", "--fail-open"},
                                                         {"git-credential", "get"},
                                                         {"completion", "bash"},
                                                         {"pty", "run", "--", "true"}}) {
    Result other = Talmo(args);
    EXPECT_EQ(other.err.find("beads"), std::string::npos) << args[0] << ": " << other.err;
  }
  EXPECT_EQ(CalledPrograms(), std::vector<std::string>{}) << CalledPrograms().front();
}

// The skip is decided on the command that runs, not on the first words: flags before or between
// the words change nothing. Elsewhere the store is made at the repository's root, also when the
// command runs in a subdirectory.
TEST_F(EntryE2ETest, BootstrapDecidesOnTheCommandThatRunsAndUsesTheRepositoryRoot) {
  fakes.Add("bd", testsupport::FakeProgram{.script = "echo \"$PWD $BEADS_DIR\" >> " +
                                                   testsupport::ShellQuote((tmp.path() / "bd-dirs").string())});
  ASSERT_EQ(std::system(("git init -q " + work().string() + " >/dev/null 2>&1").c_str()), 0);
  for (auto args : std::vector<std::vector<std::string>>{{"--log-level", "info", "hook", "claude-code"},
                                                         {"hook", "--fail-open", "claude-code"},
                                                         {"--verbose", "git-credential", "get"},
                                                         {"--log-format=json", "completion", "bash"},
                                                         {"--verbose", "auth", "status"},
                                                         {"--config", "none.yaml", "version"}}) {
    fakes.ClearCalls();
    Talmo(args);
    EXPECT_EQ(CalledPrograms(), std::vector<std::string>{}) << args[0] << " " << args[1];
  }
  EXPECT_FALSE(fs::exists(work() / ".talmo" / "beads"));

  fs::create_directories(work() / "sub" / "dir");
  run_dir = work() / "sub" / "dir";
  fakes.ClearCalls();
  Talmo({"--verbose", "hook", "install"});
  EXPECT_EQ(CalledPrograms(), (std::vector<std::string>{"bd init", "bd setup codex"}));
  const std::string root = fs::canonical(work()).string();
  EXPECT_EQ(*base::fs::ReadFile(tmp.path() / "bd-dirs"),
            root + " " + root + "/.talmo/beads\n" + root + " " + root + "/.talmo/beads\n");
  EXPECT_FALSE(fs::exists(run_dir / ".talmo"));
}

TEST_F(EntryE2ETest, MissingBdWithoutOptInWarnsWithInstallHintAndRunsNothing) {
  Result r = Talmo({"hook", "install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(CalledPrograms().empty());
  EXPECT_NE(r.err.find("WARN[0000] beads (bd) unavailable; continuing without backlog integration: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("npm install -g @beads/bd"), std::string::npos);
  EXPECT_EQ(r.err.find("curl"), std::string::npos);
}

TEST_F(EntryE2ETest, VersionPrintsFiveLinesAndSeedsPolicies) {
  Result r = Talmo({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "ZADODUREDE CLI v0.1.0");
  EXPECT_TRUE(lines[1].starts_with("C++ compiler: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Build time: 20")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("Z")) << lines[2];  // the build's time, in UTC
  EXPECT_EQ(lines[3].size(), std::string("Git commit: ").size() + 40) << lines[3];
  EXPECT_EQ(lines[4], "OS/Arch: linux/amd64");

  fs::path dir = xdg() / "talmo" / "policies";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int count = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    count += e.path().extension() == ".md";
    // Copied byte for byte from the defaults in the tree.
    auto want = base::fs::ReadFile(testsupport::SourceDir() / "src/agentpolicy/defaults" /
                                   e.path().filename());
    ASSERT_TRUE(want) << e.path();
    EXPECT_EQ(*base::fs::ReadFile(e.path()), *want) << e.path();
  }
  EXPECT_EQ(count, 9);
}

TEST_F(EntryE2ETest, NoArgumentsGoesToTheShellWithoutReadingAnything) {
  extra_env.push_back("TALMO_BEADS_AUTO_INSTALL=true");
  Write(work() / ".env", "TALMO_SERVER_URL=http://x\n");
  Write(home() / ".talmo.yaml", "log_level: debug\n");
  Result r = Talmo({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error launching TALMO shell: ", 0), 0u) << r.err;
  // Without a terminal the shell does not start; under a terminal it does (shell_tui_e2e_test).
  EXPECT_NE(r.err.find("needs a terminal"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(xdg()));
  EXPECT_TRUE(CalledPrograms().empty());
}

TEST_F(EntryE2ETest, ArgumentErrorAfterInitialiser) {
  Result r = Talmo({"register", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "accepts 1 arg(s), received 2\n");
  EXPECT_NE(r.err.find("Error: accepts 1 arg(s), received 2\nUsage:\n"), std::string::npos) << r.err;
  // The initialiser ran first, the bootstrap included.
  EXPECT_TRUE(fs::exists(xdg() / "talmo" / "policies"));
  EXPECT_NE(r.err.find("WARN[0000] beads (bd) unavailable"), std::string::npos) << r.err;
}

// The install opt-in is the one setting of the user's configuration file this build acts on, so
// it shows which file the program reads and that the environment overrides the file.
TEST_F(EntryE2ETest, ConfigFileChoiceDecidesTheInstallOptIn) {
  Write(home() / ".talmo.json", R"({"beads": {"auto_install": true}})");
  Write(home() / ".talmo.yaml", "beads:\n  auto_install: false\n");
  Write(work() / "no.yaml", "beads:\n  auto_install: false\n");
  const std::vector<std::string> install = {"npm install -g @beads/bd"};
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"hook", "install"}, "", install},  // .talmo.json is tried before .talmo.yaml
      {{"hook", "install"}, "TALMO_BEADS_AUTO_INSTALL=false", {}},
      {{"--config", "no.yaml", "hook", "install"}, "", {}},
      {{"--config", "missing.yaml", "hook", "install"}, "", {}},
  };
  for (const Case& c : cases) {
    extra_env.clear();
    if (!c.env.empty()) extra_env.push_back(c.env);
    fakes.ClearCalls();
    Result r = Talmo(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CalledPrograms(), c.calls) << c.args[0] << " " << c.env;
  }
}

TEST_F(EntryE2ETest, BadInputNeverCrashesNorTouchesUserFiles) {
  const std::string policy = "---\nname: Mine\n---\n\nKeep this.\n";
  Write(xdg() / "talmo" / "policies" / "01-confirm-before-deleting.md", policy);
  Write(work() / ".env", "BROKEN LINE WITHOUT EQUALS\n");
  Write(work() / "bad.toml", "[unclosed\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the message repeated on standard output ("" on success)
  };
  const Case cases[] = {
      {{"--config", "bad.toml", "completion", "bash"}, 0, ""},
      {{"completion", "bash", "--config=/nonexistent/x.json"}, 0, ""},
      {{"--bogus"}, 1, "unknown flag: --bogus\n"},
      {{"version", "-z"}, 1, "unknown shorthand flag: 'z' in -z\n"},
      {{"completion", "bash", "--log-level"}, 1, "flag needs an argument: --log-level\n"},
      {{"--verbose=maybe", "version"}, 1,
       "invalid argument \"maybe\" for \"--verbose\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax\n"},
      {{"vuz", "nosuch"}, 0, ""},  // a group without a handler shows its help
  };
  for (const Case& c : cases) {
    Result r = Talmo(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err.find("Error: " + c.out), 0u) << r.err;
    }
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;  // sanitizers stay quiet
  }
  // A .env that cannot be read as a file is passed over the same way.
  fs::remove(work() / ".env");
  fs::create_directory(work() / ".env");
  EXPECT_EQ(Talmo({"completion", "bash"}).status, 0);
  EXPECT_EQ(*base::fs::ReadFile(xdg() / "talmo" / "policies" / "01-confirm-before-deleting.md"), policy);
  EXPECT_EQ(std::distance(fs::directory_iterator(xdg() / "talmo" / "policies"), {}), 1);
}

// Start-up files that are no regular files are passed over without a message: a FIFO used to
// block the program for ever, a link to /dev/zero to eat memory until it was killed.
TEST_F(EntryE2ETest, StartUpFilesThatAreNoRegularFilesAreIgnoredSilently) {
  fs::create_directories(home());
  struct Case {
    fs::path path;
    const char* zero_link;  // nullptr: a FIFO
  };
  // FIFOs first: an unbounded read of /dev/zero is the costlier way to fail.
  const Case cases[] = {
      {work() / ".env", nullptr},
      {home() / ".talmo.yaml", nullptr},
      {work() / ".env", "/dev/zero"},
      {home() / ".talmo.json", "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.zero_link ? " -> /dev/zero" : " (FIFO)"));
    // Bounds each run should the program wait after all; a killed run fails the test.
    ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    if (c.zero_link) {
      fs::create_symlink(c.zero_link, c.path);
    } else {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    }
    Result r = Talmo({"version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("ZADODUREDE CLI v0.1.0\n", 0), 0u) << r.out;
    fs::remove(c.path);
  }
}

// Where the configuration directory cannot be made, the command warns and goes on.
TEST_F(EntryE2ETest, UnusableConfigDirectoryIsAWarning) {
  Write(xdg(), "a file where the configuration directory should be");
  Result r = Talmo({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("WARN[0000] Could not initialize global agent policies: "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.rfind("ZADODUREDE CLI v0.1.0\n", 0), 0u);
  EXPECT_EQ(*base::fs::ReadFile(xdg()), "a file where the configuration directory should be");
}

}  // namespace
}  // namespace talmo

namespace talmo {
namespace {

// The HTTP and keyring libraries (and the trees of libraries they pull in) are loaded when first
// used; linked in, they cost every command, the hook guard's included, milliseconds at start-up.
// libssl is allowed: the websocket client links it, and beside libcrypto (always loaded) it adds
// no measurable start-up time, where the HTTP server library adds about a millisecond.
TEST(EntryLinkTest, HeavyLibrariesAreNotLoadedAtStartUp) {
  base::proc::Command c;
  c.argv = {"ldd", (testsupport::BinaryDir() / "talmo").string()};
  auto r = base::proc::Run(base::Context::Background(), c);
  if (!r) GTEST_SKIP() << "ldd unavailable: " << r.error().Text();
  for (const char* lib :
       {"libcurl", "libsecret", "libglib", "libgnutls", "libkrb5", "libcpp-httplib", "libutf8proc"}) {
    EXPECT_EQ(r->out.find(lib), std::string::npos) << lib << " in:\n" << r->out;
  }
}

// scripts/run.sh in a copy of the tree with a fake cmake: the build's progress and errors reach
// standard error whole; standard output is talmo's alone.
TEST(RunScriptTest, BuildProgressAndErrorsAreShown) {
  base::fs::TempDir tree{"run-script"};
  const fs::path scripts = tree.path() / "scripts";
  fs::create_directories(scripts);
  fs::copy_file(testsupport::SourceDir() / "scripts" / "run.sh", scripts / "run.sh");
  auto write_exec = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_all);
  };
  write_exec(scripts / "install-deps.sh", "#!/bin/sh\nexit 0\n");
  write_exec(tree.path() / "build" / "release" / "talmo", "#!/bin/sh\necho \"talmo $*\"\n");
  testsupport::FakeExecDir fakes;
  testsupport::FakeProgram cmake;
  cmake.script = R"(if [ "$1" = --build ]; then echo "[1/2] Building CXX object a.o"; echo "[2/2] Linking CXX executable talmo"; fi)";
  fakes.Add("cmake", cmake);

  auto run = [&] {
    base::proc::Command c;
    c.argv = {"bash", (scripts / "run.sh").string(), "version"};
    c.env = std::vector<std::string>{"PATH=" + fakes.PathValue() + ":/usr/bin:/bin"};
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    const base::proc::Output& o = r ? *r : partial;
    return Result{o.exit_status, o.out, o.err};
  };
  Result ok = run();
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "talmo version\n");
  EXPECT_NE(ok.err.find("[1/2] Building CXX object a.o\n[2/2] Linking CXX executable talmo\n"), std::string::npos)
      << ok.err;

  cmake.script = R"(if [ "$1" = --build ]; then printf 'FAILED: a.o\na.cpp:1:1: error: boom\n'; exit 1; fi)";
  fakes.Add("cmake", cmake);
  Result failed = run();
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("FAILED: a.o\na.cpp:1:1: error: boom\n"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace talmo

/*
 * Checks the sandbox that decides which paths and shell commands an agent may use, together with
 * the helpers that split a command line into words. Two layers are tested on one Sandbox object:
 * the jail, which confines paths to the root and bans some command patterns while it is locked,
 * and the permission set, which applies with the jail on or off. Checks return a Result whose
 * error text the tests compare, and on a read the jail's refusal comes before that of the scopes.
 * The last test replaces root and permissions from a second thread while checks run.
 */
#include "pellix/tools/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "pellix/tools/command_words.h"
#include "support/scoped_env.h"

namespace pellix::tools {
namespace {

namespace stdfs = std::filesystem;
namespace fs = talmo::base::fs;

// Gives an empty string for success, so a table can hold "" for an allowed case and need only one
// comparison.
template <typename T>
std::string ErrText(const base::Result<T>& r) { return r ? std::string() : r.error().Text(); }

// A root "<tmp>/proj" with a sub folder and a sibling "<tmp>/proj-other" outside it.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    root = base / "proj";
    stdfs::create_directories(root / "sub");
    stdfs::create_directories(base / "proj-other");
    stdfs::create_directories(base / "outside");
    sb = NewSandbox(root.string());
  }
  fs::TempDir tmp;
  stdfs::path base, root;
  std::shared_ptr<Sandbox> sb;
};

TEST_F(SandboxTest, AbsentOrOpenSandboxAllowsEverything) {
  EXPECT_TRUE(CheckPath(nullptr, "/etc/passwd"));
  EXPECT_TRUE(CheckBashPermission(nullptr, "rm -rf /"));
  EXPECT_EQ(DisplayPath(nullptr, "/x", "fb"), "fb");
  EXPECT_FALSE(sb->Locked());
  EXPECT_TRUE(sb->CheckPath("/etc/passwd"));
  EXPECT_TRUE(sb->CheckReadPath("/etc/passwd"));
  EXPECT_TRUE(sb->CheckCommand("sudo rm -rf /"));
  EXPECT_TRUE(sb->CheckBashPermission("anything"));
  EXPECT_EQ(sb->DisplayPath((root / "sub").string(), "fb"), "fb");
}

TEST_F(SandboxTest, JailPaths) {
  stdfs::create_symlink(base / "outside", root / "link-out");
  stdfs::create_symlink(root / "sub", root / "link-in");
  // A dangling link: writing through it would create a file outside.
  stdfs::create_symlink(base / "outside" / "new-file", root / "dangling-out");
  stdfs::create_symlink("dangling-loop", root / "dangling-loop");
  sb->Lock();
  // ".." steps back from where the link leads, in a cd as in a path.
  EXPECT_EQ(ErrText(sb->CheckCommand("cd link-out/..")),
            "jailed: cd outside sandbox root is not allowed (use /unjail to disable)");
  // link-in leads to proj/sub, so ".." ends at the root, which counts as inside, while link-out/..
  // ends at the root's parent. Relative targets are taken from the sandbox root, not from the
  // test's working directory.
  EXPECT_TRUE(sb->CheckCommand("cd link-in/.."));
  const std::string r = root.string();
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {r, true},
      {r + "/sub/file.txt", true},
      {r + "/new/dir/file.txt", true},  // judged by its existing ancestor
      {r + "/link-in/file", true},
      {r + "/link-out", false},
      {r + "/link-out/new/file", false},
      {r + "/dangling-out", false},
      {r + "/sub/../../outside/x", false},
      {r + "/link-out/../x", false},
      {r + "/link-in/../x", true},
      {base.string() + "/proj-other/x", false},  // the root's name is a prefix, the folder is not inside
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto res = sb->CheckPath(c.path);
    EXPECT_EQ(res.has_value(), c.allowed) << c.path << ": " << ErrText(res);
  }
  EXPECT_EQ(ErrText(sb->CheckPath("/etc/passwd")),
            "jailed: path \"/etc/passwd\" is outside sandbox root \"" + r + "\" (use /unjail to disable)");
  EXPECT_NE(ErrText(sb->CheckPath(r + "/dangling-loop")).find("sandbox path: "), std::string::npos);

  EXPECT_EQ(sb->DisplayPath(r, "fb"), ".");
  EXPECT_EQ(sb->DisplayPath(r + "/sub/file.txt", "fb"), "./sub/file.txt");
  EXPECT_EQ(sb->DisplayPath("/etc/passwd", "fb"), "fb");

  // A root that does not exist cannot be resolved, so while locked even a path that was allowed
  // before is refused. After Unlock the missing root no longer stands in the way.
  sb->SetRoot((base / "missing").string());
  EXPECT_EQ(ErrText(sb->CheckPath(r)).rfind("sandbox root: ", 0), 0u);
  sb->Unlock();
  EXPECT_TRUE(sb->CheckPath("/etc/passwd"));
}

TEST_F(SandboxTest, JailCommands) {
  // HOME is the root's parent, so "cd ~" leaves the root while "cd ~/proj/sub" comes back into it.
  talmo::testsupport::ScopedEnv env("HOME", base.string());
  sb->Lock();
  // Banned patterns are searched as plain text without regard to case: "SUDO ls" after "&&"
  // matches "sudo ", and "rm -rf /tmp/x" matches "rm -rf /" by its beginning. $HOME is matched as
  // typed, before expansion. The target of a cd need not exist, as with "new folder".
  struct Case {
    std::string command;
    std::string error;  // "" when allowed
  } cases[] = {
      {"ls -la", ""},
      {"   ", ""},
      {"echo hi && SUDO ls", "jailed: command contains banned pattern \"sudo \" (use /unjail to disable)"},
      {"rm -rf /tmp/x", "jailed: command contains banned pattern \"rm -rf /\" (use /unjail to disable)"},
      {"rm -rf $HOME", "jailed: command contains banned pattern \"rm -rf $HOME\" (use /unjail to disable)"},
      {"dd if=/dev/zero of=x", "jailed: command contains banned pattern \"dd if=\" (use /unjail to disable)"},
      {"cd", ""},
      {"cd -", ""},
      {"cd sub && ls", ""},
      {"cd 'sub'", ""},
      {"cd \"new folder\"", ""},
      {"cd ..", "jailed: cd outside sandbox root is not allowed (use /unjail to disable)"},
      {"cd /etc; ls", "jailed: cd outside sandbox root is not allowed (use /unjail to disable)"},
      {"cd ~", "jailed: cd outside sandbox root is not allowed (use /unjail to disable)"},
      {"cd ~/proj/sub", ""},
      {"cd $HOME/outside", "jailed: cd outside sandbox root is not allowed (use /unjail to disable)"},
      {"ls; cd /etc", ""},  // only the leading command is looked at
      {"echo cd /etc", ""},
      {"cdx /etc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(sb->CheckCommand(c.command)), c.error) << c.command;
}

TEST_F(SandboxTest, PermissionScopes) {
  stdfs::create_directories(base / "data");
  auto p = std::make_shared<PermissionSet>();
  // Only read is filled. An empty write list grants nothing, so a write inside the root is refused
  // below with a message of its own.
  p->fs.read = {root.string(), "", (base / "data").string()};
  sb->SetPermissions(p);
  // The scopes apply with the jail off.
  EXPECT_TRUE(sb->CheckReadPath((root / "sub" / "f").string()));
  EXPECT_TRUE(sb->CheckReadPath((base / "data" / "new" / "f").string()));
  EXPECT_EQ(ErrText(sb->CheckReadPath((base / "outside").string())),
            "permission denied: read \"" + (base / "outside").string() + "\" is outside declared scopes");
  EXPECT_EQ(ErrText(sb->CheckWritePath((root / "f").string())),
            "permission denied: this agent has no filesystem write permission");
  // An empty scope is no scope (made absolute it would be the working directory).
  {
    talmo::testsupport::ScopedEnv env;
    env.Chdir(base / "outside");
    EXPECT_FALSE(sb->CheckReadPath((base / "outside" / "f").string()));
  }
  // The jail is asked first.
  sb->Lock();
  EXPECT_EQ(ErrText(sb->CheckReadPath((base / "data" / "f").string())).rfind("jailed: ", 0), 0u);
}

// Expand takes the workspace first and the agent data folder second, and fills in the file scopes:
// "${workspace}/src" becomes /w/src, the relative "docs" becomes /w/docs, an absolute path stays,
// and "" stays empty instead of turning into the workspace. The bash entry keeps its placeholder.
TEST(PermissionSet, ExpandAndJSON) {
  auto p = DecodePermissionSet(
      R"({"fs":{"read":["${workspace}/src","docs",""],"write":["${agent_data}/out","/abs"]},)"
      R"("bash":{"mode":"allowlist","allow":["${workspace}/git"]},"net":{"allow":["example.org"]},"env":{"read":["HOME"]}})");
  ASSERT_TRUE(p) << p.error().Text();
  PermissionSet e = p->Expand("/w", "/data");
  EXPECT_EQ(e.fs.read, (std::vector<std::string>{"/w/src", "/w/docs", ""}));
  EXPECT_EQ(e.fs.write, (std::vector<std::string>{"/data/out", "/abs"}));
  EXPECT_EQ(e.bash.allow, (std::vector<std::string>{"${workspace}/git"}));
  EXPECT_EQ(e.net.allow, (std::vector<std::string>{"example.org"}));
  EXPECT_EQ(e.env.read, (std::vector<std::string>{"HOME"}));
  EXPECT_EQ(p->fs.read[0], "${workspace}/src");  // the original is left alone
  auto back = DecodePermissionSet(EncodePermissionSet(*p));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodePermissionSet(*back), EncodePermissionSet(*p));
}

// Gives the same answer each time and records what it was asked, so a test can see that a question
// really reached it.
class ScriptedConfirmer : public core::Confirmer {
 public:
  explicit ScriptedConfirmer(core::ConfirmDecision d) : d_(std::move(d)) {}
  core::ConfirmDecision Confirm(const std::string& tool, const core::Preview& preview) override {
    asked.push_back(tool + ": " + preview.text);
    return d_;
  }
  std::vector<std::string> asked;

 private:
  core::ConfirmDecision d_;
};

TEST_F(SandboxTest, BashModes) {
  auto p = std::make_shared<PermissionSet>();
  sb->SetPermissions(p);
  EXPECT_EQ(ErrText(sb->CheckBashPermission("ls")), "permission denied: this agent has no bash permission");
  // p is changed after SetPermissions and the next check sees it, so the sandbox keeps the shared
  // object and not a copy. An unknown mode refuses.
  p->bash.mode = "sometimes";
  EXPECT_EQ(ErrText(sb->CheckBashPermission("ls")), "permission denied: unsupported bash mode \"sometimes\"");

  // "ask" puts every command to the user, and runs none when nobody can be asked.
  p->bash.mode = " Ask ";
  // Mode names are trimmed and case is ignored, so " Ask " means "ask". Having no gate and having
  // a gate without a confirmer both refuse, under two different messages.
  EXPECT_EQ(ErrText(sb->CheckBashPermission("ls")),
            "permission denied: this agent's bash commands need confirmation and nobody can confirm");
  auto gate = core::NewConfirmGate();
  sb->SetConfirmGate(gate);
  EXPECT_EQ(ErrText(sb->CheckBashPermission("ls")).rfind("permission denied: tool call refused: --no-yolo", 0), 0u);
  auto yes = std::make_shared<ScriptedConfirmer>(core::ConfirmDecision{.allow = true});
  gate->SetConfirmer(yes);
  EXPECT_TRUE(sb->CheckBashPermission("ls -la"));
  EXPECT_TRUE(sb->CheckBashPermission("make test"));
  EXPECT_EQ(yes->asked, (std::vector<std::string>{"bash: ls -la", "bash: make test"}));
  gate->SetConfirmer(std::make_shared<ScriptedConfirmer>(core::ConfirmDecision{.allow = false, .reason = "no"}));
  EXPECT_EQ(ErrText(sb->CheckBashPermission("ls")), "permission denied: no");
}

TEST_F(SandboxTest, BashAllowlist) {
  // A program "tool" on PATH, and a file of the same name elsewhere.
  stdfs::create_directories(base / "bin");
  stdfs::create_directories(base / "elsewhere" / "sub");
  for (const auto& f : {base / "bin" / "tool", base / "elsewhere" / "tool"}) {
    ASSERT_TRUE(fs::WriteFile(f, "#!/bin/sh\n", 0755));
  }
  // lnk leads to elsewhere/sub, so bin/lnk/../tool is elsewhere/tool to the system, while
  // shortening the text would give bin/tool, the program that "tool" finds on PATH. The table uses
  // it to show that the link is followed.
  stdfs::create_symlink(base / "elsewhere" / "sub", base / "bin" / "lnk");
  const std::string via_link = (base / "bin" / "lnk").string() + "/../tool";
  talmo::testsupport::ScopedEnv env("PATH", (base / "bin").string() + ":/usr/bin:/bin");
  auto p = std::make_shared<PermissionSet>();
  p->bash.mode = "allowlist";
  // Entries are trimmed, and one given as a path covers the bare name too: "/usr/bin/grep" lets
  // "git log | grep fix" pass.
  p->bash.allow = {" git ", "/usr/bin/grep", "tool"};
  sb->SetPermissions(p);
  const std::string subst = "permission denied: bash allowlist does not permit substitution or redirection";
  // The quoted name tells which step refused. When the last part of the word is not in the list,
  // that part is shown, as "x=y" for "./x=y"; when it is listed but the path is not the program
  // the name finds, the whole word is shown, as "./tool".
  auto not_in = [](std::string name) { return "permission denied: bash command \"" + name + "\" is not in allowlist"; };
  // The commands on both sides of a separator have to pass, "&" and "|&" included. A cd is
  // skipped, so "cd sub" alone leaves nothing and counts as empty. Leading assignments are skipped
  // as well unless they set a refused name such as PATH, with "=" or "+=".
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"git log | grep fix", ""},
      {"cd sub && git status", ""},
      {"GIT_PAGER=cat git log", ""},
      {"\"git\" status", ""},
      {"git status || grep x y; tool", ""},
      {"git status & rm -rf x", not_in("rm")},
      {"git status |& sh", not_in("sh")},
      {"git $(rm -rf x)", subst},
      {"git `rm -rf x`", subst},
      {"git log > out", subst},
      {"grep x <(rm y)", subst},
      {"git log\nrm x", subst},
      {"   ", "permission denied: empty command"},
      {"cd sub", "permission denied: empty command"},
      {"git.exe status", not_in("git.exe")},
      {"(rm x)", not_in("(rm")},
      {"x=1", not_in("x=1")},
      // A word with "=" that is no assignment is the program the shell runs.
      {"./x=y git", not_in("x=y")},
      // Changing where programs are found or what the shell loads is not allowed.
      {"PATH=. git status", "permission denied: bash allowlist does not permit setting \"PATH\""},
      {"LD_PRELOAD=./e.so git", "permission denied: bash allowlist does not permit setting \"LD_PRELOAD\""},
      {"PATH+=:. git", "permission denied: bash allowlist does not permit setting \"PATH\""},
      // A program named by path must be the one the name finds.
      {(base / "bin" / "tool").string() + " -x", ""},
      {"/usr/bin/grep x", ""},
      {"./tool", not_in("./tool")},
      {(base / "elsewhere" / "tool").string(), not_in((base / "elsewhere" / "tool").string())},
      {"$HOME/tool", not_in("$HOME/tool")},
      {via_link, not_in(via_link)},  // the shell runs elsewhere/tool
      {"~/git status", not_in("~/git")},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(sb->CheckBashPermission(c.command)), c.error) << c.command;
}

TEST(CommandWords, NamesAndCdTargets) {
  EXPECT_EQ(CommandNames("A=1 B=2 /usr/bin/git log && cd x; 'grep' -r | \"sort\"&wc"),
            (std::vector<std::string>{"git", "grep", "sort", "wc"}));
  EXPECT_EQ(CommandNames(""), std::vector<std::string>{});
  EXPECT_EQ(FirstCommandName("  dir/  "), "dir");
  EXPECT_EQ(CdTarget("cd"), std::nullopt);
  EXPECT_EQ(CdTarget("cd -"), std::nullopt);
  EXPECT_EQ(CdTarget("cd   'a b' "), "a b");
  // Quotes are removed only as a matching pair, so a mismatched one stays in the name.
  EXPECT_EQ(CdTarget("cd \"x'"), "\"x'");
  EXPECT_EQ(CdTarget("cdrom"), std::nullopt);
  EXPECT_EQ(LeadingSegment(" cd a && b; c"), "cd a");
  // The append form "+=" counts as an assignment. A name may not start with a digit, and a quoted
  // word is an ordinary word, as in the shell.
  EXPECT_TRUE(IsAssignment("_A1+=x"));
  EXPECT_FALSE(IsAssignment("1A=x"));
  EXPECT_FALSE(IsAssignment("'A=x'"));
}

// Root and permissions are replaced by the run wiring while tool calls check against them.
TEST_F(SandboxTest, RootAndPermissionsChangeWhileChecking) {
  sb->Lock();
  const std::string a = root.string(), b = (base / "outside").string();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // Alternates two roots. The long tail keeps the string on the heap, so a reader that used
      // the old string while it was being replaced would touch freed memory, which a memory or
      // thread checker can report.
      sb->SetRoot(i % 2 ? a + "/sub/with/a/long/enough/tail/to/allocate" : b);
      sb->SetPermissions(std::make_shared<PermissionSet>());
    }
    stop = true;
  });
  for (int i = 0; !stop; ++i) {
    // Neither root is empty, so an empty result would mean a half-replaced string. The result of
    // the path check is ignored, as it depends on which root is current.
    EXPECT_FALSE(sb->Root().empty());
    (void)sb->Permissions();
    if (i % 64 == 0) (void)sb->CheckReadPath(a + "/sub");
  }
  // Needed before the test returns: the writer uses stop and the strings by reference, and
  // destroying a joinable std::thread ends the program.
  writer.join();
}

}  // namespace
}  // namespace pellix::tools

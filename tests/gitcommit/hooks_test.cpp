#include "gitcommit/hooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/proc.h"
#include "base/text.h"
#include "base/time.h"
#include "gitcommit/commit_guard.h"
#include "git_repo.h"
#include "support/fake_exec.h"

namespace talmo::gitcommit {
namespace {

namespace fs = std::filesystem;

using gittest::GitRun;
using gittest::Mode;
using gittest::ReadText;
using gittest::WriteText;

// The installed scripts, byte for byte, with the chain path in place of CHAIN.
constexpr std::string_view kCommitGuardGolden = R"SH(#!/bin/sh
# TALMO native commit guard v1
set -eu
chain=CHAIN
top=$(git rev-parse --show-toplevel 2>/dev/null && echo x) || exit 0
top=${top%?x}
active="$top/.talmo/active-session"
guard="$top/.talmo/git-hooks/commit-guard"
if [ ! -f "$active" ]; then
  if [ -x "$chain" ]; then
    "$chain" "$@"
  fi
  exit 0
fi
nonce="${TALMO_COMMIT_NONCE:-}"
if [ -z "$nonce" ] || [ ! -f "$guard" ]; then
  echo "TALMO: supervised session active; use 'talmo git commit'" >&2
  exit 1
fi
g_nonce=""
g_expiry=""
g_project=""
g_session=""
IFS='|' read -r g_nonce g_expiry g_project g_session < "$guard" || :
session=$(tr -d '\r\n' < "$active")
now=$(date +%s)
ok="no"
case "$g_expiry" in
  ''|*[!0-9]*) ;;
  *)
    if [ "$g_nonce" = "$nonce" ] && [ "$g_session" = "$session" ] && [ "$g_expiry" -ge "$now" ]; then
      ok="yes"
    fi
    ;;
esac
if [ "$ok" != "yes" ]; then
  echo "TALMO: invalid or expired commit authorization" >&2
  exit 1
fi
rm -f "$guard"
if [ -x "$chain" ]; then
  "$chain" "$@"
fi
msg="$1"
projects=$(grep -c '^TALMO-Project:' "$msg" || :)
sessions=$(grep -c '^TALMO-Session:' "$msg" || :)
projects="${projects:-0}"
sessions="${sessions:-0}"
if [ "$projects" -gt 1 ] || [ "$sessions" -gt 1 ]; then
  echo "TALMO: duplicate native trailers" >&2
  exit 1
fi
if [ "$projects" -eq 1 ] && ! grep -Fqx -e "TALMO-Project: $g_project" "$msg"; then
  echo "TALMO: conflicting project trailer" >&2
  exit 1
fi
if [ "$sessions" -eq 1 ] && ! grep -Fqx -e "TALMO-Session: $g_session" "$msg"; then
  echo "TALMO: conflicting session trailer" >&2
  exit 1
fi
if [ "$projects" -eq 0 ]; then
  printf '\nTALMO-Project: %s\n' "$g_project" >> "$msg"
fi
if [ "$sessions" -eq 0 ]; then
  printf 'TALMO-Session: %s\n' "$g_session" >> "$msg"
fi
exit 0
)SH";

constexpr std::string_view kPrePushGolden = R"SH(#!/bin/sh
# TALMO native pre-push guard v1
set -eu
chain=CHAIN
talmo=PROGRAM
refs=$(cat)
feed() {
  if [ -n "$refs" ]; then
    printf '%s\n' "$refs"
  fi
}
if [ -x "$chain" ]; then
  feed | "$chain" "$@"
fi
if [ ! -x "$talmo" ]; then
  echo "TALMO: $talmo no longer exists; reinstall the Git hooks with 'talmo supervisor init'" >&2
  exit 1
fi
feed | "$talmo" git pre-push-guard "$@"
)SH";

// With the chain path in place of CHAIN and the program's in place of PROGRAM, both quoted.
std::string Golden(std::string_view script, const fs::path& chain, const fs::path& program = {}) {
  std::string out(script);
  out.replace(out.find("CHAIN"), 5, base::text::ShellQuote(chain.string()));
  if (const size_t at = out.find("PROGRAM"); at != std::string::npos) {
    out.replace(at, 7, base::text::ShellQuote(program.string()));
  }
  return out;
}

fs::path Canon(const fs::path& p) { return fs::weakly_canonical(p); }

class HooksTest : public gittest::GitRepoTest {
 protected:
  // A repository with one commit, the guards installed and the user's prepare-commit-msg hook
  // (which logs each run) chained behind them.
  fs::path Guarded(const std::string& name = "repo") {
    const fs::path dir = Init(name);
    Git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
    WriteText(dir / ".git" / "hooks" / "prepare-commit-msg",
              "#!/bin/sh\necho \"user hook $2\" >> \"$(dirname \"$0\")/user-hook.log\"\n", fs::perms(0755));
    auto installed = InstallPrepareCommitMsgHook(dir);
    EXPECT_TRUE(installed.has_value()) << installed.error().Text();
    return dir;
  }
  static std::string UserHookLog(const fs::path& dir) { return ReadText(dir / ".git" / "hooks" / "user-hook.log"); }
  static void StartSession(const fs::path& dir, const std::string& id) { WriteText(dir / ".talmo" / "active-session", id + "\n"); }

  GitRun Commit(const fs::path& dir, const std::string& message, const std::string& nonce = "") {
    std::vector<std::string> env;
    if (!nonce.empty()) env.push_back("TALMO_COMMIT_NONCE=" + nonce);
    return Run(dir, {"commit", "-q", "--allow-empty", "-m", message}, env);
  }
  std::string HeadMessage(const fs::path& dir) { return Git(dir, {"log", "-1", "--format=%B"}); }
};

TEST_F(HooksTest, HookDirIsTheRepositorysOwnAlsoFromLinkedWorkTrees) {
  const fs::path dir = Init();
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
  auto plain = hookDir(dir);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->path, Canon(dir / ".git" / "hooks"));
  EXPECT_EQ(plain->anchor, Canon(dir / ".git"));

  Git(dir, {"worktree", "add", "-q", (tmp.path() / "linked").string()});
  auto linked = hookDir(tmp.path() / "linked");
  ASSERT_TRUE(linked.has_value()) << linked.error().Text();
  EXPECT_EQ(linked->path, Canon(dir / ".git" / "hooks"));

  {
    testsupport::ScopedEnv cwd;
    cwd.Chdir(dir);
    auto relative = hookDir(".");
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative->path, Canon(dir / ".git" / "hooks"));
  }

  fs::create_directories(tmp.path() / "plain");
  auto none = hookDir(tmp.path() / "plain");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "git rev-parse --git-common-dir: exit status 128");
  EXPECT_FALSE(IsHookInstalled(tmp.path() / "plain"));
  EXPECT_FALSE(InstallPrepareCommitMsgHook(tmp.path() / "plain").has_value());
}

// The guards go where core.hooksPath sends Git's hooks inside the repository: its own hooks
// directory (or one below it) or a directory of the work tree such as ".githooks", also through a
// link that stays inside; anything leading out of the repository is refused, naming the setting,
// where it leads and the command that puts it right, and nothing is made or written there, neither
// by installing nor by the restore.
TEST_F(HooksTest, HooksPathLeadingOutOfTheRepositoryIsRefused) {
  const fs::path dir = Init();
  const fs::path own = Canon(dir / ".git" / "hooks");
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  fs::create_directory_symlink(own, dir / "to-hooks");
  fs::create_directory_symlink(out, dir / "to-out");
  struct Case {
    std::string value;
    fs::path want;  // where the guards go; empty: refused
  } cases[] = {
      {".git/hooks", own},
      {own.string(), own},
      {".git/hooks/talmo", own / "talmo"},
      {"to-hooks", own},
      {".githooks", Canon(dir) / ".githooks"},
      {"my hooks", Canon(dir) / "my hooks"},
      {(dir / "tools" / "hooks").string(), Canon(dir) / "tools" / "hooks"},
      {"to-out", {}},
      {"to-out/hooks", {}},
      {"../out", {}},
      {out.string(), {}},
      {(out / "new").string(), {}},
      {"~/out", {}},
      {".git/../../out", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Git(dir, {"config", "core.hooksPath", c.value});
    auto got = hookDir(dir);
    if (!c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->path, c.want);
      ASSERT_TRUE(InstallPrepareCommitMsgHook(dir).has_value());
      EXPECT_TRUE(IsHookInstalled(dir));
      EXPECT_EQ(Mode(c.want / "pre-push"), 0755);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().FindCode(kHooksPathElsewhereCode), nullptr);
    const std::string text = got.error().Text();
    EXPECT_TRUE(text.starts_with("core.hooksPath (the local setting \"")) << text;
    EXPECT_NE(text.find(", outside this repository (" + Canon(dir).string() + "), "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("; remove it with `git config --local --unset-all core.hooksPath`")) << text;
    EXPECT_FALSE(IsHookInstalled(dir));
    auto installed = InstallPrepareCommitMsgHook(dir);
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().FindCode(kHooksPathElsewhereCode), nullptr);
    auto restored = EnsureGitGuards(dir);
    ASSERT_FALSE(restored.has_value());
    EXPECT_NE(restored.error().FindCode(kHooksPathElsewhereCode), nullptr);
  }
  EXPECT_TRUE(fs::is_empty(out));

  // A directory of the work tree put in place as a link out after it was used: the restore
  // refuses it and writes nothing through it; a link planted in place of a hook is replaced, never
  // followed.
  Git(dir, {"config", "core.hooksPath", ".githooks"});
  fs::remove(dir / ".githooks" / "pre-push");
  fs::create_symlink(out / "victim", dir / ".githooks" / "pre-push");
  ASSERT_TRUE(EnsureGitGuards(dir).has_value());
  EXPECT_FALSE(fs::is_symlink(dir / ".githooks" / "pre-push"));
  EXPECT_TRUE(fs::is_empty(out));
  fs::remove_all(dir / ".githooks");
  fs::create_directory_symlink(out, dir / ".githooks");
  auto moved = EnsureGitGuards(dir);
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().FindCode(kHooksPathElsewhereCode), nullptr);
  EXPECT_TRUE(fs::is_empty(out));

  // The own hooks directory itself a link out: its files are not written through it.
  Git(dir, {"config", "--unset-all", "core.hooksPath"});
  fs::remove_all(own);
  fs::create_directory_symlink(out, own);
  EXPECT_FALSE(InstallPrepareCommitMsgHook(dir).has_value());
  EXPECT_FALSE(EnsureGitGuards(dir).has_value());
  EXPECT_TRUE(fs::is_empty(out));
}

// A setting of the user's global configuration is named with both ways out: unset for every
// repository, or this repository's own set back; the second, followed, is accepted.
TEST_F(HooksTest, GlobalHooksPathNamesItsScopeAndALocalWayOut) {
  const fs::path dir = Init();
  const fs::path global = tmp.path() / "global.gitconfig";
  WriteText(global, "[core]\n\thooksPath = " + (tmp.path() / "shared").string() + "\n");
  env.Set("GIT_CONFIG_GLOBAL", global.string());
  auto got = hookDir(dir);
  ASSERT_FALSE(got.has_value());
  const std::string own = Canon(dir / ".git" / "hooks").string();
  const std::string local = "git config --local core.hooksPath " + base::text::ShellQuote(own);
  EXPECT_TRUE(got.error().Text().ends_with(
      "; remove it (for every repository) with `git config --global --unset-all core.hooksPath`, or give this "
      "repository its own with `" + local + "`"))
      << got.error().Text();
  ASSERT_EQ(Run(dir, {"config", "--local", "core.hooksPath", own}).status, 0);
  ASSERT_TRUE(InstallPrepareCommitMsgHook(dir).has_value());
  EXPECT_TRUE(IsHookInstalled(dir));
  EXPECT_FALSE(fs::exists(tmp.path() / "shared"));
}

// A guard is its whole script, executable: a file holding the marker line, a guard Git would pass
// over (not executable) or a push guard running another program is not one, and the restore puts
// the real one back without chaining it (the user's chained hook stays).
TEST_F(HooksTest, GuardIsRecognisedByItsWholeScript) {
  const fs::path dir = Guarded();
  const fs::path hooks = Canon(dir / ".git" / "hooks");
  const std::string userHook = ReadText(hooks / "prepare-commit-msg.talmo-chain");
  const std::string pcm = ReadText(hooks / "prepare-commit-msg");
  const std::string push = ReadText(hooks / "pre-push");
  EXPECT_EQ(EnsureGitGuards(dir).value_or(true), false);
  struct Case {
    std::string name;
    std::function<void()> tamper;
  } cases[] = {
      {"marker only", [&] { WriteText(hooks / "prepare-commit-msg", "#!/bin/sh\n# TALMO native commit guard v1\nexit 0\n", fs::perms(0755)); }},
      {"not executable", [&] { fs::permissions(hooks / "prepare-commit-msg", fs::perms(0644)); }},
      {"one line added", [&] { WriteText(hooks / "prepare-commit-msg", pcm + "exit 0\n", fs::perms(0755)); }},
      {"push guard of another program",
       [&] { WriteText(hooks / "pre-push", Golden(kPrePushGolden, hooks / "pre-push.talmo-chain", "/bin/true"), fs::perms(0755)); }},
      {"push marker only", [&] { WriteText(hooks / "pre-push", "#!/bin/sh\n# TALMO native pre-push guard v1\n", fs::perms(0755)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    if (c.name.find("push") == std::string::npos) EXPECT_FALSE(IsHookInstalled(dir));
    auto restored = EnsureGitGuards(dir);
    ASSERT_TRUE(restored.has_value()) << restored.error().Text();
    EXPECT_TRUE(*restored);
    EXPECT_TRUE(IsHookInstalled(dir));
    EXPECT_EQ(ReadText(hooks / "prepare-commit-msg"), pcm);
    EXPECT_EQ(ReadText(hooks / "pre-push"), push);
    EXPECT_EQ(Mode(hooks / "prepare-commit-msg"), 0755);
    EXPECT_EQ(ReadText(hooks / "prepare-commit-msg.talmo-chain"), userHook);
    EXPECT_FALSE(fs::exists(hooks / "pre-push.talmo-chain"));
  }
}

TEST_F(HooksTest, InstallWritesTheScriptsAndChainsTheUserHookOnce) {
  const fs::path dir = Init();
  const fs::path hooks = Canon(dir / ".git" / "hooks");
  const std::string userHook = "#!/bin/sh\necho mine\n";
  WriteText(hooks / "prepare-commit-msg", userHook, fs::perms(0755));
  EXPECT_FALSE(IsHookInstalled(dir));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(InstallPrepareCommitMsgHook(dir).has_value());
    const fs::path pcm = hooks / "prepare-commit-msg", push = hooks / "pre-push";
    EXPECT_EQ(ReadText(pcm), Golden(kCommitGuardGolden, pcm.string() + ".talmo-chain"));
    EXPECT_EQ(ReadText(push), Golden(kPrePushGolden, push.string() + ".talmo-chain", *base::proc::Executable()));
    EXPECT_EQ(Mode(pcm), 0755);
    EXPECT_EQ(Mode(push), 0755);
    EXPECT_EQ(ReadText(hooks / "prepare-commit-msg.talmo-chain"), userHook);
    EXPECT_TRUE(IsHookInstalled(dir));

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(hooks)) {
      if (!e.path().string().ends_with(".sample")) names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"pre-push", "prepare-commit-msg", "prepare-commit-msg.talmo-chain"}));
  }

  // A hook carrying the other guard's marker is ours too: replaced, never chained.
  WriteText(hooks / "pre-push", "#!/bin/sh\n# TALMO native commit guard v1\n", fs::perms(0755));
  ASSERT_TRUE(installHook(dir, "pre-push", "x=__CHAIN__ y=__CHAIN__\n").has_value());
  const std::string chain = base::text::ShellQuote((hooks / "pre-push.talmo-chain").string());
  EXPECT_EQ(ReadText(hooks / "pre-push"), "x=" + chain + " y=" + chain + "\n");
  EXPECT_FALSE(fs::exists(hooks / "pre-push.talmo-chain"));
}

TEST_F(HooksTest, PreservingTheUserHookCanFail) {
  const fs::path dir = Init();
  const fs::path hooks = dir / ".git" / "hooks";
  WriteText(hooks / "pre-push", "#!/bin/sh\n", fs::perms(0755));
  fs::create_directories(hooks / "pre-push.talmo-chain" / "busy");  // a rename cannot replace it
  auto got = installHook(dir, "pre-push", "#!/bin/sh\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("preserve existing pre-push: rename ")) << got.error().Text();
  EXPECT_EQ(ReadText(hooks / "pre-push"), "#!/bin/sh\n");
}

// A repository whose directory name ends in a line feed or a blank is still guarded: the hook
// finds its session under the top level Git names, not under a trimmed one.
TEST_F(HooksTest, GuardFindsTheSessionOfATopLevelEndingInALineFeed) {
  for (const std::string name : {"repo ending in a line feed\n", "repo ending in a blank "}) {
    SCOPED_TRACE(name);
    const fs::path dir = Guarded(name);
    StartSession(dir, "s1");
    GitRun plain = Commit(dir, "sneaky");
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("TALMO: supervised session active; use 'talmo git commit'"), std::string::npos)
        << plain.err;
  }
}

TEST_F(HooksTest, PlainCommitIsRefusedAndOneAuthorizationLetsExactlyOneThrough) {
  const fs::path dir = Guarded();
  const std::string base = Git(dir, {"rev-parse", "HEAD"});

  // No session: the user's hook runs and nothing is added.
  ASSERT_EQ(Commit(dir, "free").status, 0);
  EXPECT_EQ(HeadMessage(dir), "free");
  EXPECT_EQ(UserHookLog(dir), "user hook message\n");

  StartSession(dir, "s1");
  const std::string before = Git(dir, {"rev-parse", "HEAD"});
  GitRun plain = Commit(dir, "sneaky");
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("TALMO: supervised session active; use 'talmo git commit'"), std::string::npos) << plain.err;
  EXPECT_EQ(Git(dir, {"rev-parse", "HEAD"}), before);

  auto auth = AuthorizeCommit(dir, "p1", "s1");
  ASSERT_TRUE(auth.has_value()) << auth.error().Text();
  GitRun ok = Commit(dir, "supervised", auth->Nonce);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(HeadMessage(dir), "supervised\n\nTALMO-Project: p1\nTALMO-Session: s1");
  EXPECT_FALSE(fs::exists(CommitGuardPath(dir)));
  EXPECT_EQ(UserHookLog(dir), "user hook message\nuser hook message\n");

  const std::string after = Git(dir, {"rev-parse", "HEAD"});
  GitRun again = Commit(dir, "replay", auth->Nonce);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("TALMO: supervised session active; use 'talmo git commit'"), std::string::npos) << again.err;
  EXPECT_EQ(Git(dir, {"rev-parse", "HEAD"}), after);
  EXPECT_NE(base, after);
}

TEST_F(HooksTest, InvalidAuthorizationsAreRefused) {
  const fs::path dir = Guarded();
  StartSession(dir, "s1");
  const std::string head = Git(dir, {"rev-parse", "HEAD"});
  base::FakeClock past(base::Now() - std::chrono::seconds(61));
  std::optional<CommitAuthorization> held;  // keeps the guard file until the case is done
  auto authorize = [&](std::string session, base::Clock& clock) {
    held.reset();  // its clean-up would remove the new guard, which has the same path
    auto a = AuthorizeCommit(dir, "p1", session, clock);
    EXPECT_TRUE(a.has_value());
    held = std::move(*a);
    return held->Nonce;
  };
  auto write = [&](const std::string& line) {
    held.reset();
    WriteText(CommitGuardPath(dir), line);
  };

  struct Case {
    std::string name;
    std::function<std::string()> setup;  // writes the guard, returns the nonce to commit with
  } cases[] = {
      {"expired", [&] { return authorize("s1", past); }},
      {"other session", [&] { return authorize("s2", base::RealClock()); }},
      {"other nonce", [&] { authorize("s1", base::RealClock()); return std::string(48, 'a'); }},
      {"malformed", [&] { write("garbage\n"); return std::string("garbage"); }},
      {"expiry not a number", [&] { write("n1|soon|p1|s1\n"); return std::string("n1"); }},
      {"expiry out of range", [&] { write("n1|99999999999999999999999|p1|s1\n"); return std::string("n1"); }},
      {"empty", [&] { write(""); return std::string("n1"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nonce = c.setup();
    ASSERT_TRUE(fs::exists(CommitGuardPath(dir)));
    GitRun r = Commit(dir, "x", nonce);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("TALMO: invalid or expired commit authorization"), std::string::npos) << r.err;
    EXPECT_EQ(Git(dir, {"rev-parse", "HEAD"}), head);
  }
}

TEST_F(HooksTest, SupervisedCommitChecksAndAddsTrailers) {
  const fs::path dir = Guarded();
  StartSession(dir, "s1");
  struct Case {
    std::string message;
    std::string want;  // the commit's message, or the refusal on standard error
    bool refused = false;
  } cases[] = {
      {"subject\n\nbody", "subject\n\nbody\n\nTALMO-Project: p1\nTALMO-Session: s1"},
      {"subject\n\nTALMO-Project: p1\nTALMO-Session: s1", "subject\n\nTALMO-Project: p1\nTALMO-Session: s1"},
      {"subject\n\nTALMO-Session: s1", "subject\n\nTALMO-Session: s1\n\nTALMO-Project: p1"},
      {"subject\n\nTALMO-Project: p1\nTALMO-Project: p1", "TALMO: duplicate native trailers", true},
      {"subject\n\nTALMO-Session: s1\nTALMO-Session: s1", "TALMO: duplicate native trailers", true},
      {"subject\n\nTALMO-Project: p2", "TALMO: conflicting project trailer", true},
      {"subject\n\nTALMO-Project:p1\nTALMO-Session: s1", "TALMO: conflicting project trailer", true},
      {"subject\n\nTALMO-Session: s2", "TALMO: conflicting session trailer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string head = Git(dir, {"rev-parse", "HEAD"});
    auto auth = AuthorizeCommit(dir, "p1", "s1");
    ASSERT_TRUE(auth.has_value());
    GitRun r = Commit(dir, c.message, auth->Nonce);
    if (c.refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
      EXPECT_EQ(Git(dir, {"rev-parse", "HEAD"}), head);
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(HeadMessage(dir), c.want);
    }
  }

  // The user's hook runs before the checks, so what it adds is checked too.
  WriteText(dir / ".git" / "hooks" / "prepare-commit-msg.talmo-chain",
            "#!/bin/sh\nprintf 'TALMO-Project: p2\\n' >> \"$1\"\n", fs::perms(0755));
  auto auth = AuthorizeCommit(dir, "p1", "s1");
  ASSERT_TRUE(auth.has_value());
  GitRun r = Commit(dir, "subject", auth->Nonce);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("TALMO: conflicting project trailer"), std::string::npos) << r.err;

  // A failing user hook fails the commit, with or without a session.
  WriteText(dir / ".git" / "hooks" / "prepare-commit-msg.talmo-chain", "#!/bin/sh\nexit 3\n", fs::perms(0755));
  fs::remove(dir / ".talmo" / "active-session");
  EXPECT_NE(Commit(dir, "free").status, 0);
}

// Hooks installed from the main work tree with a relative root serve linked work trees too: the
// chained hook is named by its absolute path, and each work tree has its own session pointer.
TEST_F(HooksTest, LinkedWorkTreeSharesTheGuardsAndTheUserHook) {
  const fs::path dir = Init();
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
  WriteText(dir / ".git" / "hooks" / "prepare-commit-msg", "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/user-hook.log\"\n",
            fs::perms(0755));
  {
    testsupport::ScopedEnv cwd;
    cwd.Chdir(dir);
    ASSERT_TRUE(InstallPrepareCommitMsgHook(".").has_value());
  }
  const fs::path linked = tmp.path() / "linked";
  Git(dir, {"worktree", "add", "-q", "-b", "side", linked.string()});
  EXPECT_TRUE(IsHookInstalled(linked));

  ASSERT_EQ(Commit(linked, "free").status, 0);
  EXPECT_EQ(ReadText(dir / ".git" / "hooks" / "user-hook.log"), "ran\n");

  StartSession(linked, "s9");
  EXPECT_EQ(Commit(linked, "sneaky").status, 1);
  EXPECT_EQ(Commit(dir, "main is not in a session").status, 0);
  auto auth = AuthorizeCommit(linked, "p1", "s9");
  ASSERT_TRUE(auth.has_value());
  GitRun ok = Commit(linked, "supervised", auth->Nonce);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(HeadMessage(linked), "supervised\n\nTALMO-Project: p1\nTALMO-Session: s9");
}

// Paths reach the scripts only as single-quoted shell words: blanks, quotes and command
// substitutions in the repository's path neither break the hooks nor run anything.
TEST_F(HooksTest, HostilePathNeitherBreaksNorRuns) {
  const std::string name = "it's a \"repo\" $(touch pwned) `touch pwned2`";
  const fs::path dir = Init(name);
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
  WriteText(dir / ".git" / "hooks" / "prepare-commit-msg", "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/user-hook.log\"\n",
            fs::perms(0755));
  {
    testsupport::ScopedEnv cwd;
    cwd.Chdir(dir);
    auto installed = InstallPrepareCommitMsgHook(".");
    ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  }
  const std::string script = ReadText(dir / ".git" / "hooks" / "prepare-commit-msg");
  EXPECT_NE(script.find("chain='" + tmp.path().string() + "/it'\\''s a \"repo\" $(touch pwned) `touch pwned2`/"),
            std::string::npos)
      << script;

  StartSession(dir, "s1");
  GitRun plain = Commit(dir, "sneaky");
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("TALMO: supervised session active"), std::string::npos) << plain.err;

  auto auth = AuthorizeCommit(dir, "p1", "s1");
  ASSERT_TRUE(auth.has_value());
  GitRun ok = Commit(dir, "supervised", auth->Nonce);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(HeadMessage(dir), "supervised\n\nTALMO-Project: p1\nTALMO-Session: s1");
  EXPECT_EQ(ReadText(dir / ".git" / "hooks" / "user-hook.log"), "ran\n");
  for (const fs::path& where : {dir, tmp.path(), dir / ".git" / "hooks", fs::current_path()}) {
    EXPECT_FALSE(fs::exists(where / "pwned")) << where;
    EXPECT_FALSE(fs::exists(where / "pwned2")) << where;
  }
}

TEST_F(HooksTest, PrePushFeedsTheSameRefLinesToTheUserHookAndTheGuard) {
  const fs::path remote = tmp.path() / "remote.git";
  Git(tmp.path(), {"init", "-q", "--bare", remote.string()});
  const fs::path dir = Init();
  Git(dir, {"remote", "add", "origin", remote.string()});
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
  const fs::path hooks = dir / ".git" / "hooks";
  // The user's hook reads every ref line before the guard gets its turn.
  WriteText(hooks / "pre-push", "#!/bin/sh\ncat > \"$(dirname \"$0\")/user-stdin\"\necho \"$@\" > \"$(dirname \"$0\")/user-args\"\n",
            fs::perms(0755));
  testsupport::FakeExecDir fakes;
  const fs::path guardStdin = tmp.path() / "guard-stdin";
  fakes.Add("talmo", testsupport::FakeProgram{.exit_status = 0, .script = "cat > " + base::text::ShellQuote(guardStdin.string())});
  // The hook runs the program it names, whatever PATH holds.
  ASSERT_TRUE(InstallGitGuards(dir, fakes.dir() / "talmo").has_value());
  env.Set("PATH", "/usr/bin:/bin");

  const std::string head = Git(dir, {"rev-parse", "HEAD"});
  GitRun pushed = Run(dir, {"push", "-q", "origin", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const std::string refLine = "refs/heads/main " + head + " refs/heads/main " + std::string(40, '0') + "\n";
  EXPECT_EQ(ReadText(hooks / "user-stdin"), refLine);
  EXPECT_EQ(ReadText(hooks / "user-args"), "origin " + remote.string() + "\n");
  EXPECT_EQ(ReadText(guardStdin), refLine);
  auto calls = fakes.Calls("talmo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"git", "pre-push-guard", "origin", remote.string()}));
  EXPECT_EQ(Git(remote, {"rev-parse", "main"}), head);

  // The guard's refusal stops the push.
  fakes.Add("talmo", 1);
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "more"});
  EXPECT_NE(Run(dir, {"push", "-q", "origin", "main"}).status, 0);
  EXPECT_EQ(Git(remote, {"rev-parse", "main"}), head);

  // So does the user's hook, before the guard runs.
  fakes.Add("talmo", 0);
  fakes.ClearCalls();
  WriteText(hooks / "pre-push.talmo-chain", "#!/bin/sh\nexit 1\n", fs::perms(0755));
  EXPECT_NE(Run(dir, {"push", "-q", "origin", "main"}).status, 0);
  EXPECT_TRUE(fakes.Calls("talmo").empty());
  EXPECT_EQ(Git(remote, {"rev-parse", "main"}), head);

  // A program that is gone stops the push and says how to put the hooks right.
  fs::remove(hooks / "pre-push.talmo-chain");
  fakes.Remove("talmo");
  GitRun gone = Run(dir, {"push", "-q", "origin", "main"});
  EXPECT_NE(gone.status, 0);
  EXPECT_NE(gone.err.find("TALMO: " + (fakes.dir() / "talmo").string() +
                          " no longer exists; reinstall the Git hooks with 'talmo supervisor init'\n"),
            std::string::npos)
      << gone.err;
  EXPECT_EQ(Git(remote, {"rev-parse", "main"}), head);
}

}  // namespace
}  // namespace talmo::gitcommit

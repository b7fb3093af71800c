#include "gitcommit/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "gitcommit/git_run.h"

namespace talmo::gitcommit {
namespace {

using base::Fail;
using base::Result;
namespace stdfs = std::filesystem;

// Git runs it with the message file as $1. Without an active session it only runs the chained
// hook; with one, it accepts exactly the commit whose TALMO_COMMIT_NONCE matches the unexpired
// guard of that session, consumes the guard and makes sure the trailers are right. The top level
// is taken as Git prints it, only its line feed dropped: a directory whose name ends in a line
// feed is still this repository.
constexpr std::string_view kCommitGuardScript = R"SH(#!/bin/sh
# TALMO native commit guard v1
set -eu
chain=__CHAIN__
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

// Git gives the ref lines on standard input once; they are kept in a variable so the chained
// hook and the push guard both read all of them. The guard is the program that installed the
// hook, by its absolute path: a push from a shell or tool without it on PATH is still checked.
constexpr std::string_view kPrePushScript = R"SH(#!/bin/sh
# TALMO native pre-push guard v1
set -eu
chain=__CHAIN__
talmo=__TALMO__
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

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    const size_t at = text.find(from);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  return out;
}

stdfs::path joinToRoot(const std::string& absRoot, std::string_view trimmed) {
  stdfs::path p{std::string(trimmed)};
  if (p.is_absolute()) return p;
  return stdfs::path(base::fs::CleanPath(absRoot + "/" + p.string()));
}

// The `git config` command that puts core.hooksPath of `scope` (as --show-scope names it) right.
std::string hooksPathFix(std::string_view scope, const stdfs::path& own) {
  if (scope == "local" || scope == "worktree") {
    return "remove it with `git config --" + std::string(scope) + " --unset-all core.hooksPath`";
  }
  if (scope == "global" || scope == "system") {
    return "remove it (for every repository) with `git config --" + std::string(scope) +
           " --unset-all core.hooksPath`, or give this repository its own with `git config --local core.hooksPath " +
           base::text::ShellQuote(own.string()) + "`";
  }
  return "it comes from the environment (GIT_CONFIG_PARAMETERS or GIT_CONFIG_COUNT): run talmo without it";
}

}  // namespace

Result<HookDir> hookDir(const stdfs::path& root) {
  auto absRoot = base::fs::AbsPath(root.string());
  if (!absRoot) return Fail(std::move(absRoot).error());
  const base::Context ctx = base::Context::Background();
  auto common = gitOutputContext(ctx, root, {"rev-parse", "--git-common-dir"});
  if (!common) return Fail(std::move(common).error());
  auto gitDir = base::fs::ResolveAllLinks(joinToRoot(*absRoot, base::text::TrimSpace(*common)).string());
  if (!gitDir) return Fail(std::move(gitDir).error());
  HookDir dir{*gitDir, stdfs::path(*gitDir) / "hooks"};
  // Exit status 1: not set.
  auto set = gitOutputContext(ctx, root, {"config", "--show-scope", "--path", "--get", "core.hooksPath"});
  if (!set) return dir;
  const std::string_view line = base::text::TrimSpace(*set);
  const size_t tab = line.find('\t');
  const std::string_view scope = tab == std::string_view::npos ? std::string_view() : line.substr(0, tab);
  const std::string_view value =
      base::text::TrimSpace(tab == std::string_view::npos ? line : line.substr(tab + 1));
  if (value.empty()) return dir;
  const stdfs::path named = joinToRoot(*absRoot, value);
  auto leads = base::fs::ResolveAllLinks(named.string());
  // Used where it leads inside the repository: its Git directory, or its work tree (".githooks").
  // Every write below goes from that directory down without following a link.
  auto top = base::fs::ResolveAllLinks(*absRoot);
  if (leads) {
    for (const std::string* inside : {&*gitDir, top ? &*top : nullptr}) {
      if (inside == nullptr || !base::fs::IsLexicallyWithin(*inside, *leads)) continue;
      return HookDir{*inside, *leads};
    }
  }
  return Fail(base::Error("core.hooksPath (the " + std::string(scope.empty() ? "configured" : scope) + " setting " +
                              base::text::Quote(value) + ") makes Git run hooks from " +
                              (leads ? *leads : named.string()) + ", outside this repository (" +
                              (top ? *top : *absRoot) + "), and talmo puts its Git guards nowhere else; " +
                              hooksPathFix(scope, dir.path),
                          base::ErrorKind::kPermission)
                  .WithCode(std::string(kHooksPathElsewhereCode)));
}

namespace {

stdfs::path chainPath(const HookDir& dir, std::string_view name) {
  return dir.path / (std::string(name) + std::string(kChainSuffix));
}

// `script` as the hook `name` of `dir` holds it: every placeholder the chain path.
std::string hookText(const HookDir& dir, std::string_view name, std::string_view script) {
  return replaceAll(script, kChainPlaceholder, base::text::ShellQuote(chainPath(dir, name).string()));
}

std::string prePushScript(const stdfs::path& program) {
  return replaceAll(kPrePushScript, kProgramPlaceholder, base::text::ShellQuote(program.string()));
}

// The hook `name` of `dir` as Git would run it: its content when it is an executable regular file
// (Git passes over one that is not), reached without following a link; nullopt otherwise.
std::optional<std::string> runnableHook(const HookDir& dir, std::string_view name) {
  const stdfs::path path = dir.path / std::string(name);
  auto fd = base::fs::OpenFileUnder(dir.anchor, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) return std::nullopt;
  auto content = base::fs::ReadAll(fd->get(), path, base::fs::kConfigFileLimit);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Whether the hook `name` of `dir` is the guard `script` installs there: the whole text, since
// a marker line alone is anyone's to write.
bool isGuard(const HookDir& dir, std::string_view name, std::string_view script) {
  return runnableHook(dir, name) == hookText(dir, name, script);
}

Result<void> installHookIn(const HookDir& dir, std::string_view name, std::string_view script) {
  auto at = base::fs::OpenDirUnder(dir.anchor, dir.path, 0755);
  if (!at) return Fail(std::move(at).error());
  const stdfs::path hook = dir.path / std::string(name);
  const stdfs::path chain = chainPath(dir, name);
  struct stat st {};
  if (::fstatat(at->get(), hook.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Whatever cannot be read as one of our scripts is kept as the user's hook. A marker decides
    // only this: what carries one is never the user's hook to chain.
    auto content = base::fs::ReadFileUnder(dir.anchor, hook, base::fs::kConfigFileLimit);
    const bool ours = content && (content->find(kCommitGuardMarker) != std::string::npos ||
                                  content->find(kPrePushGuardMarker) != std::string::npos);
    if (!ours && ::renameat(at->get(), hook.filename().c_str(), at->get(), chain.filename().c_str()) != 0) {
      return Fail(base::Wrap("preserve existing " + std::string(name),
                             base::ErrnoError("rename " + hook.string() + " " + chain.string(), errno)));
    }
  } else if (errno != ENOENT) {
    return Fail(base::ErrnoError("lstat " + hook.string(), errno));
  }
  return base::fs::WriteFileAtomicUnder(dir.anchor, hook, hookText(dir, name, script), 0755);
}

Result<void> installGuardsIn(const HookDir& dir, const stdfs::path& program) {
  TALMO_TRY(installHookIn(dir, "prepare-commit-msg", kCommitGuardScript));
  return installHookIn(dir, "pre-push", prePushScript(program));
}

}  // namespace

Result<void> installHook(const stdfs::path& root, std::string_view name, std::string_view script) {
  auto dir = hookDir(root);
  if (!dir) return Fail(std::move(dir).error());
  return installHookIn(*dir, name, script);
}

Result<void> InstallPrepareCommitMsgHook(const stdfs::path& root) {
  auto self = base::proc::Executable();
  if (!self) return Fail(std::move(self).error());
  return InstallGitGuards(root, *self);
}

Result<void> InstallGitGuards(const stdfs::path& root, const stdfs::path& program) {
  auto dir = hookDir(root);
  if (!dir) return Fail(std::move(dir).error());
  return installGuardsIn(*dir, program);
}

bool IsHookInstalled(const stdfs::path& root) {
  auto dir = hookDir(root);
  return dir && isGuard(*dir, "prepare-commit-msg", kCommitGuardScript);
}

Result<bool> EnsureGitGuards(const stdfs::path& root) {
  auto dir = hookDir(root);
  if (!dir) return Fail(std::move(dir).error());
  auto self = base::proc::Executable();
  if (!self) return Fail(std::move(self).error());
  if (isGuard(*dir, "prepare-commit-msg", kCommitGuardScript) && isGuard(*dir, "pre-push", prePushScript(*self))) {
    return false;
  }
  TALMO_TRY(installGuardsIn(*dir, *self));
  return true;
}

}  // namespace talmo::gitcommit

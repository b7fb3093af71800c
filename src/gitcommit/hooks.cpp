#include "gitcommit/hooks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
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
// guard of that session, consumes the guard and makes sure the trailers are right.
constexpr std::string_view kCommitGuardScript = R"SH(#!/bin/sh
# TALMO native commit guard v1
set -eu
chain=__CHAIN__
top=$(git rev-parse --show-toplevel 2>/dev/null) || exit 0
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

}  // namespace

Result<stdfs::path> hookDir(const stdfs::path& root) {
  auto absRoot = base::fs::AbsPath(root.string());
  if (!absRoot) return Fail(std::move(absRoot).error());
  const base::Context ctx = base::Context::Background();
  if (auto hooksPath = gitOutputContext(ctx, root, {"config", "--path", "core.hooksPath"})) {
    const std::string_view trimmed = base::text::TrimSpace(*hooksPath);
    if (!trimmed.empty()) return joinToRoot(*absRoot, trimmed);
  }
  auto common = gitOutputContext(ctx, root, {"rev-parse", "--git-common-dir"});
  if (!common) return Fail(std::move(common).error());
  return joinToRoot(*absRoot, base::text::TrimSpace(*common)) / "hooks";
}

Result<void> installHook(const stdfs::path& root, std::string_view name, std::string_view script) {
  auto dir = hookDir(root);
  if (!dir) return Fail(std::move(dir).error());
  // A hooks directory inside the repository is reached through no link; one the user configured
  // elsewhere is taken as named.
  const stdfs::path anchor = base::fs::IsLexicallyWithin(root, *dir) ? root : stdfs::path();
  TALMO_TRY(base::fs::MkdirAllUnder(anchor, *dir, 0755));
  const stdfs::path hook = *dir / std::string(name);
  const stdfs::path chain = hook.string() + std::string(kChainSuffix);

  struct stat st {};
  if (::lstat(hook.c_str(), &st) == 0) {
    // Whatever cannot be read as one of our scripts is kept as the user's hook.
    auto content = base::fs::ReadFile(hook, base::fs::kConfigFileLimit);
    const bool ours = content && (content->find(kCommitGuardMarker) != std::string::npos ||
                                  content->find(kPrePushGuardMarker) != std::string::npos);
    if (!ours && ::rename(hook.c_str(), chain.c_str()) != 0) {
      return Fail(base::Wrap("preserve existing " + std::string(name),
                             base::ErrnoError("rename " + hook.string() + " " + chain.string(), errno)));
    }
  } else if (errno != ENOENT) {
    return Fail(base::ErrnoError("lstat " + hook.string(), errno));
  }

  const std::string text = replaceAll(script, kChainPlaceholder, base::text::ShellQuote(chain.string()));
  return base::fs::WriteFileAtomicUnder(anchor, hook, text, 0755);
}

Result<void> InstallPrepareCommitMsgHook(const stdfs::path& root) {
  auto self = base::proc::Executable();
  if (!self) return Fail(std::move(self).error());
  return InstallGitGuards(root, *self);
}

Result<void> InstallGitGuards(const stdfs::path& root, const stdfs::path& program) {
  TALMO_TRY(installHook(root, "prepare-commit-msg", kCommitGuardScript));
  return installHook(root, "pre-push",
                     replaceAll(kPrePushScript, kProgramPlaceholder, base::text::ShellQuote(program.string())));
}

namespace {

// Whether the hook `name` in the hooks directory `dir` is our guard (carries `marker`).
bool carriesGuard(const stdfs::path& dir, std::string_view name, std::string_view marker) {
  auto content = base::fs::ReadFile(dir / std::string(name), base::fs::kConfigFileLimit);
  return content && content->find(marker) != std::string::npos;
}

}  // namespace

bool IsHookInstalled(const stdfs::path& root) {
  auto dir = hookDir(root);
  return dir && carriesGuard(*dir, "prepare-commit-msg", kCommitGuardMarker);
}

Result<bool> EnsureGitGuards(const stdfs::path& root) {
  auto dir = hookDir(root);
  if (!dir) return Fail(std::move(dir).error());
  if (carriesGuard(*dir, "prepare-commit-msg", kCommitGuardMarker) &&
      carriesGuard(*dir, "pre-push", kPrePushGuardMarker)) {
    return false;
  }
  TALMO_TRY(InstallPrepareCommitMsgHook(root));
  return true;
}

}  // namespace talmo::gitcommit

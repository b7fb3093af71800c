/*
 * Decides whether a tool may touch a path or run a command. Two independent layers apply: the
 * jail, active while Locked() holds, confines paths and a leading `cd` to the root, and the
 * permission set, when one is present, limits paths to declared scopes and bash to its mode. Paths
 * are compared after their links have been resolved, and CheckReadPath and CheckWritePath return
 * the resolved path for the caller to open. The root, the permissions and the confirm gate are
 * shared state behind mu_, and each check works on copies taken under that lock. The free
 * functions at the end accept a null sandbox, which means no limits.
 */
#include "pellix/tools/sandbox.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "pellix/tools/command_words.h"

namespace pellix::tools {

namespace fs = talmo::base::fs;
namespace json = talmo::base::json;
namespace text = talmo::base::text;

namespace {

// Searched for as plain text anywhere in the command, so the blank at the end of some entries is
// part of the match: "sudo " does not match "sudoers".
constexpr std::string_view kBannedPatterns[] = {
    "rm -rf /", "rm -rf ~", "rm -rf $HOME", "sudo ", "su ",
    "chmod -R ", "chown -R ", "mkfs", "dd if=", "dd of=/",
};

// Variables that decide which program a command runs or what the shell loads before it; an
// allowlisted name is only worth something while these stay as they are.
bool ProtectedVariable(std::string_view assignment) {
  // Cuts at the first '+' or '=', so "PATH=/x" and "PATH+=:/x" both give PATH.
  std::string_view name = assignment.substr(0, assignment.find_first_of("+="));
  static const std::set<std::string, std::less<>> kNames = {
      "PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS", "PS4", "GCONV_PATH"};
  return kNames.contains(name) || name.starts_with("LD_");
}

// Joined as text only: ".." in `rest` is left for link resolution to apply.
std::string JoinPath(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  return out + std::string(rest);
}

}  // namespace

// realpath fails unless every element of the path exists. A sandbox root that has gone missing is
// thus an error, and CheckJail refuses the path.
base::Result<std::string> Canonical(std::string_view path) {
  const std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return base::Fail(base::ErrnoError("lstat " + p, errno));
  return std::string(buf);
}

// A comparison of text only, so both sides must already be resolved. "/srv/app" contains
// "/srv/app/x" but not "/srv/apple", whose character at index 8 is 'l', not '/'. A `dir` that ends
// in a slash, such as "/", needs no such test.
bool IsUnder(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir.ends_with('/')) return path.starts_with(dir);
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Expands the home directory only as a whole first element: "~/x" and "$HOME/x" change, while
// "~name" and "$HOMEX" stay as written. With no home directory known the path is returned
// unchanged.
std::string ExpandHome(std::string_view path) {
  auto home = fs::HomeDir();
  if (!home || home->empty()) return std::string(path);
  if (path == "~" || path == "$HOME") return home->string();
  if (path.starts_with("~/")) return JoinPath(home->string(), path.substr(2));
  if (path.starts_with("$HOME/")) return JoinPath(home->string(), path.substr(6));
  return std::string(path);
}

// Works on a copy and changes its file scopes only. With workspace "/w", both "${workspace}/out"
// and "out" become "/w/out".
PermissionSet PermissionSet::Expand(std::string_view workspace, std::string_view agent_data) const {
  PermissionSet out = *this;
  auto expand = [&](const std::vector<std::string>& in) {
    std::vector<std::string> res;
    res.reserve(in.size());
    for (const std::string& entry : in) {
      std::string e = entry;
      for (auto [from, to] : {std::pair{std::string_view("${workspace}"), workspace},
                              {std::string_view("${agent_data}"), agent_data}}) {
        size_t at = 0;
        // Continues after the inserted text; a value that contained its own placeholder would
        // otherwise be expanded without end.
        while ((at = e.find(from, at)) != std::string::npos) {
          e.replace(at, from.size(), to);
          at += to.size();
        }
      }
      // An empty entry stays empty, so that Authorize skips it; joined, it would grant the whole
      // workspace.
      if (!e.empty() && !e.starts_with('/')) e = JoinPath(workspace, e);
      res.push_back(std::move(e));
    }
    return res;
  };
  out.fs.read = expand(fs.read);
  out.fs.write = expand(fs.write);
  return out;
}

std::shared_ptr<Sandbox> NewSandbox(std::string root) { return std::make_shared<Sandbox>(std::move(root)); }

std::string Sandbox::Root() const {
  std::lock_guard lk(mu_);
  return root_;
}

void Sandbox::SetRoot(std::string root) {
  std::lock_guard lk(mu_);
  root_ = std::move(root);
}

// The caller shares ownership of an immutable set, so a check keeps a consistent view even if
// SetPermissions replaces it meanwhile.
std::shared_ptr<const PermissionSet> Sandbox::Permissions() const {
  std::lock_guard lk(mu_);
  return perms_;
}

void Sandbox::SetPermissions(std::shared_ptr<const PermissionSet> p) {
  std::lock_guard lk(mu_);
  perms_ = std::move(p);
}

void Sandbox::SetConfirmGate(std::shared_ptr<core::ConfirmGate> gate) {
  std::lock_guard lk(mu_);
  gate_ = std::move(gate);
}

base::Result<void> Sandbox::CheckPath(std::string_view path) const {
  if (!Locked()) return {};
  return CheckJail(path, fs::ResolveAllLinks(path));
}

// Takes the resolution as an argument so that Authorize judges the jail, the scopes and its own
// return value on one and the same result. With the jail off, a failed resolution is not reported
// here; the caller still holds it.
base::Result<void> Sandbox::CheckJail(std::string_view path, const base::Result<std::string>& resolved) const {
  if (!Locked()) return {};
  const std::string root = Root();
  auto croot = Canonical(root);
  if (!croot) return base::Fail(base::Wrap("sandbox root", croot.error()));
  if (!resolved) return base::Fail(base::Wrap("sandbox path", resolved.error()));
  if (!IsUnder(*resolved, *croot)) {
    return base::Fail("jailed: path " + text::Quote(path) + " is outside sandbox root " + text::Quote(root) +
                      " (use /unjail to disable)");
  }
  return {};
}

// For display only, so every failure falls back instead of raising an error. With root "/w",
// "/w/src/a.cc" is shown as "./src/a.cc" and the root itself as ".".
std::string Sandbox::DisplayPath(std::string_view path, std::string_view fallback) const {
  if (!Locked()) return std::string(fallback);
  auto croot = Canonical(Root());
  if (!croot) return std::string(fallback);
  auto cpath = fs::ResolveAllLinks(path);
  if (!cpath || !IsUnder(*cpath, *croot)) return std::string(fallback);
  if (*cpath == *croot) return ".";
  std::string_view rel = std::string_view(*cpath).substr(croot->size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty() || rel.starts_with("..")) return std::string(fallback);
  return "./" + std::string(rel);
}

base::Result<void> Sandbox::CheckCommand(std::string_view command) const {
  if (!Locked() || text::TrimSpace(command).empty()) return {};
  const std::string lower = text::ToLower(command);
  for (std::string_view pattern : kBannedPatterns) {
    // The pattern is lowered as well, because entries such as "rm -rf $HOME" and "chmod -R "
    // contain capitals and could not match the lowered command otherwise.
    if (lower.find(text::ToLower(pattern)) != std::string::npos) {
      return base::Fail("jailed: command contains banned pattern " + text::Quote(pattern) +
                        " (use /unjail to disable)");
    }
  }
  if (auto target = CdTarget(LeadingSegment(command))) return CheckCDTarget(std::move(*target));
  return {};
}

// Relies on CheckCommand having tested Locked(). Expands the home directory as the shell would and
// takes a relative target from the root: with root "/w", "../x" becomes "/w/../x", resolves to
// "/x" and is refused.
base::Result<void> Sandbox::CheckCDTarget(std::string target) const {
  const std::string root = Root();
  auto croot = Canonical(root);
  if (!croot) return base::Fail(base::Wrap("sandbox root", croot.error()));
  target = ExpandHome(target);
  if (!target.starts_with('/')) target = JoinPath(root, target);
  auto cpath = fs::ResolveAllLinks(target);
  if (!cpath) return base::Fail(base::Wrap("sandbox path", cpath.error()));
  if (!IsUnder(*cpath, *croot)) {
    return base::Fail("jailed: cd outside sandbox root is not allowed (use /unjail to disable)");
  }
  return {};
}

base::Result<std::string> Sandbox::CheckReadPath(std::string_view path) const { return Authorize(path, false); }

base::Result<std::string> Sandbox::CheckWritePath(std::string_view path) const { return Authorize(path, true); }

// The jail is asked first, then the scopes for the kind of access; both must agree. Read and write
// scopes are separate lists, so a write scope does not permit CheckReadPath.
base::Result<std::string> Sandbox::Authorize(std::string_view path, bool write) const {
  auto resolved = fs::ResolveAllLinks(path);
  TALMO_TRY(CheckJail(path, resolved));
  auto perms = Permissions();
  // Without a permission set the jail's answer is final. `resolved` may still hold an error here,
  // which goes to the caller as it is.
  if (!perms) return resolved;
  const auto& scopes = write ? perms->fs.write : perms->fs.read;
  const std::string kind = write ? "write" : "read";
  if (scopes.empty()) return base::Fail("permission denied: this agent has no filesystem " + kind + " permission");
  if (!resolved) return base::Fail(base::Wrap("permission path", resolved.error()));
  for (const std::string& scope : scopes) {
    // An empty entry declares nothing (made absolute it would be whatever directory we run in).
    if (text::TrimSpace(scope).empty()) continue;
    auto cscope = fs::ResolveAllLinks(scope);
    // A scope that cannot be resolved grants nothing, and the search goes on with the next one.
    if (cscope && IsUnder(*resolved, *cscope)) return resolved;
  }
  return base::Fail("permission denied: " + kind + " " + text::Quote(path) + " is outside declared scopes");
}

base::Result<void> Sandbox::CheckBashPermission(std::string_view command) const {
  std::shared_ptr<const PermissionSet> perms;
  std::shared_ptr<core::ConfirmGate> gate;
  {
    // Both pointers are copied under one lock so that they belong together. The lock is released
    // before the gate is asked, since waiting for an answer while holding it would block every
    // other user of the sandbox.
    std::lock_guard lk(mu_);
    perms = perms_;
    gate = gate_;
  }
  if (!perms) return {};
  std::string mode = text::ToLower(text::TrimSpace(perms->bash.mode));
  // A set that names no mode denies bash; an unknown mode is refused further down as well.
  if (mode.empty()) mode = "none";
  if (mode == "ask") {
    // Every command is put to the user; a run with nobody to ask runs none.
    if (!gate) return base::Fail("permission denied: this agent's bash commands need confirmation and nobody can confirm");
    json::Value args = json::Value::object();
    args["command"] = std::string(command);
    core::GateAnswer answer = gate->Check("bash", core::BuildPreview(json::Marshal(args), core::kPreviewLimit));
    if (!answer.allow) return base::Fail("permission denied: " + answer.reason);
    return {};
  }
  if (mode == "none") return base::Fail("permission denied: this agent has no bash permission");
  if (mode != "allowlist") return base::Fail("permission denied: unsupported bash mode " + text::Quote(mode));

  // These characters can start a program or open a file without forming a segment that
  // CommandWords would list, so they are refused before the words are looked at, even inside
  // quotes.
  if (command.find_first_of("`\n\r<>") != std::string_view::npos || command.find("$(") != std::string_view::npos) {
    return base::Fail("permission denied: bash allowlist does not permit substitution or redirection");
  }
  auto words = CommandWords(command);
  if (words.empty()) return base::Fail("permission denied: empty command");
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> full_paths;
  for (const std::string& entry : perms->bash.allow) {
    std::string_view e = text::TrimSpace(entry);
    if (e.empty()) continue;
    // An entry "/usr/bin/git" allows the bare name git and, through full_paths, that file when it
    // is named by path.
    names.insert(PathBase(e));
    if (e.starts_with('/')) full_paths.insert(std::string(e));
  }
  for (const CommandWord& w : words) {
    // Tested before the name, so "PATH=/x git status" is refused even when git is listed.
    for (const std::string& a : w.assignments) {
      if (ProtectedVariable(a)) {
        return base::Fail("permission denied: bash allowlist does not permit setting " +
                          text::Quote(a.substr(0, a.find_first_of("+="))));
      }
    }
    if (!names.contains(w.name)) return base::Fail("permission denied: bash command " + text::Quote(w.name) + " is not in allowlist");
    if (w.word.find('/') == std::string::npos) continue;
    // A program named by path must be the one the bare name finds (or one listed by that path):
    // a file of the same name elsewhere is another program.
    bool same = false;
    // Compared as the files they name: ".." after a link steps back from where the link leads.
    auto a = w.word.starts_with('/') ? Canonical(w.word) : base::Fail("not a full path");
    // Links are followed on both sides, so two paths that lead to one file count as the same
    // program. A relative word such as "./git" leaves `a` without a value and is refused even if
    // git is listed.
    auto names_it = [&a](const std::string& p) {
      auto b = Canonical(p);
      return a && b && *b == *a;
    };
    same = std::ranges::any_of(full_paths, names_it);
    if (!same && a) {
      if (auto found = talmo::base::proc::LookPath(w.name)) same = names_it(found->string());
    }
    if (!same) return base::Fail("permission denied: bash command " + text::Quote(w.word) + " is not in allowlist");
  }
  return {};
}

base::Result<void> CheckPath(const Sandbox* sb, std::string_view path) {
  return sb == nullptr ? base::Result<void>() : sb->CheckPath(path);
}
std::string DisplayPath(const Sandbox* sb, std::string_view path, std::string_view fallback) {
  return sb == nullptr ? std::string(fallback) : sb->DisplayPath(path, fallback);
}
base::Result<void> CheckCommand(const Sandbox* sb, std::string_view command) {
  return sb == nullptr ? base::Result<void>() : sb->CheckCommand(command);
}
base::Result<std::string> CheckReadPath(const Sandbox* sb, std::string_view path) {
  // Resolves even without a sandbox, so that callers get the same kind of path to hand to
  // OpenNoFollow in both cases.
  return sb == nullptr ? fs::ResolveAllLinks(path) : sb->CheckReadPath(path);
}
base::Result<std::string> CheckWritePath(const Sandbox* sb, std::string_view path) {
  return sb == nullptr ? fs::ResolveAllLinks(path) : sb->CheckWritePath(path);
}
base::Result<void> CheckBashPermission(const Sandbox* sb, std::string_view command) {
  return sb == nullptr ? base::Result<void>() : sb->CheckBashPermission(command);
}

}  // namespace pellix::tools

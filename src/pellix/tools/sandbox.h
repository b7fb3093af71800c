// The checks every file and shell tool of a run asks before it acts. Two independent layers:
//
// - the jail: while on, paths must lie under the root (symbolic links resolved, the root's too), a few
//   destructive command patterns are refused, and a leading `cd` may not leave the root. These
//   are advisory checks on the text of paths and command lines, made inside this process; they
//   are not an operating-system boundary, and a command that is let through runs with all of the
//   user's rights (a later `cd`, a script or a program can still reach anything);
// - the permission set a packaged agent declares: file scopes for reading and writing and a
//   mode for shell commands. Absent, it allows everything.
//
// A refusal is an error value whose text the tool hands back to the model.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/core/tool.h"

namespace pellix::tools {

namespace base = talmo::base;

// The `permissions` object of a packaged agent's manifest.
struct PermissionSet {
  struct Fs {
    std::vector<std::string> read;
    std::vector<std::string> write;
  } fs;
  struct Bash {
    std::string mode;  // "ask", "none" or "allowlist"; compared trimmed, in lower case
    std::vector<std::string> allow;
  } bash;
  struct Net {
    std::vector<std::string> allow;  // carried along, not enforced here
  } net;
  struct Env {
    std::vector<std::string> read;  // carried along, not enforced here
  } env;

  // A copy whose file scopes have "${workspace}" and "${agent_data}" replaced and relative
  // entries joined to the workspace.
  PermissionSet Expand(std::string_view workspace, std::string_view agent_data) const;
};

// JSON form of a permission set (the manifest's `permissions` object).
base::Result<PermissionSet> DecodePermissionSet(std::string_view json);
std::string EncodePermissionSet(const PermissionSet& p);

class Sandbox {
 public:
  explicit Sandbox(std::string root) : root_(std::move(root)) {}

  void Lock() { locked_.store(true); }
  void Unlock() { locked_.store(false); }
  bool Locked() const { return locked_.load(); }

  // The directory the jail confines to, as set (not canonicalised). The run wiring moves it when
  // the session changes directory while tools may be running, so it is read under a lock.
  std::string Root() const;
  void SetRoot(std::string root);
  std::shared_ptr<const PermissionSet> Permissions() const;
  void SetPermissions(std::shared_ptr<const PermissionSet> p);
  // Where the "ask" bash mode asks; without one such commands are refused.
  void SetConfirmGate(std::shared_ptr<core::ConfirmGate> gate);

  base::Result<void> CheckPath(std::string_view path) const;
  // Root-relative "./..." form of a path inside the jail, else `fallback`.
  std::string DisplayPath(std::string_view path, std::string_view fallback) const;
  base::Result<void> CheckCommand(std::string_view command) const;
  // CheckPath, then the read (write) scopes. The path is resolved once (base::fs::ResolveAllLinks)
  // and that form is judged and returned: the tool opens it with base::fs::OpenNoFollow, so what
  // it opens is what was judged.
  base::Result<std::string> CheckReadPath(std::string_view path) const;
  base::Result<std::string> CheckWritePath(std::string_view path) const;
  base::Result<void> CheckBashPermission(std::string_view command) const;

 private:
  base::Result<void> CheckCDTarget(std::string target) const;
  // Judges `resolved`, the resolved form of `path`; refusals quote `path` as passed in.
  base::Result<void> CheckJail(std::string_view path, const base::Result<std::string>& resolved) const;
  base::Result<std::string> Authorize(std::string_view path, bool write) const;

  mutable std::mutex mu_;  // guards root_, perms_ and gate_
  std::string root_;
  std::shared_ptr<const PermissionSet> perms_;
  std::shared_ptr<core::ConfirmGate> gate_;
  std::atomic<bool> locked_{false};
};

std::shared_ptr<Sandbox> NewSandbox(std::string root);

// The same checks on a sandbox that may be absent: an absent sandbox allows everything.
base::Result<void> CheckPath(const Sandbox* sb, std::string_view path);
std::string DisplayPath(const Sandbox* sb, std::string_view path, std::string_view fallback);
base::Result<void> CheckCommand(const Sandbox* sb, std::string_view command);
// Without a sandbox the path is only resolved.
base::Result<std::string> CheckReadPath(const Sandbox* sb, std::string_view path);
base::Result<std::string> CheckWritePath(const Sandbox* sb, std::string_view path);
base::Result<void> CheckBashPermission(const Sandbox* sb, std::string_view command);

// Absolute with every link resolved; the path must exist. (Paths that may not exist yet are
// judged by base::fs::ResolveAllLinks.)
base::Result<std::string> Canonical(std::string_view path);
bool IsUnder(std::string_view path, std::string_view dir);
// "~" and "$HOME" (alone or before "/") become the home directory.
std::string ExpandHome(std::string_view path);

}  // namespace pellix::tools

#include "beads/beads.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sys/stat.h>

#include "base/git.h"
#include "base/text.h"

namespace talmo::beads {

namespace proc = base::proc;
using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

constexpr std::string_view kBeadsDirVar = "BEADS_DIR";
// Marks an error of a run in which `bd` itself could not be found or started.
constexpr std::string_view kUnavailableCode = "bd-unavailable";

// "prefix: cause: detail" ("prefix: cause" without detail). The cause's kind, exit status and
// unavailability mark are kept so callers can still ask what went wrong.
Error WithDetail(const std::string& prefix, const Error& cause, std::string_view detail) {
  const std::string_view trimmed = base::text::TrimSpace(detail);
  Error inner(trimmed.empty() ? cause.Text() : cause.Text() + ": " + std::string(trimmed), cause.kind());
  if (const Error* exit = cause.Find(ErrorKind::kExitStatus)) inner.WithExitStatus(exit->exit_status());
  if (cause.FindCode(kUnavailableCode) != nullptr) inner.WithCode(std::string(kUnavailableCode));
  return base::Wrap(prefix, std::move(inner));
}

// Ids and titles are positional arguments of `bd`; one beginning with "-" would be read as an
// option, so it never reaches the tool.
Result<void> CheckPositional(std::string_view what, std::string_view value) {
  if (!value.empty() && value.front() == '-') {
    return base::Fail("invalid bead " + std::string(what) + " " + base::text::Quote(value) +
                          ": must not begin with \"-\"",
                      ErrorKind::kInvalid);
  }
  return {};
}

// Runs a prepared child and reports the way Run promises: exit 0, the exit status with the exit
// error (-1 for a child ended by a signal), or -1 with a start, wait or cancellation error; both
// streams always.
Result<RunOutput> RunChild(const base::Context& ctx, const proc::Command& cmd, RunOutput* out,
                           bool* started = nullptr) {
  proc::Output partial;
  auto res = proc::Run(ctx, cmd, &partial);
  if (started) *started = res.has_value() || partial.started;
  RunOutput r;
  if (res) {
    r.stdout_text = std::move(res->out);
    r.stderr_text = std::move(res->err);
    r.exit_code = 0;
    if (out) *out = r;
    return r;
  }
  r.stdout_text = std::move(partial.out);
  r.stderr_text = std::move(partial.err);
  const Error* exit = res.error().Find(ErrorKind::kExitStatus);
  r.exit_code = (exit != nullptr && !res.error().Is(ErrorKind::kCanceled) &&
                 !res.error().Is(ErrorKind::kDeadline))
                    ? exit->exit_status()
                    : -1;
  if (out) *out = std::move(r);
  return base::Fail(res.error());
}

// Runs a tool command whose only interesting outcome is success.
Result<void> runMutation(const base::Context& ctx, const stdfs::path& root,
                         const std::vector<std::string>& args) {
  RunOutput out;
  auto res = Run(ctx, root, args, &out);
  if (res && out.exit_code == 0) return {};
  Error cause = res ? Error("exit status " + std::to_string(out.exit_code), ErrorKind::kExitStatus)
                          .WithExitStatus(out.exit_code)
                    : res.error();
  return base::Fail(WithDetail("bd " + (args.empty() ? std::string() : args.front()), cause,
                               out.stderr_text));
}


}  // namespace

Result<stdfs::path> Resolve() { return proc::LookPath("bd"); }

stdfs::path Dir(const stdfs::path& root) { return root / ".talmo" / "beads"; }

Result<proc::Command> Command(const base::Context& /*ctx: bound when the child is run*/,
                              const stdfs::path& root, const std::vector<std::string>& args) {
  auto bd = Resolve();
  if (!bd) return base::Fail(bd.error());
  proc::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(bd->string());
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = root;
  // The child runs in `root`, so a relative store path would be resolved twice over.
  std::error_code ec;
  stdfs::path store = stdfs::absolute(Dir(root), ec);
  if (ec) store = Dir(root);
  std::vector<std::string> env;
  for (std::string& kv : proc::Environ()) {
    if (kv.size() > kBeadsDirVar.size() && kv.compare(0, kBeadsDirVar.size(), kBeadsDirVar) == 0 &&
        kv[kBeadsDirVar.size()] == '=') {
      continue;
    }
    env.push_back(std::move(kv));
  }
  env.push_back(std::string(kBeadsDirVar) + "=" + store.string());
  cmd.env = std::move(env);
  return cmd;
}

Result<RunOutput> Run(const base::Context& ctx, const stdfs::path& root,
                      const std::vector<std::string>& args, RunOutput* out) {
  auto cmd = Command(ctx, root, args);
  if (!cmd) {
    if (out) *out = RunOutput{};
    return base::Fail(Error(cmd.error()).WithCode(std::string(kUnavailableCode)));
  }
  bool started = false;
  auto res = RunChild(ctx, *cmd, out, &started);
  if (res || started) return res;
  // A spawn that failed as not found, not permitted or not a program is about `bd` itself, unless
  // the working directory is what is missing.
  const Error& err = res.error();
  const bool cannot_exec = err.Is(ErrorKind::kNotFound) || err.Is(ErrorKind::kPermission) || err.sys_errno() == ENOEXEC;
  std::error_code ec;
  if (cannot_exec && stdfs::is_directory(cmd->dir, ec)) {
    return base::Fail(Error(err).WithCode(std::string(kUnavailableCode)));
  }
  return res;
}

bool Unavailable(const base::Error& err) { return err.FindCode(kUnavailableCode) != nullptr; }

Result<std::vector<Bead>> Ready(const base::Context& ctx, const stdfs::path& root,
                                const std::vector<std::string>& types, std::string* raw) {
  RunOutput out;
  auto res = Run(ctx, root, {"ready", "--json"}, &out);
  if (!res) {
    if (raw) *raw = out.stderr_text;
    return base::Fail(WithDetail("bd ready", res.error(), out.stderr_text));
  }
  if (raw) *raw = out.stdout_text;
  auto all = parseBeads(out.stdout_text);
  if (!all) return base::Fail(base::Wrap("parse bd ready", all.error()));
  if (types.empty()) return all;
  std::vector<Bead> kept;
  for (Bead& b : *all) {
    std::string name = b.TypeName();
    if (name.empty() || std::find(types.begin(), types.end(), name) != types.end()) {
      kept.push_back(std::move(b));
    }
  }
  return kept;
}

Result<Bead> Show(const base::Context& ctx, const stdfs::path& root, std::string_view id,
                  std::string* raw) {
  if (raw) raw->clear();
  TALMO_TRY(CheckPositional("id", id));
  RunOutput out;
  auto res = Run(ctx, root, {"show", std::string(id), "--json"}, &out);
  if (!res) {
    if (raw) *raw = out.stderr_text;
    return base::Fail(WithDetail("bd show", res.error(), out.stderr_text));
  }
  if (raw) *raw = out.stdout_text;
  auto list = parseBeads(out.stdout_text);
  if (!list) return base::Fail(base::Wrap("parse bd show", list.error()));
  if (list->empty()) return base::Fail("parse bd show: no bead returned", ErrorKind::kNotFound);
  return std::move(list->front());
}

Result<void> Claim(const base::Context& ctx, const stdfs::path& root, std::string_view id) {
  TALMO_TRY(CheckPositional("id", id));
  return runMutation(ctx, root, {"update", std::string(id), "--claim"});
}

Result<void> Unclaim(const base::Context& ctx, const stdfs::path& root, std::string_view id) {
  TALMO_TRY(CheckPositional("id", id));
  // A closed item stays closed; an item the tool cannot show is still re-opened.
  if (auto b = Show(ctx, root, id); b && b->Status == "closed") return {};
  return runMutation(ctx, root, {"update", std::string(id), "--status=open", "--assignee="});
}

Result<void> Close(const base::Context& ctx, const stdfs::path& root, std::string_view id) {
  TALMO_TRY(CheckPositional("id", id));
  return runMutation(ctx, root, {"close", std::string(id)});
}

Result<std::string> Create(const base::Context& ctx, const stdfs::path& root,
                           std::string_view title, std::string_view description,
                           std::string_view type) {
  TALMO_TRY(CheckPositional("title", title));
  std::vector<std::string> args = {"create", std::string(title)};
  if (!description.empty()) {
    args.push_back("--description");
    args.emplace_back(description);
  }
  if (!type.empty()) {
    args.push_back("--type");
    args.emplace_back(type);
  }
  args.push_back("--json");
  RunOutput out;
  auto res = Run(ctx, root, args, &out);
  if (!res) return base::Fail(WithDetail("bd create", res.error(), out.stderr_text));
  auto list = parseBeads(out.stdout_text);
  if (!list) return base::Fail(base::Wrap("parse bd create response", list.error()));
  if (list->empty() || list->front().ID.empty()) {
    return base::Fail("parse bd create response: missing bead id", ErrorKind::kInvalid);
  }
  return std::move(list->front().ID);
}

Result<void> EnsureProject(const base::Context& ctx, const stdfs::path& root) {
  struct stat st {};
  if (::stat(Dir(root).c_str(), &st) == 0) return {};
  // Outside a Git work tree (or without git) there is no project to keep a store for.
  if (!base::git::Read(ctx, root, {"rev-parse", "--show-toplevel"})) return {};
  RunOutput out;
  if (auto res = Run(ctx, root, {"init"}, &out); !res) {
    return base::Fail(WithDetail("bd init", res.error(), out.stderr_text));
  }
  if (auto res = Run(ctx, root, {"setup", "codex"}, &out); !res) {
    return base::Fail(WithDetail("bd setup", res.error(), out.stderr_text));
  }
  return {};
}

// Package-manager commands only: fetching an install script and piping it into a shell is not
// something we advise. The tool's project page is named by where to find it, since its address
// is not ours to fix in the program.
std::string InstallHint() {
  return "npm install -g @beads/bd (or: brew install beads) "
         "(project page: the homepage that `npm view @beads/bd homepage` prints)";
}

Result<void> Install(const base::Context& ctx) {
  proc::Command cmd;
  if (auto npm = proc::LookPath("npm")) {
    cmd.argv = {npm->string(), "install", "-g", "@beads/bd"};
  } else if (auto brew = proc::LookPath("brew")) {
    cmd.argv = {brew->string(), "install", "beads"};
  } else {
    return base::Fail("no npm or brew found on linux; install bd with: " + InstallHint(),
                      ErrorKind::kNotFound);
  }
  // Package-manager output, passed on as it arrives: it carries what the registry sent.
  auto res = proc::RunShown(ctx, std::move(cmd), &std::cout, &std::cerr);
  if (!res) return base::Fail(res.error());
  return {};
}

}  // namespace talmo::beads

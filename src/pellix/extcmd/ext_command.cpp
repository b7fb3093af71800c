/*
 * Runs the "ext" commands: the words of the command line select one handler, which works on the
 * extension directories and gives back a result or an error. What lasts is on disk, in the
 * extension directories, their manifests and the logs; handlers reach these and the streams
 * through one ExtEnv. Listing and diagnosis walk the scopes with the project first, while logs,
 * enable, disable and remove take one name, checked before it joins a path. The doctor is the one
 * command that starts extensions: it joins what the files say with what the running host reports.
 */
#include "pellix/selfcmd/selfcmd.h"
#include "pellix/extcmd/ext_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/sync.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/uuid.h"
#include "pellix/cli/home.h"
#include "pellix/extcmd/git.h"
#include "pellix/extensions/manager.h"
#include "pellix/ignore/gitignore.h"

namespace pellix::extcmd {

namespace bfs = talmo::base::fs;
namespace json = talmo::base::json;
namespace proc = talmo::base::proc;
namespace stdfs = std::filesystem;
using talmo::base::text::Quote;

namespace {

std::ostream& Out(const ExtEnv& env) { return env.out != nullptr ? *env.out : std::cout; }
std::ostream& Err(const ExtEnv& env) { return env.err != nullptr ? *env.err : std::cerr; }
std::istream& In(const ExtEnv& env) { return env.in != nullptr ? *env.in : std::cin; }

std::string Home(const ExtEnv& env) { return env.home.empty() ? pellix::cli::PellixHome() : env.home; }

// An empty `cwd` in the environment and a working directory that cannot be read both give nullopt,
// and ScopesInOrder then leaves the project out. Only an unset `cwd` asks the process for its
// directory.
std::optional<std::string> Cwd(const ExtEnv& env) {
  if (env.cwd) return env.cwd->empty() ? std::nullopt : env.cwd;
  std::error_code ec;
  auto p = stdfs::current_path(ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::string NoExtensions() {
  return "no extensions installed\nsee docs/extensions.md to write your own, or `" + pellix::selfcmd::CommandName() +
         " ext install <path|url>`\n";
}

// The search order of the doctor and the extension host: the project shadows the home.
std::vector<std::pair<std::string, std::string>> ScopesInOrder(const ExtEnv& env) {
  // scanExtDoctorStatic marks the second directory of a name as shadowed, so the project has to
  // come first. With cwd /w and home /h the result is /w/.pellix/extensions, then /h/extensions;
  // an unknown base drops its scope instead of giving a relative path.
  std::vector<std::pair<std::string, std::string>> out;
  if (auto cwd = Cwd(env)) out.emplace_back("project", (stdfs::path(*cwd) / ".pellix" / "extensions").string());
  if (std::string home = Home(env); !home.empty()) out.emplace_back("global", (stdfs::path(home) / "extensions").string());
  return out;
}

// Subdirectories of `dir` in name order; none when it cannot be read.
std::vector<std::string> SubdirNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // `ec` ends the walk, while `ec2` belongs to one entry, so an entry that cannot be examined is
  // passed over and the rest still count. is_directory follows links, so a linked extension
  // directory is listed too.
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) names.push_back(it->path().filename().string());
  }
  // The file system gives entries in no fixed order; sorting keeps listings the same from run to
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<void> CheckName(std::string_view name) {
  if (!bfs::IsSafePathElement(name)) return base::Fail(fmt::format("invalid extension name {}", Quote(name)));
  return {};
}

// Doctor rows and host reports are matched by directory, and this evens out spelling:
// /h/./extensions/a and /h/extensions/a both become the latter. It works on the text alone, so
// links are not resolved.
std::string Key(const std::string& dir) { return stdfs::path(dir).lexically_normal().string(); }

// Callers pass 1 as `from` to step over the extension name. A flag may stand anywhere after it,
// and words that match nothing are ignored.
bool HasArg(const std::vector<std::string>& args, size_t from, std::initializer_list<std::string_view> names) {
  for (size_t i = from; i < args.size(); ++i) {
    for (auto n : names) {
      if (args[i] == n) return true;
    }
  }
  return false;
}

// Answers nothing: the doctor starts extensions only to see whether they come up.
class extDoctorHooks : public pellix::extensions::HostHooks {};

}  // namespace

std::string ExtUsageText() {
  const std::string ext = pellix::selfcmd::CommandName() + " ext";
  return ext + " — manage extensions\n"
         "\n"
         "usage:\n"
         "  " + ext + " list                    list installed extensions and their state\n"
         "  " + ext + " doctor                  diagnose installed extensions\n"
         "  " + ext + " logs <name> [-f]        cat / tail an extension's stderr log\n"
         "  " + ext + " enable <name>           re-enable a disabled extension\n"
         "  " + ext + " disable <name>          disable without removing\n"
         "  " + ext + " remove <name>           delete an extension directory\n"
         "  " + ext + " install <path|git-url>  copy / clone an extension into $PELLIX_HOME/extensions/\n"
         "\n"
         "extensions live under:\n"
         "  $PELLIX_HOME/extensions/<name>/extension.json   (global)\n"
         "  ./.pellix/extensions/<name>/extension.json      (project-local)\n";
}

std::optional<base::Result<void>> runExtCommand(const std::vector<std::string>& words, std::string_view version) {
  return runExtCommandWith(words, version, ExtEnv{});
}

// The outer optional says whether the words belong to this family, the inner result how the
// command went. Asking for help succeeds; an unknown subcommand prints the same usage but fails.
std::optional<base::Result<void>> runExtCommandWith(const std::vector<std::string>& words, std::string_view version,
                                                    const ExtEnv& env) {
  if (words.empty() || words[0] != "ext") return std::nullopt;
  if (words.size() == 1 || words[1] == "-h" || words[1] == "help" || words[1] == "--help") {
    Err(env) << ExtUsageText() << std::flush;
    return base::Result<void>{};
  }
  const std::string& sub = words[1];
  // The bare "ext" has returned above, so there are at least two words and `begin() + 2` is at
  // most the end. For "ext logs foo -f" the handler gets {"foo", "-f"}.
  const std::vector<std::string> rest(words.begin() + 2, words.end());
  if (sub == "list") return extList(env);
  if (sub == "doctor") return extDoctor(env, version);
  if (sub == "logs") return extLogs(env, rest);
  if (sub == "enable") return extToggle(env, rest, true);
  if (sub == "disable") return extToggle(env, rest, false);
  if (sub == "remove" || sub == "rm") return extRemove(env, rest);
  if (sub == "install") return extInstall(env, rest);
  Err(env) << ExtUsageText() << std::flush;
  return base::Result<void>(base::Fail("unknown ext subcommand: " + sub));
}

// The map sorts by scope name, so the search order of ScopesInOrder is lost here; findExtensionDir
// sets its own.
std::map<std::string, std::string> extensionDirs(const ExtEnv& env) {
  std::map<std::string, std::string> out;
  for (auto& [scope, dir] : ScopesInOrder(env)) out[scope] = dir;
  return out;
}

// Rows come project first, then by directory name. The name column is the manifest's, whereas
// enable, disable and remove go by the directory's name, which ends the last column.
base::Result<void> extList(const ExtEnv& env) {
  std::vector<row> rows;
  for (const auto& [scope, dir] : ScopesInOrder(env)) {
    for (const std::string& name : SubdirNames(dir)) {
      const stdfs::path sub = stdfs::path(dir) / name;
      auto data = bfs::ReadFile(sub / "extension.json", bfs::kConfigFileLimit);
      // Directories without a readable, parsable manifest are left out without a word; the doctor
      // lists them with the reason.
      if (!data) continue;
      auto m = json::Decode<pellix::extensions::Manifest>(*data);
      if (!m) continue;
      rows.push_back(row{scope, m->Name, m->Version, m->IsEnabled() ? "yes" : "no", m->Language, sub.string()});
    }
  }
  if (rows.empty()) {
    Err(env) << NoExtensions() << std::flush;
    return {};
  }
  std::ostream& out = Out(env);
  auto line = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                  std::string_view e, std::string_view f) {
    // The widths are minimums: a longer value is not cut but pushes the rest of its row to the
    // right.
    out << fmt::format("{:<12}  {:<20}  {:<10}  {:<8}  {:<10}  {}\n", a, b, c, d, e, f);
  };
  line("scope", "name", "version", "enabled", "language", "dir");
  for (const row& r : rows) {
    line(r.Scope, r.Name, r.Version.empty() ? "-" : r.Version, r.Enabled, r.Language.empty() ? "-" : r.Language,
         r.Dir);
  }
  out << std::flush;
  return {};
}

// Starts nothing. A faulty directory still gives a row, with the problem in `Error`, so that the
// doctor can show it.
std::vector<extDoctorStaticRow> scanExtDoctorStatic(const ExtEnv& env) {
  std::vector<extDoctorStaticRow> rows;
  std::set<std::string> seen;
  for (const auto& [scope, dir] : ScopesInOrder(env)) {
    for (const std::string& name : SubdirNames(dir)) {
      const stdfs::path sub = stdfs::path(dir) / name;
      extDoctorStaticRow r;
      r.Scope = scope;
      r.Name = name;
      r.Dir = sub.string();
      r.Theme = pellix::extensions::HasExtensionTheme(sub);
      r.Manifest = (sub / "extension.json").string();
      // insert gives false for a directory name already seen: with "a" in both scopes, the home
      // copy is the shadowed one. The name is entered before the manifest is read, so a broken
      // project copy shadows as well.
      r.Shadowed = !seen.insert(name).second;
      auto data = bfs::ReadFile(r.Manifest, bfs::kConfigFileLimit);
      if (!data) {
        r.Error = "missing extension.json";
      } else if (auto m = json::Decode<pellix::extensions::Manifest>(*data); !m) {
        r.Error = "parse manifest: " + m.error().Text();
      } else {
        // Without a name in the manifest the row keeps the directory's name, so the error still
        // says which extension it is about.
        if (!m->Name.empty()) {
          r.Name = m->Name;
        } else {
          r.Error = "manifest: name is required";
        }
        r.Version = m->Version;
        r.Exec = m->Exec;
        // A manifest that does not mention `enabled` keeps the row's default of true.
        if (m->Enabled) r.Enabled = *m->Enabled;
      }
      // A theme needs no program, so `exec` is required only without one. An earlier error is
      // kept, because a manifest that did not parse also leaves `Exec` empty and would otherwise
      // be reported for that.
      if (r.Exec.empty() && !r.Theme && r.Error.empty()) r.Error = "manifest: exec is required";
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

std::string extDoctorLogPath(const ExtEnv& env, std::string_view name) {
  const std::string home = Home(env);
  if (name.empty() || home.empty()) return "";
  return (stdfs::path(home) / "logs" / ("ext-" + std::string(name) + ".log")).string();
}

void printExtDoctorRow(std::ostream& w, const extDoctorStaticRow& r, const ExtensionDiagnostic* diag,
                       const ExtEnv& env) {
  const bool theme_only = r.Exec.empty() && r.Theme;
  std::string status;
  // The first match decides, so the order is a ranking: what the files show comes before what the
  // host reports, and `diag` is read only after the null test. An extension that timed out and
  // also left messages is "ready-timeout", not "warning"; its messages are still printed below.
  if (!r.Error.empty()) {
    status = "error";
  } else if (r.Shadowed) {
    status = "shadowed";
  } else if (!r.Enabled) {
    status = "disabled";
  } else if (theme_only) {
    status = "theme-only";
  } else if (diag == nullptr) {
    status = "not loaded";
  } else if (diag->ReadyTimedOut) {
    status = "ready-timeout";
  } else if (diag->AutoReady) {
    status = "auto-ready";
  } else if (!diag->Ready) {
    status = "not ready";
  } else if (!diag->Messages.empty()) {
    status = "warning";
  } else {
    status = "ok";
  }
  w << fmt::format("{} [{}] {} ({})\n", r.Name, r.Scope, status, r.Dir);
  if (!r.Version.empty()) w << fmt::format("  version: {}\n", r.Version);
  if (!r.Error.empty()) {
    // A row with an error can still have a program, for example when only the name is missing;
    // without one there is no log to point at.
    if (!r.Exec.empty()) w << fmt::format("  log: {}\n", extDoctorLogPath(env, r.Name));
    w << fmt::format("  error: {}\n", r.Error);
    return;
  }
  if (r.Shadowed) w << "  note: skipped because a higher-priority extension directory with this name wins\n";
  if (!r.Enabled) w << "  note: disabled in extension.json\n";
  if (theme_only) {
    w << "  type: theme-only\n";
    return;
  }
  if (!r.Exec.empty()) w << fmt::format("  exec: {}\n", r.Exec);
  // The host's own log path wins. The computed one serves an extension that has a program but no
  // report, such as a disabled one that was not loaded.
  std::string log = diag != nullptr ? diag->LogPath : "";
  if (log.empty() && !r.Exec.empty()) log = extDoctorLogPath(env, r.Name);
  if (!log.empty()) w << fmt::format("  log: {}\n", log);
  if (diag != nullptr) {
    if (!diag->Commands.empty()) {
      w << "  commands:\n";
      for (const auto& c : diag->Commands) w << fmt::format("    /{} ({})\n", c.Name, c.Active ? "active" : "shadowed");
    }
    if (!diag->Tools.empty()) {
      w << "  tools:\n";
      for (const auto& t : diag->Tools) w << fmt::format("    {} ({})\n", t.Name, t.Active ? "active" : "shadowed");
    }
    for (const auto& m : diag->Messages) w << fmt::format("  warning: {}\n", m);
  }
}

base::Result<void> extDoctor(const ExtEnv& env, std::string_view version) {
  std::ostream& out = Out(env);
  const std::vector<extDoctorStaticRow> rows = scanExtDoctorStatic(env);
  if (rows.empty()) {
    out << NoExtensions() << std::flush;
    return {};
  }
  // Three limits apply: five seconds for the context given to Discover, three for WaitForReady and
  // half a second for Stop.
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  std::map<std::string, ExtensionDiagnostic> diags;
  std::vector<base::Error> load_errors;
  {
    auto manager = pellix::extensions::Manager::New(Home(env), Cwd(env).value_or(""), std::string(version), "", "",
                                                    std::make_shared<extDoctorHooks>());
    load_errors = manager->Discover(ctx);
    manager->WaitForReady(std::chrono::seconds(3));
    // The reports are copied out before Stop, while they still describe the running extensions,
    // and they outlast the manager, which goes out of scope with this block.
    for (const auto& e : manager->Extensions()) {
      ExtensionDiagnostic d;
      d.Name = e->manifest.Name;
      d.Version = e->manifest.Version;
      d.Dir = e->Dir.string();
      d.LogPath = e->LogPath.string();
      d.ThemeOnly = e->manifest.Exec.empty();
      d.Ready = e->Ready();
      d.AutoReady = e->AutoReady();
      d.ReadyTimedOut = e->ReadyTimedOut();
      d.Messages = e->Diagnostics();
      diags[Key(d.Dir)] = std::move(d);
    }
    manager->Stop(std::chrono::milliseconds(500));
  }
  out << "pellix extension doctor\n\n";
  for (const auto& r : rows) {
    // The rows from disk lead: a directory the host has no report on is still printed, with a null
    // report.
    auto it = diags.find(Key(r.Dir));
    printExtDoctorRow(out, r, it == diags.end() ? nullptr : &it->second, env);
  }
  // Load errors are part of the report and not a failure of the command, which succeeds whatever
  // it finds.
  if (!load_errors.empty()) {
    out << "load errors:\n";
    for (const auto& e : load_errors) out << fmt::format("  ! {}\n", e.Text());
  }
  out << std::flush;
  ctx.Cancel();
  return {};
}

base::Result<void> extLogs(const ExtEnv& env, const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail("usage: " + pellix::selfcmd::CommandName() + " ext logs <name> [-f]");
  const std::string& name = args[0];
  TALMO_TRY(CheckName(name));
  const bool follow = HasArg(args, 1, {"-f", "--follow"});
  const std::string path = (stdfs::path(Home(env)) / "logs" / ("ext-" + name + ".log")).string();
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return base::Fail(fmt::format("no log for {} at {}", Quote(name), path));
  if (follow) {
    proc::Command cmd;
    // With -F tail follows the name and not the open file, so output goes on when the log is
    // replaced. The background context sets no deadline, so this lasts until tail ends.
    cmd.argv = {"tail", "-F", path};
    cmd.keep_output = false;
    // The log holds what the extension printed.
    auto r = proc::RunShown(base::Context::Background(), std::move(cmd), &Out(env), &Err(env));
    if (!r) return base::Fail(std::move(r).error());
    return {};
  }
  auto data = bfs::ReadFile(path);
  if (!data) return base::Fail(std::move(data).error());
  Out(env) << base::term::StripTerminalControls(*data, true, true) << std::flush;
  return {};
}

// The global scope is tried first, so a name present in both scopes resolves to the global copy. A
// directory without an extension.json is not found, which keeps remove and the toggles away from
// it.
base::Result<std::string> findExtensionDir(const ExtEnv& env, std::string_view name) {
  TALMO_TRY(CheckName(name));
  const auto dirs = extensionDirs(env);
  for (const char* scope : {"global", "project"}) {
    auto it = dirs.find(scope);
    if (it == dirs.end()) continue;
    const stdfs::path dir = stdfs::path(it->second) / std::string(name);
    std::error_code ec;
    if (stdfs::exists(dir / "extension.json", ec)) return dir.string();
  }
  return base::Fail(fmt::format("extension {} not found", Quote(name)), base::ErrorKind::kNotFound);
}

// Works on the generic JSON value and not on Manifest, so members that Manifest does not know
// survive the rewrite. With `enable` true, {"name":"a","enabled":false} becomes "enabled": true
// followed by "name": "a"; a manifest without the member gains it.
base::Result<std::string> SetManifestEnabled(std::string_view manifest, bool enable) {
  auto v = json::Parse(manifest);
  if (!v) return base::Fail(base::Wrap("parse manifest", std::move(v).error()));
  // An array or a bare number parses as well, but only an object can take the member set below.
  if (!v->is_object()) return base::Fail("parse manifest: the manifest is not a JSON object");
  (*v)["enabled"] = enable;
  json::Writer w("  ");
  w.SortedValue(*v);
  auto text = std::move(w).Finish();
  if (!text) return base::Fail(std::move(text).error());
  return *text + "\n";
}

base::Result<void> extToggle(const ExtEnv& env, const std::vector<std::string>& args, bool enable) {
  const char* word = enable ? "enable" : "disable";
  if (args.empty()) return base::Fail(fmt::format("usage: {} ext {} <name>", pellix::selfcmd::CommandName(), word));
  const std::string& name = args[0];
  auto dir = findExtensionDir(env, name);
  if (!dir) return base::Fail(std::move(dir).error());
  const stdfs::path manifest = stdfs::path(*dir) / "extension.json";
  // The new text is prepared in memory first, so a manifest that cannot be read or parsed stays as
  // it was.
  auto data = bfs::ReadFile(manifest, bfs::kConfigFileLimit);
  if (!data) return base::Fail(std::move(data).error());
  auto text = SetManifestEnabled(*data, enable);
  if (!text) return base::Fail(std::move(text).error());
  // Replaced whole through a temporary file: an interrupted write never leaves half a manifest.
  TALMO_TRY(bfs::WriteFileAtomic(manifest, *text, 0644));
  Err(env) << fmt::format("{} {}\n", enable ? "enabled" : "disabled", name) << std::flush;
  return {};
}

base::Result<void> extRemove(const ExtEnv& env, const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail("usage: " + pellix::selfcmd::CommandName() + " ext remove <name> [--yes]");
  const std::string& name = args[0];
  const bool yes = HasArg(args, 1, {"--yes", "-y"});
  auto dir = findExtensionDir(env, name);
  if (!dir) return base::Fail(std::move(dir).error());
  if (!yes) {
    Err(env) << fmt::format("remove {} ? [y/N] ", *dir) << std::flush;
    std::string line;
    // At the end of input `line` stays empty, which counts as a no: without an answer nothing is
    // removed.
    std::getline(In(env), line);
    std::string_view answer = talmo::base::text::TrimSpace(line);
    // Only the first word counts, and it must be exactly y or Y: "y please" removes, "yes" aborts.
    // Without a blank, find_first_of gives npos and the whole answer is kept.
    answer = answer.substr(0, answer.find_first_of(" \t"));
    if (answer != "y" && answer != "Y") {
      Err(env) << "aborted\n" << std::flush;
      return {};
    }
  }
  std::error_code ec;
  // remove_all does not follow links: where the extension directory is itself a link, the link
  // goes and its target stays.
  stdfs::remove_all(*dir, ec);
  if (ec) return base::Fail(base::ErrnoError("remove " + *dir, ec.value()));
  Err(env) << fmt::format("removed {}\n", *dir) << std::flush;
  return {};
}

namespace {

// Decided by the text alone, without a look at the disk: a local directory whose name ends in
// ".git" is cloned too, and a source that matches none of these is taken as a local path.
bool IsGitSource(std::string_view src) {
  return talmo::base::text::HasPrefix(src, "https://") || talmo::base::text::HasPrefix(src, "git@") ||
         talmo::base::text::HasSuffix(src, ".git");
}

// Go's path.Base: the last element after trailing slashes are dropped.
std::string LastElement(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  // The loop keeps the last character, so only an empty input is empty here. "team/tool.git/"
  // gives "tool.git", "tool" gives itself and "//" gives "/".
  if (s.empty()) return ".";
  if (s == "/") return "/";
  size_t at = s.rfind('/');
  return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

}  // namespace

// A clone goes straight to its destination and is deleted when it fails; a local copy is built
// under another name and then renamed. Both refuse a destination that already exists.
base::Result<void> extInstall(const ExtEnv& env, const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail("usage: " + pellix::selfcmd::CommandName() + " ext install <path|git-url>");
  const std::string& src = args[0];
  const stdfs::path global = stdfs::path(Home(env)) / "extensions";
  TALMO_TRY(bfs::MkdirAll(global, 0755));
  // Git would read a source beginning with "-" as an option (e.g. --upload-pack=<command>).
  if (!src.empty() && src[0] == '-') {
    return base::Fail(fmt::format("invalid source {}: it must not begin with \"-\"", Quote(src)));
  }
  std::error_code ec;
  if (IsGitSource(src)) {
    std::string name = LastElement(src);
    if (talmo::base::text::HasSuffix(name, ".git")) name.resize(name.size() - 4);
    if (!bfs::IsSafePathElement(name)) return base::Fail(fmt::format("cannot derive extension name from {}", Quote(src)));
    const stdfs::path dest = global / name;
    // symlink_status does not follow links, so a dangling link also occupies the name. A failed
    // lookup gives a type other than not_found and refuses as well. The rollbacks below rely on
    // this check: they delete `dest` whole, which must not have been there before.
    if (stdfs::symlink_status(dest, ec).type() != stdfs::file_type::not_found) {
      return base::Fail(fmt::format("destination {} already exists; remove it first", dest.string()));
    }
    proc::Command cmd;
    // Git's ext transport lets a source name a command to run, so it is switched off, and "--"
    // ends the options before the source. Depth 1 fetches the latest commit without its history.
    cmd.argv = {"git", "-c", "protocol.ext.allow=never", "clone", "--depth", "1", "--", src, dest.string()};
    cmd.env = GitEnviron();
    cmd.keep_output = false;
    // What the remote sends is passed on.
    if (auto r = proc::RunShown(base::Context::Background(), std::move(cmd), &Err(env), &Err(env)); !r) {
      stdfs::remove_all(dest, ec);
      return base::Fail(base::Wrap("git clone", std::move(r).error()));
    }
    // Left in place, a repository without a manifest would be missing from the list and still
    // block a later install under its name.
    if (stdfs::symlink_status(dest / "extension.json", ec).type() == stdfs::file_type::not_found) {
      stdfs::remove_all(dest, ec);
      return base::Fail("installed dir lacks extension.json; aborted and rolled back");
    }
    Err(env) << fmt::format("installed {}\n", dest.string()) << std::flush;
    return {};
  }

  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + src, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("not a directory: " + src);
  // A local source can be examined beforehand, so nothing has to be undone when the manifest is
  // missing. stat follows links, so a linked directory or manifest is accepted.
  if (::stat((stdfs::path(src) / "extension.json").c_str(), &st) != 0) return base::Fail("source lacks extension.json");
  auto abs = bfs::AbsPath(src);
  if (!abs) return base::Fail(std::move(abs).error());
  // The name comes from the absolute path, since a relative source such as "." does not tell what
  // its directory is called.
  const std::string name = LastElement(*abs);
  if (name == "." || name == ".." || name == "/" || name.empty() || !bfs::IsSafePathElement(name)) {
    return base::Fail(fmt::format("cannot derive extension name from {}", Quote(src)));
  }
  const stdfs::path dest = global / name;
  if (stdfs::symlink_status(dest, ec).type() != stdfs::file_type::not_found) {
    return base::Fail(fmt::format("destination {} already exists; remove it first", dest.string()));
  }
  // Copied beside the destination and renamed into place, so a failed or interrupted copy never
  // leaves a half-installed extension that blocks the next install.
  auto id = talmo::base::NewUUIDv4();
  if (!id) return base::Fail(std::move(id).error());
  // Staging inside `global` keeps source and target of the rename in one directory; a rename
  // across file systems would fail. The id keeps two installs of the same name apart.
  const stdfs::path staging = global / ("." + name + ".installing-" + *id);
  auto copied = copyDir(*abs, staging);
  // Runs only after a complete copy. If another install has filled `dest` in the meantime, rename
  // fails on the non-empty directory and the staging copy is removed.
  if (copied && ::rename(staging.c_str(), dest.c_str()) != 0) {
    copied = base::Fail(base::ErrnoError("rename " + staging.string() + " " + dest.string(), errno));
  }
  if (!copied) {
    stdfs::remove_all(staging, ec);
    return base::Fail(std::move(copied).error());
  }
  Err(env) << fmt::format("installed {}\n", dest.string()) << std::flush;
  return {};
}

namespace {

base::Result<void> CopyFile(const stdfs::path& from, const stdfs::path& to, mode_t mode) {
  talmo::base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::Fail(base::ErrnoError("open " + from.string(), errno));
  // The source's permission bits carry over, less what the umask takes away, so a program stays
  // executable. O_NOFOLLOW makes the open fail on a link at `to` instead of writing through it.
  talmo::base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
  if (out.get() < 0) return base::Fail(base::ErrnoError("open " + to.string(), errno));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      // A signal can interrupt a read before data arrives; the read is then repeated.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + from.string(), errno));
    }
    TALMO_TRY(bfs::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), to));
  }
}

// Copies one directory and calls itself for its subdirectories. `rel` is the path below the top of
// the source, empty at the top, and is what the ignore rules are matched against: "a.js" in "lib"
// is tested as "lib/a.js".
base::Result<void> CopyTree(const pellix::ignore::Gitignore& ig, const stdfs::path& src, const stdfs::path& dst,
                            const std::string& rel) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + src.string(), errno));
  // mkdir fails if `dst` exists, so a copy does not mix with older files.
  if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0) return base::Fail(base::ErrnoError("mkdir " + dst.string(), errno));
  std::vector<std::string> names;
  std::error_code ec;
  // The names are gathered before any recursion, so the walk holds one directory open at a time,
  // and sorting fixes the order of copying.
  for (auto it = stdfs::directory_iterator(src, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::ErrnoError("read " + src.string(), ec.value()));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const stdfs::path from = src / name, to = dst / name;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat cst {};
    // lstat describes the entry itself, so a link to a directory is not entered, which also rules
    // out endless loops.
    if (::lstat(from.c_str(), &cst) != 0) return base::Fail(base::ErrnoError("lstat " + from.string(), errno));
    const bool is_dir = S_ISDIR(cst.st_mode);
    // Only a directory is left out by this name; a ".git" file goes on to the ignore rules. An
    // ignored directory is not entered, so nothing below it is copied, whatever the patterns say
    // of its contents.
    if (is_dir && name == ".git") continue;
    if (ig.Match(child_rel, is_dir)) continue;
    if (is_dir) {
      TALMO_TRY(CopyTree(ig, from, to, child_rel));
    } else if (S_ISREG(cst.st_mode)) {
      TALMO_TRY(CopyFile(from, to, cst.st_mode));
    } else if (S_ISLNK(cst.st_mode)) {
      // A link is copied as a link: following it could pull any file of this machine into the copy.
      std::error_code lec;
      const stdfs::path target = stdfs::read_symlink(from, lec);
      if (lec) return base::Fail(base::ErrnoError("readlink " + from.string(), lec.value()));
      stdfs::create_symlink(target, to, lec);
      if (lec) return base::Fail(base::ErrnoError("symlink " + to.string(), lec.value()));
    }
    // Sockets, pipes and devices are not part of an extension.
  }
  return {};
}

}  // namespace

// The ignore rules are loaded once, for the top of the source, and serve the whole walk. `dst`
// must not exist yet, and a failed copy stays on disk for the caller to remove, as extInstall
// does.
base::Result<void> copyDir(const stdfs::path& src, const stdfs::path& dst) {
  const pellix::ignore::Gitignore ig = pellix::ignore::Load(src.string());
  return CopyTree(ig, src, dst, "");
}

}  // namespace pellix::extcmd

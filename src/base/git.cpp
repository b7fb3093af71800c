/*
 * Assembles git command lines for reading a repository, runs them and turns their results into
 * text or errors. ReadCommand puts the fixed settings, the filter overrides, the subcommand, its
 * protective options and the caller's arguments in order; Read runs that, and ReadOutput keeps
 * only the standard output and adds Git's complaint to a failure. TopLevel and EnsureTalmoExcluded
 * interpret rev-parse answers obtained through ReadOutput. The settings list is built once and
 * shared, while filter drivers are looked up again for each command that needs them.
 */
#include "base/git.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"

namespace talmo::base::git {

namespace {

// Commands that take the diff options; blame takes only "--no-textconv".
constexpr std::string_view kDiffCommands[] = {"diff", "diff-tree", "diff-index", "diff-files",
                                              "log",  "show",      "whatchanged"};
// Commands that take "--ignore-submodules"; status is the one outside the diff commands.
constexpr std::string_view kSubmoduleCommands[] = {"status"};
// Commands that may read work-tree files through a clean filter.
constexpr std::string_view kWorkTreeCommands[] = {"status",     "diff",       "blame", "ls-files",
                                                  "diff-files", "diff-index", "grep",  "describe"};

bool In(std::span<const std::string_view> set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::vector<std::string> BuildSettings() {
  // Program-running settings first, then the output settings a reader's bytes depend on, each at
  // Git's default.
  constexpr std::string_view kPinned[] = {
      "core.fsmonitor=false", "core.pager=cat", "log.showSignature=false", "gpg.program=gpg",
      "gpg.ssh.program=ssh-keygen", "gpg.x509.program=gpgsm",
      "color.ui=never", "color.diff=never", "color.status=never", "color.branch=never",
      "color.showBranch=never", "color.grep=never",
      "core.quotePath=true", "core.bigFileThreshold=512m",
      "diff.noprefix=false", "diff.mnemonicPrefix=false", "diff.srcPrefix=a/", "diff.dstPrefix=b/",
      "diff.relative=false", "diff.context=3", "diff.interHunkContext=0", "diff.algorithm=myers",
      "diff.indentHeuristic=true", "diff.renames=true", "diff.renameLimit=1000",
      "diff.suppressBlankEmpty=false", "diff.orderFile=/dev/null", "diff.submodule=short",
      "blame.ignoreRevsFile=", "status.submoduleSummary=false", "i18n.logOutputEncoding=UTF-8"};
  std::vector<std::string> out = {"--no-replace-objects"};
  for (std::string_view kv : kPinned) {
    out.emplace_back("-c");
    out.emplace_back(kv);
  }
  return out;
}

// The "-c" settings that blank every filter driver the configuration of `dir` names.
Result<std::vector<std::string>> FilterSettings(const Context& ctx, const std::filesystem::path& dir) {
  proc::Command cmd;
  // Keys end in NUL here, so a driver name holding blanks stays in one piece.
  cmd.argv = {"git", "config", "--null", "--name-only", "--get-regexp", "^filter\\."};
  cmd.dir = dir;
  cmd.env = ReadEnv();
  proc::Output partial;
  auto r = proc::Run(ctx, cmd, &partial);
  // Exit status 1: no filter is configured.
  if (!r && partial.exit_status != 1) return Fail(Wrap("git config", std::move(r).error()));
  std::vector<std::string> names;
  // The keys are taken from partial because it is also filled when the run fails; with status 1
  // there is nothing to split and the result is an empty list.
  for (std::string_view rest = partial.out; !rest.empty();) {
    const size_t end = rest.find('\0');
    const std::string_view key = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The last dot ends the driver name, since the name may hold dots itself: in
    // "filter.a.b.clean" it is at 10, and the 3 characters from 7, the length of "filter.", give
    // "a.b".
    const size_t dot = key.rfind('.');
    if (dot <= 7) continue;  // "filter.<variable>" without a driver name
    std::string name(key.substr(7, dot - 7));
    // Git splits a "-c" argument at its first "=", so such a name would set a different key and
    // leave the filter active; the read fails instead.
    if (name.find('=') != std::string::npos) {
      return Fail("git: filter " + text::Quote(name) + " cannot be switched off");
    }
    // A driver usually has several variables, each listed as its own key, but needs its overrides
    // only once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::vector<std::string> out;
  for (const std::string& name : names) {
    // Blanking the commands is not enough: Git treats a required filter that has no command as
    // failed, so required is turned off too.
    for (std::string_view var : {".clean=", ".smudge=", ".process=", ".required=false"}) {
      out.emplace_back("-c");
      out.push_back("filter." + name + std::string(var));
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string>& ReadSettings() {
  static const std::vector<std::string> settings = BuildSettings();
  return settings;
}

std::vector<std::string> ReadEnv() {
  // The two variables set below are removed here first, so an inherited value cannot stand beside
  // ours.
  std::vector<std::string> env = proc::EnvironWithout(
      {"GIT_EXTERNAL_DIFF", "GIT_PAGER", "GIT_DIFF_OPTS", "GIT_OPTIONAL_LOCKS", "GIT_TERMINAL_PROMPT"});
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

// For {"diff", "HEAD"} the result is git, the fixed settings, the filter overrides, diff, the
// three diff options, "--ignore-submodules=dirty", HEAD. Git accepts "-c" only before the
// subcommand, and the added options must precede the caller's arguments, which may contain "--"
// and paths. Empty args give git with the fixed settings alone.
Result<proc::Command> ReadCommand(const Context& ctx, const std::filesystem::path& dir,
                                  const std::vector<std::string>& args) {
  const std::string_view sub = args.empty() ? std::string_view() : std::string_view(args.front());
  proc::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), ReadSettings().begin(), ReadSettings().end());
  // The lookup costs an extra git process, so it is made only for the listed subcommands.
  if (In(kWorkTreeCommands, sub)) {
    auto filters = FilterSettings(ctx, dir);
    if (!filters) return Fail(std::move(filters).error());
    cmd.argv.insert(cmd.argv.end(), filters->begin(), filters->end());
  }
  if (!args.empty()) cmd.argv.push_back(args.front());
  if (In(kDiffCommands, sub)) {
    cmd.argv.insert(cmd.argv.end(), {"--no-ext-diff", "--no-textconv", "--no-color"});
  } else if (sub == "blame") {
    cmd.argv.push_back("--no-textconv");
  }
  // A submodule's work tree is looked at by a Git started in it, under the submodule's own
  // configuration (its filters too), which none of our settings reach. "dirty" never looks there
  // and still shows a changed submodule commit, which "all" would hide.
  if (In(kDiffCommands, sub) || In(kSubmoduleCommands, sub)) cmd.argv.emplace_back("--ignore-submodules=dirty");
  if (!args.empty()) cmd.argv.insert(cmd.argv.end(), args.begin() + 1, args.end());
  cmd.dir = dir;
  cmd.env = ReadEnv();
  return cmd;
}

Result<proc::Output> Read(const Context& ctx, const std::filesystem::path& dir, const std::vector<std::string>& args,
                          proc::Output* partial) {
  auto cmd = ReadCommand(ctx, dir, args);
  if (!cmd) return Fail(std::move(cmd).error());
  return proc::Run(ctx, *cmd, partial);
}

Error WithComplaint(Error err, std::string_view stderrText) {
  const std::string_view complaint = text::TrimSpace(stderrText);
  if (complaint.empty()) return err;
  // With a complaint the result is built from the text of err alone; without one, err itself is
  // returned.
  return Wrap(err.Text(), Error(std::string(complaint)));
}

Result<std::string> ReadOutput(const Context& ctx, const std::filesystem::path& dir,
                               const std::vector<std::string>& args) {
  proc::Output partial;
  auto r = Read(ctx, dir, args, &partial);
  // On failure r holds only the error, so Git's standard error has to come from partial.
  if (!r) return Fail(WithComplaint(std::move(r).error(), partial.err));
  return std::move(r->out);
}

Result<std::string> TopLevel(const Context& ctx, const std::filesystem::path& dir) {
  auto out = ReadOutput(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!out) return out;
  if (out->ends_with('\n')) out->pop_back();
  // Tested after the line feed is removed, so an answer of just a line feed counts as empty too.
  if (out->empty()) return Fail(Error("git rev-parse --show-toplevel: no top level", ErrorKind::kNotFound));
  return out;
}

void EnsureTalmoExcluded(const std::filesystem::path& root) {
  auto out = ReadOutput(Context::Background(), root, {"rev-parse", "--git-common-dir"});
  if (!out) return;
  const std::string_view common = text::TrimSpace(*out);
  if (common.empty()) return;
  std::filesystem::path dir{std::string(common)};
  // Git answers relative to the directory it ran in, typically ".git", so the path is joined to
  // root rather than to our working directory. A linked work tree usually gets an absolute path.
  if (dir.is_relative()) dir = root / dir;
  dir = fs::CleanPath(dir.string());
  const std::filesystem::path exclude = dir / "info" / "exclude";
  // A file that cannot be read, a missing one included, counts as empty, so the append below is
  // still tried.
  const std::string content = fs::ReadFile(exclude, fs::kConfigFileLimit).value_or("");
  for (const auto& line : text::Split(content, "\n")) {
    // Blanks around the entry are ignored, but the spelling must match: ".talmo" without the slash
    // does not count.
    if (text::TrimSpace(line) == ".talmo/") return;
  }
  // An unfinished last line is ended first: "*.o" becomes "*.o", then ".talmo/", instead of the
  // single pattern "*.o.talmo/".
  const std::string add = (!content.empty() && content.back() != '\n') ? "\n.talmo/\n" : ".talmo/\n";
  // Through no link: from the repository's root, or from the common directory of a linked work tree.
  const std::filesystem::path anchor = fs::IsLexicallyWithin(root, dir) ? root : dir;
  (void)fs::AppendFileUnder(anchor, exclude, add, 0644, 0755);
}

}  // namespace talmo::base::git

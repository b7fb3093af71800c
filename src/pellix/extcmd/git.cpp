/*
 * Runs Git with its own credential prompts turned off, so that a repository that needs them fails
 * instead of waiting for an answer, and reduces the output of a failed run to one line for
 * display.
 */
#include "pellix/extcmd/git.h"

#include "base/git.h"
#include "base/proc.h"
#include "base/text.h"

namespace pellix::extcmd {

namespace proc = talmo::base::proc;
namespace text = talmo::base::text;

std::vector<std::string> GitEnviron() {
  std::vector<std::string> env = proc::EnvironWithout({"GIT_TERMINAL_PROMPT", "GIT_ASKPASS", "SSH_ASKPASS"});
  env.push_back("GIT_TERMINAL_PROMPT=0");
  // Set but empty on purpose: if GIT_ASKPASS were merely absent, Git would turn to core.askPass.
  env.push_back("GIT_ASKPASS=");
  env.push_back("SSH_ASKPASS=");
  return env;
}

GitRun runGit(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  // The repository's program-running settings stay off for its pulls and stashes as for reads.
  auto cmd = talmo::base::git::ReadCommand(ctx, dir, args);
  if (!cmd) return GitRun{"", base::Fail(std::move(cmd).error())};
  cmd->env = GitEnviron();
  cmd->combined_output = true;
  // Receives the output of a run that fails, since `r` then holds only the error.
  proc::Output partial;
  auto r = proc::Run(ctx, *cmd, &partial);
  if (!r) return GitRun{std::move(partial.out), base::Fail(std::move(r).error())};
  return GitRun{std::move(r->out), {}};
}

std::string summariseGitError(std::string_view output, const base::Error& err) {
  const std::string_view trimmed = text::TrimSpace(output);
  if (trimmed.empty()) return err.Text();
  std::string_view first;
  bool have_first = false;
  // Blank lines and hints are passed over: "hint: a" followed by "error: b" gives "error: b". The
  // last line has no line break after it, which ends the loop.
  for (std::string_view rest = trimmed; ;) {
    size_t nl = rest.find('\n');
    std::string_view line = text::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      if (!have_first) {
        first = line;
        have_first = true;
      }
      if (!text::HasPrefix(line, "hint:") && !text::HasPrefix(line, "Hint:")) return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Every line is a hint: the first line of the output.
  size_t nl = trimmed.find('\n');
  return std::string(text::TrimSpace(trimmed.substr(0, nl)));
}

}  // namespace pellix::extcmd

/*
 * Runs an agent's program to its end and turns the outcome into an exit code or an error. Run
 * resolves the binary, builds a command with the environment from AgentEnvironment, and then
 * blocks in proc::Run. StrategyFor hands out shared static instances, which suits them because
 * they hold no state.
 */
#include "supervisor/agents/strategy.h"

#include <csignal>

#include "base/proc.h"

namespace talmo::supervisor::agents {

std::vector<std::string> AgentEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (std::string& entry : base::proc::Environ()) {
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that `extra` overrides are dropped first, so the name is not listed twice:
    // A=1 and B=3 with extra A=2 give B=3, A=2.
    if (!extra.contains(name)) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

base::Result<int> SubprocessStrategy::Run(const base::Context& ctx, const AgentSpec& spec,
                                          const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env) const {
  auto program = spec.ResolveBinary();
  if (!program) return base::Fail(std::move(program).error());

  base::proc::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program->string());
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = AgentEnvironment(env);
  cmd.null_output = true;
  cmd.keep_output = false;
  // A stopped agent (session ceiling, Ctrl+C) may still save its work before it is killed.
  cmd.kill_grace = kStopGrace;
  // The agent ends with the supervisor, also when the supervisor is killed outright.
  cmd.parent_death_signal = SIGTERM;

  base::proc::Output out;
  auto r = base::proc::Run(ctx, cmd, &out);
  if (r) return 0;
  base::Error err = std::move(r).error();
  if (!out.started) {
    // When nothing was started, a cancelled context takes precedence over the start error.
    if (auto cancelled = ctx.Err()) return base::Fail(std::move(*cancelled));
    return base::Fail(base::Wrap("start " + spec.Name, std::move(err)));
  }
  // A positive exit status is a result, not an error: a program that exits with 3 yields 3.
  if (err.kind() == base::ErrorKind::kExitStatus && err.exit_status() > 0) return err.exit_status();
  return base::Fail(std::move(err));
}

const ExecutionStrategy& StrategyFor(std::string_view transport) {
  static const PTYStrategy pty;
  static const SubprocessStrategy subprocess;
  if (transport == kTransportPTY) return pty;
  return subprocess;
}

}  // namespace talmo::supervisor::agents

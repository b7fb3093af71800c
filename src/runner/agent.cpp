/*
 * Turns an agent type name into a runner and passes control requests on to a running agent
 * process. Local runners are built directly, while other types come from a mutex-guarded table
 * that must be filled before they are looked up. Interrupt, Stop and Kill prefer the process's
 * session, then its callbacks, and succeed on a null process.
 */
#include "runner/agent.h"

#include <mutex>

#include "runner/docker_runner.h"
#include "runner/local_runner.h"
#include "runner/ssh_runner.h"

namespace talmo::runner {
namespace {

struct Factories {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, RunnerFactory, std::less<>> byType;
};

Factories& factories() {
  static Factories f;
  return f;
}

}  // namespace

base::Result<std::unique_ptr<Runner>> ForType(std::string_view type) {
  if (type == kTypeLocal) return std::unique_ptr<Runner>(std::make_unique<LocalRunner>());
  // Copied under the lock but called after its release, so a factory may itself use the table
  // without deadlocking.
  RunnerFactory make;
  {
    Factories& f = factories();
    std::lock_guard lk(f.mu);
    if (auto it = f.byType.find(type); it != f.byType.end()) make = it->second;
  }
  if (!make) return base::Fail("unknown agent type: " + std::string(type), base::ErrorKind::kInvalid);
  return make();
}

void SetRunnerFactory(std::string_view type, RunnerFactory factory) {
  Factories& f = factories();
  std::lock_guard lk(f.mu);
  // An empty factory unregisters the type; removing an absent one does nothing.
  if (factory) {
    f.byType.insert_or_assign(std::string(type), std::move(factory));
  } else if (auto it = f.byType.find(type); it != f.byType.end()) {
    f.byType.erase(it);
  }
}

void InstallRemoteRunners() {
  SetRunnerFactory(kTypeDocker, []() -> base::Result<std::unique_ptr<Runner>> {
    auto r = NewDockerRunner();
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Runner>(std::move(*r));
  });
  SetRunnerFactory(kTypeSSH, [] { return base::Result<std::unique_ptr<Runner>>(std::make_unique<SSHRunner>()); });
}

base::Result<void> Interrupt(const AgentProcess* p, const base::Context& ctx) {
  if (p == nullptr) return {};
  if (p->Session) return p->Session->Interrupt(ctx);
  if (p->InterruptFn) return p->InterruptFn(ctx);
  // Without a session or interrupt callback, an interrupt becomes a full stop.
  return Stop(p, ctx);
}

base::Result<void> Stop(const AgentProcess* p, const base::Context& ctx) {
  if (p == nullptr) return {};
  if (p->Session) return p->Session->Stop(ctx);
  if (p->StopFn) return p->StopFn(ctx);
  return {};
}

base::Result<void> Kill(const AgentProcess* p, const base::Context& ctx) {
  if (p == nullptr) return {};
  if (p->Session) return p->Session->Kill();
  if (p->KillFn) return p->KillFn(ctx);
  if (p->StopFn) return p->StopFn(ctx);
  return {};
}

std::vector<std::string> ensureTerminalEnv(std::vector<std::string> env) {
  for (const auto& e : env) {
    if (!e.starts_with("TERM=")) continue;
    std::string_view v = std::string_view(e).substr(5);
    // Scanning continues past an empty or dumb value, so TERM=dumb followed by TERM=vt100 returns
    // the list unchanged.
    if (!v.empty() && v != "dumb") return env;
  }
  env.emplace_back("TERM=xterm-256color");
  return env;
}

}  // namespace talmo::runner

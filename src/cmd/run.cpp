#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <variant>

#include "base/signal_watch.h"
#include "base/text.h"
#include "cmd/agents.h"
#include "pellix/tui/sanitize.h"
#include "registry/store.h"
#include "runner/agent.h"
#include "watchtower/watchtower.h"

namespace talmo::cmd {
namespace {

constexpr std::chrono::seconds kStopTimeout{5};

// What the command waits for: the agent's result or a stop request (the signal's number).
using Event = std::variant<watchtower::AgentResult, int>;

// Interrupt and termination requests turned into events for as long as the object lives; the
// previous handlers come back on every way out.
class StopSignals {
 public:
  explicit StopSignals(base::Channel<Event>& events) : events_(events) {
    auto w = base::SignalWatch::Start({SIGINT, SIGTERM}, [&events](int sig) { (void)events.Send(Event(sig)); });
    if (w) watch_ = std::move(*w);
  }
  ~StopSignals() {
    if (!watch_) return;
    events_.Close();  // a reader that stopped listening must not hold the watch in Send
    watch_->Stop();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  base::Channel<Event>& events_;
  std::unique_ptr<base::SignalWatch> watch_;
};

std::string signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : strsignal(sig); }

// Whole lines to the command's output from several tasks.
class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  void Line(const std::string& s) {
    std::lock_guard lk(mu_);
    out_ << s;
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

base::Result<void> runAgent(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  std::string path = RegistryFileSetting();
  if (path.empty()) {
    auto def = registry::DefaultPath();
    if (!def) return std::unexpected(def.error());
    path = *def;
  }
  auto record = registry::Store(path).Get(name);
  if (!record) return std::unexpected(record.error());

  std::chrono::nanoseconds timeout{0};
  if (auto* f = cmd.LookupFlag("timeout")) timeout = f->duration_value();
  base::Context agentCtx = timeout.count() > 0 ? base::Context::WithTimeout(base::Context::Background(), timeout)
                                               : base::Context::WithCancel(base::Context::Background());

  auto r = runner::ForType(record->Type);
  if (!r) return std::unexpected(r.error());

  // Stop requests are taken from here on, so one that comes while the agent starts is not lost
  // (nor does it end this process and leave the agent behind).
  base::Channel<Event> events(4);
  StopSignals signals(events);

  auto proc = (*r)->Start(agentCtx, registry::RunnerConfig(*record));
  if (!proc) return std::unexpected(proc.error());
  std::shared_ptr<runner::AgentProcess> agent = *proc;

  Printer out(cmd.Out());
  base::Channel<watchtower::UILogLine> lines(128);
  base::Channel<incident::Incident> incidents(16);
  std::optional<watchtower::AgentResult> result;
  {
    auto tower = watchtower::New(lines, incidents);
    auto results = tower->Watch(agentCtx, agent);
    const std::string shortID = agent->ID.substr(0, 8);
    std::jthread linePrinter([&] {
      while (auto l = lines.Receive()) {
        // The agent's output reaches the user's terminal: its colours stay, nothing else acts.
        out.Line("[" + shortID + "][" + (l->IsError ? "stderr" : "stdout") + "] " +
                 pellix::tui::stripTerminalControls(l->Line, /*keepColours=*/true) + "\n");
      }
    });
    std::jthread incidentPrinter([&] {
      while (auto inc = incidents.Receive()) {
        out.Line("[incident] " + inc->ID + " signature=" + inc->ErrorSignature +
                 " exit_code=" + std::to_string(inc->ExitCode) + "\n");
      }
    });
    std::jthread forward([&] {
      if (auto res = results->Receive()) (void)events.Send(Event(std::move(*res)));
    });

    bool stopping = false;
    std::optional<base::Error> stopErr;
    while (!result) {
      auto ev = events.Receive();
      if (!ev) break;
      if (auto* res = std::get_if<watchtower::AgentResult>(&*ev)) {
        result = std::move(*res);
        break;
      }
      if (stopping) continue;  // only the first request is acted on
      stopping = true;
      out.Line("Received " + signalName(std::get<int>(*ev)) + ", stopping " +
               pellix::tui::stripTerminalControls(record->Name, /*keepColours=*/false) + "\n");
      if (agent->StopFn) {
        auto stopCtx = base::Context::WithTimeout(base::Context::Background(), kStopTimeout);
        if (auto s = agent->StopFn(stopCtx); !s) {
          stopErr = base::Wrap("stop agent", s.error());
          break;
        }
      }
    }
    if (stopErr) {
      // The agent may still run: end it for good before the watch is taken down.
      (void)runner::Kill(agent.get(), base::Context::WithTimeout(base::Context::Background(), kStopTimeout));
    }
    forward.join();
    tower.reset();  // every watch has ended: nothing more reaches the queues
    lines.Close();
    incidents.Close();
    linePrinter.join();
    incidentPrinter.join();
    agentCtx.Cancel();
    if (stopErr) return std::unexpected(*stopErr);
  }
  if (!result) return base::Fail("agent ended without a result");
  if (result->Err) return std::unexpected(*result->Err);
  if (result->ExitCode != 0) return base::Fail("agent exited with code " + std::to_string(result->ExitCode));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewRunCommand() {
  auto c = std::make_unique<cli::Command>("run [agent]", "Run a registered VUVAZODI agent under watchtower supervision");
  c->args = cli::ExactArgs(1);
  c->Flags().String(&RegistryFileSetting(), "registry-file", "", "Path to the agent registry file");
  c->Flags().Duration(nullptr, "timeout", std::chrono::nanoseconds{0},
                      "Optional maximum runtime before the agent is stopped");
  c->handler = runAgent;
  return c;
}

}  // namespace talmo::cmd

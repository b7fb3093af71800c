#include "pellix/bot/agent_setup.h"

#include <ostream>

#include "pellix/bot/runner.h"
#include "pellix/cli/home.h"
#include "pellix/cli/run_setup.h"
#include "pellix/session/catalogue.h"

namespace pellix::bot {

base::Result<session::Session> openOrCreateSessionForBot(core::Agent& agent, std::string_view home,
                                                         std::string_view version, const cli::Args& args,
                                                         std::string_view provider, std::string_view model) {
  if (args.Continue) {
    const std::vector<std::string> existing = session::ListSessions(home, args.CWD);
    if (!existing.empty()) {
      auto opened = session::OpenSession(existing.front());
      if (!opened) return base::Fail(std::move(opened).error());
      agent.SetMessages(std::move(opened->transcript));
      return std::move(opened->session);
    }
  }
  return session::NewSession(home, args.CWD, provider, model, version);
}

TurnSetup AgentTurnSetup(AgentRun run, std::string_view home, const cli::Args& args, std::string_view version,
                         std::ostream& err) {
  TurnSetup setup;
  setup.provider = run.provider;
  setup.model = run.model;
  setup.auth_method = run.auth_method;
  setup.cwd = args.CWD;
  std::shared_ptr<core::Agent> agent = run.agent;
  if (!args.NoSess) {
    auto s = openOrCreateSessionForBot(*agent, home, version, args, run.provider, run.model);
    if (!s) {
      err << "session: " << s.error().Text() << "\n" << std::flush;
    } else {
      // The agent calls these on the one turn task; the session needs no lock of its own.
      auto sess = std::make_shared<session::Session>(std::move(*s));
      agent->on_message_appended = [sess](const provider::Message& m) { (void)sess->AppendMessage(m); };
      agent->on_usage = [sess](const provider::Usage& total) { (void)sess->AppendUsage(total, total); };
      agent->on_transcript_compacted = [sess](const std::vector<provider::Message>& msgs) {
        (void)sess->AppendCompaction(msgs);
      };
      setup.close = [agent, sess] {
        agent->on_message_appended = nullptr;
        agent->on_usage = nullptr;
        agent->on_transcript_compacted = nullptr;
        (void)sess->Close();
      };
    }
  }
  if (run.refresh) {
    setup.refresh = [agent, refresh = run.refresh](Runner& r) { return refresh(*agent, r); };
  }
  setup.engine = std::make_shared<AgentEngine>(agent);
  return setup;
}

base::Result<TurnSetup> ResolvedTurnSetup(const cli::Args& args, std::string_view version, std::ostream& err) {
  auto resolved = cli::Resolve(args, /*require_credential=*/true, err);
  if (!resolved) return base::Fail(std::move(resolved).error());
  AgentRun run;
  run.agent = std::shared_ptr<core::Agent>(resolved->NewAgent());
  run.provider = resolved->Provider;
  run.model = resolved->Model;
  run.auth_method = resolved->AuthMethod;
  // Credentials refreshed on disk and a model changed in the configuration take effect at the
  // next turn.
  run.refresh = [args, &err](core::Agent& agent, Runner& runner) -> base::Result<void> {
    auto again = cli::Resolve(args, /*require_credential=*/true, err);
    if (!again) return base::Fail(std::move(again).error());
    agent.client = again->NewClient();
    agent.model = again->Model;
    runner.UpdateRuntimeConfig(again->Provider, again->Model, again->AuthMethod, again->CWD);
    return {};
  };
  return AgentTurnSetup(std::move(run), cli::PellixHome(), args, version, err);
}

}  // namespace pellix::bot

/*
 * Turns a prepared agent into the setup the runner works with. It opens or creates a session,
 * hooks the agent's callbacks to it and wraps the agent in an engine. The callbacks share
 * ownership of the session, and the close function detaches them before closing it.
 */
#include "pellix/bot/agent_setup.h"

#include <ostream>

#include "pellix/session/catalogue.h"

namespace pellix::bot {

base::Result<session::Session> openOrCreateSessionForBot(core::Agent& agent, std::string_view home,
                                                         std::string_view version, const cli::Args& args,
                                                         std::string_view provider, std::string_view model) {
  if (args.Continue) {
    const std::vector<std::string> existing = session::ListSessions(home, args.CWD);
    if (!existing.empty()) {
      // A session that exists but cannot be opened is an error; no new one is quietly started in
      // its place.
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
    // The close function stays unset in this case, as it does when sessions are turned off.
    if (!s) {
      err << "session: " << s.error().Text() << "\n" << std::flush;
    } else {
      // The agent calls these on the one turn task; the session needs no lock of its own.
      auto sess = std::make_shared<session::Session>(std::move(*s));
      // Results of the writes are dropped in these callbacks, so a failing session file does not
      // interrupt a turn.
      agent->on_message_appended = [sess](const provider::Message& m) { (void)sess->AppendMessage(m); };
      agent->on_usage = [sess](const provider::Usage& total) { (void)sess->AppendUsage(total, total); };
      agent->on_transcript_compacted = [sess](const std::vector<provider::Message>& msgs) {
        (void)sess->AppendCompaction(msgs);
      };
      // Detaching comes first so that the agent cannot append to a closed session. It also
      // releases the callbacks' references to the session.
      setup.close = [agent, sess] {
        agent->on_message_appended = nullptr;
        agent->on_usage = nullptr;
        agent->on_transcript_compacted = nullptr;
        (void)sess->Close();
      };
    }
  }
  // An empty function must not be wrapped: the wrapper would look callable to the runner and throw
  // when called.
  if (run.refresh) {
    setup.refresh = [agent, refresh = run.refresh](Runner& r) { return refresh(*agent, r); };
  }
  setup.engine = std::make_shared<AgentEngine>(agent);
  return setup;
}

}  // namespace pellix::bot

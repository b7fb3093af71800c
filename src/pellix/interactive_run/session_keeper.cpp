#include "pellix/interactive_run/session_keeper.h"

#include <iostream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "pellix/cli/sessions.h"
#include "pellix/modes/side_dialogs.h"
#include "pellix/swarm/swarm.h"

namespace pellix::interactive_run {

namespace {

// A stream whose text goes to a function at every flush: the persistence warning is written as a
// stream and shown on the terminal the run draws on.
class FunctionBuf : public std::stringbuf {
 public:
  // Text written before there is a writer waits for it.
  void SetWriter(std::function<void(std::string_view)> write) {
    std::lock_guard lk(mu_);
    write_ = std::move(write);
    const std::string text = str();
    str("");
    if (write_ && !text.empty()) write_(text);
  }

 protected:
  int sync() override {
    std::lock_guard lk(mu_);
    if (!write_) return 0;
    const std::string text = str();
    str("");
    if (!text.empty()) write_(text);
    return 0;
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> write_;
};

class RunSessionKeeper : public SessionKeeper {
 public:
  explicit RunSessionKeeper(const RunHandles& h) : h_(h), args_(h.args ? h.args() : cli::Args{}), warn_(&buf_) {
    cli::RunSessionsEnv env;
    env.version = h.version;
    env.home = h.home;
    env.args = &args_;
    env.resolved = &resolved_;
    env.run_mu = &run_mu_;
    env.current_agent = [cell = h.interactive]() -> std::shared_ptr<core::Agent> {
      modes::Interactive* it = cell ? cell->Get() : nullptr;
      return it != nullptr ? it->Agent() : nullptr;
    };
    // The run's builder reads the run's command line: it is moved to the new directory for the
    // build and moved back when the build fails.
    env.build_agent = [h](const cli::Args& next) -> base::Result<cli::RunSessionsEnv::Built> {
      if (!h.buildAgent || !h.updateArgs || !h.args) return base::Fail("rebuild agent: no agent builder");
      const std::string before = h.args().CWD;
      h.updateArgs([&](cli::Args& a) { a.CWD = next.CWD; });
      auto built = h.buildAgent();
      if (!built) {
        h.updateArgs([&](cli::Args& a) { a.CWD = before; });
        return base::Fail(std::move(built).error());
      }
      return cli::RunSessionsEnv::Built{built->agent, built->provider, built->model};
    };
    // A rebuilt agent and its directory reach the interactive mode after /cd.
    env.apply_changed_cwd = [cell = h.interactive](const cli::RunSessionsEnv::Built& b, const std::string& dir) {
      if (!cell) return;
      cell->With([&](modes::Interactive& it) { modes::ApplyChangedCWD(it, b.agent, b.provider, b.model, dir); });
    };
    env.set_active_session = [this](const std::string& id) {
      {
        std::lock_guard lk(id_mu_);
        id_ = id;
      }
      if (h_.swarm != nullptr) h_.swarm->SetActiveSession(id);
    };
    sessions_ = std::make_unique<cli::RunSessions>(std::move(env));
    sessions_->SetWarningWriter(&warn_);
  }

  ~RunSessionKeeper() override { sessions_->Close(); }

  base::Result<void> Open(core::Agent& agent, std::string_view version, const cli::Args& args,
                          const cli::Resolved& setup) override {
    {
      std::lock_guard lk(run_mu_);
      args_ = args;
      resolved_ = setup;
    }
    // Its warnings ("open in another process") reach the user through the session's own lines,
    // not raw under the full-screen mode.
    std::ostringstream said;
    auto opened = cli::openOrCreateSession(agent, version, args, setup, h_.home, std::cin, said);
    if (!said.str().empty()) warn_ << said.str() << std::flush;
    if (!opened) return base::Fail(std::move(opened).error());
    if (!*opened) return {};  // --no-session
    const std::string id = (*opened)->ID();
    sessions_->Adopt(std::move(**opened), agent.Messages().size());
    std::lock_guard lk(id_mu_);
    id_ = id;
    return {};
  }

  void Attach(core::Agent& agent) override { sessions_->AttachPersistenceHooks(agent); }

  void SetWarningWriter(std::function<void(std::string_view)> write) override { buf_.SetWriter(std::move(write)); }

  std::string ActiveSessionID() override {
    if (!sessions_->HasSession()) return "";
    std::lock_guard lk(id_mu_);
    return id_;
  }

  void Flush(core::Agent& agent) override { sessions_->FlushUnsaved(&agent); }

  void FlushAndClose(core::Agent* agent) override { sessions_->SaveAndClose(agent); }

  void FillConfig(modes::InteractiveConfig& cfg) override {
    {
      std::lock_guard lk(run_mu_);
      cfg.SessionsRoot = cli::agentSessionsRoot(h_.home, args_);
    }
    cli::RunSessions* s = sessions_.get();
    cfg.LoadSession = [s](const std::string& path) { return s->LoadSession(path); };
    cfg.ChangeCWD = [s](const std::string& dir) { return s->ChangeCWD(dir); };
    cfg.CurrentSessionPath = [s] { return s->CurrentSessionPath(); };
    cfg.FlushSession = [s] { s->FlushSession(); };
    cfg.PersistModel = [s](const std::string& provider, const std::string& model) {
      (void)s->PersistModel(provider, model);
    };
  }

 private:
  RunHandles h_;
  std::mutex run_mu_;
  cli::Args args_;
  cli::Resolved resolved_;
  FunctionBuf buf_;
  std::ostream warn_;
  std::mutex id_mu_;
  std::string id_;
  std::unique_ptr<cli::RunSessions> sessions_;
};

}  // namespace

std::unique_ptr<SessionKeeper> NewRunSessionKeeper(const RunHandles& handles) {
  return std::make_unique<RunSessionKeeper>(handles);
}

}  // namespace pellix::interactive_run

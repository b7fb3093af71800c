// The login, logout, model-swap, session-resume and rescue flows of the session, on the fake
// terminal with a real credential store and login manager (its servers on 127.0.0.1).
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "active_models.h"
#include "base/fs.h"
#include "harness.h"
#include "pellix/modes/login_model.h"
#include "pellix/modes/text.h"
#include "scripted_client.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace auth = provider::auth;
namespace fs = talmo::base::fs;

// Runs the session's login, logout, model and resume flows with agent builders that record their
// calls, and checks what the user and the stored credentials end up with. A test builds a Fixture,
// adjusts its config, then calls the session's hooks or types keys, and reads the status texts,
// the dialogs and the current agent. Some work ends on other threads; tests wait for it with
// WaitTasks, or by polling a condition such as this helper does, for at most 20 seconds. Session
// fields are shared with those threads under `mu`, so many checks lock it in a short block of
// their own and free it before the next step.
template <class P>
bool loginEventually(P pred) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

auth::OAuthToken loginToken() { return auth::OAuthToken{.AccessToken = "t"}; }

// A harness home with a credential store and a login manager that opens no browser.
struct Creds {
  // The order of the members matters: the store is built on the directory's path and the manager
  // on the store, and destruction runs the other way round.
  fs::TempDir dir{"login-model"};
  auth::Store store{dir.path() / "auth.json"};
  std::unique_ptr<auth::Manager> manager;
  Creds() {
    auth::ManagerOptions opts;
    opts.open_browser = false;
    manager = std::make_unique<auth::Manager>(store, opts);
  }
  // Reads the stored credentials afresh at each call. A failed load is recorded as a test failure,
  // and empty credentials are returned so that the caller can go on.
  auth::Credentials load() {
    auto c = store.Load();
    EXPECT_TRUE(c.has_value());
    return c ? *c : auth::Credentials{};
  }
};

// `creds` stands before `t`, so the session, whose config holds a plain pointer to the login
// manager, is destroyed before the manager.
struct Fixture {
  Creds creds;
  std::unique_ptr<Session> t;
  std::vector<std::string> persisted;
  std::vector<std::string> built;
  std::vector<bool> swarmApplied;

  // The defaults are set first and `tweak` runs last, so a test can replace or clear any of them,
  // the login manager included. With `loggedInAgent` false the session starts without an agent.
  explicit Fixture(std::function<void(InteractiveConfig&)> tweak = {}, bool loggedInAgent = true) {
    InteractiveConfig cfg = loggedIn(2);
    if (!loggedInAgent) cfg.Agent.reset();
    cfg.AuthManager = creds.manager.get();
    cfg.PellixHome = creds.dir.path().string();
    cfg.Provider = "anthropic";
    cfg.Model = "m";
    cfg.PersistModel = [this](const std::string& p, const std::string& m) { persisted.push_back(p + "/" + m); };
    // The agent built here has an empty transcript, so messages found in it later were carried
    // over by the session. Each call is noted as "for provider/model".
    cfg.BuildAgentFor = [this](const std::string& p, const std::string& m) -> base::Result<AgentBuild> {
      built.push_back("for " + p + "/" + m);
      return AgentBuild{agentWith({}), p, m};
    };
    if (tweak) tweak(cfg);
    t = std::make_unique<Session>(std::move(cfg));
    // Hooks exist once the session does, so this one is replaced after the construction. It just
    // notes the value it was given.
    s().hooks.applyAutoSwarmTool = [this](bool on) { swarmApplied.push_back(on); };
  }
  Interactive& s() { return *t->s; }
  loginModelPiece& p() { return *s().loginModel_; }
  // Takes `mu` itself. Code that already holds the lock reads statusOK directly instead of calling
  // this.
  std::string ok() {
    std::lock_guard lk(s().mu);
    return s().statusOK;
  }
  std::string err() {
    std::lock_guard lk(s().mu);
    return s().statusErr;
  }
};

// --- logout ---

TEST(Logout, MenuRowsForWhatIsStored) {
  // Each expected row is a label, the target that /logout takes, and the kind of credential. An
  // "all" row closes the menu when there are two or more rows. An openai key and an openai token
  // are two rows with separate targets, so that either can be removed without the other.
  const struct {
    const char* name;
    std::function<void(auth::Store&)> fill;
    std::vector<logoutItem> want;
  } cases[] = {
      {"one subscription, no all row",
       [](auth::Store& s) { ASSERT_TRUE(s.SetOAuth("anthropic", loginToken())); },
       {{"Anthropic (Claude Pro/Max)", "anthropic", "subscription"}}},
      {"openai key and token",
       [](auth::Store& s) {
         ASSERT_TRUE(s.SetAPIKey("openai", "k"));
         ASSERT_TRUE(s.SetOAuth("openai", loginToken()));
       },
       {{"OpenAI", "openai", "api key"}, {"OpenAI Codex (ChatGPT Plus/Pro)", "openai-codex", "subscription"},
        {"all", "all", ""}}},
      {"built-in slots, deepseek and extra keys",
       [](auth::Store& s) {
         // The rows do not follow the order of storing: Kimi and DeepSeek have fixed places in
         // front, and the extra keys follow by label, Acme before Groq.
         ASSERT_TRUE(s.SetAPIKey("acme-llm", "k"));
         ASSERT_TRUE(s.SetAPIKey("deepseek", "k"));
         ASSERT_TRUE(s.SetAPIKey("kimi", "k"));
         ASSERT_TRUE(s.SetAPIKey("groq", "k"));
       },
       {{"Kimi Code", "kimi", "apikey"},
        {"DeepSeek", "deepseek", "apikey"},
        {"Acme Llm", "acme-llm", "api key"},
        {"Groq", "groq", "api key"},
        {"all", "all", ""}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.fill(f.creds.store);
    f.s().hooks.openLogout();
    std::lock_guard lk(f.s().mu);
    EXPECT_TRUE(f.p().logout.Active()) << c.name;
    EXPECT_EQ(f.p().logout.items(), c.want) << c.name;
  }

  Fixture empty;
  empty.s().hooks.openLogout();
  // With nothing to offer, the menu stays closed and the status line tells the user why.
  EXPECT_EQ(empty.ok(), "no credentials stored; already logged out");
  EXPECT_FALSE(empty.p().logout.Active());
}

// Every row the menu offers is a target /logout takes, and "all" clears every row.
TEST(Logout, MenuAndLogoutAgreeOnTargets) {
  Fixture f;
  ASSERT_TRUE(f.creds.store.SetAPIKey("acme-llm", "k"));
  ASSERT_TRUE(f.creds.store.SetAPIKey("deepseek", "k"));
  ASSERT_TRUE(f.creds.store.SetOAuth("anthropic", loginToken()));
  // The same credentials go through both functions: one makes the rows, the other must accept the
  // target of each row, "all" among them.
  const auto items = logoutItemsFor(f.creds.load());
  for (const auto& it : items) EXPECT_TRUE(logoutTargetsFor(it.target, f.creds.load()).has_value()) << it.target;

  // A user-defined provider's key, chosen from the menu, is logged out.
  f.s().hooks.openLogout();
  f.t->Start();
  f.t->Keys("\x1b[B\x1b[B\r");  // Down, Down (Acme Llm, after Anthropic and DeepSeek), Enter
  EXPECT_EQ(f.err(), "");
  EXPECT_EQ(f.ok(), "logged out of acme-llm");
  EXPECT_FALSE(f.creds.load().AdditionalAPIKeyCreds.contains("acme-llm"));

  // "all" clears what is left, the user-defined keys included.
  ASSERT_TRUE(f.creds.store.SetAPIKey("acme-llm", "k"));
  f.s().hooks.doLogout("all");
  EXPECT_EQ(f.err(), "");
  // The status text lists what was removed with the user-defined key last. The call to sign back
  // in follows because anthropic, the session's own provider, was among the targets.
  EXPECT_TRUE(f.ok().ends_with(", acme-llm. type /login to sign back in.")) << f.ok();
  EXPECT_TRUE(logoutItemsFor(f.creds.load()).empty());
}

TEST(Logout, CurrentProviderDropsTheAgentAndPromptsAskForALogin) {
  Fixture f;
  // The session runs on anthropic, so the openai credentials belong to a provider it is not using.
  // Openai has both a key and a token, to show that they are removed separately.
  ASSERT_TRUE(f.creds.store.SetAPIKey("anthropic", "k"));
  ASSERT_TRUE(f.creds.store.SetAPIKey("openai", "k"));
  ASSERT_TRUE(f.creds.store.SetOAuth("openai", loginToken()));
  f.t->Start();
  // Logging out of a provider that the session does not use leaves the agent in place, and the
  // status text has no call to sign back in.
  f.s().hooks.doLogout("openai-codex");
  EXPECT_EQ(f.ok(), "logged out of openai-codex");
  EXPECT_NE(f.s().Agent(), nullptr);
  EXPECT_EQ(f.creds.load().OpenAI.APIKey, "k");  // only the token went
  EXPECT_FALSE(f.creds.load().OpenAI.OAuth.has_value());

  f.s().hooks.doLogout("anthropic");
  EXPECT_EQ(f.ok(), "logged out of anthropic. type /login to sign back in.");
  EXPECT_EQ(f.s().Agent(), nullptr);
  // Without an agent a typed prompt starts no turn; it ends as an error on the status line.
  f.t->Keys("hello\r");
  EXPECT_EQ(f.err(), "not logged in. type /login first.");

  f.s().hooks.doLogout("mistral-ish");
  EXPECT_EQ(f.err(), "unknown provider: mistral-ish");
}

TEST(Logout, KimiStopsTheCLIFallbackAndFailuresAreCollected) {
  std::vector<bool> kimiCalls;
  // The callback notes its argument and then fails, so the test sees both that it was asked to
  // disable the fallback and what becomes of its error.
  Fixture f([&](InteractiveConfig& cfg) {
    cfg.SetKimiCLIFallbackDisabled = [&](bool on) -> base::Result<void> {
      kimiCalls.push_back(on);
      return base::Fail("marker: read-only");
    };
  });
  ASSERT_TRUE(f.creds.store.SetAPIKey("kimi", "k"));
  f.s().hooks.doLogout("kimi");
  EXPECT_EQ(kimiCalls, std::vector<bool>{true});
  EXPECT_EQ(f.err(), "logout errors: kimi: marker: read-only");
  // The failing callback does not save the key: the credential is gone although the logout reports
  // an error.
  EXPECT_TRUE(f.creds.load().Kimi.empty());

  // `tweak` runs after the fixture has set its manager, so the null stays. Both the direct logout
  // and the menu report it instead of going on.
  Fixture none([](InteractiveConfig& cfg) { cfg.AuthManager = nullptr; });
  none.s().hooks.doLogout("kimi");
  EXPECT_EQ(none.err(), "no auth manager configured");
  none.s().hooks.openLogout();
  EXPECT_EQ(none.err(), "no auth manager configured");
}

// --- login ---

TEST(Login, EventsThroughTheLoopRebuildTheAgent) {
  std::shared_ptr<core::Agent> fresh = agentWith({});
  // Captured by reference in the builder, so that the test can let the first login fail to build
  // an agent and the second succeed.
  bool fail = true;
  Fixture f(
      [&](InteractiveConfig& cfg) {
        cfg.AutoSwarmEnabled = true;
        // BuildAgent builds for the session as it is configured, while BuildAgentFor, left at the
        // fixture's default, builds for a provider named by the caller. The test tells them apart
        // by `fresh` and by the entries in `built`.
        cfg.BuildAgent = [&]() -> base::Result<AgentBuild> {
          if (fail) return base::Fail("no credentials for openai");
          return AgentBuild{fresh, "openai", "gpt-x"};
        };
      },
      false);
  std::vector<bool> telegram;
  f.s().hooks.applyTelegramTools = [&](bool on) { telegram.push_back(on); };
  auto events = f.creds.manager->Events();
  // Each event reaches the loop through the session's forwarder task; the test waits until the
  // loop has handled it.
  std::atomic<int> handled{0};
  auto handler = f.s().hooks.handleAuthEvent;
  // The count goes up after the real handler has returned, so a higher count means that the
  // effects of the event are in place.
  f.s().hooks.handleAuthEvent = [&, handler](const auth::Event& ev) {
    handler(ev);
    ++handled;
  };
  const auto send = [&](auth::Event ev) {
    // The count is read before the event is sent. Read afterwards, it could already include this
    // event, and the wait would run to its limit.
    const int before = handled.load();
    events->TrySend(std::move(ev));
    ASSERT_TRUE(loginEventually([&] { return handled.load() > before; }));
  };
  f.t->Start();  // without an agent the login dialog opens at once
  {
    std::lock_guard lk(f.s().mu);
    ASSERT_EQ(f.p().login.step(), loginStep::method);
  }
  // A "started" event moves the dialog to waiting and gives it the URL to show; no key was pressed
  // for it.
  send(auth::Event{.Kind = "started", .Provider = "openai", .Method = "apikey", .URL = "http://u"});
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_EQ(f.p().login.step(), loginStep::waiting);
    EXPECT_EQ(f.p().login.url(), "http://u");
  }
  // The session's own provider cannot be built and the login was to another: the session moves
  // to the provider just logged in, and the login is reported as the success it was.
  send(auth::Event{.Kind = "success", .Provider = "openai", .Method = "apikey"});
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_EQ(f.p().login.step(), loginStep::result);
    EXPECT_TRUE(f.p().login.success());
    EXPECT_EQ(f.p().login.message(), "");
    EXPECT_NE(f.s().agent, nullptr);
    EXPECT_EQ(f.s().cfg.Provider, "openai");
  }
  // Nothing stands after the slash: the session names the provider it moves to and leaves the
  // model empty.
  EXPECT_EQ(f.built, std::vector<std::string>{"for openai/"});

  fail = false;
  // The first result is still on show, so the dialog is opened anew before the second login.
  f.p().openLogin(f.creds.dir.path().string());
  send(auth::Event{.Kind = "success", .Provider = "openai", .Method = "oauth"});
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_EQ(f.s().agent, fresh);
    EXPECT_TRUE(fresh->Messages().empty());
    EXPECT_EQ(f.s().cfg.Provider, "openai");
    // Provider and model come from what the builder returned. The login event itself carries no
    // model.
    EXPECT_EQ(f.s().cfg.Model, "gpt-x");
    EXPECT_EQ(f.s().statusOK, "logged in to openai via oauth");
    EXPECT_EQ(f.p().login.step(), loginStep::result);
    EXPECT_TRUE(f.p().login.success());
  }
  // Each of the two logins gave the session a new agent, and the tools were applied once to each:
  // swarm on as configured, telegram off.
  EXPECT_EQ(f.swarmApplied, (std::vector<bool>{true, true}));
  EXPECT_EQ(telegram, (std::vector<bool>{false, false}));

  send(auth::Event{.Kind = "error", .Provider = "openai", .Method = "oauth", .Message = "denied"});
  std::lock_guard lk(f.s().mu);
  EXPECT_EQ(f.p().login.message(), "denied");
  EXPECT_FALSE(f.p().login.success());
}

// A stored credential with no agent to show for it is still a login that succeeded; the result
// says both, and its long reason is wrapped rather than cut at the dialog's width.
TEST(Login, ASuccessWithoutAnAgentSaysBothInFull) {
  // The reason has 63 + 60 + 4 = 127 columns, more than two rows of 60, and its last word serves
  // as the marker for text that would be lost if the row were cut.
  const std::string reason = "no credentials for anthropic: set ANTHROPIC_API_KEY or log in; " + std::string(60, 'x') + " end";
  Fixture f(
      [&](InteractiveConfig& cfg) {
        // Both ways to an agent fail with different texts. The dialog reports this one, from the
        // session's own provider, and not the "also not" of the second attempt.
        cfg.BuildAgent = [&]() -> base::Result<AgentBuild> { return base::Fail(reason); };
        cfg.BuildAgentFor = [](const std::string&, const std::string&) -> base::Result<AgentBuild> {
          return base::Fail("also not");
        };
      },
      false);
  {
    std::lock_guard lk(f.s().mu);
    f.p().login.Open(f.creds.dir.path().string());
  }
  // The handler is called directly on the test's thread, so its result can be read as soon as it
  // returns; no loop has to be running.
  f.p().handleAuthEvent(auth::Event{.Kind = "success", .Provider = "openai", .Method = "apikey"});
  std::lock_guard lk(f.s().mu);
  EXPECT_TRUE(f.p().login.success());
  EXPECT_EQ(f.p().login.message(), "no agent: " + reason);
  EXPECT_EQ(f.s().agent, nullptr);
  std::string all;
  for (const auto& r : f.p().login.Render(60, tui::DarkTheme())) all += tui::stripANSI(r) + "\n";
  EXPECT_NE(all.find("login - success"), std::string::npos);
  EXPECT_NE(all.find(" end"), std::string::npos) << all;
}

TEST(Login, SetupNoteKeyPageAndPastedCode) {
  Fixture f;
  f.p().openLogin(f.creds.dir.path().string());
  // Bedrock needs more than a key: its note shows and no key page starts.
  f.p().startAPIKeyFlow("amazon-bedrock");
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_EQ(f.p().login.step(), loginStep::setup);
    const auto rows = f.p().login.Render(100, tui::DarkTheme());
    EXPECT_NE(tui::stripANSI(rows[0]).find("Amazon Bedrock setup"), std::string::npos);
    EXPECT_EQ(tui::stripANSI(rows[6]), "  AWS_REGION=us-east-1");
  }
  // No event is queued, so the manager has not announced a started login.
  EXPECT_FALSE(f.creds.manager->Events()->TryReceive().has_value());

  f.p().openLogin(f.creds.dir.path().string());
  // For a provider that needs just a key, the manager serves a page on the local machine, and the
  // dialog shows its address with the provider in the query.
  f.p().startAPIKeyFlow("groq");
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_EQ(f.p().login.step(), loginStep::waiting);
    EXPECT_TRUE(f.p().login.url().starts_with("http://127.0.0.1:")) << f.p().login.url();
    EXPECT_TRUE(f.p().login.url().ends_with("/apikey?provider=groq")) << f.p().login.url();
  }
  // An unknown provider ends in the result step with some message; its wording is left open here.
  f.p().startAPIKeyFlow("not-a-provider");
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_EQ(f.p().login.step(), loginStep::result);
    EXPECT_FALSE(f.p().login.message().empty());
  }

  // A pasted code without a prepared exchange fails in the dialog, from the loop's side.
  f.p().openLogin(f.creds.dir.path().string());
  {
    std::lock_guard lk(f.s().mu);
    // The dialog is put into the waiting step by hand, without starting a flow, so the manager has
    // no exchange that the pasted code could complete.
    f.p().login.ShowWaiting("http://x");
  }
  f.p().submitManualOAuthCode("abc");
  // The code is submitted on a task. It has to end before the dialog is read, and the lock is
  // taken after the wait so that the task is not kept out.
  f.s().WaitTasks();
  std::lock_guard lk(f.s().mu);
  EXPECT_EQ(f.p().login.step(), loginStep::result);
  EXPECT_EQ(f.p().login.message(), "no manual oauth flow in progress");
}

TEST(Login, OAuthForAnApiKeyOnlyProviderFailsInTheDialog) {
  Fixture f;
  f.p().openLogin(f.creds.dir.path().string());
  // The refusal is in the dialog when the call returns, so nothing is waited for.
  f.p().startOAuthFlow("google");
  std::lock_guard lk(f.s().mu);
  EXPECT_EQ(f.p().login.step(), loginStep::result);
  EXPECT_EQ(f.p().login.message(), "google login is api-key only; use api key login for gemini");
}

// A refused key is told in full (what failed and why) by the call's own result, as by the
// manager's error event: whichever reaches the dialog last, the text is the same.
TEST(Login, ARefusedKeyIsToldInFull) {
  fs::TempDir dir{"login-refused"};
  auth::Store store{dir.path() / "auth.json"};
  auth::ManagerOptions opts;
  opts.open_browser = false;
  // The probe refuses every key without using the network. Wrap puts its own text in front of the
  // cause, which gives "probe anthropic: connect failed: refused".
  opts.probe = [](const base::Context&, std::string_view provider, std::string_view) -> base::Result<void> {
    return base::Fail(base::Wrap("probe " + std::string(provider), base::Error("connect failed: refused")));
  };
  // The probe has to be given when the manager is built, so this test has its own manager and
  // store. They are declared before the fixture and so outlive the session that points to them.
  auth::Manager manager(store, opts);
  Fixture f([&](InteractiveConfig& cfg) { cfg.AuthManager = &manager; });
  f.p().openLogin(dir.path().string());
  f.p().submitAPIKey("anthropic", "sk-bad");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each round locks just to look at the step and lets go before sleeping, so that the work that
  // sets the result can take the lock in between.
  for (;;) {
    {
      std::lock_guard lk(f.s().mu);
      if (f.p().login.step() == loginStep::result) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lk(f.s().mu);
  EXPECT_EQ(f.p().login.message(), "probe anthropic: connect failed: refused");
}

// --- model swap ---

TEST(ModelSwap, InPlaceRebuildUnknownAndRescue) {
  // The id "shared" exists for two providers with anthropic first, so a swap that names no
  // provider finds the row of the session's current one.
  ActiveModels models({modelRow("anthropic", "shared"), modelRow("openai", "shared"), modelRow("openai", "gpt"),
                       modelRow("anthropic", "m")});
  std::vector<std::string> rescueBuilt;
  Fixture f([&](InteractiveConfig& cfg) {
    cfg.BuildAgentForRescue = [&](const std::string& p, const std::string& m) -> base::Result<AgentBuild> {
      rescueBuilt.push_back(p + "/" + m);
      return AgentBuild{agentWith({}), p, m};
    };
  });
  auto first = f.s().Agent();
  // The cost seeded here is the trace by which the test later sees that it moved to the new agent.
  first->SeedCost(provider::Usage{.input_tokens = 7, .cost_usd = 1.5});

  // The first active row with the id belongs to the current provider: the same agent goes on.
  ASSERT_TRUE(f.s().hooks.swapModel("", "shared", false));
  EXPECT_EQ(f.s().Agent(), first);
  EXPECT_EQ(first->model, "shared");
  EXPECT_EQ(f.ok(), "model: shared");
  EXPECT_TRUE(f.built.empty());
  EXPECT_EQ(f.persisted, std::vector<std::string>{"anthropic/shared"});

  EXPECT_FALSE(f.s().hooks.swapModel("", "nope", false));
  // The message quotes the provider as it was passed in, here the empty string. The failed swap
  // leaves the agent as it was.
  EXPECT_EQ(f.err(), "unknown model \"nope\" (provider=\"\")");
  EXPECT_EQ(f.s().Agent(), first);

  // Another provider: a new agent with the same conversation and cost.
  ASSERT_TRUE(f.s().hooks.swapModel("openai", "gpt", false));
  auto second = f.s().Agent();
  EXPECT_NE(second, first);
  EXPECT_EQ(f.built, std::vector<std::string>{"for openai/gpt"});
  // The builder returned an agent with no messages, so these two are the conversation of the first
  // agent, copied over along with its 7 input tokens.
  EXPECT_EQ(second->Messages().size(), 2u);
  EXPECT_EQ(second->Cost().input_tokens, 7);
  EXPECT_EQ(f.ok(), "switched to openai / gpt");
  // A swap that works clears the error left by the unknown model before it.
  EXPECT_EQ(f.err(), "");
  EXPECT_EQ(f.persisted.back(), "openai/gpt");
  // There is one entry after two swaps: the rebuilt agent has its tools applied, while the
  // in-place change applies nothing.
  EXPECT_EQ(f.swarmApplied, std::vector<bool>{false});
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_EQ(f.s().cfg.Provider, "openai");
    EXPECT_EQ(f.s().cfg.Model, "gpt");
  }

  // A rescue to the current provider still rebuilds, with the rescue builder.
  ASSERT_TRUE(f.s().hooks.swapModel("openai", "shared", true));
  // The rescue flag forces a rebuild where an ordinary swap to the same provider would just change
  // the model id.
  EXPECT_EQ(rescueBuilt, std::vector<std::string>{"openai/shared"});
  EXPECT_NE(f.s().Agent(), second);
  EXPECT_EQ(f.ok(), "rescue retry: switched to openai / shared (ignored --api-key / --base-url)");
}

TEST(ModelSwap, BuilderFailuresKeepTheAgent) {
  // No provider is passed below, so it is found from this list. It is openai while the session
  // runs on anthropic, so a builder is needed.
  ActiveModels models({modelRow("openai", "gpt")});
  Fixture f([](InteractiveConfig& cfg) {
    cfg.BuildAgentFor = [](const std::string&, const std::string&) -> base::Result<AgentBuild> {
      return base::Fail("no key for openai");
    };
  });
  auto first = f.s().Agent();
  EXPECT_FALSE(f.s().hooks.swapModel("", "gpt", false));
  EXPECT_EQ(f.err(), "no key for openai");
  EXPECT_EQ(f.s().Agent(), first);

  // The missing builder is reported as an error. Calling an empty std::function would throw
  // instead.
  Fixture none([](InteractiveConfig& cfg) { cfg.BuildAgentFor = nullptr; });
  EXPECT_FALSE(none.s().hooks.swapModel("", "gpt", false));
  EXPECT_EQ(none.err(), "cannot switch provider: no builder configured");
}

// The agent reads its model id during a turn: no switch while one runs.
TEST(ModelSwap, WhileATurnRunsOnlyTheInPlaceSwitchHappens) {
  ActiveModels models({modelRow("anthropic", "m2"), modelRow("openai", "gpt")});
  Fixture f;
  auto first = f.s().Agent();
  {
    std::lock_guard lk(f.s().mu);
    // Set by hand, this makes the session look as if a turn were running without a model client.
    // It is put back below, so the session is idle when it is torn down.
    f.s().busy = true;
  }
  // A rebuild would lose what the running turn still adds: refused.
  EXPECT_FALSE(f.s().hooks.swapModel("", "gpt", false));
  EXPECT_EQ(f.s().Agent(), first);
  EXPECT_TRUE(f.built.empty());
  EXPECT_TRUE(f.err().starts_with("model: a turn is running")) << f.err();
  // The same provider's model reaches the running turn at its next model call; the agent's own
  // field is the run's until then.
  EXPECT_TRUE(f.s().hooks.swapModel("", "m2", false));
  EXPECT_EQ(first->model, "m");
  EXPECT_EQ(f.s().cfg.Model, "m2");
  // The accepted switch has removed the message of the refused one.
  EXPECT_EQ(f.err(), "");
  std::lock_guard lk(f.s().mu);
  f.s().busy = false;
  EXPECT_EQ(f.s().statusOK, "model: m2");
}

TEST(ModelSwap, DialogChoiceGoesToAWaitingQuickModelSlotFirst) {
  ActiveModels models({modelRow("anthropic", "a1"), modelRow("anthropic", "m")});
  Fixture f([](InteractiveConfig& cfg) {
    // Decides which providers' models the dialog lists; without anthropic here its rows would have
    // to come from the running agent's provider alone.
    cfg.LoggedInProviders = [] { return std::vector<std::string>{"anthropic"}; };
  });
  std::vector<std::string> slot;
  bool slotWaiting = true;
  // The return value decides who gets the choice: true means that the slot has taken it and the
  // session's model stays, false lets the ordinary swap go ahead.
  f.s().hooks.applyQuickModelSelection = [&](const std::string& p, const std::string& m) {
    if (!slotWaiting) return false;
    slot.push_back(p + "/" + m);
    return true;
  };
  f.t->Start();
  f.s().hooks.openModel("");
  // Lets time pass on the terminal so that the dialog is drawn before the screen is read.
  f.t->Advance(20ms);
  EXPECT_NE(f.t->ScreenText().find("● anthropic   m "), std::string::npos) << f.t->ScreenText();
  // The dialog opens with the cursor on the marked model m, so one Up reaches a1.
  f.t->Keys("\x1b[A\r");  // Up to a1, Enter
  EXPECT_EQ(slot, std::vector<std::string>{"anthropic/a1"});
  EXPECT_EQ(f.s().Agent()->model, "m");

  slotWaiting = false;
  f.s().hooks.openModel("");
  // Typed text narrows the list, so Enter takes a1 without any cursor movement.
  f.t->Keys("a1\r");
  EXPECT_EQ(f.s().Agent()->model, "a1");
  EXPECT_EQ(f.ok(), "model: a1");

  // A preselected model is the marked one; leaving with Esc or Ctrl+C says the dialog closed.
  int closed = 0;
  f.s().hooks.modelDialogClosed = [&] { ++closed; };
  f.s().hooks.openModel("m");
  f.t->Advance(20ms);
  EXPECT_NE(f.t->ScreenText().find("● anthropic   m "), std::string::npos) << f.t->ScreenText();
  // Esc is sent as a full key sequence, because a bare escape byte is also how sequences such as
  // the Up key above begin.
  f.t->Keys("\x1b[27;1;27~");  // Esc
  f.s().hooks.openModel("");
  f.t->Keys("\x03");  // Ctrl+C
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(f.s().Agent()->model, "a1");
}

// A key given only for the run (--api-key) is no stored credential, yet the provider it serves
// is usable: its models are offered. Without an agent nothing vouches for the provider.
TEST(ModelSwap, DialogOffersTheProviderOfTheRunningAgent) {
  ActiveModels models({modelRow("anthropic", "a1"), modelRow("openai", "gpt")});
  // The stored logins name just "ollama", which has no model in the list. With an agent the
  // anthropic row is added for its sake, giving one; without an agent the list is empty.
  for (const bool withAgent : {true, false}) {
    SCOPED_TRACE(withAgent ? "agent" : "no agent");
    Fixture f([](InteractiveConfig& cfg) { cfg.LoggedInProviders = [] { return std::vector<std::string>{"ollama"}; }; },
              withAgent);
    f.t->Start();
    f.s().hooks.openModel("");
    f.t->Advance(20ms);
    {
      std::lock_guard lk(f.s().mu);
      EXPECT_EQ(f.p().model.all().size(), withAgent ? 1u : 0u);
    }
    if (!withAgent) continue;  // the login dialog is in front
    const std::string screen = f.t->ScreenText();
    EXPECT_EQ(screen.find("no credentials found"), std::string::npos) << screen;
    EXPECT_NE(screen.find("anthropic   a1"), std::string::npos) << screen;
    // Openai is neither logged in nor the provider of the running agent, so its model must not be
    // offered.
    EXPECT_EQ(screen.find("gpt"), std::string::npos) << screen;
  }
}

// --- session resume ---

TEST(SessionResume, LoadsOnATaskAndRefusesASecondLoad) {
  // The mutex, the condition variable and the flags are declared before the fixture, so they
  // outlive the session whose loader uses them.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool fail = false;
  Fixture f([&](InteractiveConfig& cfg) {
    cfg.LoadSession = [&](const std::string& path) -> base::Result<void> {
      std::unique_lock lk(m);
      // The load stays here until the test sets `release`, which keeps the session in its loading
      // state for as long as the second selection needs.
      cv.wait(lk, [&] { return release; });
      if (fail) return base::Fail("open session: " + path + ": no such file");
      return {};
    };
  });
  auto a = f.s().Agent();
  // This loader does not touch the agent, so the messages and usage that the session shows after
  // the "load" are the ones placed here.
  a->SetMessages(conversation(100));
  a->SeedCost(provider::Usage{.output_tokens = 9});
  a->SeedLastTurnUsage(provider::Usage{.input_tokens = 3, .cache_read_tokens = 4});
  {
    std::lock_guard lk(f.s().mu);
    // Scroll position, parked turn and notes belong to the old transcript; they are given values
    // so that the reset after the load can be seen.
    f.s().scrollOffset = 12;
    f.s().parkedTurn = 3;
    f.s().extNotes = {"note"};
  }
  f.s().hooks.applySessionSelection("/s/one.jsonl");
  EXPECT_EQ(f.ok(), "resuming session: /s/one.jsonl");
  // The second selection is refused and not queued; the first load goes on and is the one reported
  // at the end.
  f.s().hooks.applySessionSelection("/s/two.jsonl");
  EXPECT_EQ(f.err(), "already resuming a session");
  {
    // The flag is set under the mutex that the loader waits with, so the wake-up cannot fall
    // between its check and its sleep.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  f.s().WaitTasks();
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_FALSE(f.s().sessionLoading);
    EXPECT_EQ(f.s().statusOK, "resumed session: /s/one.jsonl");
    EXPECT_EQ(f.s().statusErr, "");
    EXPECT_EQ(f.s().scrollOffset, 0);
    EXPECT_EQ(f.s().parkedTurn, 0);
    EXPECT_TRUE(f.s().extNotes.empty());
    EXPECT_EQ(f.s().view.Messages.size(), 100u);
    // All 100 messages are in the view, and the limit has just the last 80 laid out. The shorter
    // session below, with exactly 80, gets limit 0, which stands for no limit.
    EXPECT_EQ(f.s().view.TailLimit, 80);
    EXPECT_EQ(f.s().cumUsage.output_tokens, 9);
    // The context size counts the cached input as well: 3 + 4 = 7.
    EXPECT_EQ(f.s().lastCtxInput, 7);
  }

  // No task is running after WaitTasks, so the flag can be changed without the mutex. `release` is
  // still true, so the next loads run straight through.
  fail = true;
  a->SetMessages(conversation(80));
  f.s().hooks.applySessionSelection("/s/gone.jsonl");
  f.s().WaitTasks();
  EXPECT_EQ(f.err(), "open session: /s/gone.jsonl: no such file");
  // A failed load also takes away the "resuming session" text.
  EXPECT_EQ(f.ok(), "");

  // 80 messages or fewer are all laid out.
  fail = false;
  f.s().hooks.applySessionSelection("/s/short.jsonl");
  f.s().WaitTasks();
  {
    std::lock_guard lk(f.s().mu);
    EXPECT_EQ(f.s().view.Messages.size(), 80u);
    EXPECT_EQ(f.s().view.TailLimit, 0);
  }

  Fixture none;
  none.s().hooks.applySessionSelection("/s/x");
  EXPECT_EQ(none.err(), "session loading is not wired in this build");
}

// The load replaces the agent's transcript: a running turn is cancelled and has ended before it.
TEST(SessionResume, ARunningTurnEndsBeforeTheLoad) {
  auto client = std::make_shared<ScriptedClient>();
  Reply held = textReply("late answer");
  // The held reply keeps the turn inside its model call, so the selection meets a turn that is
  // really running.
  held.hold = true;
  client->replies.push_back(held);
  // Being empty means that the loader has not run yet, which a plain bool could not tell apart
  // from a load on an idle session.
  std::optional<bool> busyAtLoad;
  // The config is built before the session exists, so the loader gets at it through this pointer.
  // It is filled in before the first selection.
  Interactive* sp = nullptr;
  Fixture f([&](InteractiveConfig& cfg) {
    cfg.Agent = scriptedAgent(client, nullptr, nullptr);
    cfg.LoadSession = [&](const std::string&) -> base::Result<void> {
      // The loader locks `mu`, so the session must not hold that lock while it calls LoadSession,
      // or this would block.
      std::lock_guard lk(sp->mu);
      busyAtLoad = sp->busy;
      return {};
    };
  });
  sp = &f.s();
  f.s().startTurnWithImages(base::Context::Background(), "hello", {});
  // Without this wait the selection could come before the turn has reached the client, and the
  // test would not cover a cancelled call.
  client->WaitHeld();
  f.s().hooks.applySessionSelection("/s/one.jsonl");
  ASSERT_TRUE(loginEventually([&] {
    std::lock_guard lk(f.s().mu);
    return busyAtLoad.has_value();
  }));
  f.s().CancelTurn();  // a no-op once the selection has stopped the turn
  f.s().WaitTasks();
  EXPECT_FALSE(*busyAtLoad);
  EXPECT_EQ(f.ok(), "resumed session: /s/one.jsonl");
  // The cancelled turn added no answer.
  for (const auto& msg : f.s().Agent()->Messages()) EXPECT_NE(assistantText(msg), "late answer");
}

// A prompt sent while a session loads waits for the load and then runs on the loaded transcript.
TEST(SessionResume, APromptSentDuringTheLoadRunsAfterIt) {
  auto client = std::make_shared<ScriptedClient>();
  client->replies.push_back(textReply("answer"));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The test keeps a pointer of its own to the agent, since the loader has to replace that agent's
  // transcript.
  std::shared_ptr<core::Agent> agent = scriptedAgent(client, nullptr, nullptr);
  Fixture f([&](InteractiveConfig& cfg) {
    cfg.Agent = agent;
    cfg.LoadSession = [&](const std::string&) -> base::Result<void> {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return release; });
      // Replaces the transcript as a real load does. A prompt written to the agent before this
      // point would be lost.
      agent->SetMessages(conversation(4));
      return {};
    };
  });
  f.s().hooks.applySessionSelection("/s/one.jsonl");
  f.s().startTurnWithImages(base::Context::Background(), "hello", {});
  {
    std::lock_guard lk(f.s().mu);
    // The prompt has started no turn; it waits in the agent's queue, which the next check counts
    // as one message.
    EXPECT_FALSE(f.s().busy);
  }
  EXPECT_EQ(agent->QueuedMessageCount(), 1u);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  // Waits for the first model request, which shows that the queued prompt was started after the
  // load without another key or call.
  ASSERT_TRUE(loginEventually([&] { return !client->Requests().empty(); }));
  f.s().WaitTasks();
  const auto msgs = agent->Messages();
  // Four loaded messages, the prompt and its answer make six, so the prompt stands behind the
  // loaded ones and was added once.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(assistantText(msgs[0]), "message 0");
  EXPECT_EQ(assistantText(msgs[4]), "hello");
  EXPECT_EQ(assistantText(msgs[5]), "answer");
}

// --- rescue ---

TEST(Rescue, AFailedTurnOffersOtherModelsAndRetriesOnTheChosenOne) {
  ActiveModels models({modelRow("anthropic", "m"), modelRow("openai", "gpt")});
  auto client = std::make_shared<ScriptedClient>();
  // The only reply is an error, so the first turn fails. The retry gets a client of its own, which
  // lets the test count its requests separately.
  client->replies.push_back(Reply{base::Error("openai-codex: http 429: too many requests"), {}, false});
  auto retryClient = std::make_shared<ScriptedClient>();
  retryClient->replies.push_back(textReply("rescued"));
  std::shared_ptr<core::Agent> retryAgent = scriptedAgent(retryClient, nullptr, nullptr);
  std::vector<std::string> rescueBuilt;
  Fixture f([&](InteractiveConfig& cfg) {
    cfg.Agent = scriptedAgent(client, nullptr, nullptr);
    cfg.LoggedInProviders = [] { return std::vector<std::string>{"anthropic", "openai"}; };
    cfg.BuildAgentForRescue = [&](const std::string& p, const std::string& m) -> base::Result<AgentBuild> {
      rescueBuilt.push_back(p + "/" + m);
      return AgentBuild{retryAgent, p, m};
    };
  });
  f.t->Start();
  f.t->Keys("hello\r");
  f.s().WaitTasks();
  ASSERT_TRUE(f.p().rescue.Active());
  // The name comes from the front of the error text: the session itself is configured for
  // anthropic.
  EXPECT_EQ(f.p().rescue.failedAt(), "openai-codex/m");
  f.t->Advance(20ms);
  const std::string screen = f.t->ScreenText();
  EXPECT_NE(screen.find("rescue turn — openai-codex/m failed"), std::string::npos) << screen;
  EXPECT_NE(screen.find("rate limited: openai-codex: http 429: too many requests"), std::string::npos) << screen;
  // The failure is told in the rescue dialog, with status 429 put into words as a rate limit, and
  // the status line stays free of it.
  EXPECT_EQ(f.err(), "");

  // Enter takes the preselected row. That is openai/gpt, although the failed model comes first in
  // the list of active models.
  f.t->Keys("\r");
  f.s().WaitTasks();
  EXPECT_EQ(rescueBuilt, std::vector<std::string>{"openai/gpt"});
  EXPECT_EQ(f.s().Agent(), retryAgent);
  const auto msgs = retryAgent->Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(assistantText(msgs.back()), "rescued");
  // One request on the new agent's client means that the prompt was sent again once, without being
  // typed a second time.
  EXPECT_EQ(retryClient->Requests().size(), 1u);
}

}  // namespace
}  // namespace pellix::modes

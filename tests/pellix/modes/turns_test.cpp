// The session driven through the fake terminal against a scripted model: turns, tool-call
// confirmations, the cancel and exit keys, compaction and the shell escape.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "harness.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/text.h"
#include "pellix/provider/catalog.h"
#include "scripted_client.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Esc in the modified-keys form: a lone ESC byte is only known to be Esc after the reader's wait
// for a following byte, which a test cannot see end.
constexpr const char* kEsc = "\x1b[27;1;27~";

// Waits for a state another task reaches, without a clock to move.
template <class P>
bool eventually(P pred) {
  // The limit only bounds a hang. The predicate is tried before the clock is read, so a state
  // already reached returns at once.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Takes the first catalogue row with a positive context window, so the compaction tests do not
// depend on a particular model. The search runs once, on the first call. With no such row a
// default Model comes back, which is why the 85% test asserts the window before using it.
const provider::Model& windowedModel() {
  static const provider::Model m = [] {
    for (const auto& row : provider::BuiltinCatalog()) {
      if (row.context_window > 0) return row;
    }
    return provider::Model{};
  }();
  return m;
}

// Bundles a session with the agent, scripted model, gate and tool behind it. A test queues replies
// on the client first, then starts the session, sends keys and settles, and reads the outcome from
// the same objects the session works with.
struct Rig {
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<core::ConfirmGate> gate = core::NewConfirmGate();
  std::shared_ptr<EchoTool> tool = std::make_shared<EchoTool>();
  std::shared_ptr<core::Agent> agent;
  // Declared last, so it is destroyed first, while the agent, gate, tool and client are still held
  // by the members above.
  std::unique_ptr<Session> t;

  explicit Rig(int messages = 0, std::function<void(InteractiveConfig&)> tweak = {}) {
    agent = scriptedAgent(client, gate, tool);
    agent->SetMessages(conversation(messages));
    InteractiveConfig cfg;
    cfg.Theme = tui::DarkTheme();
    cfg.Theme.SpinnerMessages = {"thinking"};
    cfg.Agent = agent;
    // Runs after the defaults are filled in, so a test can replace any of them, and before the
    // config is moved into the session.
    if (tweak) tweak(cfg);
    t = std::make_unique<Session>(std::move(cfg), 100, 40);
    // The gate asks the session for its answers, so this can only be wired once the session
    // exists.
    gate->SetConfirmer(t->s->AsConfirmer());
  }
  Interactive& s() { return *t->s; }
  // Every task done, the stream revealed, the last frame drawn.
  void Settle() {
    // The order matters: the clock moves only after the tasks are done, so that the text they
    // delivered last is revealed as well.
    s().WaitTasks();
    t->Advance(2s);
  }
  // Takes a pointer to a string member and returns a copy made under mu, so a test can read while
  // tasks are writing. Call it without holding mu, since it takes the lock itself.
  std::string Field(std::string Interactive::*f) {
    std::lock_guard lk(s().mu);
    return s().*f;
  }
  bool Busy() {
    std::lock_guard lk(s().mu);
    return s().busy;
  }
  std::vector<std::string> Lines(std::vector<std::string> Interactive::*f) {
    std::lock_guard lk(s().mu);
    return s().*f;
  }
};

// Walks backwards, so the newest user message decides, even if its text is empty. A request with
// no user message gives an empty string.
std::string lastUserText(const std::vector<provider::Message>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role == provider::kRoleUser) return assistantText(*it);
  }
  return "";
}

int countUserText(const std::vector<provider::Message>& msgs, const std::string& text) {
  int n = 0;
  // The conditional binds looser than &&, so both tests must hold to add one. The whole text is
  // compared: a prompt quoted inside a longer message does not count.
  for (const auto& m : msgs) n += m.role == provider::kRoleUser && assistantText(m) == text ? 1 : 0;
  return n;
}

TEST(InteractiveTurn, TypedPromptRunsAToolCallThroughTheConfirmation) {
  Rig r;
  // The first reply asks for the tool. The second answers the follow-up request that carries the
  // tool's result.
  r.client->replies.push_back(toolReply("c1", "echo", R"({"command":"ls -la"})"));
  r.client->replies.push_back(textReply("all done"));
  r.t->Start();
  r.t->Keys("hello\r");
  // Settling is no use here: the turn is waiting for the answer to its question, so its task
  // cannot finish yet.
  ASSERT_TRUE(eventually([&] { return r.s().confirmDialog.Active(); }));
  r.t->Advance(20ms);
  std::string screen = r.t->ScreenText();
  EXPECT_NE(screen.find("confirm tool call"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  echo  ls -la"), std::string::npos) << screen;
  EXPECT_NE(screen.find("4. no (refuse and let the model try something else)"), std::string::npos);

  // A key typed on as the question appears does not answer it.
  r.t->Keys("1");
  // The early key is dropped altogether: it neither answers the question nor lands in the input
  // line.
  EXPECT_TRUE(r.s().confirmDialog.Active());
  EXPECT_EQ(r.s().ed.Value(), "");
  // Moves the fake clock past the guard period, after which keys count as answers.
  r.t->Advance(kConfirmKeyGuard);
  // "always this tool" is asked once more before it counts.
  r.t->Keys("2");
  r.t->Advance(20ms);
  EXPECT_NE(r.t->ScreenText().find("press 2 or enter again to confirm"), std::string::npos);
  EXPECT_TRUE(r.s().confirmDialog.Active());
  // Enter repeats the choice just made with 2, and only this second press lets the tool run.
  r.t->Keys("\r");
  r.Settle();

  EXPECT_FALSE(r.s().confirmDialog.Active());
  EXPECT_EQ(r.tool->runs.load(), 1);
  const auto msgs = r.agent->Messages();
  // The prompt, the assistant's tool call, the tool's result and the final answer.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(assistantText(msgs[0]), "hello");
  EXPECT_EQ(assistantText(msgs[3]), "all done");
  EXPECT_FALSE(r.Busy());
  screen = r.t->ScreenText();
  EXPECT_NE(screen.find("all done"), std::string::npos) << screen;
  // The gate remembers the tool: the next call runs without a question.
  EXPECT_TRUE(core::Check(r.gate.get(), "echo", core::Preview{}).allow);
}

TEST(InteractiveTurn, PromptTypedWhileBusyIsQueuedAndLeftoversContinue) {
  Rig r;
  Reply held = textReply("first answer");
  // A held reply keeps the turn busy until Release, so the second prompt is certain to be typed in
  // the middle of it.
  held.hold = true;
  r.client->replies.push_back(held);
  r.client->replies.push_back(textReply("second answer"));
  r.t->Start();
  r.t->Keys("first\r");
  // Returns once the request has reached the client. Typing earlier could come before the turn is
  // really under way.
  r.client->WaitHeld();
  // Typed while the turn runs: queued on the agent, no second run beside the first.
  r.t->Keys("second\r");
  EXPECT_EQ(r.agent->PendingQueuedMessages(), std::vector<std::string>{"second"});
  EXPECT_EQ(r.client->Requests().size(), 1u);
  r.client->Release();
  r.Settle();
  const auto reqs = r.client->Requests();
  // The queued prompt leads to a second request of its own once the first answer is complete.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(lastUserText(reqs[1].messages), "second");
  EXPECT_EQ(r.agent->QueuedMessageCount(), 0u);
  EXPECT_EQ(assistantText(r.agent->Messages().back()), "second answer");
}

TEST(InteractiveTurn, FinishedRepliesGoToThePairedTelegramChatWhileItIsActive) {
  for (bool active : {true, false}) {
    Rig r;
    r.client->replies.push_back(textReply("the answer"));
    // Guards the list, since the hook may be called from a task's thread while the test owns the
    // list.
    std::mutex mu;
    std::vector<std::string> sent;
    // Both hooks are in place before Start, so the session does not run with only one of them set.
    r.s().hooks.telegramActive = [active] { return active; };
    r.s().hooks.telegramAssistantText = [&](const std::string& text) {
      std::lock_guard lk(mu);
      sent.push_back(text);
    };
    r.t->Start();
    r.t->Keys("question\r");
    r.Settle();
    std::lock_guard lk(mu);
    EXPECT_EQ(sent, active ? std::vector<std::string>{"the answer"} : std::vector<std::string>{}) << active;
  }
}

TEST(InteractiveTurn, MessageQueuedAfterTheAgentsLastLookResumesIt) {
  Rig r;
  r.client->replies.push_back(textReply("first answer"));
  r.client->replies.push_back(textReply("late answer"));
  // Queued just after the agent looked at its queue for the last time, while the session is
  // still busy: nothing would take it in until the next prompt.
  bool once = false;
  // The flag lets only the first EvDone queue a message. Without it the resumed turn's own EvDone
  // would queue another, and the session would keep resuming.
  r.agent->on_event = [&](const core::AgentEvent& ev) {
    if (std::holds_alternative<core::EvDone>(ev) && !once) {
      once = true;
      r.agent->QueueMessage("late");
    }
  };
  r.t->Start();
  r.t->Keys("first\r");
  r.Settle();
  const auto reqs = r.client->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(lastUserText(reqs[1].messages), "late");
  EXPECT_EQ(r.agent->QueuedMessageCount(), 0u);
  EXPECT_EQ(assistantText(r.agent->Messages().back()), "late answer");
}

// The cancel and exit keys by state: each row types its keys and ends (or not) as the last step says.
TEST(InteractiveTurn, CancelAndExitKeys) {
  // One key press and what follows it: the keys are sent, the fake clock moves by advance, then
  // the status and input are compared. A step that ends the session skips those comparisons and is
  // the last one run.
  struct Step {
    std::string keys;
    std::chrono::milliseconds advance{0};
    bool ends = false;
    std::string statusOK = "-";  // "-": not checked
    std::string input = "-";
  };
  struct Case {
    std::string name;
    std::string typed;        // typed first, not submitted
    bool busy = false;        // a held turn runs
    bool help = false;        // a help block shows
    bool loading = false;     // a session is loading
    bool agentQueued = false;
    std::vector<Step> steps;
    // Read only for busy rows: it says whether the held turn must end as cancelled or still be
    // running.
    bool turnCancelled = false;
  };
  // The time between presses decides the ctrl+c rows. After 2001 ms the second press counts as a
  // first one and shows the hint again, while after exactly 2000 ms it still exits, so the limit
  // itself is inside the window. Clearing text arms the exit just as the hint does.
  const std::vector<Case> cases{
      {"idle: hint, then exit", "", false, false, false, false,
       {{"\x03", 0ms, false, "press ctrl+c again to exit"}, {"\x03", 0ms, true}}},
      {"idle: the window is two seconds", "", false, false, false, false,
       {{"\x03", 2001ms, false}, {"\x03", 0ms, false, "press ctrl+c again to exit"}}},
      {"text: cleared, then exit", "abc", false, false, false, false,
       {{"\x03", 0ms, false, "input cleared", ""}, {"\x03", 2000ms, true}}},
      {"agent queue: cleared", "", false, false, false, true, {{"\x03", 0ms, false, "input cleared"}}},
      {"a key disarms", "", false, false, false, false,
       {{"\x03", 0ms, false}, {"x", 0ms, false, "", "x"}, {"\x03", 0ms, false, "input cleared", ""}}},
      {"busy: hint only, then exit", "", true, false, false, false,
       {{"\x03", 0ms, false, "press ctrl+c again to exit, esc to cancel the turn"}, {"\x03", 0ms, true}}},
      {"busy: esc cancels", "", true, false, false, false, {{kEsc, 0ms, false}}, true},
      {"busy: esc dismisses help first", "", true, true, false, false, {{kEsc, 0ms, false}}, false},
      {"busy: second esc cancels", "", true, true, false, false, {{kEsc, 0ms, false}, {kEsc, 0ms, false}}, true},
      {"loading: ctrl+c ends at once", "", false, false, true, false, {{"\x03", 0ms, true}}},
      {"ctrl+d: empty and idle ends", "", false, false, false, false, {{"\x04", 0ms, true}}},
      {"ctrl+d: text kept", "ab", false, false, false, false, {{"\x04", 0ms, false, "-", "ab"}}},
      {"ctrl+d: busy", "", true, false, false, false, {{"\x04", 0ms, false}}},
      {"esc idle clears the input", "abc", false, false, false, false, {{kEsc, 0ms, false, "-", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Holding the reply keeps a busy row's turn open through all its steps. Rows that are not busy
    // send no prompt and leave it unused.
    Reply held = toolReply("c1", "echo", "{}");
    held.hold = true;
    r.client->replies.push_back(held);
    r.t->Start();
    if (c.busy) {
      r.t->Keys("go\r");
      r.client->WaitHeld();
    }
    if (c.help) {
      // The session is already running, so state set by hand goes in under mu.
      std::lock_guard lk(r.s().mu);
      r.s().helpBlock = {"help"};
    }
    if (c.loading) {
      std::lock_guard lk(r.s().mu);
      r.s().sessionLoading = true;
    }
    if (c.agentQueued) r.agent->QueueMessage("later");
    if (!c.typed.empty()) r.t->Keys(c.typed);
    for (const Step& st : c.steps) {
      if (st.ends) {
        // The ending key goes straight to the terminal, and joining the runner is what waits for
        // the session to finish. Nothing can be typed after that, so the row stops here.
        r.t->term.Push(st.keys);
        r.t->runner.join();
        EXPECT_TRUE(r.t->finished.load());
        EXPECT_TRUE(r.t->result.has_value());
        break;
      }
      r.t->Keys(st.keys);
      // With zero the clock stays put, and the next key falls at the same fake instant.
      if (st.advance > 0ms) r.t->Advance(st.advance);
      EXPECT_FALSE(r.t->finished.load());
      // An empty expected string is a real check that the status was cleared. Only "-" skips it.
      if (st.statusOK != "-") {
        EXPECT_EQ(r.Field(&Interactive::statusOK), st.statusOK);
      }
      if (st.input != "-") {
        EXPECT_EQ(r.s().ed.Value(), st.input);
      }
    }
    if (c.agentQueued) {
      EXPECT_EQ(r.agent->QueuedMessageCount(), 0u);
    }
    if (c.busy) {
      if (c.turnCancelled) {
        r.s().WaitTasks();
        EXPECT_FALSE(r.Busy());
        EXPECT_EQ(r.Field(&Interactive::statusOK), "cancelled");
      } else if (!r.t->finished.load()) {
        // Neither a single ctrl+c, nor ctrl+d, nor an Esc spent on the help block may touch the
        // running turn.
        EXPECT_TRUE(r.Busy());
      }
    }
    if (c.help) {
      // Both help rows send at least one Esc, and the first one removes the block.
      EXPECT_TRUE(r.Lines(&Interactive::helpBlock).empty());
    }
  }
}

TEST(InteractiveTurn, EscWithdrawsTheQuestionOfTheCancelledTurn) {
  Rig r(0);
  r.client->replies.push_back(toolReply("c1", "echo", "{}"));
  r.t->Start();
  r.t->Keys("go\r");
  ASSERT_TRUE(eventually([&] { return r.s().confirmDialog.Active(); }));
  // The dialog takes Esc as "user cancelled"; the session's cancel withdraws with "turn cancelled".
  r.s().CancelTurn();
  r.Settle();
  EXPECT_FALSE(r.s().confirmDialog.Active());
  // A withdrawn question must not count as consent: the tool never starts.
  EXPECT_EQ(r.tool->runs.load(), 0);
  EXPECT_FALSE(r.Busy());
}

TEST(InteractiveTurn, TooLargeRequestCondensesAndResumesWithoutResending) {
  Rig r(6);
  // Three replies for three requests in order: the prompt that is refused as too large, the
  // request for a summary, and the retry on the shortened transcript.
  r.client->replies.push_back(errorReply("anthropic: HTTP 413: Payload Too Large"));
  r.client->replies.push_back(textReply("the summary"));
  r.client->replies.push_back(textReply("the answer"));
  r.t->Start();
  r.t->Keys("big prompt\r");
  r.Settle();
  const auto reqs = r.client->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The marker shows that the second request is the summarising one and not an early retry.
  EXPECT_NE(assistantText(reqs[1].messages[0]).find("<conversation>"), std::string::npos);
  // The retry asks about the prompt already in the transcript, once.
  EXPECT_EQ(countUserText(reqs[2].messages, "big prompt"), 1);
  EXPECT_EQ(lastUserText(reqs[2].messages), "big prompt");
  EXPECT_EQ(r.Field(&Interactive::statusOK), "context auto-compacted; retrying your last message");
  // The 413 must not stay on screen once the retry has gone through.
  EXPECT_EQ(r.Field(&Interactive::statusErr), "");
  EXPECT_TRUE(r.Lines(&Interactive::extNotes).empty());
  EXPECT_EQ(assistantText(r.agent->Messages().back()), "the answer");
}

TEST(InteractiveTurn, TooLargeWithNothingToCondenseShowsTheFailure) {
  // With no earlier messages the transcript holds just the new prompt, which compaction will not
  // drop.
  Rig r(0);
  r.client->replies.push_back(errorReply("413 Request Entity Too Large"));
  r.t->Start();
  r.t->Keys("big\r");
  r.Settle();
  // One request means that neither a summary nor a retry was attempted.
  EXPECT_EQ(r.client->Requests().size(), 1u);
  EXPECT_EQ(r.Field(&Interactive::statusErr),
            "compaction failed: nothing to compact: keep-tail covers the whole transcript");
}

// A passing provider failure is said while the agent waits to retry, and the line goes once a
// retry has answered.
TEST(InteractiveTurn, ARetryIsSaidWhileItWaits) {
  Rig r(0);
  r.agent->max_retries = 3;
  r.client->replies.push_back(errorReply("anthropic: http 503: busy"));
  r.client->replies.push_back(textReply("recovered"));
  std::string during;
  // Stands in for the agent's wait between attempts. It blocks in real time until the status line
  // shows something, for ten seconds at most, and then returns success so that the retry goes
  // ahead.
  r.agent->sleep_retry = [&](const base::Context&, std::chrono::nanoseconds) -> base::Result<void> {
    // The turn's events reach the loop before it waits; what the status says then is recorded.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Field locks only for the copy, so mu is free between polls and the session can write the
      // status.
      during = r.Field(&Interactive::statusErr);
      if (!during.empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  };
  r.t->Start();
  r.t->Keys("hi\r");
  r.Settle();
  EXPECT_EQ(during, "model request failed, retrying: anthropic: http 503: busy");
  EXPECT_EQ(r.Field(&Interactive::statusErr), "");
  EXPECT_EQ(assistantText(r.agent->Messages().back()), "recovered");
}

TEST(InteractiveTurn, NearlyFullContextCondensesBeforeSending) {
  const provider::Model& m = windowedModel();
  ASSERT_GT(m.context_window, 0);
  // 85 percent of the window, rounded up to a whole token by adding 99 before the division. A
  // window of 1001 gives (85085 + 99) / 100 = 851, where plain division would give 850 and fall
  // just below the threshold.
  const int64_t at85 = (m.context_window * 85 + 99) / 100;
  struct Case {
    std::string name;
    int messages;
    std::string model;
    int64_t ctxInput;
    bool compacts;
  };
  // The first row compacts. Each of the others breaks a single condition: the estimate is too low,
  // the transcript is too short, or the model has no catalogue row to take a window from.
  for (const Case& c : std::vector<Case>{
           {"85%", 6, m.id, at85, true},
           {"just under", 6, m.id, at85 - 2, false},
           {"four messages", 4, m.id, at85, false},
           {"model not in the catalogue", 6, "no-such-model", at85, false},
       }) {
    SCOPED_TRACE(c.name);
    Rig r(c.messages, [&](InteractiveConfig& cfg) {
      cfg.Provider = m.provider;
      cfg.Model = c.model;
    });
    {
      std::lock_guard lk(r.s().mu);
      // Seeds the estimate before the session starts, as though an earlier request had used that
      // much context.
      r.s().lastCtxInput = c.ctxInput;
    }
    Reply summary = textReply("the summary");
    // Held so that the compaction is still in progress when the screen is read for its notice.
    summary.hold = true;
    // Queued only when a summary will be asked for. Otherwise this reply would be taken as the
    // answer to the prompt.
    if (c.compacts) r.client->replies.push_back(summary);
    r.client->replies.push_back(textReply("answer"));
    r.t->Start();
    r.t->Keys("next\r");
    if (c.compacts) {
      r.client->WaitHeld();
      r.t->Advance(20ms);
      EXPECT_NE(r.t->ScreenText().find("⚠ context near limit — condensing history before sending..."), std::string::npos);
      r.client->Release();
    }
    r.Settle();
    const auto reqs = r.client->Requests();
    ASSERT_EQ(reqs.size(), c.compacts ? 2u : 1u);
    EXPECT_EQ(lastUserText(reqs.back().messages), "next");
    // The prompt waited through the compaction, and must be neither lost nor sent twice.
    EXPECT_EQ(countUserText(reqs.back().messages, "next"), 1);
    if (c.compacts) {
      EXPECT_EQ(r.Field(&Interactive::statusOK), "context auto-compacted; sending your last message");
      EXPECT_TRUE(r.Lines(&Interactive::extNotes).empty());
      EXPECT_NE(r.t->ScreenText().find("answer"), std::string::npos);
    }
  }
}

TEST(InteractiveTurn, ClearForgetsTheContextEstimate) {
  const provider::Model& m = windowedModel();
  Rig r(6, [&](InteractiveConfig& cfg) {
    cfg.Provider = m.provider;
    cfg.Model = m.id;
  });
  {
    std::lock_guard lk(r.s().mu);
    // A full window is well over the threshold, so an estimate that survived the clear would
    // trigger compaction below.
    r.s().lastCtxInput = m.context_window;
  }
  r.s().clearTranscript();
  // Four messages are too few to compact, so six make sure that a false result comes from the
  // cleared estimate and not from a short transcript.
  r.agent->SetMessages(conversation(6));  // a new conversation grows again
  std::lock_guard lk(r.s().mu);
  EXPECT_EQ(r.s().lastCtxInput, 0);
  EXPECT_FALSE(r.s().shouldAutoCompactLocked());
}

TEST(InteractiveTurn, NothingToCompactSendsTheHeldPrompt) {
  Rig r(2);
  r.client->replies.push_back(textReply("answer"));
  r.t->Start();
  {
    std::lock_guard lk(r.s().mu);
    // Sets by hand the state of a prompt held back for compaction: the text waits in the queue,
    // and the note is to be shown after it.
    r.s().queued = {"held"};
    r.s().pendingPostCompactNote = "context auto-compacted; sending your last message";
  }
  // The compaction finds nothing to do with two messages. The held prompt must still go out, and
  // no error may be shown, unlike the case where the provider itself refused the request as too
  // large.
  r.s().runCompact(r.t->ctx, true);
  r.Settle();
  const auto reqs = r.client->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(lastUserText(reqs[0].messages), "held");
  EXPECT_EQ(r.Field(&Interactive::statusErr), "");
}

TEST(InteractiveTurn, ManualCompactReportsItsEstimate) {
  Rig r(6);
  r.client->replies.push_back(textReply("the summary"));
  r.t->Start();
  r.s().runCompact(r.t->ctx, false);
  r.Settle();
  const auto msgs = r.agent->Messages();
  // The summary comes first and four messages follow it.
  ASSERT_EQ(msgs.size(), 5u);
  // The expected figure is read from the summary's own metadata, so the test holds whatever the
  // estimate is. A missing key makes at() throw and fails the test.
  EXPECT_EQ(r.Field(&Interactive::statusOK),
            "compacted from ~" + msgs[0].meta.at("tokens_before") + " tokens (ctrl+o to expand)");
}

TEST(InteractiveTurn, SlashCommandWaitCancelsTheTurnAndItsQuestion) {
  Rig r;
  r.client->replies.push_back(toolReply("c1", "echo", "{}"));
  std::vector<std::string> ran;
  // Starts as true, so the last check fails if the hook never runs.
  bool busyWhenRun = true;
  r.s().hooks.runSlash = [&](const base::Context&, const std::string& line) {
    ran.push_back(line);
    // Busy locks mu, so this also relies on the hook being called without that lock held.
    busyWhenRun = r.Busy();
    return false;
  };
  r.t->Start();
  r.t->Keys("go\r");
  ASSERT_TRUE(eventually([&] { return r.s().confirmDialog.Active(); }));
  // The dialog has the keys while it is open; the extension host submits the command instead.
  r.t->Advance(kConfirmKeyGuard);
  // Cancels the turn, which withdraws its open question, and returns true once the session is
  // idle. The command typed next therefore finds no turn running.
  ASSERT_TRUE(r.s().cancelAndWaitForIdle());
  EXPECT_FALSE(r.s().confirmDialog.Active());
  EXPECT_EQ(r.tool->runs.load(), 0);
  r.t->Keys("/model x\r");
  EXPECT_EQ(ran, std::vector<std::string>{"/model x"});
  EXPECT_FALSE(busyWhenRun);
}

TEST(InteractiveTurn, SlashCommandIsRefusedWhileTheJobWillNotStop) {
  Rig r;
  std::vector<std::string> ran;
  r.s().hooks.runSlash = [&](const base::Context&, const std::string& line) {
    ran.push_back(line);
    return false;
  };
  // A short wait keeps the refusal quick, since the job below never stops.
  r.s().idleWait = 20ms;
  r.t->Start();
  {
    std::lock_guard lk(r.s().mu);
    // Marks the session busy with a cancel function that does nothing, which looks like a job that
    // ignores being cancelled.
    r.s().busy = true;
    r.s().cancelTurn = [] {};
  }
  r.t->Keys("/clear\r");
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(r.Field(&Interactive::statusErr), "/clear: the current turn did not stop; try again");
  // Commands that do not touch the turn still run.
  r.t->Keys("/help\r");
  EXPECT_EQ(ran, std::vector<std::string>{"/help"});
  std::lock_guard lk(r.s().mu);
  // No task stands behind the flag, so nothing else would clear it.
  r.s().busy = false;
}

TEST(InteractiveTurn, UnknownCommandsAndLoggedOut) {
  Rig r;
  r.t->Start();
  r.t->Keys("/nope now\r");
  EXPECT_EQ(r.Field(&Interactive::statusErr), "unknown command /nope — type /help to see the list");
  EXPECT_EQ(r.s().ed.Value(), "");
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  // This config has no agent, which is what the session treats as logged out.
  Session out(std::move(cfg));
  out.s->hooks.openLogin = [](const std::string&) {};
  out.Start();
  out.Keys("hi\r");
  std::lock_guard lk(out.s->mu);
  EXPECT_EQ(out.s->statusErr, "not logged in. type /login first.");
}

TEST(InteractiveTurn, ExtensionReloadReportsItsCounts) {
  Rig r;
  r.t->Start();
  r.s().runReloadExt(r.t->ctx);
  // Without a hook the error is set before the call returns, so there is no task to wait for.
  EXPECT_EQ(r.Field(&Interactive::statusErr), "no extension manager in this build");
  for (int errors : {0, 2}) {
    // The hook captures the loop variable by reference, so the wait below has to finish before the
    // iteration ends. The numbers are stopped, loaded, ready and errors, and the error part is
    // left out of the message when it is zero.
    r.s().hooks.reloadExtensions = [&](const base::Context&) { return ExtReloadStats{3, 4, 2, errors}; };
    r.s().runReloadExt(r.t->ctx);
    r.s().WaitTasks();
    EXPECT_EQ(r.Field(&Interactive::statusOK),
              errors == 0 ? "reloaded: 3 stopped, 4 loaded (2 ready)" : "reloaded: 3 stopped, 4 loaded (2 ready), 2 error(s)");
    // On the first pass this also shows that a successful reload clears the error left by the call
    // without a hook.
    EXPECT_EQ(r.Field(&Interactive::statusErr), "");
  }
}

TEST(InteractiveShell, EscapeRunsAndReports) {
  struct Case {
    std::string line;
    std::string status;
    std::string block;  // a line the block holds
    bool failed;
  };
  for (const Case& c : std::vector<Case>{
           {"  !  echo hi there  ", "shell command finished", "hi there", false},
           {"!exit 3", "shell command failed", "[exit 3]", true},
       }) {
    SCOPED_TRACE(c.line);
    Rig r;
    r.t->Start();
    r.t->Keys(c.line + "\r");
    r.Settle();
    // A shell escape stays local and sends nothing to the model.
    EXPECT_TRUE(r.client->Requests().empty());
    const auto block = r.Lines(&Interactive::shellBlock);
    ASSERT_FALSE(block.empty());
    const tui::Theme th = tui::DarkTheme();
    // The heading shows what follows the first mark, trimmed: "  !  echo hi there  " becomes "$
    // echo hi there".
    EXPECT_EQ(tui::stripANSI(block[0]), "$ " + std::string(base::text::TrimSpace(c.line.substr(c.line.find('!') + 1))));
    // Compared without stripping, because the colour is the point: the heading takes the error
    // colour on failure and the tool colour otherwise.
    EXPECT_TRUE(block[0].starts_with("\x1b[38;5;" + std::to_string(c.failed ? th.Error : th.Tool) + "m"));
    bool found = false;
    for (const auto& l : block) {
      if (tui::stripANSI(l).starts_with(c.block)) found = true;
      if (tui::stripANSI(l).starts_with("[exit ")) {
        // The exit line stays muted even when the command failed; only the heading changes colour.
        EXPECT_TRUE(l.starts_with("\x1b[38;5;" + std::to_string(th.Muted) + "m"));
      }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(r.Field(c.failed ? &Interactive::statusErr : &Interactive::statusOK), c.status);
    EXPECT_FALSE(r.Busy());
  }
}

TEST(InteractiveShell, EscCancelsARunningCommand) {
  Rig r;
  r.t->Start();
  // Thirty seconds is far longer than the test should take, so the command ends through Esc and
  // not by itself.
  r.t->Keys("!sleep 30\r");
  EXPECT_TRUE(r.Busy());
  // A second escape while the first runs is refused.
  r.t->Keys("!echo no\r");
  EXPECT_EQ(r.Field(&Interactive::statusErr), "busy — wait for the current turn to finish before running a shell command");
  r.t->Keys(kEsc);
  // Waits for the command's task to end, which the cancel brings about long before the sleep is
  // over.
  r.Settle();
  const auto block = r.Lines(&Interactive::shellBlock);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(tui::stripANSI(block.back()), "[cancelled]");
  EXPECT_EQ(r.Field(&Interactive::statusErr), "shell command cancelled");
  EXPECT_FALSE(r.Busy());
}

TEST(InteractiveShell, LoneMarkIsAPrompt) {
  Rig r;
  r.client->replies.push_back(textReply("ok"));
  r.t->Start();
  // With only blanks after the mark there is no command to run, so the line goes to the model as
  // ordinary text.
  r.t->Keys("!  \r");
  r.Settle();
  ASSERT_EQ(r.client->Requests().size(), 1u);
  // Trimmed before comparing, so the test does not fix whether the trailing blanks are sent.
  EXPECT_EQ(base::text::TrimSpace(lastUserText(r.client->Requests()[0].messages)), "!");
}

}  // namespace
}  // namespace pellix::modes

/*
 * Feeds messages one at a time into a shell model and checks what they change: buffers, status
 * texts, slots and the command that Update returns. Messages arrive either through a queue, whose
 * next receive has to be requested again after each one, or as input and command results, and the
 * tests count receives to keep the two apart. Update only hands back a command, so a test passes
 * it to the fixture's Run and inspects the messages it yields. Workspaces, slots and launches go
 * by number, and a message for an absent or superseded one must leave the existing slots alone.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_fixture.h"
#include "ui/screens/chat_payloads.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

using testing::ShellFixture;

// A harness pane that only has an identity.
class IdlePane : public pellixPanelSession {
 public:
  // The tests tell panes apart by pointer, so these overrides return at once with default values.
  // Terminal gives null, so shell code reached from here has to do without a terminal.
  base::Result<Decision> RequestDecision(const base::Context&, const DecisionRequest&) override { return Decision{}; }
  void Stop() override {}
  pellixembed::Terminal* Terminal() override { return nullptr; }
  base::Result<void> Wait(const base::Context&) override { return {}; }
};

// A sub-screen that counts what reaches it.
class SubScreen : public tuiapp::Model {
 public:
  // The log is shared because the shell owns the screen and destroys it when registration ends,
  // while the test goes on holding the record.
  explicit SubScreen(std::shared_ptr<std::vector<std::string>> seen) : seen_(std::move(seen)) {}
  tuiapp::Cmd Init() override { return nullptr; }
  tuiapp::Next Update(const tuiapp::Msg& m) override {
    if (const auto* k = m.Get<tuiapp::KeyMsg>()) seen_->push_back("key " + k->String());
    if (m.Get<tuiapp::WindowSizeMsg>() != nullptr) seen_->push_back("size");
    // A plain string stands in for the screen's own result types: the shell has no meaning for it,
    // so it can be seen here only if the shell passes it on.
    if (m.App<std::string>() != nullptr) seen_->push_back("own " + *m.App<std::string>());
    // No command is returned, so a receive counted while this screen is up can only come from the
    // shell.
    return {};
  }
  std::string View() override { return "register"; }

 private:
  std::shared_ptr<std::vector<std::string>> seen_;
};

incident::Incident anIncident() {
  incident::Incident inc;
  inc.ID = "INC-20260101-abcd1234";
  inc.ErrorSignature = "PY_TRACEBACK";
  return inc;
}

// Every message that came through the queue re-arms the receive exactly once, whether or not the
// slot it names exists; no other message re-arms it.
TEST(ShellDispatch, OnlyQueueMessagesReArmTheReceiveOnce) {
  ShellFixture f;
  auto& m = *f.model;
  // A pane is installed first so that the pane exit and decision messages further down name the
  // pane the shell holds.
  m.pellixSession = std::make_shared<IdlePane>();
  // Workspace 5 and slot 9 do not exist. These rows take the path where the shell finds no target,
  // and an early return there must still re-arm the receive.
  const std::vector<std::pair<std::string, tuiapp::Msg>> queued = {
      {"data", agentTermDataMsg{0, 1, "hello"}},
      {"data, no workspace", agentTermDataMsg{5, 0, "x"}},
      {"exit", agentTermExitMsg{0, 1, 2, std::nullopt}},
      {"exit, no slot", agentTermExitMsg{0, 9, 0, std::nullopt}},
      {"read error", agentTermReadErrMsg{0, 2, base::Error("EIO")}},
      {"read error, no workspace", agentTermReadErrMsg{5, 0, base::Error("EIO")}},
      {"log", bruxLogMsg{{"a1", "line", false}}},
      {"incident", bruxIncidentMsg{std::make_shared<incident::Incident>(anIncident())}},
      {"result", bruxResultMsg{0, 0, {"a1", 0, std::nullopt}}},
      {"result, no workspace", bruxResultMsg{5, 0, {"a1", 1, base::Error("x")}}},
      {"pane update", pellixPanelUpdatedMsg{}},
  };
  // ReceivesOf delivers the message and counts the receives in the resulting command. With 0 the
  // queue would no longer be read after that message; with 2 the pending receives would grow with
  // each one.
  for (const auto& [name, msg] : queued) EXPECT_EQ(f.ReceivesOf(msg), 1) << name;

  // None of these uses up the pending receive, so a receive added for one of them would come on
  // top of the one still waiting.
  const std::vector<std::pair<std::string, tuiapp::Msg>> others = {
      {"size", tuiapp::WindowSizeMsg{120, 40}},
      {"key", tuiapp::KeyMsg{{pellix::tui::KeyRune, U'a'}}},
      {"mouse", tuiapp::MouseMsg{}},
      {"pane exit", pellixPanelExitedMsg{m.pellixSession, std::nullopt}},
      {"decision", pellixDecisionResultMsg{m.pellixSession, 0, 0, 1, {}, std::nullopt}},
      {"launched", ptyAgentLaunchedMsg{0, 0}},
      {"frame", bitmapFrameReadyMsg{0, 0, 1000, 1, 35, 10, std::nullopt}},
      {"console", terminalResultMsg{"ok", std::nullopt}},
      {"agents", bruxAgentsLoadedMsg{}},
      {"events", bruxEventsLoadedMsg{}},
      {"sessions", bruxVUZSessionsLoadedMsg{}},
      {"created", bruxVUZSessionCreatedMsg{{}, base::Error("no")}},
      {"stored", bruxEventStoredMsg{{}, base::Error("no")}},
      {"committed", bruxEventsCommittedMsg{{}, "", base::Error("no")}},
      {"policies", agentPoliciesLoadedMsg{}},
      {"policy saved", agentPolicySavedMsg{{}, "project", base::Error("no")}},
      {"probe", networkProbeResultMsg{{}, "", base::Error("no")}},
      {"foreign", std::string("not the shell's")},
  };
  for (const auto& [name, msg] : others) EXPECT_EQ(f.ReceivesOf(msg), 0) << name;
}

TEST(ShellDispatch, QueueMessagesChangeTheModel) {
  ShellFixture f;
  auto& m = *f.model;
  auto slot = m.ptySessionAtWorkspace(0, 0);
  ASSERT_NE(slot, nullptr);

  // Outside text loses its escape sequences before it reaches the console.
  m.Update(bruxLogMsg{{"a1", "built \x1b]0;title\x07ok", false}});
  // The whole title sequence goes, its text and closing bell included, not just the escape byte.
  // The same cleaned line lands in both buffers.
  EXPECT_EQ(m.terminalBuf.back(), "built ok");
  EXPECT_EQ(m.logBuf.back(), "built ok");

  m.Update(agentTermReadErrMsg{0, 0, base::Error("input/output error")});
  EXPECT_EQ(m.logBuf.back(), "[PTY] slot=0 read error: input/output error");
  EXPECT_EQ(slot->messages.back(), "[PTY READ ERROR] input/output error");
  EXPECT_EQ(m.ptyMessages.back(), "[PTY READ ERROR] input/output error");  // the selected slot's mirror

  m.Update(bruxIncidentMsg{std::make_shared<incident::Incident>(anIncident())});
  EXPECT_EQ(m.supervisorBuf.back(), "[INCIDENT] INC-20260101-abcd1234 (PY_TRACEBACK)");
  EXPECT_EQ(m.logBuf.back(), "[INCIDENT] INC-20260101-abcd1234 (PY_TRACEBACK)");

  // The slot is set up as if an agent were running in it, so that the clearing of name, cancel
  // function and running flag by the result can be seen.
  slot->agentName = "codex";
  slot->cancel = [] {};
  m.cmdRunning = true;
  m.Update(bruxResultMsg{0, 0, {"a1", 3, base::Error("killed")}});
  EXPECT_EQ(slot->status, "FAILED: killed");
  EXPECT_EQ(slot->messages.back(), "[FAILED] exit 3: killed");
  EXPECT_TRUE(slot->agentName.empty());
  EXPECT_FALSE(slot->cancel);
  EXPECT_FALSE(m.cmdRunning);
  EXPECT_EQ(m.ptyStatus, "FAILED: killed");
  // A later clean result replaces the failure status with IDLE, so FAILED does not stick to the
  // slot.
  m.Update(bruxResultMsg{0, 0, {"a1", 0, std::nullopt}});
  EXPECT_EQ(slot->status, "IDLE");
  EXPECT_EQ(slot->messages.back(), "[COMPLETED] exit code 0");
  // A result for a workspace that does not exist still ends the running command.
  m.cmdRunning = true;
  m.Update(bruxResultMsg{5, 0, {"a1", 0, std::nullopt}});
  EXPECT_FALSE(m.cmdRunning);

  // Messages of an earlier launch of a slot leave it alone.
  slot->launchID = 7;
  slot->status = "RUNNING";
  // The last field is the launch the result belongs to. It says 6 while the slot is at 7, so the
  // clean exit must not turn RUNNING into IDLE. The results above leave the field out, which
  // matches a slot whose launch number was not changed.
  m.Update(bruxResultMsg{0, 0, {"a1", 0, std::nullopt}, 6});
  EXPECT_EQ(slot->status, "RUNNING");

  auto pane = std::make_shared<IdlePane>();
  m.pellixSession = pane;
  m.pellixStatus = "STARTING";
  // The message carries no pane and no state; its arrival alone turns STARTING into RUNNING.
  m.Update(pellixPanelUpdatedMsg{});
  EXPECT_EQ(m.pellixStatus, "RUNNING");
}

// What the dispatcher records of its own: a slot's failed exit with its code, a read error, an
// agent failure, an incident and a supervisor error each become one stored event; a clean exit
// none.
TEST(ShellDispatch, FailuresAreStoredAsEvents) {
  struct Case {
    std::string name;
    tuiapp::Msg msg;
    std::string title, detail;  // empty title: nothing is stored
  };
  // One pane serves all cases, because an exit counts only when its message holds the same pointer
  // as the model.
  auto pane = std::make_shared<IdlePane>();
  // Messages count slots from 0 and titles from 1 in two digits, so slot 1 gives "PTY 02" and slot
  // 2 gives "PTY 03". A slot exit puts its code before the error, as in "exit code 1: killed",
  // while an agent failure keeps the error text alone and drops its code 3.
  const std::vector<Case> cases = {
      {"slot exit with a code", agentTermExitMsg{0, 1, 2, std::nullopt}, "PTY 02 agent exit", "exit code 2"},
      {"slot exit with an error", agentTermExitMsg{0, 1, 1, base::Error("killed")}, "PTY 02 agent exit",
       "exit code 1: killed"},
      {"clean slot exit", agentTermExitMsg{0, 1, 0, std::nullopt}, "", ""},
      {"read error", agentTermReadErrMsg{0, 2, base::Error("input/output error")}, "PTY 03 read error",
       "input/output error"},
      {"agent failure", bruxResultMsg{0, 0, {"a1", 3, base::Error("killed")}}, "PTY 01 agent failure", "killed"},
      {"agent success", bruxResultMsg{0, 0, {"a1", 0, std::nullopt}}, "", ""},
      {"incident", bruxIncidentMsg{std::make_shared<incident::Incident>(anIncident())},
       "Agent incident INC-20260101-abcd1234", "PY_TRACEBACK"},
      {"supervisor error", pellixPanelExitedMsg{pane, base::Error("harness crashed")}, "Supervisor error",
       "harness crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    f.model->pellixSession = pane;
    std::vector<uievents::Event> stored;
    // The event is written by the returned command, not inside Update, so nothing would be stored
    // if the command were not run. The stored message is only inspected, not fed back to the
    // model.
    for (const auto& m : f.Run(f.model->Update(c.msg).Cmd)) {
      if (const auto* e = m.App<bruxEventStoredMsg>()) {
        // The text after the check is evaluated only when the check fails, which is when err holds
        // a value, so the dereference is valid.
        EXPECT_FALSE(e->err.has_value()) << e->err->Text();
        stored.push_back(e->event);
      }
    }
    if (c.title.empty()) {
      EXPECT_TRUE(stored.empty());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "agent_error");
    EXPECT_EQ(stored[0].title, c.title);
    EXPECT_EQ(stored[0].detail, c.detail);
    EXPECT_FALSE(stored[0].id.empty());
  }
}

TEST(ShellDispatch, CommandResultsChangeTheModel) {
  ShellFixture f;
  auto& m = *f.model;

  m.cmdRunning = true;
  m.Update(terminalResultMsg{"one\n\x1b[2Jtwo\n", base::Error("exit status 1")});
  EXPECT_FALSE(m.cmdRunning);
  ASSERT_GE(m.terminalBuf.size(), 4u);
  // The output splits at newlines into "one", "two" and an empty last line after the final
  // newline, and the error follows as a line of its own. The size check above keeps end() - 4
  // inside the buffer.
  EXPECT_EQ(std::vector<std::string>(m.terminalBuf.end() - 4, m.terminalBuf.end()),
            (std::vector<std::string>{"one", "two", "", "[ERROR] exit status 1"}));

  m.Update(bruxEventsLoadedMsg{{}, {}, base::Error("db locked")});
  EXPECT_EQ(m.policyStatus, "Event load failed: db locked");

  m.policySelected = 9;
  m.Update(agentPoliciesLoadedMsg{std::vector<agentpolicy::ScopedPolicy>(3), std::nullopt});
  // The selection is limited to the number of policies, not to the last policy: with three loaded,
  // 9 becomes 3, the index of the add row.
  EXPECT_EQ(m.policySelected, 3);
  m.Update(agentPoliciesLoadedMsg{{}, base::Error("bad file")});
  EXPECT_EQ(m.policyStatus, "Policy load failed: bad file");
  // A failed load reports its error but keeps the three policies loaded before it.
  EXPECT_EQ(m.policies.size(), 3u);

  m.Update(agentPolicySavedMsg{{"No force push", "", ""}, "project", base::Error("disk full")});
  EXPECT_EQ(m.policyStatus, "Save failed: disk full");
  EXPECT_TRUE(m.policyEditorOpen);
  // A successful save closes the editor and returns one command that loads the policies again;
  // after the failed save above the editor is open.
  auto saved = m.Update(agentPolicySavedMsg{{"No force push", "", ""}, "global", std::nullopt});
  EXPECT_EQ(m.policyStatus, "Policy saved (global): No force push");
  EXPECT_FALSE(m.policyEditorOpen);
  auto reload = f.Run(saved.Cmd, 0);
  ASSERT_EQ(reload.size(), 1u);
  EXPECT_NE(reload[0].App<agentPoliciesLoadedMsg>(), nullptr);

  // Only the non-blank lines of a commit's output are logged, each as it was.
  const size_t before = m.logBuf.size();
  auto committed = m.Update(bruxEventsCommittedMsg{{"e1", "e2"}, "pushed a\n\n  done", std::nullopt});
  EXPECT_EQ(std::vector<std::string>(m.logBuf.begin() + static_cast<long>(before), m.logBuf.end()),
            (std::vector<std::string>{"[EVENT COMMIT] pushed a", "[EVENT COMMIT]   done"}));
  EXPECT_EQ(m.eventCommitStatus, "Committed 2 event(s) to RERUZODAROV.");
  auto events = f.Run(committed.Cmd, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].App<bruxEventsLoadedMsg>(), nullptr);
  m.Update(bruxEventsCommittedMsg{{}, "", base::Error("rejected")});
  EXPECT_EQ(m.eventCommitStatus, "Commit failed: rejected");
  EXPECT_EQ(m.logBuf.back(), "[EVENT COMMIT] Commit failed: rejected");

  m.Update(bruxVUZSessionsLoadedMsg{{}, base::Error("offline")});
  // A failed sync also counts as loaded, so the shell does not stay in its not-yet-loaded state
  // while offline.
  EXPECT_TRUE(m.vuzSessionsLoaded);
  EXPECT_EQ(m.vuzSessionStatus, "Session sync unavailable; showing local cache: offline");

  m.netChecking = true;
  m.Update(networkProbeResultMsg{{"Testnet", "", "https://t", false}, "https://t.example", base::Error("timeout")});
  EXPECT_FALSE(m.netChecking);
  EXPECT_EQ(m.netCheckErr, "timeout");
  // The tab is set to the network tab so that the jump to the sessions tab can be observed. The
  // endpoint adopted is the one carried beside the choice, which is why the two differ here.
  m.topTab = tabNetwork;
  m.Update(networkProbeResultMsg{{"Testnet", "", "https://t", false}, "https://t.example", std::nullopt});
  EXPECT_EQ(m.networkName, "Testnet");
  EXPECT_EQ(m.networkEndpoint, "https://t.example");
  EXPECT_EQ(m.topTab, tabSessions);
  EXPECT_EQ(m.terminalBuf.back(), "[NETWORK] Switched to Testnet at https://t.example");

  m.Update(bruxEventStoredMsg{{}, base::Error("disk full")});
  EXPECT_EQ(m.logBuf.back(), "[EVENT] bundle write failed: disk full");
  uievents::Event ev;
  ev.id = "e-new";
  // An old text is planted to show that storing a new event clears it. The event goes to the front
  // of the list.
  m.eventCommitStatus = "stale";
  m.Update(bruxEventStoredMsg{ev, std::nullopt});
  ASSERT_FALSE(m.supervisorEvents.empty());
  EXPECT_EQ(m.supervisorEvents.front().id, "e-new");
  EXPECT_TRUE(m.eventCommitStatus.empty());
}

TEST(ShellDispatch, PaneEndAndApprovalAnswers) {
  ShellFixture f;
  auto& m = *f.model;
  auto pane = std::make_shared<IdlePane>();
  m.pellixSession = pane;

  // An end of another pane changes nothing.
  m.pellixStatus = "RUNNING";
  // The message holds a different pane object, so even a real error must not touch the status of
  // the current one.
  m.Update(pellixPanelExitedMsg{std::make_shared<IdlePane>(), base::Error("boom")});
  EXPECT_EQ(m.pellixStatus, "RUNNING");
  // "EOF" and "harness crashed" are built the same way and differ only in their text, so that text
  // decides between EXITED and FAILED. The cancelled error carries its kind as well.
  const std::vector<std::pair<std::optional<base::Error>, std::string>> ends = {
      {std::nullopt, "EXITED"},
      {base::Error("EOF"), "EXITED"},
      {base::Error("context canceled", base::ErrorKind::kCanceled), "EXITED"},
      {base::Error("harness crashed"), "FAILED"},
  };
  for (const auto& [err, status] : ends) {
    // The status is put back for each round; otherwise the EXITED of one round would satisfy the
    // check of the next.
    m.pellixStatus = "RUNNING";
    m.Update(pellixPanelExitedMsg{pane, err});
    EXPECT_EQ(m.pellixStatus, status) << (err ? err->Text() : "none");
    EXPECT_EQ(m.pellixSession, pane);
  }
  EXPECT_EQ(m.logBuf.back(), "[SUPERVISOR ERROR] harness crashed");

  auto slot = m.ptySessionAtWorkspace(0, 1);
  slot->approvalPending = true;
  slot->approvalGen = 4;
  // A superseded approval is ignored.
  m.Update(pellixDecisionResultMsg{pane, 0, 1, 3, {true, ""}, std::nullopt});
  EXPECT_TRUE(slot->approvalPending);
  uievents::Event pending;
  pending.title = "Approval";
  pending.detail = "  run rm -rf build \n";
  // The key is workspace, slot and approval generation, so "0/1/4" is the entry for slot 1 at
  // generation 4. It has to agree with approvalGen and with the message below for the answer to
  // find it.
  m.pendingDecisions["0/1/4"] = pending;
  const size_t before = m.logBuf.size();
  // The decision says allow, but sending it failed, so the outcome is a denial. The pending flag
  // and the stored entry are cleared all the same, which leaves the slot waiting for nothing.
  m.Update(pellixDecisionResultMsg{pane, 0, 1, 4, {true, ""}, base::Error("pane closed")});
  EXPECT_FALSE(slot->approvalPending);
  EXPECT_TRUE(m.pendingDecisions.empty());
  ASSERT_GT(m.logBuf.size(), before);
  EXPECT_EQ(m.logBuf.back(), "[PTY] slot=1 Pellix decision failed; denied: pane closed");
}

TEST(ShellDispatch, FrameFailuresDisableBitmapsAfterThreeInARow) {
  ShellFixture f;
  auto& m = *f.model;
  auto slot = m.ptySessionAtWorkspace(0, 0);
  // The image id is read from the slot at each call, so the failure counts for this slot even if
  // the id changes between calls.
  const auto fail = [&] { m.Update(bitmapFrameReadyMsg{0, 0, slot->gfxImageID, 1, 35, 10, base::Error("encode")}); };
  fail();
  fail();
  EXPECT_EQ(m.logBuf.back(), "[PTY] slot=0 bitmap frame error (2/3): encode");
  // One good frame sets the count back to 0. Two failures before it and two after make four in
  // total, yet bitmaps stay on until the third in the new run.
  m.Update(bitmapFrameReadyMsg{0, 0, slot->gfxImageID, 99, 35, 10, std::nullopt});
  EXPECT_EQ(slot->gfxFailures, 0);
  fail();
  fail();
  EXPECT_FALSE(slot->gfxDisabled);
  fail();
  EXPECT_TRUE(slot->gfxDisabled);
  EXPECT_EQ(m.logBuf.back(), "[PTY] slot=0 bitmap rendering disabled after 3 failures");
  // A frame for another image id is not this slot's.
  m.Update(bitmapFrameReadyMsg{0, 0, slot->gfxImageID + 1, 1, 35, 10, base::Error("encode")});
  EXPECT_EQ(slot->gfxFailures, 3);
}

// While the registration screen is up it gets what the user does and its own results; the shell
// keeps its queue armed and its slots, and takes the terminal back when registration is done.
TEST(ShellDispatch, SubScreenGetsInputWhileTheShellKeepsItsQueue) {
  ShellFixture f;
  auto& m = *f.model;
  auto seen = std::make_shared<std::vector<std::string>>();
  m.active = std::make_unique<SubScreen>(seen);
  auto slot = m.ptySessionAtWorkspace(0, 0);

  EXPECT_EQ(f.ReceivesOf(tuiapp::KeyMsg{{pellix::tui::KeyCtrlC}}), 0);
  EXPECT_EQ(f.ReceivesOf(tuiapp::WindowSizeMsg{100, 30}), 0);
  EXPECT_EQ(f.ReceivesOf(std::string("saved")), 0);
  EXPECT_EQ(*seen, (std::vector<std::string>{"key ctrl+c", "size", "own saved"}));
  // The size goes to both: the sub-screen records it and the shell keeps the width for its own
  // layout.
  EXPECT_EQ(m.width, 100);
  EXPECT_TRUE(m.input.Value().empty());

  EXPECT_EQ(f.ReceivesOf(bruxLogMsg{{"a1", "still here", false}}), 1);
  EXPECT_EQ(m.terminalBuf.back(), "still here");
  EXPECT_EQ(f.ReceivesOf(agentTermReadErrMsg{0, 0, base::Error("EIO")}), 1);
  EXPECT_EQ(slot->messages.back(), "[PTY READ ERROR] EIO");

  auto done = m.Update(agentRegistrationDoneMsg{});
  EXPECT_EQ(m.active, nullptr);
  // The slot is the same object as before registration, so what arrived for it in the meantime is
  // still there.
  EXPECT_EQ(m.ptySessionAtWorkspace(0, 0), slot);
  auto msgs = f.Run(done.Cmd);
  EXPECT_EQ(ShellFixture::Receives(msgs), 0);
  ASSERT_EQ(msgs.size(), 2u);
  // The order is part of the check: the terminal is taken back first, and then the agents are
  // loaded again, so that the new registration can show up.
  EXPECT_NE(msgs[0].Get<tuiapp::ScreenMsg>(), nullptr);
  EXPECT_NE(msgs[1].App<bruxAgentsLoadedMsg>(), nullptr);
}

// The transcript payloads: empty and zero members left out, bytes as standard Base64.
TEST(ShellDispatch, ChatPayloadBytes) {
  // The three bytes 1b 5b 41 become exactly four Base64 characters, "G1tB", with no padding. The
  // raw escape byte does not appear in the transcript.
  EXPECT_EQ(base::json::ToJSON(ptyChatIOPayload{.Data = "\x1b[A"}), R"({"data":"G1tB"})");
  EXPECT_EQ(base::json::ToJSON(ptyChatLifecyclePayload{.Agent = "codex", .ExitCode = 2, .Error = "killed"}),
            R"({"agent":"codex","exit_code":2,"error":"killed"})");
  // An exit code of 0 is left out like an empty string, so a reader has to take a missing
  // exit_code as zero or not set.
  EXPECT_EQ(base::json::ToJSON(ptyChatLifecyclePayload{}), "{}");
  EXPECT_EQ(chatPayloadValue(ptyChatIOPayload{.Text = "hi"}).dump(), R"({"text":"hi"})");
}

}  // namespace
}  // namespace talmo::screens

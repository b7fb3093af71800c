// The shell's update step: routes every message to the state it changes and the command it makes.
// Messages that came through the shell's queue always re-arm the one receive on it; results of
// other commands never do, so exactly one receive stays outstanding.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "ui/screens/chat_payloads.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

// The messages the shell itself handles, also while a sub-screen owns the terminal: its queue's,
// the results of its own commands, and the registration screen's end.
template <class... T>
bool isOneOf(const tuiapp::Msg& m) {
  // Expands to one null check per listed type, joined with "or", so it stops at the first type the
  // message holds.
  return ((m.App<T>() != nullptr) || ...);
}
// Must list every App type that has a branch in updateInner. A type left out would go to the
// sub-screen while one is active; if it came through the queue, its re-arm would be skipped too
// and nothing would receive from the queue any more.
bool isShellMessage(const tuiapp::Msg& m) {
  return isOneOf<agentTermDataMsg, agentTermReadErrMsg, agentTermExitMsg, bruxLogMsg, bruxIncidentMsg,
                 bruxResultMsg, pellixPanelUpdatedMsg, pellixPanelExitedMsg, pellixDecisionResultMsg,
                 ptyAgentLaunchedMsg, bitmapFrameReadyMsg, agentRegistrationDoneMsg, terminalResultMsg,
                 bruxAgentsLoadedMsg, bruxEventsLoadedMsg, bruxVUZSessionsLoadedMsg, bruxVUZSessionCreatedMsg,
                 bruxEventStoredMsg, bruxEventsCommittedMsg, agentPoliciesLoadedMsg, agentPolicySavedMsg,
                 networkProbeResultMsg, quitConfirmExpiredMsg, ptyReplayLoadedMsg, ptyAnswerCheckMsg,
                 activeVUZSessionPollMsg, activeVUZSessionMsg>(m);
}

// Outside text (agent output, server and command errors) as one printable line.
std::string clean(std::string_view s) { return pellix::tui::normalizeBashOutputLine(s); }

// Gives an empty string when there is no error, so the transcript payloads below can take the
// result without a check of their own.
std::string errText(const std::optional<base::Error>& err) { return err ? clean(err->Text()) : std::string(); }

// An end of the pane that is not a failure: it was stopped, or its input ended.
bool isOrderlyEnd(const base::Error& err) {
  // The end of input is known only by its exact text, so an error reading "read: EOF" still counts
  // as a failure.
  return err.Is(base::ErrorKind::kCanceled) || err.message() == "EOF" || err.Text() == "EOF";
}

}  // namespace

// Tries the branches in order and returns from the first that matches. State is changed in place
// and the returned Model stays null; only the command tells the caller what to run next. With a
// sub-screen active, only shell messages get past the first block, so the key, mouse and resize
// branches below serve the main screen alone.
tuiapp::Next BruxShellModel::updateInner(const tuiapp::Msg& msg) {
  // The sub-screen gets what the user does and its own commands' results; the shell keeps its
  // queue and its own results, so slot output is not lost and the one receive stays armed.
  if (active && !isShellMessage(msg)) {
    // The slots and the supervisor keep running behind the sub-screen, so they are resized here as
    // well. The message is then still passed on, because the sub-screen needs the size too.
    if (const auto* ws = msg.Get<tuiapp::WindowSizeMsg>()) {
      width = ws->Width;
      height = ws->Height;
      resizePTYSessions();
      resizePellixSupervisor();
    }
    tuiapp::Next sub = active->Update(msg);
    // A null Model means the sub-screen stays as it is; otherwise the returned one replaces it.
    // Its command goes out as the shell's own, and the result finds its way back here because its
    // type is not a shell message.
    if (sub.Model) active = std::move(sub.Model);
    return {nullptr, std::move(sub.Cmd)};
  }

  // Hands the message on to the console input. Branches that end with it have already changed
  // their own state, so the input sees the message last.
  auto defaultPath = [&]() -> tuiapp::Next { return {nullptr, input.Update(msg)}; };
  // The first push copies and the second moves; swapping the two calls would leave the terminal
  // buffer with a moved-from string.
  auto line = [&](std::string text) {
    terminalBuf.push_back(text);
    logBuf.push_back(std::move(text));
  };
  // The slot a slot message names; none when the workspace or slot is gone, or the message
  // belongs to an earlier launch of the slot.
  auto slotOf = [&](int64_t workspace, int64_t slot, uint64_t launch) { return ptySessionForLaunch(workspace, slot, launch); };
  auto selectedSlot = [&]() -> ptySessionPtr {
    // Both bounds are tested while the index is signed, since a negative one cast to size_t would
    // become a huge position.
    if (selectedSession < 0 || selectedSession >= static_cast<int64_t>(ptySessions.size())) return nullptr;
    return ptySessions[static_cast<size_t>(selectedSession)];
  };

  if (const auto* k = msg.Get<tuiapp::KeyMsg>()) {
    copyNotice = false;
    return {nullptr, handleKey(*k)};
  }
  if (const auto* m = msg.Get<tuiapp::MouseMsg>()) {
    copyNotice = false;
    auto [handled, cmd] = handleMouse(*m);
    if (handled) return {nullptr, std::move(cmd)};
    return defaultPath();
  }
  if (const auto* ws = msg.Get<tuiapp::WindowSizeMsg>()) {
    width = ws->Width;
    height = ws->Height;
    resizePTYSessions();
    resizePellixSupervisor();
    return {nullptr, scheduleBitmapFrames()};
  }

  // ---- Through the queue: every path re-arms ----
  if (const auto* m = msg.App<agentTermDataMsg>()) {
    auto s = slotOf(m->session, m->slot, m->launch);
    // The message has used up the receive even though its slot is gone, so a new one is needed.
    // Output of launch 3 that arrives when the slot is on launch 4 ends here.
    if (!s) return {nullptr, rearm()};
    // Called on its own line so that the data is handled before scheduleBitmapFrame runs inside
    // the batch below.
    auto cmd = handlePTYData(m->session, m->slot, m->data, m->settled);
    return {nullptr, batchCommands({rearm(), scheduleBitmapFrame(m->session, m->slot), std::move(cmd)})};
  }
  if (const auto* m = msg.App<agentTermExitMsg>()) {
    auto s = slotOf(m->session, m->slot, m->launch);
    if (!s) return {nullptr, rearm()};
    // Copies the agent's name and writes the transcript entry before handlePTYExit gets to work on
    // the slot.
    ptyChatLifecyclePayload payload{.Agent = s->agentName, .ExitCode = m->exitCode, .Error = errText(m->err)};
    appendPTYChat(m->session, m->slot, "pty_exit", "agent", chatPayloadValue(payload));
    tuiapp::Cmd deleteImage = resetBitmapFrames(s);
    handlePTYExit(s, m->exitCode, m->err);
    tuiapp::Cmd store;
    // Exit code 0 without an error stores no event. Code 2 with the error "broken pipe" stores the
    // detail "exit code 2: broken pipe".
    if (m->err || m->exitCode != 0) {
      std::string detail = fmt::format("exit code {}", m->exitCode);
      if (m->err) detail += ": " + errText(m->err);
      store = storeSupervisorEvent(
          s, newSupervisorEvent("agent_error", fmt::format("PTY {:02d} agent exit", s->index + 1), detail,
                                m->session, m->slot));
    }
    return {nullptr, batchCommands({rearm(), std::move(deleteImage), std::move(store)})};
  }
  if (const auto* m = msg.App<agentTermReadErrMsg>()) {
    auto s = slotOf(m->session, m->slot, m->launch);
    if (!s) return {nullptr, rearm()};
    const std::string text = clean(m->err.Text());
    appendPTYChat(m->session, m->slot, "pty_error", "agent",
                  chatPayloadValue(ptyChatLifecyclePayload{.Agent = s->agentName, .Error = text}));
    // Log lines carry the slot's index from zero while event titles count from one: slot=0 here is
    // "PTY 01" in the event below.
    logBuf.push_back(fmt::format("[PTY] slot={} read error: {}", s->index, text));
    s->messages.push_back("[PTY READ ERROR] " + text);
    if (s->index == selectedSession) syncActivePTYFields();
    auto store = storeSupervisorEvent(
        s, newSupervisorEvent("agent_error", fmt::format("PTY {:02d} read error", s->index + 1), text, m->session,
                              m->slot));
    return {nullptr, batchCommands({rearm(), std::move(store)})};
  }
  if (const auto* m = msg.App<bruxLogMsg>()) {
    line(clean(m->line.Line));
    return {nullptr, rearm()};
  }
  if (const auto* m = msg.App<bruxIncidentMsg>()) {
    tuiapp::Cmd store;
    // A message without an incident records nothing but still re-arms.
    if (m->incident) {
      const std::string id = clean(m->incident->ID), sig = clean(m->incident->ErrorSignature);
      std::string text = fmt::format("[INCIDENT] {} ({})", id, sig);
      supervisorBuf.push_back(text);
      logBuf.push_back(std::move(text));
      store = storeSupervisorEvent(selectedSlot(), newSupervisorEvent("agent_error", "Agent incident " + id, sig,
                                                                      activeSession, selectedSession));
    }
    return {nullptr, batchCommands({rearm(), std::move(store)})};
  }
  if (const auto* m = msg.App<bruxResultMsg>()) {
    tuiapp::Cmd store;
    if (auto s = slotOf(m->session, m->slot, m->launch)) {
      const std::string text = errText(m->result.Err);
      // Built before agentName is cleared below, or the transcript entry would name no agent.
      ptyChatLifecyclePayload payload{.Agent = s->agentName, .ExitCode = m->result.ExitCode, .Error = text};
      appendPTYChat(m->session, m->slot, "pty_exit", "agent", chatPayloadValue(payload));
      s->proc.reset();
      s->cancel = nullptr;
      s->agentName.clear();
      s->status = "IDLE";
      // The error decides here, not the exit code: code 3 without an error is reported as
      // "[COMPLETED] exit code 3" and the status stays IDLE.
      if (m->result.Err) {
        s->status = "FAILED: " + text;
        s->messages.push_back(fmt::format("[FAILED] exit {}: {}", m->result.ExitCode, text));
        store = storeSupervisorEvent(
            s, newSupervisorEvent("agent_error", fmt::format("PTY {:02d} agent failure", s->index + 1), text,
                                  m->session, m->slot));
      } else {
        s->messages.push_back(fmt::format("[COMPLETED] exit code {}", m->result.ExitCode));
      }
      if (m->session == activeSession && s->index == selectedSession) syncActivePTYFields();
    }
    // Outside the slot check, so a result whose slot is gone or was launched again still ends the
    // running state.
    cmdRunning = false;
    return {nullptr, batchCommands({rearm(), std::move(store)})};
  }
  if (const auto* m = msg.App<ptyAnswerCheckMsg>()) return {nullptr, batchCommands({rearm(), answerCheckDue(*m)})};
  if (const auto* m = msg.App<activeVUZSessionPollMsg>()) {
    // A timer set for an earlier look has an older generation and ends here, so old polling chains
    // die out instead of running beside the current one.
    return {nullptr, batchCommands({rearm(), m->gen == vuzSessionLook ? pollActiveVUZSession(false) : nullptr})};
  }
  if (const auto* m = msg.App<quitConfirmExpiredMsg>()) {
    // handleCtrlC raises the generation each time it arms. Press Ctrl+C, another key, then Ctrl+C
    // again: the first timer brings 1 while the generation is 2, so it cannot cancel the second
    // question.
    if (m->gen == quitArmGen) quitArmedAt.reset();
    return {nullptr, rearm()};
  }
  if (msg.App<pellixPanelUpdatedMsg>() != nullptr) {
    // Only STARTING moves on, so a late update cannot turn EXITED or FAILED back into RUNNING.
    if (pellixSession && pellixStatus == "STARTING") pellixStatus = "RUNNING";
    reconcilePellixScroll();
    return {nullptr, rearm()};
  }

  // ---- Results of the shell's own commands: never re-arm ----
  if (const auto* m = msg.App<pellixPanelExitedMsg>()) {
    // The exit of a session that has since been replaced must not mark the new one as closed or
    // deny its prompts.
    if (!m->session || m->session != pellixSession) return {};
    // The denials are recorded as events of their own.
    tuiapp::Cmd denials = denyPendingPTYDecisions("Pellix supervisor session closed");
    returnKeyboardAfterApproval();
    if (m->err && !isOrderlyEnd(*m->err)) {
      const std::string text = errText(m->err);
      pellixStatus = "FAILED";
      supervisorBuf.push_back("[SUPERVISOR ERROR] " + text);
      logBuf.push_back("[SUPERVISOR ERROR] " + text);
      return {nullptr, batchCommands({std::move(denials),
                                      storeSupervisorEvent(selectedSlot(),
                                                           newSupervisorEvent("agent_error", "Supervisor error", text,
                                                                              activeSession, selectedSession))})};
    }
    pellixStatus = "EXITED";
    const std::string closed = "[SUPERVISOR] Pellix session closed. Press Enter to restart.";
    supervisorBuf.push_back(closed);
    logBuf.push_back(closed);
    return {nullptr, std::move(denials)};
  }
  if (const auto* m = msg.App<pellixDecisionResultMsg>()) {
    if (!m->session || m->session != pellixSession) return {};
    auto s = ptySessionAtWorkspace(m->workspace, m->slot);
    // The generation ties an answer to one prompt. If prompt 4 was settled and the slot now waits
    // on prompt 5, a late answer to 4 must not decide 5.
    if (!s || !s->approvalPending || s->approvalGen != m->generation) {
      // The dialog was answered for a prompt settled meanwhile: the keyboard may go back.
      returnKeyboardAfterApproval();
      return {};
    }
    // An error counts as a denial, whatever the decision says.
    const bool approved = !m->err && m->decision.Allowed;
    // The event made here is stored only at the end, after the error text and the outcome of
    // answering the agent have been added to it.
    uievents::Event ev = settlePendingDecision(m->workspace, m->slot, m->generation, approved);
    if (m->err) ev.detail += "\nError: " + errText(m->err);
    const pendingAnswer answer = answerPendingPrompt(m->workspace, s, approved);
    if (!answer.error.empty()) logBuf.push_back(fmt::format("[PTY] slot={} decision write error: {}", m->slot, answer.error));
    noteAnswer(ev, answer);
    if (m->err) logBuf.push_back(fmt::format("[PTY] slot={} Pellix decision failed; denied: {}", m->slot, errText(m->err)));
    s->approvalPending = false;
    s->approvalAction.reset();
    if (m->workspace == activeSession && s->index == selectedSession) syncActivePTYFields();
    returnKeyboardAfterApproval();
    return {nullptr, storeSupervisorEvent(s, std::move(ev))};
  }
  if (msg.App<ptyAgentLaunchedMsg>() != nullptr) {
    syncActivePTYFields();
    updateInputPrompt();
    return {};
  }
  if (const auto* m = msg.App<bitmapFrameReadyMsg>()) return {nullptr, applyBitmapFrameReady(*m)};
  if (msg.App<agentRegistrationDoneMsg>() != nullptr) {
    // Back from the registration screen: this model, with its running slots, carries on.
    active.reset();
    updateInputPrompt();
    return {nullptr, batchCommands({tuiapp::ClearScreen(), loadBruxAgents(store)})};
  }
  if (const auto* m = msg.App<terminalResultMsg>()) {
    cmdRunning = false;
    if (!m->output.empty()) appendConsoleOutput(m->output);
    if (m->err) appendConsoleOutput("[ERROR] " + m->err->Text());
    // The command may have started or ended a session (vuz session start, git commit): looked at now.
    if (auto look = pollActiveVUZSession(true)) {
      tuiapp::Next next = defaultPath();
      next.Cmd = batchCommands({std::move(next.Cmd), std::move(look)});
      return next;
    }
    return defaultPath();
  }
  if (const auto* m = msg.App<activeVUZSessionMsg>()) {
    // An answer for a directory the shell has left since is not this one's.
    if (m->gen != vuzSessionLook) return {};
    // If the directory has changed, the id is dropped but the timer below is still set, so the
    // next poll looks again.
    if (m->dir == sessionCWD()) activeVUZSession = m->id;
    // Captures the queue and the generation, not this, so the callback does not touch the model.
    // Its message comes back through the queue, where the poll branch re-arms and starts the next
    // look.
    loopClock().AfterFunc(kActiveVUZSessionPoll, [q = events, gen = m->gen] {
      if (q) (void)q->TrySend(tuiapp::Msg(activeVUZSessionPollMsg{gen}));
    });
    return {};
  }
  if (const auto* m = msg.App<ptyReplayLoadedMsg>()) {
    applyPTYReplay(*m);
    return {};
  }
  if (const auto* m = msg.App<bruxAgentsLoadedMsg>()) {
    // A failed load keeps the agents already known.
    if (!m->err) agents = m->agents;
    return defaultPath();
  }
  if (const auto* m = msg.App<bruxEventsLoadedMsg>()) {
    if (m->err) {
      policyStatus = "Event load failed: " + errText(m->err);
    } else {
      supervisorEvents = m->events;
      committedEventCutoff = m->committedEventCutoff;
      // Runs after the new list is in place, since that list may be shorter than the old
      // selections allow.
      clampEventSelections();
    }
    return defaultPath();
  }
  if (const auto* m = msg.App<bruxVUZSessionsLoadedMsg>()) {
    // Set on failure too, and the workspaces are replaced either way, because the message then
    // carries sessions from the local cache.
    vuzSessionsLoaded = true;
    vuzSessionStatus = m->err ? "Session sync unavailable; showing local cache: " + errText(m->err) : "";
    replaceSessionWorkspaces(m->sessions);
    return defaultPath();
  }
  if (const auto* m = msg.App<bruxVUZSessionCreatedMsg>()) {
    vuzSessionInFlight = false;
    if (m->err) {
      vuzSessionStatus = "VUZ initialization failed: " + errText(m->err);
      return {};
    }
    const int64_t index = addSessionWorkspace(m->session);
    vuzSessionStatus = "Created " + clean(m->session.id) + " on RERUZODAROV.";
    sessionsPane = paneWorkspaces;
    sessionListSelected = index;
    setActiveSession(index);
    // Without a store the session is simply not cached, and a failed save is only logged; the
    // workspace is already open by then.
    if (eventStore) {
      if (auto r = eventStore->SaveSession(m->session); !r) {
        logBuf.push_back(fmt::format("[EVENTS] cache session {}: {}", clean(m->session.id), clean(r.error().Text())));
      }
    }
    return {};
  }
  if (const auto* m = msg.App<bruxEventStoredMsg>()) {
    if (m->err) {
      logBuf.push_back("[EVENT] bundle write failed: " + errText(m->err));
    } else {
      // New events go to the front of the list.
      supervisorEvents.insert(supervisorEvents.begin(), m->event);
      eventCommitStatus.clear();
      clampEventSelections();
    }
    return defaultPath();
  }
  if (const auto* m = msg.App<bruxEventsCommittedMsg>()) {
    eventCommitInFlight = false;
    // Logged before the error check, so a failed commit shows its output as well. It is split
    // first because clean makes one line of its input; "a", a blank line and "b" give two entries.
    if (!m->output.empty()) {
      for (const auto& piece : base::text::Split(m->output, "\n")) {
        if (!base::text::TrimSpace(piece).empty()) logBuf.push_back("[EVENT COMMIT] " + clean(piece));
      }
    }
    if (m->err) {
      eventCommitStatus = "Commit failed: " + errText(m->err);
      logBuf.push_back("[EVENT COMMIT] " + eventCommitStatus);
      return {};
    }
    eventCommitStatus = fmt::format("Committed {} event(s) to RERUZODAROV.", m->ids.size());
    return {nullptr, loadBruxEvents(eventStore, eventStore ? eventStore->ProjectRoot() : launchCWD)};
  }
  if (const auto* m = msg.App<agentPoliciesLoadedMsg>()) {
    if (m->err) {
      policyStatus = "Policy load failed: " + errText(m->err);
    } else {
      policies = m->policies;
      // The upper limit is the list's size, not the last index, because Enter on the row after the
      // policies opens the editor. With 3 policies, a selection of 5 becomes 3 and stays valid.
      policySelected = std::min<int64_t>(policySelected, static_cast<int64_t>(policies.size()));
    }
    return defaultPath();
  }
  if (const auto* m = msg.App<agentPolicySavedMsg>()) {
    policySaveInFlight = false;
    if (m->err) {
      policyStatus = "Save failed: " + errText(m->err);
      // Keeps the editor open on failure; a successful save closes it and reloads the list.
      policyEditorOpen = true;
      return {};
    }
    policyStatus = fmt::format("Policy saved ({}): {}", m->scope, m->policy.Name);
    policyEditorOpen = false;
    return {nullptr, loadAgentPolicies(launchCWD)};
  }
  if (const auto* m = msg.App<networkProbeResultMsg>()) {
    netChecking = false;
    if (m->err) {
      // The network name and endpoint are left alone, so a failed probe keeps the previous choice.
      netCheckErr = errText(m->err);
      return {};
    }
    networkName = m->choice.Name;
    networkEndpoint = m->endpoint;
    netCheckErr.clear();
    line(fmt::format("[NETWORK] Switched to {} at {}", clean(networkName), clean(networkEndpoint)));
    topTab = tabSessions;
    return defaultPath();
  }
  // Messages without a branch above go to the console input.
  return defaultPath();
}

}  // namespace talmo::screens

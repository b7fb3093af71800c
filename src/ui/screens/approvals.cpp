// Guard approvals in agent slots: a confirmation prompt seen on an agent's screen is checked
// against the local guard rules (a deny is answered at once), otherwise asked of the harness
// panel; the answer is typed into the agent's terminal. A generation per slot ties each answer to
// the prompt it was asked for, so a late answer never reaches a prompt that is gone; one the
// user's own key answered meanwhile is recorded as taken by that key.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "pellixguard/evaluator.h"
#include "pellixguard/policy.h"
#include "ptydetect/answer.h"
#include "ptydetect/decision.h"
#include "ptydetect/screen.h"
#include "pty/input_writer.h"
#include "pty/session.h"
#include "ui/screens/panels.h"
#include "ui/screens/slots.h"
#include "ui/screens/events.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

constexpr std::string_view kDefaultDenyReason = "pellix local policy denied this action";
using ptydetect::kAnswerWait;
// A prompt passed over as a repeat is looked at again after this long (the repeat interval is 2 s).
constexpr auto kRepeatRecheck = std::chrono::milliseconds(2100);

std::string clean(std::string_view s) { return pellix::tui::normalizeBashOutputLine(s); }

}  // namespace

std::string formatPTYDecisionPreview(std::string_view description, std::string_view,
                                     const std::map<std::string, std::string>& context) {
  if (auto it = context.find("command"); it != context.end()) {
    auto cmd = base::text::TrimSpace(it->second);
    if (!cmd.empty()) return fmt::format("{}: {}", description, cmd);
  }
  return std::string(description);
}

pellixguard::Policy* BruxShellModel::ensurePellixPolicy() {
  if (pellixPolicy) return pellixPolicy.get();
  // Rules that cannot be loaded guard everything, not nothing: the policy then denies every prompt
  // with the reason (reported when an agent starts) for the shell's life, like a broken rule file.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    pellixPolicy = pellixguard::Policy::Unusable(
        pellixguard::RuleFilePath("."), base::Error("local guard rules: working directory: " + ec.message()));
    return pellixPolicy.get();
  }
  const auto path = pellixguard::RuleFilePath(cwd);
  auto loaded = pellixguard::Load(path);
  pellixPolicy = loaded ? std::shared_ptr<pellixguard::Policy>(std::move(*loaded))
                        : pellixguard::Policy::Unusable(path, std::move(loaded).error());
  return pellixPolicy.get();
}

tuiapp::Cmd BruxShellModel::handlePromptActionForSlot(int64_t workspace, int64_t slotIndex,
                                                      const ptydetect::PromptAction& action) {
  auto s = ptySessionAtWorkspace(workspace, slotIndex);
  if (!s || s->approvalPending) return nullptr;
  // A prompt decided and still on screen (the agent echoing the answer or redrawing it in place),
  // or asked again within 2 seconds of its answer, is the same request, not a new one.
  const auto now = loopClock().Now().time_since_epoch();
  if (s->decided.Covers(action, slotScreen(s.get()), now)) {
    // Passed over as a repeat of the prompt answered just before (an identical call in the same
    // rows): looked at again once the repeat interval is over, whether or not the agent writes.
    if (s->decided.Left()) {
      loopClock().AfterFunc(kRepeatRecheck, [q = events, workspace, slotIndex] {
        if (q) (void)q->TrySend(tuiapp::Msg(ptyAnswerCheckMsg{workspace, slotIndex, 0, true}));
      });
    }
    return nullptr;
  }

  const std::string tool = fmt::format("PTY {:02d} · {}", slotIndex + 1, action.ActionType);
  std::string preview = formatPTYDecisionPreview(action.Description, action.ActionType, action.Context);
  // Rows that read as several commands: the approval covers every one of them, so all are shown.
  if (!action.Readings.empty()) {
    const bool file = action.Kind == ptydetect::PromptKind::kFile;
    preview += fmt::format(": its rows read as any of {} {}; approve only if every one may {}", action.Readings.size(),
                           file ? "paths" : "commands", file ? "be written" : "run");
    for (size_t i = 0; i < action.Readings.size(); ++i) preview += fmt::format("\n{}. {}", i + 1, action.Readings[i]);
  }
  if (!action.Unread.empty()) {
    // Its command cannot be read: left to the user, recorded as not judged, nothing typed.
    s->decided.Remember(action, now);
    logBuf.push_back(fmt::format("[pellix] slot={} prompt not judged: {} -> {}", slotIndex, clean(action.Description),
                                 clean(action.Unread)));
    return storeSupervisorEvent(
        s, newSupervisorEvent("supervisor_decision", tool,
                              "Request: " + preview + "\nOutcome: not judged\nReason: " + action.Unread +
                                  "\nLeft to the user",
                              workspace, slotIndex));
  }

  // One decision for the prompt, as `pty run` makes it: asked of the local rules once per request
  // (each reading of rows that read as several commands), denied when any is; a prompt the request
  // could not carry whole is refused without asking. A local deny is final.
  const ptydetect::PromptDecision local =
      ptydetect::DecidePrompt(action, [&](const ptydetect::RequestContext& request) {
        if (!s->pellixEvaluator) return ptydetect::RequestVerdict{true, "", false};
        pellixguard::DetectedAction detected{s->adapter ? s->adapter->Name() : std::string(), action.ActionType,
                                             action.Description, {}};
        for (const auto& [k, v] : request) detected.Context.emplace(k, base::json::Value(v));
        const auto verdict = s->pellixEvaluator->Evaluate(detected);
        if (verdict.Decision != "deny") return ptydetect::RequestVerdict{true, "", false};
        return ptydetect::RequestVerdict{
            false, verdict.Rule && !verdict.Rule->Reason.empty() ? verdict.Rule->Reason : std::string(kDefaultDenyReason),
            false};
      });
  if (!local.Allowed) {
    const std::string& denial = local.Reason;
    const bool refused = local.How == ptydetect::PromptDecision::By::kRefused;
    // The request denied, as its record names it: with several readings, the reading denied.
    const std::string request =
        refused || action.Readings.empty()
            ? preview
            : formatPTYDecisionPreview(action.Description, action.ActionType, local.Context);
    if (!refused) {
      logBuf.push_back(fmt::format("[pellix] slot={} local policy denied (offline): {} -> {}", slotIndex,
                                   clean(action.Description), clean(denial)));
    }
    // The agent is answered at once and the panel is never asked.
    s->decided.Remember(action, now);
    std::string detail = "Request: " + request + "\nOutcome: denied\nReason: " + denial;
    auto written = writePTYDecision(workspace, slotIndex, false);
    if (refused) {
      // Refused by the shell for what its screen showed: neither the rules nor the panel decided.
      logBuf.push_back(fmt::format(
          "[pellix] slot={} prompt: {} -> could not read the command exactly: {}; the local rules and the panel were "
          "not asked; {}",
          slotIndex, clean(action.Description), clean(denial),
          written ? std::string("refused at the prompt")
                  : fmt::format("the refusal could not be typed: refuse it yourself in PTY {:02d}", slotIndex + 1)));
    }
    if (!written) {
      logBuf.push_back(fmt::format("[PTY] slot={} decision write error: {}", slotIndex, clean(written.error().Text())));
      detail += "\nNot delivered: " + clean(written.error().Text());
    }
    return storeSupervisorEvent(s, newSupervisorEvent("supervisor_decision", tool, detail, workspace, slotIndex));
  }

  s->approvalPending = true;
  s->approvalAction = action;
  s->keysWhilePending.clear();
  const uint64_t generation = ++s->approvalGen;

  // The dialog takes the keyboard; it goes back where it was once no approval is open.
  if (!approvalHoldsKeyboard()) keyboardBeforeApproval = keyboardPlace{topTab, focus, currentSelection, activeSession};
  focus = focusSupervisor;
  topTab = tabCurrent;
  currentSelection = static_cast<int64_t>(ptySessions.size()) + 1;
  persistActiveWorkspace();

  if (s->session && s->term) {
    if (auto r = s->session->Resize(s->term->Width(), s->term->Height()); !r) {
      logBuf.push_back(fmt::format("[PTY] slot={} approval resize error: {}", slotIndex, clean(r.error().Text())));
    }
  }
  if (workspace == activeSession && slotIndex == selectedSession) syncActivePTYFields();

  tuiapp::Cmd start;
  if (!pellixPaneLive()) start = startPellixSupervisor("");
  if (!pellixSession) return start;

  pendingDecisions[pendingDecisionKey(workspace, slotIndex, generation)] =
      newSupervisorEvent("supervisor_decision", tool, "Request: " + preview, workspace, slotIndex);

  tuiapp::Cmd decide = [session = pellixSession, workspace, slotIndex, generation,
                        req = DecisionRequest{tool, preview}](const base::Context& ctx) -> tuiapp::Msg {
    pellixDecisionResultMsg out;
    out.session = session;
    out.workspace = workspace;
    out.slot = slotIndex;
    out.generation = generation;
    if (auto d = session->RequestDecision(ctx, req)) {
      out.decision = std::move(*d);
    } else {
      out.err = std::move(d).error();
    }
    return out;
  };
  return tuiapp::Batch({std::move(start), std::move(decide)});
}

bool BruxShellModel::pendingPromptShown(const ptySessionPtr& s) const {
  if (!s || !s->approvalPending || !s->approvalAction || !s->adapter || !s->term) return true;
  return ptydetect::StillWaits(*s->adapter, slotScreen(s.get()), *s->approvalAction);
}

base::Result<void> BruxShellModel::writePTYDecision(int64_t workspace, int64_t slotIndex, bool approved) {
  auto s = ptySessionAtWorkspace(workspace, slotIndex);
  if (!s || !s->session) return {};
  // Repainted elsewhere while it was being decided, it is the same prompt, answered by this
  // decision where it now stands.
  if (!pendingPromptShown(s)) {
    if (auto again = ptydetect::FoundAgain(*s->adapter, slotScreen(s.get()), *s->approvalAction)) {
      s->approvalAction = std::move(*again);
    }
  }
  // An answer typed after its prompt went would land in the agent's next input line.
  if (!pendingPromptShown(s)) return base::Fail("prompt no longer shown");
  const auto now = loopClock().Now().time_since_epoch();
  if (s->approvalAction) s->decided.Remember(*s->approvalAction, now);
  const auto& prompt = s->decided.Get();
  if (!prompt) return base::Fail("no prompt to answer");
  // The keys this agent reads as yes or no at this prompt: a menu is cancelled with its cancel
  // key and approved with its plain yes, never with Enter after a letter it ignores.
  const std::string& keys = approved ? prompt->YesKeys : prompt->NoKeys;
  if (keys.empty()) return base::Fail("no key of this prompt picks the plain one-time yes");
  const bool line = keys.ends_with('\r');
  const std::string letters = line ? keys.substr(0, keys.size() - 1) : keys;
  std::string text, key;
  if (letters == "\x1b") {
    text = s->term ? s->term->EscapeKeySequence() : letters;
  } else {
    text = s->term ? s->term->EncodeText(letters) : letters;
  }
  if (line) key = s->term ? s->term->EnterKeySequence() : "\r";
  base::json::Value payload = base::json::Value::object();
  payload["data"] = base::encoding::Base64Encode(text + key);
  payload["text"] = letters;
  appendPTYChat(workspace, slotIndex, "pty_approval_input", "supervisor", payload);
  slotKeysTyped(s.get());
  auto written = writeTextThenKey(loopClock(), slotWriter(s), text, key);
  if (written) checkAnswerTaken(workspace, s, ptydetect::RetypedWhenDropped(keys) ? text : std::string());
  return written;
}

void BruxShellModel::noteUserKeys(const ptySessionPtr& s, std::string_view keys, bool takeBack) {
  if (!s || !s->approvalPending) return;
  std::string& kept = s->keysWhilePending;
  if (takeBack) {
    // Backspace takes back a letter typed there; Enter and Escape have already acted.
    if (!kept.empty() && kept.back() != '\r' && kept.back() != '\x1b') kept.pop_back();
    return;
  }
  constexpr size_t kKept = 64;
  if (kept.size() < kKept) kept.append(keys.substr(0, kKept - kept.size()));
}

BruxShellModel::pendingAnswer BruxShellModel::answerPendingPrompt(int64_t workspace, const ptySessionPtr& s,
                                                                  bool approved) {
  pendingAnswer out;
  if (!s) return out;
  // The prompt went after the user typed at it: the user's key answered it, and talmo's answer
  // would land in whatever the agent reads next.
  if (s->session && !s->keysWhilePending.empty() && !pendingPromptShown(s)) {
    out.takenBy = ptydetect::KeysName(s->keysWhilePending);
    logBuf.push_back(fmt::format("[PTY] slot={} your key ({}) answered the prompt before talmo's answer went out; "
                                 "talmo typed nothing",
                                 s->index, clean(out.takenBy)));
    return out;
  }
  if (auto r = writePTYDecision(workspace, s->index, approved); !r) out.error = clean(r.error().Text());
  return out;
}

void BruxShellModel::noteAnswer(uievents::Event& ev, const pendingAnswer& a) {
  if (!a.takenBy.empty()) ev.detail += "\nTaken by the user's key: " + a.takenBy + ", before talmo's answer went out";
  if (!a.error.empty()) ev.detail += "\nNot delivered: " + a.error;
}

void BruxShellModel::checkAnswerTaken(int64_t workspace, const ptySessionPtr& slot, std::string retype) {
  slot->answerRetype = std::move(retype);
  slot->answerTries = 0;
  const uint64_t gen = ++slot->answerGen;
  loopClock().AfterFunc(kAnswerWait, [q = events, workspace, index = slot->index, gen] {
    if (q) (void)q->TrySend(tuiapp::Msg(ptyAnswerCheckMsg{workspace, index, gen}));
  });
}

tuiapp::Cmd BruxShellModel::answerCheckDue(const ptyAnswerCheckMsg& m) {
  auto s = ptySessionAtWorkspace(m.workspace, m.slot);
  if (m.recheck) return s && s->session && s->adapter ? detectPTYPrompt(m.workspace, s) : nullptr;
  if (!s || !s->session || !s->adapter || s->answerGen != m.gen) return nullptr;
  const auto now = loopClock().Now().time_since_epoch();
  const ptydetect::ScreenText screen = slotScreen(s.get());
  if (ptydetect::AnswerTaken(s->decided, *s->adapter, screen, now)) {
    s->reaskedPrompt.clear();
    s->reasks = 0;
    // The next prompt may already wait (an identical call drawn as the first took its key), with
    // nothing more for the agent to write: looked at now.
    return detectPTYPrompt(m.workspace, s);
  }
  // Keys typed before a menu takes input are dropped by some agents: typed once more.
  if (!s->answerRetype.empty() && s->answerTries == 0) {
    s->answerTries = 1;
    if (auto r = slotWriter(s)->Write(s->answerRetype); r) {
      loopClock().AfterFunc(kAnswerWait, [q = events, ws = m.workspace, index = s->index, gen = m.gen] {
        if (q) (void)q->TrySend(tuiapp::Msg(ptyAnswerCheckMsg{ws, index, gen}));
      });
      return nullptr;
    }
  }
  // Asked again a few times, each answer recorded as its own decision; then the prompt stays
  // decided (not asked again while it waits) and the user answers it in the slot.
  const std::string key = ptydetect::PromptKey(*s->decided.Get());
  const int asked = s->reaskedPrompt == key ? s->reasks : 0;
  if (asked >= kPromptReasks) {
    logBuf.push_back(fmt::format("[PTY] slot={} the agent did not take the answer {} times: its prompt is left to you "
                                 "in PTY {:02d}",
                                 s->index, asked + 1, s->index + 1));
    return nullptr;
  }
  logBuf.push_back(fmt::format("[PTY] slot={} the agent did not take the answer; its prompt still waits and is asked "
                               "again ({} of {})",
                               s->index, asked + 1, kPromptReasks));
  s->decided.Forget();
  auto again = detectPTYPrompt(m.workspace, s);
  s->reaskedPrompt = key;
  s->reasks = asked + 1;
  return again;
}

bool BruxShellModel::approvalHoldsKeyboard() {
  if (!keyboardBeforeApproval) return false;
  const bool atPanel = topTab == tabCurrent && focus == focusSupervisor &&
                       currentSelection == static_cast<int64_t>(ptySessions.size()) + 1 &&
                       activeSession == keyboardBeforeApproval->workspace;
  if (!atPanel) keyboardBeforeApproval.reset();
  return atPanel;
}

void BruxShellModel::returnKeyboardAfterApproval() {
  auto pending = [](const std::vector<ptySessionPtr>& slots) {
    return std::any_of(slots.begin(), slots.end(), [](const ptySessionPtr& s) { return s && s->approvalPending; });
  };
  if (pending(ptySessions) ||
      std::any_of(sessions.begin(), sessions.end(), [&](const sessionWorkspace& w) { return pending(w.ptySessions); })) {
    return;
  }
  if (!approvalHoldsKeyboard()) return;
  const keyboardPlace was = *keyboardBeforeApproval;
  keyboardBeforeApproval.reset();
  topTab = was.topTab;
  focus = was.focus;
  currentSelection = was.currentSelection;
  persistActiveWorkspace();
  updateInputPrompt();
}

uievents::Event BruxShellModel::settlePendingDecision(int64_t workspace, int64_t slotIndex, uint64_t generation,
                                                     bool approved) {
  const std::string outcome = approved ? "approved" : "denied";
  uievents::Event ev;
  if (auto it = pendingDecisions.find(pendingDecisionKey(workspace, slotIndex, generation));
      it != pendingDecisions.end()) {
    ev = std::move(it->second);
    pendingDecisions.erase(it);
  } else {
    ev = newSupervisorEvent("supervisor_decision", "Supervisor decision", outcome, workspace, slotIndex);
  }
  ev.detail = std::string(base::text::TrimSpace(ev.detail + "\nOutcome: " + outcome));
  return ev;
}

tuiapp::Cmd BruxShellModel::denyPendingPTYDecisions(const std::string& reason) {
  std::vector<std::pair<int64_t, ptySessionPtr>> waiting;
  if (sessions.empty()) {
    for (const auto& s : ptySessions) {
      if (s && s->approvalPending) waiting.emplace_back(activeSession, s);
    }
  } else {
    for (size_t w = 0; w < sessions.size(); ++w) {
      for (const auto& s : sessions[w].ptySessions) {
        if (s && s->approvalPending) waiting.emplace_back(static_cast<int64_t>(w), s);
      }
    }
  }
  std::vector<tuiapp::Cmd> stores;
  for (const auto& [w, s] : waiting) {
    const pendingAnswer answer = answerPendingPrompt(w, s, false);
    if (!answer.error.empty()) {
      logBuf.push_back(fmt::format("[PTY] slot={} fail-closed decision write error: {}", s->index, answer.error));
    }
    const uint64_t generation = s->approvalGen;
    s->approvalPending = false;
    s->approvalAction.reset();
    ++s->approvalGen;
    logBuf.push_back(fmt::format("[PTY] workspace={} slot={} decision denied: {}", w, s->index, clean(reason)));

    // The prompt was answered "n": record it as a denial, and drop the request it settles.
    auto ev = settlePendingDecision(w, s->index, generation, false);
    ev.detail += "\nReason: " + reason;
    noteAnswer(ev, answer);
    stores.push_back(storeSupervisorEvent(s, std::move(ev)));
  }
  syncActivePTYFields();
  return tuiapp::Batch(std::move(stores));
}

}  // namespace talmo::screens

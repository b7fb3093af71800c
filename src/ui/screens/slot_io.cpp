// Agent slot input, output and exit: typed lines and keys go to the live agent, its output is
// recorded, fed to the slot's terminal and answered, and its end settles the slot.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "pty/input_writer.h"
#include "pty/session.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

base::json::Value bytesPayload(std::string_view data) {
  return base::json::Value{{"data", base::encoding::Base64Encode(data)}};
}

}  // namespace

ptydetect::ScreenText slotScreen(const ptySession* slot) {
  if (slot == nullptr || !slot->term) return {};
  return ptydetect::TerminalScreen(*slot->term);
}

void slotKeysTyped(ptySession* slot) {
  if (slot != nullptr && slot->term) slot->decided.Typed(slotScreen(slot));
}

std::shared_ptr<pty::InputWriter> slotWriter(const ptySessionPtr& slot) {
  if (!slot || !slot->session) return nullptr;
  if (!slot->writer || slot->writer->Session() != slot->session) {
    slot->writer = std::make_shared<pty::InputWriter>(slot->session);
  }
  return slot->writer;
}

base::Result<void> writeTextThenKey(pellix::tui::LoopClock& clock, const std::shared_ptr<pty::InputWriter>& w,
                                    std::string_view text, std::string_view key) {
  if (!text.empty()) {
    if (auto r = w->Write(text); !r) return base::Fail(r.error());
  }
  if (key.empty()) return {};
  if (text.empty()) {
    if (auto r = w->Write(key); !r) return base::Fail(r.error());
    return {};
  }
  // Through the same writer, so the key keeps its place behind the text.
  clock.AfterFunc(kDelayedEnter, [w, k = std::string(key)] { (void)w->Write(k); });
  return {};
}

tuiapp::Cmd BruxShellModel::handleAgentEnterForSlot(int64_t slotIndex, const std::string& text) {
  auto slot = ptySessionAt(slotIndex);
  if (!slot) return nullptr;
  applyFinishedLaunches();
  slot->title = fmt::format("PTY {:02d}", slotIndex + 1);
  appendPTYChat(activeSession, slotIndex, "pty_input", "user", base::json::Value{{"text", text}});

  bool launching = false;
  if (launches) {
    std::lock_guard lk(launches->mu);
    launching = launches->inFlight.contains(slot.get());
  }
  // Live: a terminal session, or a container or remote agent whose result has not come yet.
  const bool live = launching || slot->session || (slot->proc && !slot->proc->Session);

  if (text == "stop" || text == "kill") {
    stopPTYSlot(slot, live);
  } else if (slot->session) {
    slot->messages.push_back("pty> " + text);
    std::string bytes = slot->term ? slot->term->EncodeText(text) : text;
    std::string key = slot->term ? slot->term->EnterKeySequence() : "\r";
    appendPTYChat(activeSession, slotIndex, "pty_input_bytes", "user", bytesPayload(bytes + key));
    slotKeysTyped(slot.get());
    if (auto r = writeTextThenKey(loopClock(), slotWriter(slot), bytes, key); !r) {
      logBuf.push_back(fmt::format("[PTY] slot={} write error: {}", slotIndex, r.error().Text()));
      slot->messages.push_back("[ERROR] PTY write failed: " + r.error().Text());
    } else {
      noteUserKeys(slot, text + "\r");
    }
  } else {
    if (!live) {
      for (const auto& a : agents) {
        if (a.Name == text) return startPTYAgentForSlot(slotIndex, text);
      }
    }
    slot->messages.push_back("pty> " + text);
  }
  if (slotIndex == selectedSession) syncActivePTYFields();
  return nullptr;
}

tuiapp::Cmd BruxShellModel::handlePTYData(int64_t workspace, int64_t slotIndex, const std::string& data,
                                          bool settled) {
  applyFinishedLaunches();
  auto slot = ptySessionAtWorkspace(workspace, slotIndex);
  if (!slot) return nullptr;
  appendPTYChat(workspace, slotIndex, "pty_output", "agent", bytesPayload(data));
  tuiapp::Cmd cmd;
  if (slot->term) {
    const int before = slot->term->ScrollbackHeight();
    if (!data.empty()) slot->term->Write(data);
    const int grown = slot->term->ScrollbackHeight() - before;
    // A scrolled-back view keeps showing the same lines; at 0 it follows the output.
    if (grown > 0 && slot->scroll > 0) slot->scroll += grown;
    if (auto replies = slot->term->TakeResponses(); !replies.empty() && slot->session) {
      // Never waits on the agent: replies it does not read are dropped, and reported once.
      auto w = slotWriter(slot);
      if (auto r = w->Reply(replies); !r) {
        if (w->DroppedReplies() <= 1) {
          logBuf.push_back(fmt::format("[PTY] slot={} response write error: {}", slotIndex, r.error().Text()));
        }
      } else {
        appendPTYChat(workspace, slotIndex, "pty_protocol_input", "terminal", bytesPayload(replies));
      }
    }
    if (settled) cmd = detectPTYPrompt(workspace, slot);
  }
  if (workspace == activeSession && slot == activePTYSession()) syncActivePTYFields();
  return cmd;
}

tuiapp::Cmd BruxShellModel::detectPTYPrompt(int64_t workspace, const ptySessionPtr& slot) {
  if (!slot || !slot->adapter) return nullptr;
  const ptydetect::ScreenText screen = slotScreen(slot.get());
  // The prompt decided last is forgotten once its rows no longer show it; while it covers them, the
  // lines examined start below it.
  const auto now = loopClock().Now().time_since_epoch();
  const bool decided = slot->decided.Get().has_value();
  slot->decided.Update(*slot->adapter, screen, now);
  // The prompt decided last was answered or went: one asked again afresh starts a new count.
  if (decided && (!slot->decided.Get() || slot->decided.Left())) {
    slot->reaskedPrompt.clear();
    slot->reasks = 0;
  }
  auto action = ptydetect::WaitingPrompt(*slot->adapter, screen, slot->decided.RowAfter(screen, now));
  // The user's keys go to the agent while a prompt waits, the one decided last included.
  slot->promptShown = action.has_value() || (slot->decided.Get() && !slot->decided.Left());
  if (!action) return nullptr;
  return handlePromptActionForSlot(workspace, slot->index, *action);
}

void BruxShellModel::handlePTYExit(const ptySessionPtr& slot, int64_t exitCode, const std::optional<base::Error>& err) {
  applyFinishedLaunches();
  if (!slot) return;
  if (err) {
    slot->status = "FAILED: " + err->Text();
  } else if (exitCode != 0) {
    slot->status = fmt::format("FAILED: exit code {}", exitCode);
  } else {
    slot->status = "IDLE";
  }
  slot->cancel = nullptr;
  // Nothing runs any more: the banner may grow back and a stop has nothing to wait for.
  slot->proc.reset();
  if (slot->session) {
    if (auto r = slot->session->Close(); !r) {
      logBuf.push_back(fmt::format("[PTY] slot={} pty close error: {}", slot->index, r.error().Text()));
    }
    slot->session.reset();
  }
  slot->writer.reset();
  slot->approvalPending = false;
  slot->promptShown = false;
  slot->approvalAction.reset();
  slot->decided.Forget();
  ++slot->approvalGen;
  if (slot->term) {
    for (auto& l : slot->term->RenderedLines()) slot->messages.push_back(std::move(l));
    slot->term = std::shared_ptr<vteterm::VirtualTerminal>(
        vteterm::NewVirtualTerminal(std::max(slot->term->Width(), 1), std::max(slot->term->Height(), 1)));
  }
  if (err) {
    logBuf.push_back(fmt::format("[PTY] slot={} agent={} exit err={}", slot->index, slot->agentName, err->Text()));
    slot->messages.push_back("[PTY EXIT] " + err->Text());
  } else if (exitCode != 0) {
    logBuf.push_back(fmt::format("[PTY] slot={} agent={} exit code={}", slot->index, slot->agentName, exitCode));
    slot->messages.push_back(fmt::format("[PTY EXIT] exit code {}", exitCode));
  } else {
    logBuf.push_back(fmt::format("[PTY] slot={} agent={} exit code=0", slot->index, slot->agentName));
    slot->messages.push_back("[PTY EXIT] completed");
  }
  if (slot == activePTYSession()) syncActivePTYFields();
}

base::Result<void> BruxShellModel::writeToPTY(std::string_view bytes) {
  auto slot = activePTYSession();
  if (!slot || !slot->session) return base::Fail("no PTY connected");
  slotKeysTyped(slot.get());
  return slotWriter(slot)->Write(bytes);
}

}  // namespace talmo::screens

// Helpers of the agent slots that need no shell model: the last screen lines a prompt detector
// reads, the typed-line write with its delayed Enter, and the cell lines every slot view draws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/tui/loop_clock.h"
#include "ptydetect/screen.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

// What a launch command leaves for the UI task: the command runs on a worker, so it never touches
// the model; the UI task applies the outcome before it reads the slot again.
struct BruxShellModel::launchBoard {
  struct outcome {
    ptySessionPtr slot;
    int64_t workspace = 0;
    uint64_t launch = 0;
    bool failed = false;
    std::shared_ptr<pty::TerminalSession> session;
    std::shared_ptr<runner::AgentProcess> proc;
    std::vector<std::string> log, transcript;
  };
  std::mutex mu;
  std::vector<outcome> done;
  // Slots whose launch command has not been applied yet: they count as busy.
  std::map<const screens::ptySession*, uint64_t> inFlight;
  std::atomic<bool> any{false};

  void post(outcome o) {
    std::lock_guard lk(mu);
    done.push_back(std::move(o));
    any = true;
  }
};


// How long after a typed line its Enter key follows, so agents that treat a fast Enter as a
// pasted newline still submit.
inline constexpr auto kDelayedEnter = std::chrono::milliseconds(100);
// Resizes of a live console closer together than this are held back.
inline constexpr auto kPTYResizeDebounce = std::chrono::milliseconds(350);
// How long the terminal is drained after the agent ended before it is closed.
inline constexpr auto kPTYDrainAfterExit = std::chrono::milliseconds(500);

// The tasks of a local agent: the reader (fresh 4,096-byte reads, each sent as agentTermDataMsg,
// waiting while the queue is full; a read error as agentTermReadErrMsg) and the waiter, which
// sends agentTermExitMsg only after the reader ended. After the exit the terminal is drained for
// kPTYDrainAfterExit on `clock`, then closed, so a grandchild holding it open cannot hold the exit.
void startLocalAgentTasks(base::TaskGroup& tasks, std::shared_ptr<EventQueue> q, base::Context life,
                          std::shared_ptr<pty::TerminalSession> sess, std::shared_ptr<runner::AgentProcess> proc,
                          pellix::tui::LoopClock* clock, int64_t ws, int64_t slot, uint64_t launch);

// The relays of a container or remote agent watched by a watchtower: lines (bruxLogMsg) and
// incidents (bruxIncidentMsg) are dropped when the queue is full, the result (bruxResultMsg)
// waits, after both other relays ended. `relaysDrained`, when set, runs just before the result is sent.
void startAgentRelays(base::TaskGroup& tasks, std::shared_ptr<EventQueue> q, base::Context life,
                      base::Context agentCtx, std::shared_ptr<runner::AgentProcess> proc,
                      watchtower::IncidentFiler filer, int64_t ws, int64_t slot, uint64_t launch,
                      std::function<void()> relaysDrained);

// The slot's screen as its prompt detector judges it; empty without a terminal.
ptydetect::ScreenText slotScreen(const ptySession* slot);

// Keys (the user's or talmo's answer) are about to be typed into the slot: what its agent draws
// from now on may answer the prompt decided last (ptydetect::DecidedPrompt::Typed).
void slotKeysTyped(ptySession* slot);

// The slot's input writer for its current session (made or replaced here); null without one.
std::shared_ptr<pty::InputWriter> slotWriter(const ptySessionPtr& slot);

// Writes `text`, then `key`: at once when the text is empty, else `kDelayedEnter` later on the
// clock (that late write's error is dropped).
base::Result<void> writeTextThenKey(pellix::tui::LoopClock& clock, const std::shared_ptr<pty::InputWriter>& w,
                                    std::string_view text, std::string_view key);

// Exactly `rows` lines of the slot's screen (or transcript) for a view of columns x rows; the
// bitmap placeholders when graphics show the slot's downscaled frame. No slot: no lines.
std::vector<std::string> renderCellLines(const ptySession* slot, int columns, int rows, bool gfxSupported,
                                         std::string_view fg, std::string_view bg);

}  // namespace talmo::screens

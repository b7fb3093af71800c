// Stopping the selected slot's agent, resetting slots, and the shell's once-only shutdown: every
// running agent interrupted at the same time, a short grace only when one did not give way, then
// only those killed, and the stores closed.
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chathistory/store.h"
#include "pellix/tui/shell_output.h"
#include "pty/session.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 5s;
constexpr auto kInterruptLimit = 1s;
constexpr auto kGrace = 1s;
constexpr auto kKillLimit = 1s;


// Error texts can quote an agent's or a server's words: shown cleaned.
std::string errorText(const base::Error& err) { return pellix::tui::normalizeBashOutputLine(err.Text()); }

// Waits `d` on the shell's clock (a test's manual clock moves it), or really when it has none.
void waitOn(pellix::tui::LoopClock* clock, pellix::tui::LoopDuration d) {
  if (clock == nullptr) {
    std::this_thread::sleep_for(d);
    return;
  }
  auto due = std::make_shared<std::promise<void>>();
  auto done = due->get_future();
  clock->AfterFunc(d, [due] { due->set_value(); });
  done.wait();
}

}  // namespace

void BruxShellModel::stopFocusedPTY() {
  if (selectedSession < 0 || selectedSession >= static_cast<int64_t>(ptySessions.size())) return;
  const ptySessionPtr slot = ptySessions[static_cast<size_t>(selectedSession)];
  if (!slot) return;
  stopPTYSlot(slot, slot->proc != nullptr);
  syncActivePTYFields();
}

void BruxShellModel::stopPTYSlot(const ptySessionPtr& slot, bool live) {
  if (live && slot->proc) {
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
    if (auto r = runner::Stop(slot->proc.get(), ctx); !r && !runner::AlreadyFinished(r.error())) {
      logBuf.push_back(fmt::format("[PTY] slot={} stop signal error: {}", slot->index, errorText(r.error())));
      slot->messages.push_back("[STOP] signal error: " + errorText(r.error()));
    }
    ctx.Cancel();
  }
  // With nothing running there is nothing to wait for: the status stays as it was.
  if (live) slot->status = "STOPPING...";
  if (slot->cancel) {
    auto cancel = std::move(slot->cancel);
    slot->cancel = nullptr;
    cancel();
  }
}

void BruxShellModel::cleanupPTYSlot(const ptySessionPtr& slot) {
  if (!slot) return;
  if (slot->cancel) slot->cancel();
  if (slot->session) (void)slot->session->Close();
  slot->session.reset();
  slot->proc.reset();
  slot->cancel = nullptr;
  slot->agentName.clear();
  slot->status = "IDLE";
  slot->approvalPending = false;
  slot->approvalAction.reset();
}

void BruxShellModel::closeUnboundSlots() {
  for (const auto& slot : ptySessions) {
    if (!slot) continue;
    // A cancelled context alone leaves container and remote agents running: end them first.
    if (slot->proc) {
      const auto ctx = base::Context::WithTimeout(base::Context::Background(), kKillLimit);
      (void)runner::Kill(slot->proc.get(), ctx);
    }
    cleanupPTYSlot(slot);
    // Unbound: late messages of its tasks, and a launch still starting, no longer reach it.
    slot->launchID = 0;
    // Closing writes the records still queued first.
    if (slot->chatStore) (void)slot->chatStore->Close();
    slot->chatStore.reset();
  }
}

void BruxShellModel::Shutdown() {
  std::call_once(shutdownOnce, [this] {
    persistActiveWorkspace();
    if (pellixSession) pellixSession->Stop();

    std::vector<ptySessionPtr> live;
    if (!sessions.empty()) {
      for (const auto& ws : sessions) {
        for (const auto& s : ws.ptySessions) {
          if (s && (s->proc || s->session || s->cancel)) live.push_back(s);
        }
      }
    } else {
      for (const auto& s : ptySessions) {
        if (s && (s->proc || s->session || s->cancel || s->chatStore)) live.push_back(s);
      }
    }

    // All interrupts at once, so the whole round takes one limit however many agents run.
    std::mutex mu;
    std::set<const screens::ptySession*> interrupted;
    std::map<const screens::ptySession*, base::Error> failed;
    {
      std::vector<std::jthread> tasks;
      for (const auto& s : live) {
        if (!s->proc) continue;
        tasks.emplace_back([&mu, &interrupted, &failed, slot = s.get(), proc = s->proc] {
          const auto ctx = base::Context::WithTimeout(base::Context::Background(), kInterruptLimit);
          auto r = runner::Interrupt(proc.get(), ctx);
          std::lock_guard lk(mu);
          if (r || runner::AlreadyFinished(r.error())) {
            interrupted.insert(slot);
          } else {
            failed.emplace(slot, r.error());
          }
        });
      }
    }
    bool anyLeft = false;
    for (const auto& s : live) {
      if (auto it = failed.find(s.get()); it != failed.end()) {
        logBuf.push_back(fmt::format("[PTY] slot={} SIGINT error: {}", s->index, errorText(it->second)));
      }
      if (s->proc && !interrupted.contains(s.get())) anyLeft = true;
    }
    if (anyLeft) waitOn(clock, kGrace);
    for (const auto& s : live) {
      if (s->proc && !interrupted.contains(s.get())) {
        const auto ctx = base::Context::WithTimeout(base::Context::Background(), kKillLimit);
        (void)runner::Kill(s->proc.get(), ctx);
      }
      cleanupPTYSlot(s);
    }
    // Records a slot held back while its history was being read are written now: the read's
    // result will not be applied any more.
    for (size_t w = 0; w < sessions.size(); ++w) {
      for (const auto& s : sessions[w].ptySessions) writeHeldPTYChat(static_cast<int64_t>(w), s);
    }
    if (sessions.empty()) {
      for (const auto& s : ptySessions) writeHeldPTYChat(activeSession, s);
    }
    for (const auto& s : live) {
      if (s->chatStore) (void)s->chatStore->Close();
      s->chatStore.reset();
    }
    // Handles that stay open still write their queued records before the shell ends.
    for (const auto& ws : sessions) {
      for (const auto& s : ws.ptySessions) {
        if (s && s->chatStore) (void)s->chatStore->Flush();
      }
    }
    for (const auto& s : ptySessions) {
      if (s && s->chatStore) (void)s->chatStore->Flush();
    }
    if (eventStore) (void)eventStore->Close();
    syncActivePTYFields();
  });
}

}  // namespace talmo::screens

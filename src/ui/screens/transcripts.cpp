// Slot transcripts: every launch, input, output chunk, terminal reply, approval answer, error and
// exit of a slot bound to a VUZ session is one record of the slot's chat in the workspace's chat
// database; reopening the workspace replays them into the slot's lines and terminal.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "chathistory/store.h"
#include "pellix/tui/shell_output.h"
#include "ui/screens/chat_payloads.h"
#include "ui/screens/shell.h"
#include "ui/screens/transcripts.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

std::string slotTitle(int64_t index) { return fmt::format("PTY {:02d}", index + 1); }

// The VUZ session a workspace is bound to, trimmed; empty for an unbound workspace.
std::string boundSessionID(const sessionWorkspace& ws) { return std::string(base::text::TrimSpace(ws.session.id)); }

// Typed input to a terminal that hides it (a password prompt) is recorded as its size only.
std::optional<base::json::Value> hiddenInputPayload(const std::string& type, const base::json::Value& payload) {
  if (type != "pty_input" && type != "pty_input_bytes") return std::nullopt;
  ptyChatIOPayload io;
  (void)base::json::DecodeJSON(payload, io);
  const size_t n = type == "pty_input" ? io.Text.size() : io.Data.size();
  ptyChatIOPayload hidden;
  hidden.Text = fmt::format("[{} bytes typed with echo off]", n);
  return chatPayloadValue(hidden);
}

}  // namespace

base::Result<void> BruxShellModel::ensurePTYChat(int64_t workspace, const ptySessionPtr& slot) {
  if (!slot || !slot->chatID.empty() || sessions.empty()) return {};
  if (workspace < 0 || workspace >= static_cast<int64_t>(sessions.size())) {
    return base::Fail("PTY workspace is unavailable");
  }
  const std::string sessionID = boundSessionID(sessions[static_cast<size_t>(workspace)]);
  if (sessionID.empty()) return {};
  const std::string cwd = sessionCWDAt(workspace);
  auto path = chathistory::DatabasePath(cwd);
  if (!path) return std::unexpected(path.error());
  std::shared_ptr<chathistory::Store> store = chathistory::NewStoreAt(*path);
  auto found = store->FindPTY(cwd, sessionID, slot->index);
  if (!found) {
    (void)store->Close();
    return std::unexpected(found.error());
  }
  std::string id;
  if (*found) {
    id = (*found)->id;
  } else {
    chathistory::Chat chat;
    chat.kind = "pty";
    chat.source = "brux-shell";
    chat.cwd = cwd;
    chat.vuz_session_id = sessionID;
    chat.slot = slot->index;
    chat.agent = slot->agentName;
    chat.title = slotTitle(slot->index);
    auto created = store->Create(std::move(chat));
    if (!created) {
      (void)store->Close();
      return std::unexpected(created.error());
    }
    id = created->id;
  }
  if (slot->chatStore) (void)slot->chatStore->Close();
  slot->chatStore = std::move(store);
  slot->chatID = std::move(id);
  return {};
}

void BruxShellModel::appendPTYChat(int64_t workspace, int64_t slotIndex, const std::string& kind,
                                   const std::string& role, const base::json::Value& payload) {
  const ptySessionPtr slot = ptySessionAtWorkspace(workspace, slotIndex);
  if (!slot) return;
  std::optional<base::json::Value> hidden;
  if (slot->session && !slot->session->EchoEnabled()) hidden = hiddenInputPayload(kind, payload);
  if (slot->replayID != 0) {
    slot->heldChat.push_back({kind, role, hidden ? std::move(*hidden) : payload});
    return;
  }
  writePTYChatRecord(workspace, slot, kind, role, hidden ? *hidden : payload);
}

void BruxShellModel::writePTYChatRecord(int64_t workspace, const ptySessionPtr& slot, const std::string& kind,
                                        const std::string& role, const base::json::Value& payload) {
  if (auto r = ensurePTYChat(workspace, slot); !r) {
    setChatPersistenceError(r.error());
    return;
  }
  if (!slot->chatStore || slot->chatID.empty()) return;

  if (kind == "pty_launch") {
    ptyChatLifecyclePayload launch;
    if (base::json::DecodeJSON(payload, launch) && !launch.Agent.empty()) {
      if (auto chat = slot->chatStore->Get(slot->chatID)) {
        chat->agent = launch.Agent;
        (void)slot->chatStore->Save(std::move(*chat));
      }
    }
  }
  // The handle's writer task appends and syncs off the update loop; its failures surface here.
  if (auto r = slot->chatStore->Enqueue(slot->chatID, kind, role, payload); !r) {
    setChatPersistenceError(r.error());
  }
  if (auto err = slot->chatStore->TakeWriteError()) setChatPersistenceError(*err);
}

void BruxShellModel::setChatPersistenceError(const base::Error& err) {
  // The error text may quote a file or a server: the log shows it cleaned.
  std::string text = "Chat history is not being saved: " + pellix::tui::normalizeBashOutputLine(err.Text());
  if (text == chatPersistenceErr) return;
  chatPersistenceErr = text;
  logBuf.push_back("[CHAT DB] " + text);
}

std::vector<std::string> BruxShellModel::appendPTYTerminalSnapshot(std::vector<std::string> transcript,
                                                                   const vteterm::VirtualTerminal* term) {
  if (term == nullptr) return transcript;
  for (auto& line : term->RenderedScrollbackLines()) {
    if (!base::text::TrimSpace(line).empty()) transcript.push_back(std::move(line));
  }
  return transcript;
}

ptyReplay replayPTYRecords(const std::vector<chathistory::Record>& records, int cols, int rows,
                           std::vector<std::string> lines) {
  cols = std::max(cols, 1);
  rows = std::max(rows, 1);
  ptyReplay out;
  out.lines = std::move(lines);
  auto fresh = [&] { return std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(cols, rows)); };
  out.term = fresh();
  for (const auto& rec : records) {
    const base::json::Value payload = rec.payload.value_or(base::json::Value());
    if (rec.type == "pty_input") {
      ptyChatIOPayload io;
      if (!base::json::DecodeJSON(payload, io)) continue;
      if (!io.Text.empty()) out.lines.push_back("pty> " + pellix::tui::normalizeBashOutputLine(io.Text));
    } else if (rec.type == "pty_launch") {
      if (out.content) out.lines = BruxShellModel::appendPTYTerminalSnapshot(std::move(out.lines), out.term.get());
      out.term = fresh();
      ptyChatLifecyclePayload launch;
      (void)base::json::DecodeJSON(payload, launch);
      if (!launch.Agent.empty()) {
        out.lines.push_back(fmt::format("[STARTED] Agent {} ({})", base::text::Quote(launch.Agent),
                                        pellix::tui::normalizeBashOutputLine(launch.Kind)));
      }
      out.content = true;
    } else if (rec.type == "pty_output") {
      ptyChatIOPayload io;
      if (!base::json::DecodeJSON(payload, io) || io.Data.empty()) continue;
      out.term->Write(io.Data);
      // Answers the replayed bytes ask of a terminal belong to a run long gone.
      (void)out.term->TakeResponses();
      out.content = true;
    } else if (rec.type == "pty_exit") {
      out.lines = BruxShellModel::appendPTYTerminalSnapshot(std::move(out.lines), out.term.get());
      ptyChatLifecyclePayload exit;
      (void)base::json::DecodeJSON(payload, exit);
      out.lines.push_back(exit.Error.empty() ? fmt::format("[PTY EXIT] exit code {}", exit.ExitCode)
                                             : "[PTY EXIT] " + pellix::tui::normalizeBashOutputLine(exit.Error));
      out.term = fresh();
      out.content = false;
    }
  }
  return out;
}

namespace {

// Finds the slot's chat and replays its records; runs in a command, off the update loop.
ptyReplayLoadedMsg readPTYReplay(ptyReplayLoadedMsg out, const std::string& cwd, const std::string& sessionID,
                                 int cols, int rows) {
  auto path = chathistory::DatabasePath(cwd);
  if (!path) {
    out.err = path.error();
    return out;
  }
  // Reading back makes no database where none was written.
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return out;
  std::shared_ptr<chathistory::Store> store = chathistory::NewStoreAt(*path);
  auto found = store->FindPTY(cwd, sessionID, out.slot);
  if (!found || !*found) {
    (void)store->Close();
    if (!found) out.err = found.error();
    return out;
  }
  auto records = store->Records((*found)->id);
  if (!records) {
    (void)store->Close();
    out.err = records.error();
    return out;
  }
  out.result = std::make_shared<ptyReplay>(replayPTYRecords(*records, cols, rows));
  out.store = std::move(store);
  out.chatID = (*found)->id;
  return out;
}

}  // namespace

void BruxShellModel::hydrateWorkspacePTYHistory(int64_t workspace) {
  if (workspace < 0 || workspace >= static_cast<int64_t>(sessions.size())) return;
  auto& ws = sessions[static_cast<size_t>(workspace)];
  const std::string sessionID = boundSessionID(ws);
  if (sessionID.empty()) return;
  const std::string cwd = sessionCWDAt(workspace);

  for (const auto& slot : ws.ptySessions) {
    if (!slot) continue;
    slot->replayID = ++lastReplayID;
    ptyReplayLoadedMsg start;
    start.session = workspace;
    start.slot = slot->index;
    start.replay = slot->replayID;
    start.launch = slot->launchID;
    start.linesBefore = slot->messages.size();
    const int cols = slot->term ? slot->term->Width() : 35;
    const int rows = slot->term ? slot->term->Height() : 10;
    pendingCommands.push_back([start = std::move(start), cwd, sessionID, cols, rows]() -> tuiapp::Msg {
      return readPTYReplay(start, cwd, sessionID, cols, rows);
    });
  }
}

void BruxShellModel::applyPTYReplay(const ptyReplayLoadedMsg& msg) {
  const ptySessionPtr slot = ptySessionAtWorkspace(msg.session, msg.slot);
  if (!slot || slot->replayID == 0 || slot->replayID != msg.replay) {
    // The workspaces changed since the read started: the slot it was for is gone.
    if (msg.store) (void)msg.store->Close();
    return;
  }
  slot->replayID = 0;
  if (msg.err) setChatPersistenceError(*msg.err);
  if (msg.store && msg.result) {
    if (slot->chatStore && slot->chatStore != msg.store) (void)slot->chatStore->Close();
    slot->chatStore = msg.store;
    slot->chatID = msg.chatID;

    ptyReplay& replay = *msg.result;
    // Lines the slot had when the read started stay first; those it printed since follow the history.
    const size_t before = std::min(msg.linesBefore, slot->messages.size());
    const bool relaunched = slot->launchID != msg.launch || slot->session || slot->proc;
    std::vector<std::string> lines(std::make_move_iterator(slot->messages.begin()),
                                   std::make_move_iterator(slot->messages.begin() + static_cast<ptrdiff_t>(before)));
    for (auto& l : replay.lines) lines.push_back(std::move(l));
    // An agent started meanwhile owns the screen: the replayed one goes to the lines, as a
    // recorded launch would have put it.
    if (relaunched && replay.content) lines = appendPTYTerminalSnapshot(std::move(lines), replay.term.get());
    for (size_t i = before; i < slot->messages.size(); ++i) lines.push_back(std::move(slot->messages[i]));
    slot->messages = std::move(lines);
    if (!relaunched) {
      // A run that never recorded its exit leaves its last screen in the slot.
      slot->term = std::move(replay.term);
      slot->agentName.clear();
      slot->status = "IDLE";
    }
  } else if (msg.store) {
    (void)msg.store->Close();
  }
  // What the slot recorded while the read ran comes after what it read.
  writeHeldPTYChat(msg.session, slot);
  if (msg.session == activeSession) syncActivePTYFields();
}

void BruxShellModel::writeHeldPTYChat(int64_t workspace, const ptySessionPtr& slot) {
  if (!slot) return;
  slot->replayID = 0;
  std::vector<ptySession::heldChatRecord> held;
  held.swap(slot->heldChat);
  for (const auto& r : held) writePTYChatRecord(workspace, slot, r.kind, r.role, r.payload);
}

}  // namespace talmo::screens

/*
 * Tests how a shell's terminal slots record their activity as chat history in a per-directory
 * database, and how that history is read back into a slot. Records go in through the model's
 * append calls, pass through a writer queue and are checked through a second handle on the same
 * database. Replay runs in two steps: hydration queues commands that read, and the model changes a
 * slot only when it is given the resulting message. Most replay tests therefore use two shells,
 * one that records and closes its slots, and a fresh one bound to the same directory and session
 * id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "chathistory/store.h"
#include "console_fixture.h"
#include "pty/session.h"
#include "support/pty_screen.h"
#include "ui/screens/chat_payloads.h"
#include "ui/screens/shell.h"
#include "tuiapp/message.h"
#include "ui/screens/transcripts.h"
#include "vteterm/terminal.h"

namespace talmo::screens {
namespace {

using consoletest::ConsoleFixture;
namespace json = base::json;

// Payload for input and output records. Data is stored as base64 and an empty field is left out of
// the JSON, so io("y", "y") becomes {"data":"eQ==","text":"y"} while io("", "one") has only a text
// field.
json::Value io(std::string data, std::string text = "") {
  ptyChatIOPayload p;
  p.Data = std::move(data);
  p.Text = std::move(text);
  return chatPayloadValue(p);
}
// Payload for launch, exit and error records. Zero numbers and empty strings are left out when
// stored, so an exit with code 0 keeps just the agent name and the replay has to read a missing
// exit_code as 0.
json::Value life(std::string agent, int64_t pid, std::string kind, int64_t code = 0, std::string err = "") {
  ptyChatLifecyclePayload p{std::move(agent), pid, std::move(kind), code, std::move(err)};
  return chatPayloadValue(p);
}

// A shell whose first workspace is bound to a VUZ session in a directory of its own.
struct BoundShell : ConsoleFixture {
  // The default id has spaces around it on purpose: chats are looked up below as "vuz-1", so the
  // model must trim the id before it stores it. An id of spaces alone counts as unbound.
  explicit BoundShell(std::string sessionID = " vuz-1 ") {
    std::filesystem::create_directories(root());
    bind(*model, std::move(sessionID));
  }
  std::string root() const { return (dir.path() / "project").string(); }
  // Takes the model as a parameter so that a second shell, with a fixture of its own, can be bound
  // to this fixture's directory and replay what was recorded here.
  void bind(BruxShellModel& m, std::string sessionID) const {
    m.sessions[0].session.id = std::move(sessionID);
    m.sessions[0].session.cwd = root();
  }
  // Another handle on the workspace's database, as a reader of the file would have.
  std::unique_ptr<chathistory::Store> reader() const { return chathistory::NewStore(root()); }
};

// The replay commands the model has queued, run as the program would run them: their messages,
// not yet given to the model.
std::vector<tuiapp::Msg> runQueuedReplays(BruxShellModel& m) {
  // Works as a stack instead of recursing, because a command may return a batch that itself holds
  // more batches. Empty commands are skipped, since calling one would fail.
  std::vector<tuiapp::Msg> out;
  std::vector<tuiapp::Cmd> todo{m.takePendingCommands()};
  while (!todo.empty()) {
    tuiapp::Cmd c = std::move(todo.back());
    todo.pop_back();
    if (!c) continue;
    tuiapp::Msg msg = c(base::Context::Background());
    if (const auto* b = msg.Get<tuiapp::BatchMsg>()) {
      // Pushed in reverse because the loop pops from the back: a batch of A, B, C goes on as C, B,
      // A and so runs as A, B, C.
      for (auto it = b->Cmds.rbegin(); it != b->Cmds.rend(); ++it) todo.push_back(*it);
      continue;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Reads the workspace's chats back and applies the results.
void replayWorkspace(BruxShellModel& m, int64_t workspace) {
  // Only queues the reads. The slots change in the loop below, when the model receives the
  // results.
  m.hydrateWorkspacePTYHistory(workspace);
  for (const auto& msg : runQueuedReplays(m)) (void)m.Update(msg);
}

// One comparable line per record: type, source and payload JSON, with "-" for a record that has no
// payload. Ids and times are left out because they differ from run to run.
std::string recordLine(const chathistory::Record& r) {
  return r.type + " " + r.source + " " + (r.payload ? json::Marshal(*r.payload) : "-");
}

TEST(SlotTranscript, EveryRecordTypeInItsStoredForm) {
  BoundShell f;
  auto& m = *f.model;
  // A name that must not reach the chat header: the launch record below carries "coder", and that
  // is what the header has to show.
  m.ptySessions[0]->agentName = "first";
  m.appendPTYChat(0, 0, "pty_launch", "system", life("coder", 4242, "local"));
  m.appendPTYChat(0, 0, "pty_input", "user", io("", "fix the tests"));
  m.appendPTYChat(0, 0, "pty_input_bytes", "user", io("fix\r"));
  // The length is given because the bytes include a NUL, at which a plain literal would end. The 8
  // bytes, with 0xff last, are not valid text either, which is why data is stored as base64.
  m.appendPTYChat(0, 0, "pty_output", "agent", io(std::string("\x1b[1mok\x00\xff", 8)));
  m.appendPTYChat(0, 0, "pty_protocol_input", "terminal", io("\x1b[1;1R"));
  m.appendPTYChat(0, 0, "pty_approval_input", "supervisor", io("y", "y"));
  m.appendPTYChat(0, 0, "pty_exit", "agent", life("coder", 0, "", 3));
  m.appendPTYChat(0, 0, "pty_error", "agent", life("coder", 0, "", 0, "read /dev/ptmx: input/output error"));
  // Another slot of the same workspace, which must get a chat of its own and add nothing to the
  // records of slot 0.
  m.appendPTYChat(0, 2, "pty_input", "user", io("", "third slot"));
  // The streamed front() is evaluated only when the assertion fails, that is when the log has an
  // entry, so it is not called on an empty log.
  ASSERT_TRUE(m.logBuf.empty()) << m.logBuf.front();

  auto store = f.reader();
  auto chat = store->FindPTY(f.root(), "vuz-1", 0);
  ASSERT_TRUE(chat && *chat);
  // A copy whose id and times are cleared, since they change with each run. What is left can be
  // compared as exact text, where the unset times are encoded as year 1.
  chathistory::Chat header = **chat;
  EXPECT_FALSE(header.id.empty());
  header.id.clear();
  header.started_at.reset();
  header.updated_at.reset();
  // Slot 0 is left out; the agent is the one of the last launch.
  EXPECT_EQ(chathistory::EncodeChat(header),
            R"({"schema_version":"talmo.chat.v1","id":"","kind":"pty","cwd":)" + json::Quote(f.root()) +
                R"(,"vuz_session_id":"vuz-1","agent":"coder","title":"PTY 01","source":"brux-shell",)"
                R"("started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  auto third = store->FindPTY(f.root(), "vuz-1", 2);
  ASSERT_TRUE(third && *third);
  // Slots count from 0 but titles from 1, so slot 2 is "PTY 03".
  EXPECT_EQ((*third)->slot, 2);
  EXPECT_EQ((*third)->title, "PTY 03");

  // The model's own handle is still open here, so this also shows that a second handle sees what
  // the first one has recorded.
  auto records = store->Records((*chat)->id);
  ASSERT_TRUE(records);
  std::vector<std::string> got;
  for (const auto& r : *records) got.push_back(recordLine(r));
  const std::vector<std::string> want = {
      R"(pty_launch system {"agent":"coder","pid":4242,"kind":"local"})",
      R"(pty_input user {"text":"fix the tests"})",
      R"(pty_input_bytes user {"data":"Zml4DQ=="})",
      R"(pty_output agent {"data":"G1sxbW9rAP8="})",
      R"(pty_protocol_input terminal {"data":"G1sxOzFS"})",
      R"(pty_approval_input supervisor {"data":"eQ==","text":"y"})",
      R"(pty_exit agent {"agent":"coder","exit_code":3})",
      R"(pty_error agent {"agent":"coder","error":"read /dev/ptmx: input/output error"})",
  };
  EXPECT_EQ(got, want);
  ASSERT_TRUE(store->Close());
}

// Output chunks of a slot are queued for the chat database's writer: a disk that does not answer
// does not hold the update loop, and closing the slots or shutting down writes every record, in
// order.
TEST(SlotTranscript, SlowDiskDoesNotHoldOutputAndClosingWritesEverything) {
  // Both ways of closing must drain the queue, so the whole scenario runs once for each with a new
  // shell.
  for (const bool byShutdown : {false, true}) {
    SCOPED_TRACE(byShutdown ? "Shutdown" : "closeUnboundSlots");
    BoundShell f;
    auto& m = *f.model;
    const auto slot = m.ptySessions[0];
    // Opens the chat before there is any output, so that the store exists and the hook is in place
    // before the first record is queued.
    ASSERT_TRUE(m.ensurePTYChat(0, slot));
    std::promise<void> entered, gate;
    auto gateOpen = gate.get_future().share();
    bool first = true;  // the writer task's own
    // Stalls the writer inside its first batch to stand in for a slow disk. The hook refers to
    // locals of this pass of the loop, so the slot has to be closed before the pass ends.
    ASSERT_TRUE(slot->chatStore->SetBeforeBatch([&, gateOpen] {
      // The exchange yields true once only. Later batches return at once; a second set_value on
      // the same promise would throw.
      if (!std::exchange(first, false)) return;
      entered.set_value();
      gateOpen.wait();
    }));
    constexpr int kChunks = 200;
    for (int i = 0; i < kChunks; ++i) (void)m.handlePTYData(0, 0, "line " + std::to_string(i) + "\r\n");
    // Waits until the writer is really stuck. Without this the key press and the redraw below
    // might run before the stall and prove nothing.
    entered.get_future().wait();
    (void)m.Update(tuiapp::KeyMsg{pellix::tui::Key{.Kind = pellix::tui::KeyTab}});
    (void)m.View();
    EXPECT_TRUE(m.logBuf.empty());
    // Must come before closing, which waits for the writer: with the gate still shut the test
    // would hang.
    gate.set_value();
    // Copied while the slot is still open, because the search of the file below needs the id after
    // the slot has been closed.
    const std::string id = slot->chatID;
    if (byShutdown) {
      m.Shutdown();
    } else {
      m.closeUnboundSlots();
    }
    // In the file itself, before any other handle could wait for the queue.
    const std::string bytes = base::fs::ReadFile(*chathistory::DatabasePath(f.root())).value_or("");
    // Counts the record keys of this chat in the raw bytes, stepping one byte past each match. An
    // unreadable file gives an empty string, so the count is 0 and the check fails.
    size_t keys = 0;
    for (size_t at = bytes.find(chathistory::recordPrefix(id)); at != std::string::npos;
         at = bytes.find(chathistory::recordPrefix(id), at + 1)) {
      ++keys;
    }
    EXPECT_EQ(keys, static_cast<size_t>(kChunks));

    auto store = f.reader();
    auto chat = store->FindPTY(f.root(), "vuz-1", 0);
    ASSERT_TRUE(chat && *chat);
    auto records = store->Records((*chat)->id);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), static_cast<size_t>(kChunks));
    for (int i = 0; i < kChunks; ++i) {
      EXPECT_EQ(recordLine((*records)[static_cast<size_t>(i)]),
                "pty_output agent " + json::Marshal(io("line " + std::to_string(i) + "\r\n")));
    }
    ASSERT_TRUE(store->Close());
  }
}

// A queued record that fails to be written is reported with the next one, not lost silently.
TEST(SlotTranscript, AFailedQueuedWriteIsReported) {
  BoundShell f;
  auto& m = *f.model;
  const auto slot = m.ptySessions[0];
  ASSERT_TRUE(m.ensurePTYChat(0, slot));
  // Deleted through the slot's own store, so the slot keeps an id that no longer exists and the
  // next write to it must fail.
  ASSERT_TRUE(slot->chatStore->Delete(slot->chatID));  // the chat went away under the slot
  m.appendPTYChat(0, 0, "pty_input", "user", io("", "one"));
  (void)slot->chatStore->Get(slot->chatID);  // waits for the writer, leaves its error in place
  EXPECT_TRUE(m.logBuf.empty());
  m.appendPTYChat(0, 0, "pty_input", "user", io("", "two"));
  // The append of "one" had returned before its write failed, so its error can only come out here,
  // with "two".
  ASSERT_EQ(m.logBuf.size(), 1u);
  EXPECT_EQ(m.logBuf[0], "[CHAT DB] Chat history is not being saved: not found");
}

TEST(SlotTranscript, TranscriptFilesArePrivate) {
  BoundShell f;
  // Recording one line is enough to create both the directory and the database file whose modes
  // are checked.
  f.model->appendPTYChat(0, 1, "pty_input", "user", io("", "secret plans"));
  auto path = chathistory::DatabasePath(f.root());
  ASSERT_TRUE(path);
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds. Only the
  // owner may read or write the file, and only the owner may enter its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(*path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Having no session id is a normal state and not an error: nothing is created on disk, the log
// stays empty and the slot gets no chat id.
TEST(SlotTranscript, UnboundWorkspaceWritesAndReportsNothing) {
  BoundShell f("   ");
  f.model->appendPTYChat(0, 0, "pty_input", "user", io("", "hello"));
  EXPECT_TRUE(f.model->logBuf.empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(f.root()) / ".talmo"));
  EXPECT_TRUE(f.model->ptySessions[0]->chatID.empty());
}

// Looking for history must not leave a new database behind in a directory that never had one.
TEST(SlotTranscript, ReplayWithoutADatabaseMakesNone) {
  BoundShell f;
  replayWorkspace(*f.model, 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(f.root()) / ".talmo"));
  EXPECT_TRUE(f.model->logBuf.empty());
}

TEST(SlotTranscript, SameStoreErrorIsReportedOnceAndTheChatIsTriedAgain) {
  BoundShell f;
  // A file where the database's directory belongs: the chat cannot be opened.
  { std::ofstream(std::filesystem::path(f.root()) / ".talmo") << "not a directory"; }
  auto& m = *f.model;
  m.appendPTYChat(0, 0, "pty_input", "user", io("", "one"));
  m.appendPTYChat(0, 0, "pty_input", "user", io("", "two"));
  ASSERT_EQ(m.logBuf.size(), 1u);
  // Checks only that the line starts with this text, since rfind from position 0 can match nowhere
  // else. What follows is the error's own wording.
  EXPECT_EQ(m.logBuf[0].rfind("[CHAT DB] Chat history is not being saved: ", 0), 0u) << m.logBuf[0];

  std::filesystem::remove(std::filesystem::path(f.root()) / ".talmo");
  // The earlier failures must not have switched recording off: with the obstacle gone this append
  // opens the chat and sets its id, and adds nothing to the log.
  m.appendPTYChat(0, 0, "pty_input", "user", io("", "three"));
  EXPECT_EQ(m.logBuf.size(), 1u);
  EXPECT_FALSE(m.ptySessions[0]->chatID.empty());
}

TEST(SlotTranscript, InputToAHiddenPromptIsRecordedAsItsSizeOnly) {
  BoundShell f;
  auto& m = *f.model;
  pty::StartOptions o;
  o.Path = "/bin/sh";
  // Echo goes off before the prompt is printed and on again before "visible", so seeing either
  // word proves which state the terminal is in. The last read keeps the shell running, so the
  // terminal is still open when the final record is made.
  o.Args = {"-c", "stty -echo; echo Password:; read pw; stty echo; echo visible; read next"};
  auto session = pty::StartTerminal(o);
  ASSERT_TRUE(session) << session.error().Text();
  m.ptySessions[0]->session = *session;
  std::string shown;
  ASSERT_TRUE(testsupport::ReadUntil(**session, shown, "Password:"));
  // Recorded before the bytes are written to the terminal, because the echo state is looked at
  // when the record is appended. "hunter22" counts as 8 bytes, and 9 with its carriage return; the
  // count takes the place of the content in the text field, and no data is stored.
  m.appendPTYChat(0, 0, "pty_input", "user", io("", "hunter22"));
  m.appendPTYChat(0, 0, "pty_input_bytes", "user", io("hunter22\r"));
  ASSERT_TRUE((*session)->Write("hunter22\r"));
  ASSERT_TRUE(testsupport::ReadUntil(**session, shown, "visible"));
  m.appendPTYChat(0, 0, "pty_input_bytes", "user", io("ls\r"));
  (void)(*session)->Close();

  auto store = f.reader();
  auto records = store->Records(m.ptySessions[0]->chatID);
  ASSERT_TRUE(records);
  std::vector<std::string> got;
  for (const auto& r : *records) got.push_back(recordLine(r));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(pty_input user {"text":"[8 bytes typed with echo off]"})",
                     R"(pty_input_bytes user {"text":"[9 bytes typed with echo off]"})",
                     R"(pty_input_bytes user {"data":"bHMN"})",
                 }));
  ASSERT_TRUE(store->Close());
}

// The screen without its padding: spaces at line ends and blank rows at the bottom are dropped,
// while blank rows between lines stay. Rows "second   ", "run   " and three empty ones give
// {"second", "run"}.
std::vector<std::string> screen(const vteterm::VirtualTerminal& t) {
  std::vector<std::string> out;
  for (const auto& l : t.RenderedLines()) {
    auto end = l.find_last_not_of(' ');
    out.push_back(end == std::string::npos ? "" : l.substr(0, end + 1));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(SlotTranscript, ReplayIntoAFreshWorkspaceGivesTheSameLinesAndScreen) {
  BoundShell f;
  {
    auto& m = *f.model;
    m.appendPTYChat(0, 1, "pty_launch", "system", life("coder", 11, "local"));
    m.appendPTYChat(0, 1, "pty_output", "agent", io("hello\r\n\x1b[32mworld\x1b[0m\r\n"));
    m.appendPTYChat(0, 1, "pty_exit", "agent", life("coder", 0, ""));
    // The title sequence inside the text must vanish on replay, leaving "pty> again please".
    m.appendPTYChat(0, 1, "pty_input", "user", io("", "again \x1b]0;t\x07please"));
    m.appendPTYChat(0, 1, "pty_launch", "system", life("helper", 12, "docker"));
    // The second run has no exit record, so its output stays on the replayed screen and does not
    // become message lines as the first run's did. It ends with a cursor position query, which a
    // live terminal would answer.
    m.appendPTYChat(0, 1, "pty_output", "agent", io("second\r\nrun\x1b[6n"));
    m.appendPTYChat(0, 1, "pty_output", "agent", io("", "no data: skipped"));
    m.closeUnboundSlots();  // closes the slot's chat handle
  }

  ConsoleFixture g;
  auto& n = *g.model;
  f.bind(n, "vuz-1");
  n.sessions[0].ptySessions[1]->messages = {"kept"};
  // Taken before the replay, because the replay puts a new terminal in the slot and the size has
  // to carry over.
  const int width = n.sessions[0].ptySessions[1]->term->Width();
  replayWorkspace(n, 0);
  const auto& slot = n.sessions[0].ptySessions[1];
  EXPECT_EQ(slot->messages, (std::vector<std::string>{
                                "kept",
                                R"([STARTED] Agent "coder" (local))",
                                "hello",
                                "world",
                                "[PTY EXIT] exit code 0",
                                "pty> again please",
                                R"([STARTED] Agent "helper" (docker))",
                            }));
  ASSERT_TRUE(slot->term);
  EXPECT_EQ(slot->term->Width(), width) << "the replay keeps the slot's size";
  EXPECT_EQ(screen(*slot->term), (std::vector<std::string>{"second", "run"}));
  EXPECT_TRUE(slot->term->TakeResponses().empty()) << "a replay answers no one";
  // History does not bring an agent back: the slot stays idle and nameless, yet it is attached to
  // the old chat, so new records continue it.
  EXPECT_EQ(slot->status, "IDLE");
  EXPECT_TRUE(slot->agentName.empty());
  EXPECT_FALSE(slot->chatID.empty());
  EXPECT_TRUE(slot->chatStore);
  // Slots without chats stay as they were.
  EXPECT_TRUE(n.sessions[0].ptySessions[0]->messages.empty());
  EXPECT_TRUE(n.sessions[0].ptySessions[0]->chatID.empty());
  EXPECT_TRUE(n.logBuf.empty());
  n.Shutdown();
}

TEST(SlotTranscript, ReplayEndsBlankAfterAnExitAndSkipsWhatDoesNotDecode) {
  // Builds a record from payload text; nullopt leaves the record with no payload at all, which
  // differs from an empty object. The text must be valid JSON, as the parse result is used
  // unchecked.
  auto rec = [](std::string type, std::optional<std::string> payload) {
    chathistory::Record r;
    r.type = std::move(type);
    if (payload) r.payload = *json::Parse(*payload);
    return r;
  };
  const std::vector<chathistory::Record> records = {
      rec("pty_launch", R"({"agent":"a","kind":"local"})"),
      rec("pty_output", R"({"data":"not base64!"})"),
      rec("pty_output", R"({"data":12})"),
      rec("pty_output", R"({"data":"b2s="})"),
      rec("pty_input", R"(["not","an","object"])"),
      rec("pty_error", R"({"error":"ignored in replay"})"),
      rec("something_else", std::nullopt),
      rec("pty_exit", R"({"error":"signal: killed"})"),
      rec("pty_launch", R"({"pid":"wrong kind"})"),
      rec("pty_exit", std::nullopt),
  };
  auto out = replayPTYRecords(records, 20, 5);
  // Ten records give four lines. "b2s=" decodes to "ok", while the bad base64, the number, the
  // array and the unknown type add nothing. The launch with a pid of the wrong kind gives no start
  // line, and the exit without a payload counts as code 0.
  EXPECT_EQ(out.lines, (std::vector<std::string>{R"([STARTED] Agent "a" (local))", "ok", "[PTY EXIT] signal: killed",
                                                 "[PTY EXIT] exit code 0"}));
  EXPECT_FALSE(out.content);
  ASSERT_TRUE(out.term);
  EXPECT_EQ(out.term->Width(), 20);
  EXPECT_TRUE(screen(*out.term).empty());
  // Sizes below 1 are raised to 1, so a width of 0 and a height of -3 still give a usable 1 by 1
  // terminal.
  const auto tiny = replayPTYRecords({}, 0, -3);
  EXPECT_EQ(tiny.term->Width(), 1);
  EXPECT_EQ(tiny.term->Height(), 1);
}

// A slot whose chat holds one run that printed "old" and exited.
void recordOldRun(BoundShell& f, int64_t slot) {
  auto& m = *f.model;
  m.appendPTYChat(0, slot, "pty_launch", "system", life("coder", 11, "local"));
  m.appendPTYChat(0, slot, "pty_output", "agent", io("old\r\n"));
  m.appendPTYChat(0, slot, "pty_exit", "agent", life("coder", 0, ""));
  // Closing writes out the queue, so the whole run is in the database before another shell reads
  // it. Replayed, it gives three lines: start, "old" and exit.
  m.closeUnboundSlots();
}

TEST(SlotTranscriptReplay, ReadsInTheCommandAndAppliesOnlyItsResult) {
  BoundShell f;
  recordOldRun(f, 1);
  ConsoleFixture g;
  auto& n = *g.model;
  f.bind(n, "vuz-1");
  n.hydrateWorkspacePTYHistory(0);
  const auto& slot = n.sessions[0].ptySessions[1];
  EXPECT_TRUE(slot->messages.empty()) << "nothing is read before the command runs";
  EXPECT_TRUE(slot->chatID.empty());
  EXPECT_TRUE(n.logBuf.empty());

  // The constructor and workspace changes have no command to return: the next Update does.
  tuiapp::Cmd cmd = n.Update(tuiapp::WindowSizeMsg{120, 40}).Cmd;
  EXPECT_TRUE(n.pendingCommands.empty());
  // Update has handed the queued reads over as its own command. Putting that command back in the
  // queue lets the helper run it and unpack its batches.
  n.pendingCommands.push_back(std::move(cmd));
  auto msgs = runQueuedReplays(n);
  std::vector<tuiapp::Msg> replays;
  for (auto& m : msgs) {
    // Update's command may carry other messages too, so only the replay results are kept.
    if (m.App<ptyReplayLoadedMsg>()) replays.push_back(std::move(m));
  }
  // One result for each slot, including those that have no chat.
  ASSERT_EQ(replays.size(), n.sessions[0].ptySessions.size());
  EXPECT_TRUE(slot->messages.empty()) << "the result is not yet applied";
  for (const auto& m : replays) (void)n.Update(m);
  EXPECT_EQ(slot->messages, (std::vector<std::string>{R"([STARTED] Agent "coder" (local))", "old",
                                                      "[PTY EXIT] exit code 0"}));
  EXPECT_FALSE(slot->chatID.empty());
  EXPECT_TRUE(n.logBuf.empty()) << n.logBuf.front();
  n.Shutdown();
}

TEST(SlotTranscriptReplay, AResultForReplacedWorkspacesIsDropped) {
  BoundShell f;
  recordOldRun(f, 0);
  ConsoleFixture g;
  auto& n = *g.model;
  f.bind(n, "vuz-1");
  n.hydrateWorkspacePTYHistory(0);
  // These reads finish before the workspaces are replaced, but their results are held back until
  // afterwards, like a slow read that arrives late.
  auto stale = runQueuedReplays(n);
  uievents::Session row;
  row.id = "vuz-1";
  row.cwd = f.root();
  n.replaceSessionWorkspaces({row});
  auto fresh = runQueuedReplays(n);
  // The stale results go in first, while the new slots are still empty, so a wrongly applied one
  // would show up as messages.
  for (const auto& m : stale) (void)n.Update(m);
  EXPECT_TRUE(n.sessions[0].ptySessions[0]->messages.empty()) << "the old slots' read is not applied";
  for (const auto& m : fresh) (void)n.Update(m);
  EXPECT_EQ(n.sessions[0].ptySessions[0]->messages.size(), 3u) << "the new slots' own read is";
  n.Shutdown();
}

TEST(SlotTranscriptReplay, WhatTheSlotDidMeanwhileFollowsTheHistory) {
  BoundShell f;
  recordOldRun(f, 0);
  ConsoleFixture g;
  auto& n = *g.model;
  f.bind(n, "vuz-1");
  auto slot = n.sessions[0].ptySessions[0];
  slot->messages = {"before the read"};
  n.hydrateWorkspacePTYHistory(0);
  auto msgs = runQueuedReplays(n);
  // Between the read and its result the slot prints a line and records a launch.
  slot->messages.push_back("printed meanwhile");
  // Bumped by hand as a launch would do, because no real agent is started here.
  slot->launchID += 1;
  n.appendPTYChat(0, 0, "pty_launch", "system", life("helper", 12, "local"));
  for (const auto& m : msgs) (void)n.Update(m);
  // The history goes in at index 1, after what the slot showed before the read and ahead of the
  // line printed since. The helper's launch adds no line, as appending a record does not touch the
  // messages.
  EXPECT_EQ(slot->messages, (std::vector<std::string>{"before the read", R"([STARTED] Agent "coder" (local))", "old",
                                                      "[PTY EXIT] exit code 0", "printed meanwhile"}));
  ASSERT_TRUE(slot->chatStore);
  ASSERT_TRUE(slot->chatStore->Flush());
  auto store = f.reader();
  auto records = store->Records(slot->chatID);
  ASSERT_TRUE(records);
  std::vector<std::string> types;
  for (const auto& r : *records) types.push_back(r.type);
  EXPECT_EQ(types, (std::vector<std::string>{"pty_launch", "pty_output", "pty_exit", "pty_launch"}))
      << "the held record is written once, after the history";
  ASSERT_TRUE(store->Close());
  n.Shutdown();
}

TEST(SlotTranscriptReplay, RecordsHeldDuringAReadAreWrittenWhenTheShellEnds) {
  BoundShell f;
  recordOldRun(f, 0);
  ConsoleFixture g;
  auto& n = *g.model;
  f.bind(n, "vuz-1");
  // A copy of the slot's pointer, so the slot can still be examined after the shell has shut down.
  auto slot = n.sessions[0].ptySessions[0];
  n.hydrateWorkspacePTYHistory(0);
  // The shell ends while the read still runs: what the slot recorded meanwhile is not lost.
  n.appendPTYChat(0, 0, "pty_launch", "system", life("helper", 12, "local"));
  // The queued read is never run, so no result will come to release the held launch. Shutdown has
  // to write it itself, behind the three records already in the chat.
  n.Shutdown();
  EXPECT_EQ(slot->replayID, 0);
  EXPECT_TRUE(slot->heldChat.empty());
  auto store = f.reader();
  auto chat = store->FindPTY(f.root(), "vuz-1", 0);
  ASSERT_TRUE(chat && *chat);
  auto records = store->Records((*chat)->id);
  ASSERT_TRUE(records);
  std::vector<std::string> types;
  for (const auto& r : *records) types.push_back(r.type);
  EXPECT_EQ(types, (std::vector<std::string>{"pty_launch", "pty_output", "pty_exit", "pty_launch"}));
  ASSERT_TRUE(store->Close());
}

}  // namespace
}  // namespace talmo::screens

// The watchtower over fake agents whose output the test feeds piece by piece, with a clock the
// test moves: line flags, signatures, incident throttling, the ring and the final result.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "globalconfig/store.h"
#include "support/scoped_env.h"
#include "watchtower/line_scanner.h"
#include "watchtower/watchtower.h"

namespace talmo::watchtower {
namespace {

namespace stdfs = std::filesystem;

// Output the test writes in pieces; Close is the end of the stream.
class FedStream : public runner::ByteStream {
 public:
  void Write(std::string s) { chunks_.Send(std::move(s)); }
  void Close() { chunks_.Close(); }
  // Blocks until a chunk arrives or Close ends the stream, and 0 means the end. A chunk larger
  // than buf is handed out over several calls: a 10-byte chunk read through a 4-byte buffer gives
  // 4, 4 and 2. Write must not be given an empty string, because Read would return 0 for it as
  // well.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pending_.empty()) {
      auto c = chunks_.Receive();
      if (!c) return size_t{0};
      pending_ = std::move(*c);
    }
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(0, n);
    return n;
  }

 private:
  // Write and Close touch only this channel and Read alone uses pending_, so the test and a reader
  // on another thread share nothing else. Room for 64 chunks lets a test queue its output before
  // anything reads it.
  base::Channel<std::string> chunks_{64};
  std::string pending_;
};

struct FakeAgent {
  std::shared_ptr<FedStream> out = std::make_shared<FedStream>();
  std::shared_ptr<FedStream> err = std::make_shared<FedStream>();
  std::shared_ptr<runner::AgentProcess> proc = std::make_shared<runner::AgentProcess>();
  // The streams stay open until End, while WaitFn answers at once with the fixed code and error.
  // The exit outcome is therefore settled up front and only the output is timed by the test.
  FakeAgent(std::string id, int code, std::optional<base::Error> waitErr = std::nullopt) {
    proc->ID = std::move(id);
    proc->AgentName = "coder";
    proc->Type = "local";
    proc->Stdout = out;
    proc->Stderr = err;
    proc->WaitFn = [code, waitErr] { return runner::WaitResult{code, waitErr}; };
  }
  void End() {
    out->Close();
    err->Close();
  }
};

// The order of the signatures matters: "got 429 then SIGSEGV" fits two of them and must come out
// as GO_SEGFAULT. Leading blanks matter too, since the indented ValueError is NODE_EXCEPTION and
// the unindented one PY_EXCEPTION. The table names 19 different signatures, equal to the expected
// size, so a new signature needs a new count and a row here.
TEST(SignaturesTest, FirstMatchingSignatureNamesTheLine) {
  SignatureSet sigs = DefaultSignatures();
  EXPECT_EQ(sigs.Signatures().size(), 19u);
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"Traceback (most recent call last):", "PY_TRACEBACK"},
      {"traceback (MOST recent call last)", "PY_TRACEBACK"},
      {"ValueError: bad value", "PY_EXCEPTION"},
      {"  ValueError: bad value", "NODE_EXCEPTION"},
      {"goroutine 12 [running]:", "GO_PANIC"},
      {"x goroutine 12 [running]:", ""},
      {"got 429 then SIGSEGV", "GO_SEGFAULT"},
      {"HTTP 429 Too Many Requests", "API_RATE_LIMIT"},
      {"rate-limit reached", "API_RATE_LIMIT"},
      {"    at Object.<anonymous> (x.js:1:1)", "NODE_EXCEPTION"},
      {"request exceeds context window", "API_CONTEXT"},
      {"OOMKilled", "OOM"},
      {"write: No space left on device", "DISK_FULL"},
      {"Unhandled exception in thread started by x", "PY_UNHANDLED"},
      {"fatal error: all goroutines are asleep", "GO_FATAL"},
      {"(node:1) UnhandledPromiseRejectionWarning: x", "NODE_UNHANDLED"},
      {"node: internal/process/esm_loader", "NODE_CRASH"},
      {"401 Unauthorized", "API_AUTH"},
      {"overloaded_error", "API_OVERLOAD"},
      {"stuck in loop", "AGENT_LOOP"},
      {"tool_use id=1 error", "AGENT_TOOL_FAIL"},
      {"confidence below threshold", "AGENT_HALLUCINATION"},
      {"operation timed out", "TIMEOUT"},
      {"all good", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [matched, name] = sigs.Match(c.line);
    // An empty want stands for no match, in which case the returned name has to be empty as well.
    EXPECT_EQ(matched, *c.want != '\0') << c.line;
    EXPECT_EQ(name, c.want) << c.line;
  }
}

TEST(RingBufferTest, KeepsTheLastLinesInOrder) {
  RingBuffer r(500);
  EXPECT_TRUE(r.Snapshot().empty());
  for (int i = 0; i < 3; ++i) r.Push(std::to_string(i));
  EXPECT_EQ(r.Snapshot(), (std::vector<std::string>{"0", "1", "2"}));
  // Carries on from 3, making 600 pushes in total. With room for 500 the oldest 100 are
  // overwritten, which leaves "100" to "599".
  for (int i = 3; i < 600; ++i) r.Push(std::to_string(i));
  auto s = r.Snapshot();
  ASSERT_EQ(s.size(), 500u);
  EXPECT_EQ(s.front(), "100");
  EXPECT_EQ(s.back(), "599");
  EXPECT_EQ(r.Last(2), (std::vector<std::string>{"598", "599"}));
  // Asking for more lines than are held gives all of them.
  EXPECT_EQ(r.Last(1000).size(), 500u);
  // Exactly full is the boundary case: nothing has been overwritten yet and the order must still
  // be right.
  RingBuffer exact(2);
  exact.Push("a");
  exact.Push("b");
  EXPECT_EQ(exact.Snapshot(), (std::vector<std::string>{"a", "b"}));
}

// A "\r\n" may be split between two reads, a last line needs no newline, and "\n\n" is two empty
// lines with no third. A line longer than kMaxLine is cut, not dropped: with 3 bytes too many, the
// rest comes out as the line "yyy".
TEST(LineScannerTest, SplitsAsLinesAreWritten) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r", "\n"}, {"a", "b"}},
      {{"par", "tial\nlast"}, {"partial", "last"}},
      {{"last\r"}, {"last"}},
      {{"\n\n"}, {"", ""}},
      {{}, {}},
      {{std::string(LineScanner::kMaxLine, 'x') + "\n"}, {std::string(LineScanner::kMaxLine, 'x')}},
      {{std::string(LineScanner::kMaxLine + 3, 'y') + "\nz"}, {std::string(LineScanner::kMaxLine, 'y'), "yyy", "z"}},
  };
  for (const auto& c : cases) {
    FedStream s;
    for (const auto& ch : c.chunks) s.Write(ch);
    // Closed before scanning, since this same thread does the reading and would otherwise block
    // after the last chunk.
    s.Close();
    LineScanner in(s);
    std::vector<std::string> got;
    std::string line;
    while (in.Next(&line)) got.push_back(line);
    // Compared inside EXPECT_TRUE so that a failure prints sizes and not lines of kMaxLine bytes.
    EXPECT_TRUE(got == c.want) << got.size() << " lines, first of " << (got.empty() ? 0 : got[0].size()) << " bytes";
  }
}

class WatchtowerTest : public ::testing::Test {
 protected:
  WatchtowerTest() {
    tower = std::make_unique<Watchtower>(ui, incidents, clock,
                                         [this](const incident::Incident& inc) { filed.push_back(inc); });
  }
  // Takes what is queued without waiting, so call it after the result has arrived or late lines
  // may be missed.
  std::vector<UILogLine> Drain() {
    std::vector<UILogLine> out;
    while (auto l = ui.TryReceive()) out.push_back(*l);
    return out;
  }

  base::Channel<UILogLine> ui{128};
  base::Channel<incident::Incident> incidents{16};
  // Time moves only through Advance, so the throttle window does not depend on how fast the test
  // runs.
  base::FakeClock clock{base::ParseRFC3339("2026-01-01T00:00:00Z").value().time};
  std::vector<incident::Incident> filed;  // written by the supervision task, read after the result
  // Declared last and so destroyed first, while the channels, the clock and filed that it uses
  // still exist.
  std::unique_ptr<Watchtower> tower;
};

TEST_F(WatchtowerTest, ACleanRunFilesNothing) {
  FakeAgent a("agent-1", 0);
  auto results = tower->Watch(base::Context::Background(), a.proc);
  a.out->Write("hello\nworld\n");
  a.End();
  auto r = results->Receive();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->AgentID, "agent-1");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_FALSE(r->Err.has_value());
  EXPECT_FALSE(results->Receive().has_value());  // one result, then closed
  auto lines = Drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Line, "hello");
  EXPECT_FALSE(lines[0].IsError);
  EXPECT_TRUE(filed.empty());
  EXPECT_EQ(incidents.Size(), 0u);
  EXPECT_EQ(tower->WatchedCount(), 0u);
}

TEST_F(WatchtowerTest, OneIncidentPerThrottleWindow) {
  FakeAgent a("agent-2", 1);
  auto results = tower->Watch(base::Context::Background(), a.proc);
  a.out->Write("starting\nTraceback (most recent call last):\n");
  // Waiting here makes sure the first incident is raised before the clock moves; otherwise the 2
  // seconds could pass ahead of it.
  auto first = incidents.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ErrorSignature, "PY_TRACEBACK");
  EXPECT_EQ(first->TriggerLine, "Traceback (most recent call last):");
  // The process has not ended yet, so its code 1 is not known to this incident.
  EXPECT_EQ(first->ExitCode, 0);
  // The snapshot includes the trigger line itself.
  EXPECT_EQ(first->LogSnapshot, (std::vector<std::string>{"starting", "Traceback (most recent call last):"}));
  ASSERT_NE(tower->Ring("agent-2"), nullptr);

  clock.Advance(std::chrono::seconds(2));
  a.out->Write("fatal error: again\n");  // within 5 s: dropped
  a.End();                               // exit code 1 within 5 s: dropped too
  auto r = results->Receive();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ExitCode, 1);
  EXPECT_EQ(incidents.Size(), 0u);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].ID, first->ID);
  auto lines = Drain();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].IsError);
  EXPECT_TRUE(lines[1].IsError);  // matched a signature
  // Throttling holds back the incident only; the line is still shown and flagged.
  EXPECT_TRUE(lines[2].IsError);
}

TEST_F(WatchtowerTest, ANonZeroExitAfterTheWindowIsAnIncident) {
  FakeAgent a("agent-3", 7);
  auto results = tower->Watch(base::Context::Background(), a.proc);
  a.out->Write("rate limit hit\n");
  ASSERT_TRUE(incidents.Receive().has_value());
  // Exactly 5 seconds is already outside the window, so the exit incident goes through.
  clock.Advance(std::chrono::seconds(5));
  a.End();
  ASSERT_EQ(results->Receive()->ExitCode, 7);
  // No wait is needed, because the exit incident is queued before the result is delivered.
  auto exit = incidents.TryReceive();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->ErrorSignature, "EXIT_NON_ZERO");
  EXPECT_EQ(exit->TriggerLine, "non-zero exit: process terminated");
  EXPECT_EQ(exit->ExitCode, 7);
  EXPECT_EQ(filed.size(), 2u);
}

TEST_F(WatchtowerTest, StandardErrorIsShownButNeverStoredOrMatched) {
  FakeAgent a("agent-4", 0, base::Error("wait failed"));
  auto results = tower->Watch(base::Context::Background(), a.proc);
  a.err->Write("Traceback (most recent call last):\n");
  // Receiving the line first proves it was handled, so the empty ring below is not just a matter
  // of timing. The agent is still running, so its ring can be looked up.
  auto l = ui.Receive();
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->AgentID, "agent-4");
  EXPECT_TRUE(l->IsError);
  EXPECT_TRUE(tower->Ring("agent-4")->Snapshot().empty());
  a.End();
  auto r = results->Receive();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Err.has_value());
  EXPECT_EQ(r->Err->Text(), "wait failed");
  EXPECT_TRUE(filed.empty());
}

TEST_F(WatchtowerTest, AnEndedContextStopsReadingOutput) {
  FakeAgent a("agent-5", 0);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto results = tower->Watch(ctx, a.proc);
  a.out->Write("one\n");
  ASSERT_EQ(ui.Receive()->Line, "one");
  ctx.Cancel();
  // Read knows nothing of the context, so a reader blocked in it wakes only on a chunk or a close.
  // This write wakes the one on stdout and the close below the one on stderr. The line would match
  // a signature, yet it must be neither shown nor filed.
  a.out->Write("Traceback (most recent call last)\n");
  a.err->Close();
  ASSERT_TRUE(results->Receive().has_value());
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(filed.empty());
  // Stdout stays open until the result is in, which shows that the result does not wait for that
  // stream to end.
  a.out->Close();
}

TEST_F(WatchtowerTest, FullQueuesDropOutputAndIncidentsButNotTheResult) {
  base::Channel<UILogLine> small{1};
  base::Channel<incident::Incident> none{1};
  Watchtower t(small, none, clock, [](const incident::Incident&) {});
  FakeAgent a("agent-6", 0);
  auto results = t.Watch(base::Context::Background(), a.proc);
  for (int i = 0; i < 10; ++i) a.out->Write("line " + std::to_string(i) + "\n");
  a.End();
  ASSERT_TRUE(results->Receive().has_value());
  // Nothing reads the queue during the run, so one of the ten lines fills it and the others are
  // dropped without holding up the agent.
  EXPECT_EQ(small.Size(), 1u);
}

// A note that cannot be written still reaches the incident queue.
TEST(WatchtowerVaultTest, IncidentArrivesWhenTheNoteCannotBeWritten) {
  base::fs::TempDir tmp{"talmo-watch"};
  std::ofstream(tmp.path() / "not-a-dir") << "x";
  // The vault path names a regular file, so no note can be created beneath it.
  globalconfig::Global().Set("obsidian.vault_path", (tmp.path() / "not-a-dir").string());
  base::Channel<UILogLine> ui{128};
  base::Channel<incident::Incident> incidents{16};
  {
    auto t = New(ui, incidents);
    FakeAgent a("agent-7", 0);
    auto results = t->Watch(base::Context::Background(), a.proc);
    // The exit code is 0, so this line is the only source of an incident.
    a.out->Write("panic: fatal error: x\n");
    a.End();
    ASSERT_TRUE(results->Receive().has_value());
  }
  EXPECT_EQ(incidents.Size(), 1u);
  // The configuration is global to the process, so the path must not leak into later tests.
  globalconfig::Global().Reset();
}

}  // namespace
}  // namespace talmo::watchtower

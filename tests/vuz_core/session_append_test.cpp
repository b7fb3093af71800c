// Recording into a session's files without loading it: the bytes equal those of the load-and-record
// path and of a chain rebuilt from the whole log, a torn or edited end asks for a load, and
// appenders in parallel (with a long-lived workspace among them) keep one consistent chain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "vuz_core/event_log.h"
#include "vuz_core/digest.h"
#include "vuz_core/workspace.h"
#include "workspace_fixture.h"

namespace talmo::vuz_core {
namespace {

using testing::kSessionID;
using testing::Read;
using testing::Write;

// One recording: an event (type, payload) or, with `decision` set, a decision.
struct Op {
  std::string type;
  std::string payload;
  std::optional<PermissionDecision> decision;
};

PermissionDecision Dec(std::string id, std::string timestamp = "2025-03-14T09:20:00Z") {
  PermissionDecision d;
  d.ID = std::move(id);
  d.Timestamp = std::move(timestamp);
  d.EventType = "shell_exec.evaluated";
  d.Action = "approved";
  d.Input = "git status";
  d.InputHash = sha256Hex(d.Input);
  d.Kind = "decision";
  return d;
}

std::vector<Op> Sequence() {
  return {{"tool.run", "{ \"cmd\" : \"ls\", \"n\" : [1, 2] }", {}},
          {"", "", Dec("d1")},
          {"type\xff", R"({"k":"<v>"})", {}},
          {"", "", Dec("d2", "")},
          {"beads.bd_claim", "", {}}};
}

struct Files {
  std::string log, chain, decisions;
  bool operator==(const Files&) const = default;
};

class AppendTest : public testing::ProjectTest {
 protected:
  SessionDirLayout Layout() { return DefaultLayout(SessionsRoot(root_), kSessionID); }
  Files Snapshot() {
    const SessionDirLayout l = Layout();
    return {Read(l.EventLog), Read(l.HashChain), stdfs::exists(DecisionsPath(l)) ? Read(DecisionsPath(l)) : ""};
  }
  void Restore(const Files& f) {
    const SessionDirLayout l = Layout();
    Write(l.EventLog, f.log);
    Write(l.HashChain, f.chain);
    stdfs::remove(DecisionsPath(l));
    if (!f.decisions.empty()) Write(DecisionsPath(l), f.decisions);
  }
  base::Result<SessionAppend> Append(const Op& op) {
    if (op.decision) return AppendSessionDecision(SessionsRoot(root_), kSessionID, *op.decision, clock_);
    Event e;
    e.Type = op.type;
    e.Payload = op.payload;
    return AppendSessionEvent(SessionsRoot(root_), kSessionID, std::move(e), clock_);
  }
};

// The append path, and a load of the session before every recording (the chain rebuilt from the
// files each time), write the same bytes; and those bytes are the chain a rebuild computes from
// the log's content.
TEST_F(AppendTest, WritesWhatAFullRebuildWrites) {
  ASSERT_TRUE(Start());
  const Files start = Snapshot();

  for (const Op& op : Sequence()) {
    clock_.Advance(std::chrono::seconds(1));
    auto r = Append(op);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(*r, SessionAppend::kRecorded);
  }
  const Files appended = Snapshot();

  Restore(start);
  clock_.Set(testing::StartTime());
  for (const Op& op : Sequence()) {
    clock_.Advance(std::chrono::seconds(1));
    auto ws = Load(kSessionID);
    ASSERT_TRUE(ws);
    if (op.decision) {
      ASSERT_TRUE(ws->RecordDecision(*op.decision).has_value());
    } else {
      ASSERT_TRUE(ws->RecordEvent(Event{0, "", op.type, op.payload, "", ""}).has_value());
    }
  }
  EXPECT_EQ(Snapshot(), appended);

  std::vector<Event> events = readEventLog(Layout().EventLog).value();
  ASSERT_EQ(events.size(), Sequence().size() + 1);
  for (size_t i = 0; i < events.size(); ++i) events[i] = Event{static_cast<int64_t>(i), events[i].Timestamp,
                                                               events[i].Type, events[i].Payload, "", ""};
  ASSERT_TRUE(BuildEventLog(events).has_value());
  std::string log, chain;
  for (const Event& e : events) {
    log += MarshalEvent(e).value() + "\n";
    chain += e.Hash + "\n";
  }
  EXPECT_EQ(appended.log, log);
  EXPECT_EQ(appended.chain, chain);
  EXPECT_EQ(events[1].Payload, R"({"cmd":"ls","n":[1,2]})");
  EXPECT_EQ(events[5].Timestamp, "2025-03-14T09:15:07Z");
  // The decisions carry the session policy's hash in their lines and in their events.
  auto decisions = readDecisions(DecisionsPath(Layout())).value();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_FALSE(decisions[0].PolicyHash.empty());
  EXPECT_EQ(DecodeDecision(events[2].Payload).value(), decisions[0]);
  EXPECT_EQ(events[2].Type, "shell_exec.evaluated");
}

// An end that cannot be trusted is never appended to: the caller loads the session, which cuts a
// torn end and rebuilds the chain.
TEST_F(AppendTest, TornOrEditedEndsAskForALoad) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(Append({"", "", Dec("d1")}).value(), SessionAppend::kRecorded);
  const Files good = Snapshot();
  const std::string firstHash = good.chain.substr(0, good.chain.find('\n') + 1);
  auto replaceLast = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.rfind(from), from.size(), to);
  };
  struct Case {
    const char* name;
    Files files;
  };
  const Case cases[] = {
      {"torn event log", {good.log + R"({"index":2,"timest)", good.chain, good.decisions}},
      {"edited last event", {replaceLast(good.log, "git status", "git statu$"), good.chain, good.decisions}},
      {"re-spaced last event", {replaceLast(good.log, "\"index\":1,", "\"index\": 1,"), good.chain, good.decisions}},
      {"hash line of another event", {good.log, firstHash + firstHash, good.decisions}},
      {"torn hash chain", {good.log, good.chain.substr(0, good.chain.size() - 1), good.decisions}},
      {"torn decisions", {good.log, good.chain, good.decisions + R"({"id":"x)"}},
      {"empty event log", {"", good.chain, good.decisions}},
  };
  for (const Case& c : cases) {
    Restore(c.files);
    for (const Op& op : {Op{"", "", Dec("d2")}, Op{"tool.run", "{}", {}}}) {
      auto r = Append(op);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, SessionAppend::kNeedsLoad) << c.name;
      EXPECT_EQ(Snapshot(), c.files) << c.name;
    }
  }
  Restore(good);
  stdfs::remove(Layout().Policy);
  EXPECT_EQ(Append({"tool.run", "{}", {}}).value(), SessionAppend::kNeedsLoad);
  EXPECT_EQ(Snapshot(), good);
}

// Hook processes (each its own descriptors, so the real file lock is contended) and a long-lived
// workspace (the supervisor's, serving the evidence tool server) record at the same time: every
// recording lands exactly once, in one chain whose stored indexes and hashes all verify.
TEST_F(AppendTest, ParallelAppendersAndAWorkspaceKeepOneChain) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  constexpr int kThreads = 8, kEach = 12, kOwn = 30;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = Append({"", "", Dec("t" + std::to_string(t) + "." + std::to_string(i))});
          EXPECT_TRUE(r.has_value() && *r == SessionAppend::kRecorded);
        }
      });
    }
    for (int i = 0; i < kOwn; ++i) {
      if (i % 3 == 0) {
        ASSERT_TRUE(ws->RecordDecision(Dec("own." + std::to_string(i))).has_value());
      } else {
        ASSERT_TRUE(ws->RecordEvent(Event{0, "", "own.event", "{}", "", ""}).has_value());
      }
    }
  }
  auto events = readEventLog(Layout().EventLog);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), static_cast<size_t>(1 + kThreads * kEach + kOwn));
  EXPECT_TRUE(VerifyEventLog(*events, events->back().Hash).has_value());
  const std::vector<std::string> chain = [&] {
    std::vector<std::string> out;
    std::string text = Read(Layout().HashChain);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
    return out;
  }();
  ASSERT_EQ(chain.size(), events->size());
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i], (*events)[i].Hash) << i;

  // Each decision once in the decisions file, in chain order, and once as an event.
  std::map<std::string, int> inLog;
  std::vector<std::string> logOrder;
  for (const Event& e : *events) {
    if (auto d = DecodeDecision(e.Payload); d && !d->ID.empty()) {
      ++inLog[d->ID];
      logOrder.push_back(d->ID);
    }
  }
  std::vector<std::string> fileOrder;
  const auto decisions = readDecisions(DecisionsPath(Layout()));
  ASSERT_TRUE(decisions.has_value());
  for (const auto& d : *decisions) fileOrder.push_back(d.ID);
  EXPECT_EQ(fileOrder, logOrder);
  EXPECT_EQ(inLog.size(), static_cast<size_t>(kThreads * kEach + (kOwn + 2) / 3));
  for (const auto& [id, n] : inLog) EXPECT_EQ(n, 1) << id;

  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_EQ(committed->Bundle.EventLogRoot, events->back().Hash);
  EXPECT_EQ(committed->Report.Status, "verified") << committed->Report.Summary;
}

// A workspace whose log was left torn by a crashed process cuts the torn end off before it
// records (as a load does) instead of running its line on from the half line.
TEST_F(AppendTest, WorkspaceRecordsAfterATornEndIsCut) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordEvent(Event{0, "", "a", "{}", "", ""}).has_value());
  const Files before = Snapshot();
  Restore({before.log + R"({"index":2,"ti)", before.chain, before.decisions});
  ASSERT_TRUE(ws->RecordEvent(Event{0, "", "b", "{}", "", ""}).has_value());
  auto events = readEventLog(Layout().EventLog);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[2].Type, "b");
  EXPECT_TRUE(VerifyEventLog(*events, events->back().Hash).has_value());
  EXPECT_EQ(ws->Status().EventCount, 3);
}

// A session whose log is full takes no more: a hook's decision is refused with the way on and
// nothing written (so the guard denies), and the session, whose files hold exactly what its head
// recorded, stays certifiable.
TEST_F(AppendTest, AFullLogRefusesMoreAndStaysCertifiable) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  const SessionDirLayout l = Layout();
  const int64_t started = static_cast<int64_t>(std::filesystem::file_size(l.EventLog));
  EXPECT_FALSE(EventLogNearlyFull(l.EventLog).has_value());
  // One event that leaves less room than a decision takes.
  Event big;
  big.Type = "plan.submitted";
  const int64_t overhead = 300;  // the line's members around the payload, well over what they take
  big.Payload = R"({"plan":")" + std::string(static_cast<size_t>(kMaxEventLogBytes - started - overhead - 2), 'p') +
                R"("})";
  // Trimmed until its line fits with under 200 bytes to spare.
  for (;;) {
    auto recorded = ws->RecordEvent(big);
    if (recorded) break;
    ASSERT_EQ(recorded.error().code(), kEventLogFullCode) << recorded.error().Text();
    big.Payload.erase(10, 50);
  }
  const int64_t full = static_cast<int64_t>(std::filesystem::file_size(l.EventLog));
  ASSERT_GT(full, kMaxEventLogBytes - 200);
  auto nearly = EventLogNearlyFull(l.EventLog);
  ASSERT_TRUE(nearly.has_value());
  EXPECT_EQ(*nearly, "session event log " + l.EventLog.string() + " holds " + std::to_string(full) +
                         " of the 67108864 bytes (64 MiB) a session can hold; once full, an event that does not fit "
                         "is refused and the guard that asked denies: commit what the session holds with 'talmo git "
                         "commit', then start a new session with 'talmo vuz session start'");
  const Files before = Snapshot();
  const auto head = ReadSessionHead(kSessionID).value();

  auto refused = AppendSessionDecision(SessionsRoot(root_), kSessionID, Dec("d-full"), clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), kEventLogFullCode);
  EXPECT_NE(refused.error().Text().find("would take it past the 67108864 bytes (64 MiB) a session can hold and "
                                        "certify; nothing was recorded. To go on, commit what the session holds "
                                        "with 'talmo git commit'"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(ReadSessionHead(kSessionID).value(), head);
  EXPECT_FALSE(UncertifiableSession(kSessionID, root_, clock_).has_value());
  auto loaded = Load(kSessionID);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->CheckHead().has_value()) << loaded->CheckHead().error().Text();
}

// A log an earlier version wrote past the bound (appends were not held to it then) is still read a
// line at a time: the session loads, its head check passes and the guards' check does not call it
// uncertifiable, so it can be committed; but it takes no more, by a hook or by a workspace
// recording into it, each saying the way on.
TEST_F(AppendTest, ALogPastTheBoundIsReadAndTakesNoMore) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  const SessionDirLayout l = Layout();
  Event e;
  e.Type = "tool.run";
  e.Payload = "{}";
  ASSERT_TRUE(ws->RecordEvent(e).has_value());
  const size_t events = ws->Status().EventCount;
  // Empty lines, which every reader passes over, take the file past the bound without changing its events.
  {
    auto fd = base::fs::OpenAppend(l.EventLog, 0600);
    ASSERT_TRUE(fd.has_value()) << fd.error().Text();
    const std::string piece(size_t{1} << 20, '\n');
    while (std::filesystem::file_size(l.EventLog) <= static_cast<uintmax_t>(kMaxEventLogBytes)) {
      ASSERT_TRUE(base::fs::WriteAll(fd->get(), piece, l.EventLog).has_value());
    }
  }
  const uintmax_t size = std::filesystem::file_size(l.EventLog);
  auto loaded = LoadSession(SessionsRoot(root_), kSessionID, clock_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(static_cast<size_t>((*loaded)->Status().EventCount), events);
  EXPECT_TRUE((*loaded)->CheckHead().has_value()) << (*loaded)->CheckHead().error().Text();
  EXPECT_FALSE(UncertifiableSession(kSessionID, root_, clock_).has_value());

  const auto head = ReadSessionHead(kSessionID).value();
  // A hook's append without a load finds the log's end past the blank lines and leaves it to the
  // load; the loaded session refuses the event.
  auto appended = AppendSessionEvent(SessionsRoot(root_), kSessionID, e, clock_);
  if (appended) {
    EXPECT_EQ(*appended, SessionAppend::kNeedsLoad);
  } else {
    EXPECT_EQ(appended.error().code(), kEventLogFullCode) << appended.error().Text();
  }
  auto recorded = (*loaded)->RecordEvent(e);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().code(), kEventLogFullCode) << recorded.error().Text();
  EXPECT_NE(recorded.error().Text().find("commit what the session holds with 'talmo git commit'"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(l.EventLog), size);
  EXPECT_EQ(ReadSessionHead(kSessionID).value(), head);
}

}  // namespace
}  // namespace talmo::vuz_core

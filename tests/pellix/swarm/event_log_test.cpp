/*
 * Checks the two files kept for a swarm agent: the event log, one JSON object per line, and the
 * meta.json record. The writing tests compare exact bytes and file modes, since other readers rely
 * on both. The reading tests mostly pass text straight to readEvents, which keeps the usable lines
 * in order and drops damaged or doubled ones. The last test joins both directions by writing out
 * what was read and reading it again.
 */
#include "pellix/swarm/event_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "pellix/swarm/meta.h"
#include "pellix/swarm/swarm.h"

namespace pellix::swarm {
namespace {

namespace json = base::json;

// Dereferences the parse result unchecked, so pass valid RFC 3339 text only. The offset is kept
// along with the instant.
base::ZonedTime At(const char* text) { return *base::ParseRFC3339(text); }

TEST(EventLog, AppendWritesSortedCompactLinesGolden) {
  base::fs::TempDir tmp;
  // The folder "a" does not exist yet; opening the log has to create it.
  const auto path = tmp.path() / "a" / "events.jsonl";
  auto log = OpenEventLog(path);
  ASSERT_TRUE(log) << log.error().Text();
  Event e;
  // Trailing zeros of the fraction are dropped on writing: .120 becomes .12.
  e.Time = At("2026-03-04T05:06:07.120Z");
  e.Type = "tool_call";
  e.Data["name"] = "a<b>&c";
  // The event's own Type and Time win over members of the same name in Data, so neither "ignored"
  // reaches the file.
  e.Data["type"] = "ignored";
  e.Data["time"] = "ignored";
  e.Data["args"] = json::Value::object();
  // Inserted as z, then a, but written as a, then z: sorting applies to nested objects too.
  e.Data["args"]["z"] = 1;
  e.Data["args"]["a"] = 2.5;
  e.Data["zeta"] = true;
  ASSERT_TRUE((*log)->Append(e));
  Event stopped;
  // Written back with +02:00 and not converted to UTC, although it is the same second as
  // 05:06:07Z.
  stopped.Time = At("2026-03-04T07:06:07+02:00");
  stopped.Type = "agent_stopped";
  stopped.Data["reason"] = "exit";
  stopped.Data["code"] = 0;
  ASSERT_TRUE((*log)->Append(stopped));
  ASSERT_TRUE((*log)->Close());
  // Closing twice is harmless, but appending after a close has to fail.
  EXPECT_TRUE((*log)->Close());
  EXPECT_FALSE((*log)->Append(stopped));

  EXPECT_EQ(*base::fs::ReadFile(path),
            R"({"args":{"a":2.5,"z":1},"name":"a\u003cb\u003e\u0026c","time":"2026-03-04T05:06:07.12Z","type":"tool_call","zeta":true})"
            "\n"
            R"({"code":0,"reason":"exit","time":"2026-03-04T07:06:07+02:00","type":"agent_stopped"})"
            "\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner-only modes on both the log and the directory created for it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EventLog, AppendStampsMissingTime) {
  base::fs::TempDir tmp;
  auto log = OpenEventLog(tmp.path() / "e.jsonl");
  ASSERT_TRUE(log);
  Event e;
  e.Type = "x";
  ASSERT_TRUE((*log)->Append(e));
  // The log is still open here, so an appended line must reach the file without waiting for Close.
  auto back = ReadEventLog(tmp.path() / "e.jsonl");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  ASSERT_TRUE((*back)[0].Time);
  EXPECT_LT(std::chrono::abs(base::Now() - (*back)[0].Time->time), std::chrono::minutes(1));
}

TEST(EventLog, OpenRefusesALinkInTheLogsPlace) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::WriteFile(tmp.path() / "other", "keep\n", 0600));
  // The link points to an existing, writable file, so the refusal is due to the link itself and
  // not to its target.
  std::filesystem::create_symlink(tmp.path() / "other", tmp.path() / "events.jsonl");
  auto log = OpenEventLog(tmp.path() / "events.jsonl");
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().Text().starts_with("event log open: ")) << log.error().Text();
}

TEST(EventLog, ReaderSkipsDamageAndKeepsTheRest) {
  base::fs::TempDir tmp;
  // A log that does not exist reads as an empty one, not as an error.
  auto missing = ReadEventLog(tmp.path() / "none.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // The first four lines yield nothing: not JSON, a type that is no string, an array, and a blank.
  // The fifth ends in CRLF and the last has no newline, yet both count.
  auto events = readEvents(
      "not json\n"
      "{\"type\":5}\n"
      "[1,2]\n"
      "\n"
      "{\"type\":\"a\",\"time\":\"yesterday\",\"n\":3}\r\n"
      "{\"type\":\"last\",\"time\":\"2026-01-01T00:00:00Z\"}");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "a");
  // An unreadable time does not cost the event: Time stays empty while Raw keeps the original
  // text.
  EXPECT_FALSE(events[0].Time);
  // Integers are read as floating point, which lets 1 and 1.0 compare equal when doubled lines are
  // looked for.
  EXPECT_TRUE(events[0].Data.at("n").is_number_float());
  EXPECT_EQ(events[0].Raw.at("time"), "yesterday");
  EXPECT_FALSE(events[0].Data.contains("type"));
  EXPECT_EQ(events[1].Type, "last");
  ASSERT_TRUE(events[1].Time);
}

// A line is dropped when it matches the event just before it in type and all data, and their times
// are at most 250 ms apart or one is missing.
TEST(EventLog, DoubledLinesAreDroppedOnlyWhenAdjacentAndClose) {
  struct Case {
    const char* name;
    std::string log;
    // Events left after dropping: 1 means the second line was taken for a double.
    size_t want;
  };
  const std::string a = R"({"type":"t","a":1,"b":"x","time":"2026-01-01T00:00:00.000Z"})";
  // The gap counts in either direction: 23:59:59.750 lies 250 ms before midnight and is still
  // dropped, while 300 ms after is kept. A null member makes the data differ, and an event in
  // between keeps all three lines.
  const Case cases[] = {
      {"100 ms apart", a + "\n" + R"({"type":"t","a":1,"b":"x","time":"2026-01-01T00:00:00.100Z"})", 1},
      {"exactly 250 ms", a + "\n" + R"({"type":"t","a":1,"b":"x","time":"2025-12-31T23:59:59.750Z"})", 1},
      {"300 ms apart", a + "\n" + R"({"type":"t","a":1,"b":"x","time":"2026-01-01T00:00:00.300Z"})", 2},
      {"time missing", a + "\n" + R"({"type":"t","a":1,"b":"x"})", 1},
      {"other member order", a + "\n" + R"({"b":"x","time":"2026-01-01T00:00:00.01Z","a":1.0,"type":"t"})", 1},
      {"other value", a + "\n" + R"({"type":"t","a":2,"b":"x","time":"2026-01-01T00:00:00Z"})", 2},
      {"extra field", a + "\n" + R"({"type":"t","a":1,"b":"x","c":null,"time":"2026-01-01T00:00:00Z"})", 2},
      {"other type", a + "\n" + R"({"type":"u","a":1,"b":"x","time":"2026-01-01T00:00:00Z"})", 2},
      {"not adjacent", a + "\n" + R"({"type":"z"})" + "\n" + a, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(readEvents(c.log).size(), c.want) << c.name;
}

// Model, Provider and SessionID are not set, so the golden text below shows that empty ones are
// left out.
agentMeta SampleMeta() {
  agentMeta m;
  m.ID = "fix-it-42";
  m.Task = "Fix <it>";
  m.Dir = "/repo";
  m.Started = At("2026-03-04T05:06:07.5+01:00");
  m.InboxPath = "/root/agents/fix-it-42/in.sock";
  m.EventLogPath = "/root/agents/fix-it-42/events.jsonl";
  m.SessionPath = "/root/agents/fix-it-42/session.json";
  return m;
}

TEST(AgentMeta, GoldenBytesAndOmittedMembers) {
  agentMeta m = SampleMeta();
  // Members keep a fixed order here, unlike the sorted keys of the event log, with two-space
  // indents and a final newline.
  EXPECT_EQ(*encodeAgentMeta(m),
            "{\n"
            "  \"id\": \"fix-it-42\",\n"
            "  \"task\": \"Fix \\u003cit\\u003e\",\n"
            "  \"dir\": \"/repo\",\n"
            "  \"started\": \"2026-03-04T05:06:07.5+01:00\",\n"
            "  \"inbox_path\": \"/root/agents/fix-it-42/in.sock\",\n"
            "  \"event_log_path\": \"/root/agents/fix-it-42/events.jsonl\",\n"
            "  \"session_path\": \"/root/agents/fix-it-42/session.json\"\n"
            "}\n");
  m.Model = "m";
  m.Provider = "p";
  m.SessionID = "s1";
  auto text = encodeAgentMeta(m);
  // The optional members have set places: model and provider sit just before inbox_path, and
  // session_id comes last, right before the closing brace.
  EXPECT_NE(text->find("\"model\": \"m\",\n  \"provider\": \"p\",\n  \"inbox_path\""), std::string::npos);
  EXPECT_NE(text->find("\"session_id\": \"s1\"\n}"), std::string::npos);
  auto back = decodeAgentMeta(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionID, "s1");
  EXPECT_EQ(base::FormatRFC3339Nano(back->Started->time, back->Started->offset_seconds),
            "2026-03-04T05:06:07.5+01:00");
}

TEST(AgentMeta, ReadErrors) {
  base::fs::TempDir tmp;
  const std::string dir = tmp.path().string();
  auto missing = readAgentMeta(dir);
  ASSERT_FALSE(missing);
  // The error kind lets a caller tell an absent record from a damaged one.
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));

  ASSERT_TRUE(base::fs::WriteFile(tmp.path() / "meta.json", "{nope", 0600));
  auto bad = readAgentMeta(dir);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("swarm meta parse " + dir + ": ")) << bad.error().Text();

  // Valid JSON without an id is still refused. The error names the missing id, not the unknown
  // member "extra".
  ASSERT_TRUE(base::fs::WriteFile(tmp.path() / "meta.json", R"({"task":"t","extra":1})", 0600));
  auto noid = readAgentMeta(dir);
  ASSERT_FALSE(noid);
  EXPECT_EQ(noid.error().Text(), "swarm meta " + dir + ": missing id");
}

TEST(AgentMeta, WrittenPrivately) {
  base::fs::TempDir tmp;
  Agent a;
  a.ID = "x-1";
  // Neither "agents" nor "x-1" exists, so writing the record must create both levels.
  const std::string dir = (tmp.path() / "agents" / "x-1").string();
  ASSERT_TRUE(writeAgentMeta(dir, a));
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = readAgentMeta(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "x-1");
}

}  // namespace
}  // namespace pellix::swarm

namespace pellix::swarm {
namespace {

TEST(EventLog, ExtremeValuesReadBackTheSame) {
  // Holds a number beyond the range of a double, a negative zero, a thirty-digit integer, and
  // times at both ends of the four-digit years. The types differ, so no line is dropped as a
  // double.
  const std::string in =
      R"({"type":"a","n":1e400,"m":-0,"big":123456789012345678901234567890})" "\n"
      R"({"type":"b","time":"0001-01-01T00:00:00Z"})" "\n"
      R"({"type":"c","time":"9999-12-31T23:59:59.999999999+23:59"})" "\n";
  auto events = readEvents(in);
  std::string once;
  for (const auto& e : events) {
    auto line = MarshalEvent(e);
    ASSERT_TRUE(line) << e.Type << ": " << line.error().Text();
    once += *line + "\n";
  }
  std::string twice;
  for (const auto& e : readEvents(once)) twice += *MarshalEvent(e) + "\n";
  // Compares the first and second output, not the input: the first pass may change how a value is
  // spelled, but after that it must stay the same.
  EXPECT_EQ(once, twice);
}

}  // namespace
}  // namespace pellix::swarm

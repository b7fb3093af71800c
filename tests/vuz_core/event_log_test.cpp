#include "vuz_core/event_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "base/fs.h"
#include "vuz_core/digest.h"
#include "vuz_core/verify_error.h"

namespace talmo::vuz_core {
namespace {

// Digests below were computed outside this code (sha256sum over the literal bytes shown).
constexpr const char* kHash0 = "sha256:b81fcd325906c52b3f1c061c94974992caae578cd022b2d9f4edbdcde4b78428";
constexpr const char* kHash1 = "sha256:9205e4cc9c351c041f8d42b56917d33623c05ca39c1ff15e368233103829f9d9";
constexpr const char* kHash2 = "sha256:7e51941b1437d9c38ec29101e304d3b2108fd845c5a6bafdd2c4b4900b47e425";

// Three events: HTML characters and blanks in a payload; a type with quotes, controls, non-ASCII,
// U+2028 and an invalid byte, and a pretty payload whose number text must survive; a payload
// that is not JSON (fallback hash).
std::vector<Event> GoldenEvents() {
  return {
      Event{0, "2025-03-14T09:15:02Z", "session.started", "{ \"workspace\" : \"/tmp/a<b>&c\" }", "", ""},
      Event{1, "2025-03-14T09:15:03Z", "tool \"run\"\n\t \xc3\xa9 \xe2\x80\xa8\xff",
            "{\n  \"n\": 1.50,\n  \"list\": [1, \"x y\", {\"k\": null}]\n}", "", ""},
      Event{2, "2025-03-14T09:15:04Z", "bad.payload", "{not json", "", ""},
  };
}

TEST(EventTest, CanonicalBytesAndDigests) {
  auto events = GoldenEvents();
  base::json::Writer w0;
  to_json(w0, EventCanonical{0, events[0].Timestamp, events[0].Type, events[0].Payload, ""});
  EXPECT_EQ(w0.str(),
            R"({"index":0,"timestamp":"2025-03-14T09:15:02Z","type":"session.started",)"
            R"("payload":{"workspace":"/tmp/a\u003cb\u003e\u0026c"}})");
  base::json::Writer w1;
  to_json(w1, EventCanonical{1, events[1].Timestamp, events[1].Type, events[1].Payload, kHash0});
  EXPECT_EQ(w1.str(),
            "{\"index\":1,\"timestamp\":\"2025-03-14T09:15:03Z\","
            "\"type\":\"tool \\\"run\\\"\\n\\t \xc3\xa9 \\u2028\\ufffd\","
            "\"payload\":{\"n\":1.50,\"list\":[1,\"x y\",{\"k\":null}]},"
            "\"prev_hash\":\"" + std::string(kHash0) + "\"}");

  EXPECT_EQ(HashEvent("", events[0]), kHash0);
  EXPECT_EQ(HashEvent(kHash0, events[1]), kHash1);
  // Not JSON: digest of timestamp + type + previous hash.
  EXPECT_EQ(HashEvent(kHash1, events[2]), kHash2);
  // The event's own link fields never enter its hash.
  Event withJunk = events[0];
  withJunk.PrevHash = "sha256:junk";
  withJunk.Hash = "sha256:junk";
  EXPECT_EQ(HashEvent("", withJunk), kHash0);
}

// String members escape controls as \u00xx (DEL and "/" stay), and a raw payload is compacted
// with "<", "&", U+2028 and U+2029 escaped while its invalid bytes, escapes and number texts stay
// as written. Digest computed with sha256sum over the expected bytes.
TEST(EventTest, EscapesAndRawPayloadGolden) {
  Event e{0, "2025-01-01T00:00:00Z", "a\x01" "b\x1f\x7f/\\c",
          "{ \"s\" : \"<\xe2\x80\xa8\xe2\x80\xa9\xff&\" ,\n \"n\" : [ 1 , -0.0 , 2E10 ] , \"u\" : \"\\u00e9\\/\" }",
          "", ""};
  const std::string want =
      "{\"index\":0,\"timestamp\":\"2025-01-01T00:00:00Z\",\"type\":\"a\\u0001b\\u001f\x7f/\\\\c\","
      "\"payload\":{\"s\":\"\\u003c\\u2028\\u2029\xff\\u0026\",\"n\":[1,-0.0,2E10],\"u\":\"\\u00e9\\/\"}}";
  base::json::Writer w;
  to_json(w, EventCanonical{e.Index, e.Timestamp, e.Type, e.Payload, ""});
  EXPECT_EQ(w.str(), want);
  EXPECT_EQ(HashEvent("", e), "sha256:346193e6f8138dc36897062f23f8cb3d5e9703779c6d552ddfa46cc0906cf77c");
  // The log line is the same object with the hash last.
  e.Hash = HashEvent("", e);
  EXPECT_EQ(MarshalEvent(e).value(), want.substr(0, want.size() - 1) + ",\"hash\":\"" + e.Hash + "\"}");
}

// The hash is the digest of exactly the bytes to_json(EventCanonical) writes.
TEST(EventTest, HashCoversTheCanonicalRecord) {
  const char* payloads[] = {"", "null", "1e2", "[ 1 , 2 ]", "{\"a\" : \"x <y> & z\"}", "\"\xe2\x80\xa9\"",
                            "{\"s\":\"\\u003c\\n\"}", "\"\xff\""};
  for (const char* p : payloads) {
    for (const char* prev : {"", kHash0}) {
      Event e{3, "2025-01-01T00:00:00Z", "x&y", p, "", ""};
      base::json::Writer w;
      to_json(w, EventCanonical{e.Index, e.Timestamp, e.Type, e.Payload, prev});
      ASSERT_TRUE(w.Ok()) << p;
      EXPECT_EQ(HashEvent(prev, e), sha256Hex(w.str())) << p;
    }
  }
}

TEST(EventLogTest, BuildAndVerify) {
  auto events = GoldenEvents();
  auto root = BuildEventLog(events);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, kHash2);
  EXPECT_EQ(events[0].PrevHash, "");
  EXPECT_EQ(events[1].PrevHash, kHash0);
  EXPECT_EQ(events[2].PrevHash, kHash1);
  EXPECT_TRUE(VerifyEventLog(events, kHash2).has_value());

  std::vector<Event> empty;
  EXPECT_EQ(BuildEventLog(empty).value(), "");
  EXPECT_TRUE(VerifyEventLog(empty, "").has_value());
  auto bad = VerifyEventLog(empty, kHash0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), std::string("hash_chain: event-log root mismatch: got  want ") + kHash0);

  auto misnumbered = GoldenEvents();
  misnumbered[1].Index = 7;
  auto r = BuildEventLog(misnumbered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "event_index: event index mismatch at position 1");
  EXPECT_EQ(r.error().code(), "event_index");
}

// Each tampering of a built chain, checked against the original root.
TEST(EventLogTest, TamperingIsReportedWithCodeAndPosition) {
  struct Case {
    const char* name;
    void (*mutate)(std::vector<Event>&);
    const char* text;
  } cases[] = {
      {"payload", [](std::vector<Event>& e) { e[1].Payload = R"({"n":2})"; },
       "hash_chain: event hash mismatch at event 1"},
      {"payload whitespace only", [](std::vector<Event>& e) { e[1].Payload = R"({"n":1.50,"list":[1,"x y",{"k":null}]})"; },
       nullptr},
      {"timestamp", [](std::vector<Event>& e) { e[0].Timestamp = "2025-03-14T09:15:09Z"; },
       "hash_chain: event hash mismatch at event 0"},
      {"type", [](std::vector<Event>& e) { e[2].Type = "other"; }, "hash_chain: event hash mismatch at event 2"},
      {"prev hash", [](std::vector<Event>& e) { e[1].PrevHash = "sha256:00"; },
       "hash_chain: broken prev-hash link at event 1"},
      {"hash", [](std::vector<Event>& e) { e[0].Hash = "sha256:00"; }, "hash_chain: event hash mismatch at event 0"},
      {"index", [](std::vector<Event>& e) { e[2].Index = 3; }, "event_index: event index mismatch at position 2"},
      {"reordered", [](std::vector<Event>& e) { std::swap(e[0], e[1]); },
       "event_index: event index mismatch at position 0"},
      {"missing middle", [](std::vector<Event>& e) { e.erase(e.begin() + 1); },
       "event_index: event index mismatch at position 1"},
      {"missing last", [](std::vector<Event>& e) { e.pop_back(); },
       "hash_chain: event-log root mismatch: got sha256:9205e4cc9c351c041f8d42b56917d33623c05ca39c1ff15e368233103829f9d9 "
       "want sha256:7e51941b1437d9c38ec29101e304d3b2108fd845c5a6bafdd2c4b4900b47e425"},
      {"huge payload", [](std::vector<Event>& e) { e[1].Payload = "\"" + std::string(1 << 20, 'x') + "\""; },
       "hash_chain: event hash mismatch at event 1"},
  };
  for (const auto& c : cases) {
    auto events = GoldenEvents();
    ASSERT_TRUE(BuildEventLog(events).has_value());
    c.mutate(events);
    auto r = VerifyEventLog(events, kHash2);
    if (c.text == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;  // compaction makes the two payloads one
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
}

// Hostile payloads: nesting far beyond the decoder's depth limit and large documents hash and
// verify without crashing; a line holding such a payload fails to read with an error.
TEST(EventLogTest, HostilePayloads) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string big = "{\"k\":\"" + std::string(8 << 20, 'x') + "\"}";
  std::vector<Event> events = {Event{0, "t", "deep", deep, "", ""}, Event{1, "t", "big", big, "", ""}};
  auto root = BuildEventLog(events);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(VerifyEventLog(events, *root).has_value());
  // Too deep to encode: hashed by the fallback, so the payload itself is not what is covered.
  EXPECT_EQ(events[0].Hash, sha256Hex("tdeep"));

  base::fs::TempDir dir;
  auto log = dir.path() / "eventlog.jsonl";
  ASSERT_TRUE(base::fs::WriteFile(log, R"({"index":0,"payload":)" + deep + "}\n").has_value());
  EXPECT_FALSE(readEventLog(log).has_value());
}

TEST(VerifyErrorTest, TextAndCode) {
  VerifyError v{"hash_chain", "broken prev-hash link at event 1"};
  base::Error e = v;
  EXPECT_EQ(e.Text(), "hash_chain: broken prev-hash link at event 1");
  EXPECT_EQ(e.code(), "hash_chain");
  EXPECT_EQ(base::Wrap("verify", e).FindCode("hash_chain")->Text(), v.Text());
}

TEST(EventLogTest, AppendAndReadBackKeepPayloadBytes) {
  base::fs::TempDir dir;
  auto log = dir.path() / "eventlog.jsonl";
  auto chain = dir.path() / "eventlog.hashchain";
  auto events = GoldenEvents();
  events.pop_back();  // the third cannot be written: its payload is not JSON
  // An invalid byte in a string is written as \ufffd and reads back as U+FFFD, which would
  // re-encode differently; keep this round trip to valid text.
  events[1].Type = "tool.run";
  ASSERT_TRUE(BuildEventLog(events).has_value());
  ASSERT_TRUE(appendEventLog(log, chain, {events[0]}).has_value());
  ASSERT_TRUE(appendEventLog(log, chain, {events[1]}).has_value());

  EXPECT_EQ(base::fs::ReadFile(chain).value(), std::string(kHash0) + "\n" + events[1].Hash + "\n");
  std::string content = base::fs::ReadFile(log).value();
  EXPECT_EQ(content.substr(0, content.find('\n')),
            R"({"index":0,"timestamp":"2025-03-14T09:15:02Z","type":"session.started",)"
            R"("payload":{"workspace":"/tmp/a\u003cb\u003e\u0026c"},"hash":")" + std::string(kHash0) + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(chain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = readEventLog(log);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].Payload, R"({"n":1.50,"list":[1,"x y",{"k":null}]})");  // number text kept
  EXPECT_TRUE(VerifyEventLog(*read, (*read)[1].Hash).has_value());
  EXPECT_EQ((*read)[1].Hash, events[1].Hash);  // the written (compacted) payload hashes the same

  Event notJson{0, "t", "x", "{nope", "", "sha256:x"};
  auto failed = appendEventLog(log, chain, {notJson});
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(readEventLog(log)->size(), 2u);  // nothing half-written
}

// LinkEvent makes the hash and the log line from one set of bytes: the same hash as HashEvent,
// the same line as MarshalEvent, and the payload stored compacted. A payload that is not JSON is
// refused and the event left as it was.
TEST(EventLogTest, LinkEventMatchesHashAndMarshal) {
  auto events = GoldenEvents();
  std::string line;
  std::string prev;
  for (size_t i = 0; i < 2; ++i) {
    Event e = events[i];
    Event reference = events[i];
    ASSERT_TRUE(LinkEvent(prev, e, line).has_value());
    EXPECT_EQ(e.Hash, HashEvent(prev, reference));
    EXPECT_EQ(e.PrevHash, prev);
    reference.PrevHash = prev;
    reference.Hash = e.Hash;
    EXPECT_EQ(line, MarshalEvent(reference).value() + "\n");
    EXPECT_EQ(e.Payload, base::json::Compact(reference.Payload).value());
    prev = e.Hash;
  }
  EXPECT_EQ(prev, kHash1);
  Event bad = events[2];
  EXPECT_FALSE(LinkEvent(prev, bad, line).has_value());
  EXPECT_EQ(bad, events[2]);
}

TEST(EventLogTest, UnopenableHashChainLeavesTheEventLogUnchanged) {
  base::fs::TempDir dir;
  auto log = dir.path() / "eventlog.jsonl";
  auto chain = dir.path() / "eventlog.hashchain";
  std::vector<Event> events = {Event{0, "t0", "a", "{}", "", ""}, Event{1, "t1", "b", "{}", "", ""}};
  ASSERT_TRUE(BuildEventLog(events).has_value());
  ASSERT_TRUE(appendEventLog(log, chain, {events[0]}).has_value());
  const std::string before = base::fs::ReadFile(log).value();

  // A directory where the hash-chain file should be: it cannot be opened for writing.
  std::filesystem::remove(chain);
  std::filesystem::create_directory(chain);
  auto failed = appendEventLog(log, chain, {events[1]});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("open " + chain.string() + ": ")) << failed.error().Text();
  EXPECT_EQ(base::fs::ReadFile(log).value(), before);
}

// A full disk that takes part of a line: the half line is cut back off, so the next event's line
// does not run on from it and the log stays readable.
TEST(EventLogTest, PartlyWrittenLineIsCutBack) {
  base::fs::TempDir dir;
  auto log = dir.path() / "eventlog.jsonl";
  auto chain = dir.path() / "eventlog.hashchain";
  std::vector<Event> events = {Event{0, "t0", "a", "{}", "", ""}, Event{1, "t1", "b", R"({"k":"long enough"})", "", ""}};
  ASSERT_TRUE(BuildEventLog(events).has_value());
  EventLogAppender appender(log, chain);
  ASSERT_TRUE(appender.Append(events[0]).has_value());
  const std::string before = base::fs::ReadFile(log).value();

  // A file-size limit a few bytes past the end: the write is short, then fails.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  bool lineWritten = true;
  auto failed = appender.Append(events[1], &lineWritten);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(lineWritten);
  EXPECT_EQ(base::fs::ReadFile(log).value(), before);

  ASSERT_TRUE(appender.Append(events[1]).has_value());
  ASSERT_TRUE(appender.Close().has_value());
  auto read = readEventLog(log);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_TRUE(VerifyEventLog(*read, events[1].Hash).has_value());
}

// A payload is valid JSON for the writer even when it holds a number beyond the double range or
// an integer beyond 64 bits; the reader must not refuse what the writer accepted, or the session
// could never be loaded again.
TEST(EventLogTest, OutOfRangeNumbersInPayloadsReadBack) {
  base::fs::TempDir dir;
  auto log = dir.path() / "eventlog.jsonl";
  std::vector<Event> events = {Event{0, "t", "a", R"({"n": -1e400, "m": 123456789012345678901234567890})", "", ""},
                               Event{1, "t", "b", "1E+999", "", ""}};
  auto root = BuildEventLog(events);
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(appendEventLog(log, dir.path() / "eventlog.hashchain", events).has_value());
  auto read = readEventLog(log);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].Payload, R"({"n":-1e400,"m":123456789012345678901234567890})");
  EXPECT_EQ((*read)[1].Payload, "1E+999");
  EXPECT_TRUE(VerifyEventLog(*read, *root).has_value());
  // Such numbers outside the payload are still refused, never wrapped into another value.
  EXPECT_FALSE(DecodeEvent(R"({"index":1e400})").has_value());
  EXPECT_FALSE(DecodeEvent(R"({"index":18446744073709551615})").has_value());
  // The raw reader and the value reader pick the same member among case variants.
  EXPECT_EQ(DecodeEvent(R"({"PAYLOAD":1,"Payload":2})")->Payload, "1");
  // ... also when that variant repeats: the parser keeps the last value at the first one's place.
  const char* repeated = R"({"PAYLOAD":1,"Payload":2,"PAYLOAD":3})";
  EXPECT_EQ(DecodeEvent(repeated)->Payload, "3");
  Event from_value;
  ASSERT_TRUE(DecodeJSON(*base::json::Parse(repeated), from_value).has_value());
  EXPECT_EQ(from_value.Payload, "3");
}

TEST(EventLogTest, ReadTolerancesAndFailures) {
  base::fs::TempDir dir;
  auto log = dir.path() / "eventlog.jsonl";
  // Blank lines around and between, a CRLF line, unknown and case-folded keys, invalid UTF-8 in
  // the raw payload and a null payload.
  std::string content =
      "\n\n{\"index\":0,\"timestamp\":\"t\",\"type\":\"a\",\"payload\":{\"s\":\"\xff\"},\"extra\":1}\r\n\n"
      "  \n{\"Index\":1,\"TYPE\":\"b\",\"payload\":null}\n";
  ASSERT_TRUE(base::fs::WriteFile(log, content).has_value());
  auto read = readEventLog(log);
  ASSERT_FALSE(read.has_value());  // a line of blanks between events is not empty: it fails
  content = "\n\n{\"index\":0,\"timestamp\":\"t\",\"type\":\"a\",\"payload\":{\"s\":\"\xff\"},\"extra\":1}\r\n\n"
            "{\"Index\":1,\"TYPE\":\"b\",\"payload\":null}\n\n";
  ASSERT_TRUE(base::fs::WriteFile(log, content).has_value());
  read = readEventLog(log);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].Payload, "{\"s\":\"\xff\"}");
  EXPECT_EQ((*read)[1].Index, 1);
  EXPECT_EQ((*read)[1].Type, "b");
  EXPECT_EQ((*read)[1].Payload, "null");

  ASSERT_TRUE(base::fs::WriteFile(log, "{\"index\":0}\n{\"index\":\"one\"}\n").has_value());
  EXPECT_FALSE(readEventLog(log).has_value());
  ASSERT_TRUE(base::fs::WriteFile(log, "not json\n").has_value());
  EXPECT_FALSE(readEventLog(log).has_value());
  auto missing = readEventLog(dir.path() / "none.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
}

// The log is read as a stream in pieces of 1 MiB: lines longer than a piece, and lines that a
// piece boundary cuts, read back as the events they were written from, with the line a failure
// stands on counted over the whole file.
TEST(EventLogTest, StreamedReadGivesBackTheEventsWritten) {
  base::fs::TempDir dir;
  auto log = dir.path() / "eventlog.jsonl";
  std::vector<Event> written;
  std::string content, prev;
  for (int i = 0; i < 7; ++i) {
    // 0.4 MiB to 1.6 MiB of payload: boundaries fall inside lines and lines span pieces.
    const std::string text(size_t{400} << 10 << (i % 3), static_cast<char>('a' + i));
    Event e{i, "2025-03-14T09:15:0" + std::to_string(i) + "Z", "plan.submitted", R"({"plan":")" + text + R"("})", "", ""};
    std::string line;
    ASSERT_TRUE(LinkEvent(prev, e, line).has_value());
    prev = e.Hash;
    content += line;
    written.push_back(e);
  }
  ASSERT_TRUE(base::fs::WriteFile(log, content).has_value());
  auto read = readEventLog(log);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_EQ(read->size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ((*read)[i].Payload, written[i].Payload) << i;
    EXPECT_EQ((*read)[i].Hash, written[i].Hash) << i;
  }

  // A damaged seventh line is named by its number, however the pieces fell.
  size_t at = 0;
  for (int n = 0; n < 6; ++n) at = content.find('\n', at) + 1;
  content.insert(at, "{\"index\":\"seven\"}\n");
  ASSERT_TRUE(base::fs::WriteFile(log, content).has_value());
  auto damaged = readEventLog(log);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().Text().find(log.string() + ": line 7: "), std::string::npos) << damaged.error().Text();
}

// A log past the bound (an earlier version wrote without one) is read, a line at a time; an
// append that would take a log past the bound writes nothing and says the way on.
TEST(EventLogTest, TheLogIsBounded) {
  base::fs::TempDir dir;
  auto log = dir.path() / "eventlog.jsonl";
  auto chain = dir.path() / "eventlog.hashchain";
  {
    std::vector<Event> two{{0, "2025-03-14T09:15:02Z", "plan.submitted", R"({"plan":"a"})", "", ""},
                           {1, "2025-03-14T09:15:03Z", "plan.submitted", R"({"plan":"b"})", "", ""}};
    std::string first, second;
    ASSERT_TRUE(LinkEvent("", two[0], first).has_value());
    ASSERT_TRUE(LinkEvent(two[0].Hash, two[1], second).has_value());
    // Empty lines between the two take the file past the bound.
    const std::string content = first + std::string(static_cast<size_t>(kMaxEventLogBytes), '\n') + second;
    ASSERT_TRUE(base::fs::WriteFile(log, content).has_value());
    for (auto read : {readEventLog(log), readEventLogLocked(log)}) {
      ASSERT_TRUE(read.has_value()) << read.error().Text();
      ASSERT_EQ(read->size(), 2u);
      EXPECT_EQ((*read)[1].Hash, two[1].Hash);
    }
  }

  // Sparse files: the sizes cost no disk.
  ASSERT_EQ(::truncate(log.c_str(), kMaxEventLogBytes - 100), 0);
  Event e{0, "2025-03-14T09:15:02Z", "plan.submitted", R"({"plan":")" + std::string(100, 'p') + R"("})", "", ""};
  std::string line;
  ASSERT_TRUE(LinkEvent("", e, line).has_value());
  EventLogAppender appender(log, chain);
  bool written = true;
  auto full = appender.AppendLine(line, e.Hash, &written);
  ASSERT_FALSE(full.has_value());
  EXPECT_FALSE(written);
  EXPECT_EQ(full.error().code(), kEventLogFullCode);
  EXPECT_EQ(full.error().Text(), "event log full: " + log.string() + " holds 67108764 bytes, and an event of " +
                                     std::to_string(line.size()) +
                                     " bytes would take it past the 67108864 bytes (64 MiB) a session can hold and "
                                     "certify; nothing was recorded. To go on, commit what the session holds with "
                                     "'talmo git commit', then start a new session with 'talmo vuz session start'");
  EXPECT_EQ(std::filesystem::file_size(log), static_cast<uintmax_t>(kMaxEventLogBytes - 100));
  EXPECT_EQ(std::filesystem::file_size(chain), 0u);

  // An event that no session could take says so.
  ASSERT_EQ(::truncate(log.c_str(), 100), 0);
  const std::string huge(static_cast<size_t>(kMaxEventLogBytes - 10), 'x');
  auto tooLarge = appender.AppendLine(huge, e.Hash, &written);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_FALSE(written);
  EXPECT_EQ(tooLarge.error().Text(), "event too large: an event of 67108854 bytes does not fit the 67108864 bytes "
                                     "(64 MiB) a session's event log holds, in this session or a new one; nothing "
                                     "was recorded");
  EXPECT_EQ(std::filesystem::file_size(log), 100u);

  // What fits to the byte is taken.
  ASSERT_EQ(::truncate(log.c_str(), kMaxEventLogBytes - static_cast<int64_t>(line.size())), 0);
  ASSERT_TRUE(appender.AppendLine(line, e.Hash).has_value());
  EXPECT_EQ(std::filesystem::file_size(log), static_cast<uintmax_t>(kMaxEventLogBytes));
  ASSERT_TRUE(appender.Close().has_value());
}

}  // namespace
}  // namespace talmo::vuz_core

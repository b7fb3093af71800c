/*
 * Checks the exact bytes a logger writes in its short text, full text and JSON forms, and how
 * levels filter entries. Entries go to an in-memory stream whose contents are compared with the
 * expected output. Most tests attach a fake clock before the first entry, which makes elapsed
 * times and timestamps predictable. The last test writes from several tasks at once and checks
 * that each line is still whole.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/sync.h"

namespace talmo::base::log {
namespace {

using namespace std::chrono_literals;

// Captures what a logger writes.
class Capture {
 public:
  // The stream sets buf_ and len_ only on a flush or close, which is why str() flushes before it
  // copies.
  Capture() { f_ = open_memstream(&buf_, &len_); }
  ~Capture() {
    // Close first: closing still writes to the buffer, which is then the caller's to free.
    std::fclose(f_);
    std::free(buf_);
  }
  FILE* file() { return f_; }
  std::string str() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }
 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

const SysTime kT0 = SysTime(std::chrono::seconds(1797238800));  // 2026-12-14T09:00:00Z

TEST(LogText, ElapsedSecondsForm) {
  Capture cap;
  FakeClock clock(kT0);
  // The logger goes on using the stream and the clock, so both are declared before it and outlive
  // it.
  Logger lg(cap.file());
  lg.SetClock(&clock);
  lg.Info("starting");
  clock.Advance(5s);
  lg.Warn("Could not initialize global agent policies: boom", {{"path", "/tmp/x"}});
  clock.Advance(10000s);
  lg.Error("bad", {{"b", "two words"}, {"a", ""}});
  lg.Debug("hidden");
  // Elapsed seconds are padded to four digits but may grow, as in 10005. A message followed by
  // fields is padded to 44 columns, fields are sorted by key, and an empty value is quoted.
  EXPECT_EQ(cap.str(),
            "INFO[0000] starting\n"
            "WARN[0005] Could not initialize global agent policies: boom path=/tmp/x\n"
            "ERRO[10005] bad                                          a=\"\" b=\"two words\"\n");
}

// A server's reply body in a message: in the bare text form no sequence reaches the terminal
// (clipboard write, screen erase, colours that would stay open), in the others it is quoted.
TEST(LogText, OutsideTextReachesTheTerminalPlain) {
  // The literal is split after \x9b and \x9d because the digits that follow would otherwise be
  // read as part of the hex escape.
  const std::string body = "denied\x1b]52;c;ZXZpbA==\x07\x1b[2J\x1b[8mhidden\tnext\x9b" "1m\xc2\x9d" "0;t\xc2\x9c";
  struct Case {
    Format format;
    std::string want;
  };
  const std::string ts = FormatLocalRFC3339(kT0);
  for (const Case& c : {
           // An ESC sequence goes with its payload, but of the single control characters only the
           // character itself is dropped, so "1m" and "0;t" stay. The tab is kept.
           Case{Format::kText, "ERRO[0000] Error response: deniedhidden\tnext1m0;t       k=\"\\x1b[2J\"\n"},
           Case{Format::kTextFull, "time=\"" + ts +
                                       "\" level=error msg=\"Error response: denied\\x1b]52;c;ZXZpbA==\\a\\x1b[2J"
                                       "\\x1b[8mhidden\\tnext\\x9b1m\\u009d0;t\\u009c\" k=\"\\x1b[2J\"\n"},
       }) {
    Capture cap;
    FakeClock clock(kT0);
    Logger lg(cap.file(), Level::kInfo, c.format);
    lg.SetClock(&clock);
    lg.Error("Error response: " + body, {{"k", "\x1b[2J"}});
    EXPECT_EQ(cap.str(), c.want);
  }
}

TEST(LogText, FullTimestampForm) {
  Capture cap;
  FakeClock clock(kT0);
  Logger lg(cap.file(), Level::kDebug, Format::kTextFull);
  lg.SetClock(&clock);
  const std::string ts = FormatLocalRFC3339(kT0);
  lg.Debug("Using config file: /home/u/.talmo.yaml");
  // The field named msg would collide with the entry's own key, so it is written as fields.msg and
  // sorted under that name. An equals sign forces quotes; dots, dashes and plus signs do not.
  lg.Warn("plain", {{"key", "v1.0-rc+b"}, {"q", "say \"hi\"\n"}, {"eq", "a=b"}, {"msg", "clash"}});
  lg.Info("line\n");  // one trailing newline is the line end
  EXPECT_EQ(cap.str(),
            "time=\"" + ts + "\" level=debug msg=\"Using config file: /home/u/.talmo.yaml\"\n"
            "time=\"" + ts + "\" level=warning msg=plain eq=\"a=b\" fields.msg=clash key=v1.0-rc+b q=\"say \\\"hi\\\"\\n\"\n"
            "time=\"" + ts + "\" level=info msg=line\n");
}

TEST(LogJSON, SortedKeysOneObjectPerLine) {
  Capture cap;
  FakeClock clock(kT0);
  Logger lg(cap.file(), Level::kInfo, Format::kJSON);
  lg.SetClock(&clock);
  const std::string ts = FormatLocalRFC3339(kT0);
  lg.Warn("a <b> & \"c\"", {{"zeta", "1"}, {"alpha", "x\ty"}, {"time", "user"}});
  lg.Error("");
  EXPECT_EQ(cap.str(),
            "{\"alpha\":\"x\\ty\",\"fields.time\":\"user\",\"level\":\"warning\","
            "\"msg\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\",\"time\":\"" + ts + "\",\"zeta\":\"1\"}\n"
            "{\"level\":\"error\",\"msg\":\"\",\"time\":\"" + ts + "\"}\n");
}

TEST(LogLevels, FilteringAndRuntimeChanges) {
  Capture cap;
  Logger lg(cap.file(), Level::kWarn, Format::kJSON);
  EXPECT_FALSE(lg.Enabled(Level::kInfo));
  EXPECT_TRUE(lg.Enabled(Level::kError));
  lg.Info("no");
  EXPECT_EQ(cap.str(), "");
  lg.SetLevel(Level::kDebug);
  lg.SetFormat(Format::kText);
  EXPECT_EQ(lg.format(), Format::kText);
  // No fake clock is set, so [0000] relies on this running within a second of the logger's start.
  lg.Debug("yes");
  EXPECT_EQ(cap.str(), "DEBU[0000] yes\n");
  EXPECT_EQ(LevelName(Level::kWarn), "warning");
}

TEST(LogConcurrency, EntriesNeverInterleave) {
  Capture cap;
  Logger lg(cap.file(), Level::kInfo, Format::kJSON);
  {
    // The inner scope makes the group finish its tasks before the buffer is read.
    TaskGroup g;
    for (int t = 0; t < 4; ++t) {
      g.Go([&] {
        for (int i = 0; i < 200; ++i) lg.Info(std::string(100, 'm'), {{"k", std::string(50, 'v')}});
      });
    }
  }
  std::string all = cap.str();
  size_t lines = 0, pos = 0;
  while ((pos = all.find('\n')) != std::string::npos) {
    std::string line = all.substr(0, pos);
    all.erase(0, pos + 1);
    ++lines;
    // A split entry would leave a line with the wrong first or last character; a lost one would
    // bring the count below 4 × 200 = 800.
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace talmo::base::log

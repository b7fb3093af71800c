// The RPC line reader: line ends, the last line without a line feed, and the line limit at and
// just over its edge, with lines arriving in many small reads.
#include "pellix/rpc/line_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "rpc_pipe.h"

namespace pellix::rpc {
namespace {

// All lines of `input` read with a limit of `max` bytes, then "<eof>" or the error.
std::vector<std::string> ReadAll(const std::string& input, size_t max, size_t piece = 3) {
  testing::Pipe p;
  std::jthread writer([&] {
    for (size_t i = 0; i < input.size(); i += piece) testing::WriteAll(p.w.get(), input.substr(i, piece));
    p.w.Reset();
  });
  LineReader r(p.r.get(), "in", max);
  std::vector<std::string> out;
  for (;;) {
    auto l = r.Next();
    if (!l) {
      out.push_back("error: " + l.error().Text());
      // The error stays.
      auto again = r.Next();
      if (again.has_value()) out.push_back("error cleared");
      break;
    }
    if (!*l) {
      out.push_back("<eof>");
      break;
    }
    out.push_back(**l);
  }
  // The writer may be blocked on a reader that stopped early.
  p.r.Reset();
  return out;
}

TEST(LineReader, Lines) {
  struct Case {
    const char* name;
    std::string input;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"plain and CRLF", "a\r\nbb\n\ncc", 100, {"a", "bb", "", "cc", "<eof>"}},
      {"only the CR before LF goes", "a\r\r\nb\rc\n", 100, {"a\r", "b\rc", "<eof>"}},
      {"last line's CR dropped", "x\r", 100, {"x", "<eof>"}},
      {"empty input", "", 100, {"<eof>"}},
      {"line with LF exactly at the limit", "1234567\nab\n", 8, {"1234567", "ab", "<eof>"}},
      {"one byte over", "12345678\nab\n", 8, {"error: read in: line too long"}},
      {"last line at the limit", "ab\n1234567", 8, {"ab", "1234567", "<eof>"}},
      {"last line over", "ab\n12345678", 8, {"ab", "error: read in: line too long"}},
      {"long line far over", std::string(100, 'x') + "\n", 8, {"error: read in: line too long"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c.input, c.max), c.want);
    EXPECT_EQ(ReadAll(c.input, c.max, 1000), c.want);
  }
}

}  // namespace
}  // namespace pellix::rpc

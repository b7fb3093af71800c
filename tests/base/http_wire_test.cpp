// The loopback servers' own HTTP reader: heads, body framing, chunked bodies and the answer bytes.
#include "base/http_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace talmo::base::http_wire {
namespace {

TEST(HttpWireTest, HeadFieldsAndRefusals) {
  auto h = ParseRequestHead("POST /tools/call?x=1 HTTP/1.1\r\nHost: a\r\nauthorization:  Bearer t \r\n");
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->Method, "POST");
  EXPECT_EQ(h->Target, "/tools/call?x=1");
  EXPECT_EQ(h->Path, "/tools/call");
  EXPECT_EQ(h->Header("Authorization"), "Bearer t");
  EXPECT_EQ(h->Header("Cookie"), std::nullopt);
  for (const char* bad : {"", "GET /x", "GET /x HTTP/2", "GET x HTTP/1.1", "GET /a b HTTP/1.1",
                          "GET /x HTTP/1.1\r\nNo colon", "GET /x HTTP/1.1\r\n folded: v",
                          "GET /x HTTP/1.1\r\nA: b\x01"}) {
    EXPECT_FALSE(ParseRequestHead(bad).has_value()) << bad;
  }
}

TEST(HttpWireTest, FramingRefusesAmbiguousBodies) {
  auto framing = [](const std::string& fields) {
    auto h = ParseRequestHead("POST / HTTP/1.1\r\n" + fields);
    EXPECT_TRUE(h.has_value()) << fields;
    return Framing(*h);
  };
  EXPECT_EQ(framing("Content-Length: 12").value().Length, 12u);
  EXPECT_EQ(framing("Content-Length: 3\r\nContent-Length: 3").value().Length, 3u);
  EXPECT_TRUE(framing("Transfer-Encoding: chunked").value().Chunked);
  EXPECT_EQ(framing("").value().Length, 0u);
  for (const char* bad : {"Content-Length: -1", "Content-Length: 1e3", "Content-Length: 3\r\nContent-Length: 4",
                          "Transfer-Encoding: gzip", "Transfer-Encoding: chunked\r\nContent-Length: 3",
                          "Content-Length: 99999999999999999999"}) {
    EXPECT_FALSE(framing(bad).has_value()) << bad;
  }
}

TEST(HttpWireTest, ChunkedBodies) {
  const std::string whole = "4;ext\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\nTrailer: t\r\n\r\n";
  auto body = DecodeChunked(whole, 100);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->value_or("?"), "{\"a\":1}");
  // Any cut short of the end asks for more.
  for (size_t n = 0; n < whole.size(); ++n) {
    auto part = DecodeChunked(whole.substr(0, n), 100);
    ASSERT_TRUE(part.has_value()) << n;
    EXPECT_FALSE(part->has_value()) << n;
  }
  auto big = DecodeChunked("5\r\n", 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code(), kTooLargeCode);
  EXPECT_FALSE(DecodeChunked("3\r\n{}}X\r\n", 100).has_value());
  EXPECT_FALSE(DecodeChunked("zz\r\n", 100).has_value());
}

// Fed as it arrives, one byte at a time, the decoder keeps its place: what it has decoded leaves
// the input, so nothing already read is decoded again, and the result is the whole-input one.
TEST(HttpWireTest, ChunkedDecoderKeepsItsPlace) {
  std::string wire;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    wire += "1\r\n";
    wire += c;
    wire += "\r\n";
    want += c;
  }
  wire += "a;ext=1\r\n0123456789\r\n0\r\nT: 1\r\n\r\n";
  want += "0123456789";
  ChunkedDecoder d(want.size());
  std::string in;
  size_t most = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    in += wire[i];
    auto done = d.Feed(in);
    ASSERT_TRUE(done.has_value()) << i << ": " << done.error().Text();
    ASSERT_EQ(*done, i + 1 == wire.size()) << i;
    most = std::max(most, in.size());
  }
  EXPECT_EQ(d.Body(), want);
  EXPECT_LE(most, 8u);  // never more than a partial size line or trailer field
  EXPECT_EQ(DecodeChunked(wire, want.size()).value(), want);
  // One byte short of the limit is refused as soon as the size line is in.
  ChunkedDecoder small(want.size() - 1);
  std::string all = wire;
  auto refused = small.Feed(all);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), kTooLargeCode);
}

TEST(HttpWireTest, ChunkedDecoderRefusals) {
  struct Case {
    const char* name;
    std::string wire;
  };
  for (const Case& c : std::vector<Case>{
           {"size line without end", std::string(1025, '1')},
           {"bad chunk end after a split", "1\r\nab"},
           {"trailer past the head limit", "0\r\n" + std::string(kMaxHeadBytes + 1, 't')},
           {"many trailer fields past the head limit", "0\r\n" + [] {
              std::string t;
              while (t.size() <= kMaxHeadBytes) t += "T: 1\r\n";
              return t;
            }()},
       }) {
    ChunkedDecoder d(1 << 20);
    bool failed = false;
    std::string in;
    for (char ch : c.wire) {  // fed byte by byte: the decoder must refuse as it goes
      in += ch;
      auto r = d.Feed(in);
      if (!r) {
        failed = true;
        break;
      }
    }
    EXPECT_TRUE(failed) << c.name;
  }
}

// The size line's limit holds alike for a line that arrives whole and one split over reads.
TEST(HttpWireTest, ChunkSizeLineLimitIsTheSameWholeOrInPieces) {
  for (size_t extension : {kMaxChunkSizeLine - 2, kMaxChunkSizeLine - 1, kMaxChunkSizeLine + 76}) {
    const std::string wire = "0;" + std::string(extension, 'a') + "\r\n\r\n";
    const bool fits = 2 + extension <= kMaxChunkSizeLine;
    auto whole = DecodeChunked(wire, 100);
    EXPECT_EQ(whole.has_value(), fits) << extension;
    ChunkedDecoder d(100);
    std::string in;
    base::Result<bool> last = false;
    for (char ch : wire) {
      in += ch;
      last = d.Feed(in);
      if (!last) break;
    }
    EXPECT_EQ(last.has_value(), fits) << extension;
    if (fits) {
      EXPECT_TRUE(*last) << extension;
    }
  }
}

// A trailer field or size line that arrives a byte at a time is searched for its end once, not
// again from its start with every byte: carriage returns, each of which could begin the line
// break, cost no more than letters.
TEST(HttpWireTest, PartialLinesAreSearchedOnce) {
  struct Case {
    const char* name;
    std::string prefix;
    size_t bytes;
  };
  for (const Case& c : std::vector<Case>{{"trailer field", "1\r\nx\r\n0\r\n", 60000},
                                        {"size line", "1;", kMaxChunkSizeLine - 2}}) {
    ChunkedDecoder d(1 << 20);
    std::string in = c.prefix;
    ASSERT_TRUE(d.Feed(in).has_value());
    const size_t before = d.Scanned();
    for (size_t i = 0; i < c.bytes; ++i) {
      in += '\r';
      auto r = d.Feed(in);
      ASSERT_TRUE(r.has_value()) << c.name << " " << i << ": " << r.error().Text();
      ASSERT_FALSE(*r);
    }
    EXPECT_LE(d.Scanned() - before, 2 * c.bytes) << c.name;
  }
}

TEST(HttpWireTest, AnswerBytes) {
  EXPECT_EQ(ResponseBytes(401, "text/plain; charset=utf-8", "unauthorized\n"),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\nunauthorized\n");
}

}  // namespace
}  // namespace talmo::base::http_wire

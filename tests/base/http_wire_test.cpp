// The loopback servers' own HTTP reader: heads, body framing, chunked bodies and the answer bytes.
#include "base/http_wire.h"

#include <gtest/gtest.h>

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

TEST(HttpWireTest, AnswerBytes) {
  EXPECT_EQ(ResponseBytes(401, "text/plain; charset=utf-8", "unauthorized\n"),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\nunauthorized\n");
}

}  // namespace
}  // namespace talmo::base::http_wire

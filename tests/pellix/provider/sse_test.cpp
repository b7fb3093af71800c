/*
 * Tests the path from raw response bytes to queued client events, one stage at a time. SSEParser
 * cuts chunks into events, SSEReader pulls chunks from a body and feeds them through, EndOfStream
 * turns the way the body ended into a stop reason, and StartStreamTask runs the producer behind a
 * queue. The first stages run on strings and a scripted body, then again over a local HTTP server
 * that splits, drops or delays its reply. A reader gives no event both at a clean end and after a
 * failure, so its Err has to be read after the last Next.
 */
#include "pellix/provider/sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace pellix::provider {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
namespace base = talmo::base;

// Feeds the body whole, or in two pieces cut at split_at. Finish has to come last, because it
// sends an event that no blank line has closed.
std::vector<SSEEvent> ParseWhole(std::string_view body, size_t split_at = std::string::npos) {
  std::vector<SSEEvent> out;
  SSEParser p;
  auto emit = [&](SSEEvent e) { out.push_back(std::move(e)); };
  if (split_at >= body.size()) {
    p.Feed(body, emit);
  } else {
    p.Feed(body.substr(0, split_at), emit);
    p.Feed(body.substr(split_at), emit);
  }
  p.Finish(emit);
  return out;
}

// Three cases differ from the event-stream standard: an empty first data line adds no line feed, a
// name without data is still an event, and an unended last event is sent. Swapping in a strictly
// standard parser would break them.
TEST(SSEParser, FieldRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<SSEEvent> want;
  };
  const std::vector<Case> cases = {
      {"data lines join with a line feed", "data: a\ndata: b\n\n", {{"", "a\nb"}}},
      {"blank after the colon is optional", "data: v\n\ndata:v\n\n", {{"", "v"}, {"", "v"}}},
      {"only one blank is removed", "data:  v\n\n", {{"", " v"}}},
      {"empty first data gives no leading line feed", "data:\ndata: y\n\n", {{"", "y"}}},
      {"comments and keep-alives are skipped", ": ping\ndata: x\n:\n\n", {{"", "x"}}},
      {"last event name wins", "event: a\nevent: b\ndata: 1\n\n", {{"b", "1"}}},
      {"a name alone is an event", "event: ping\n\n", {{"ping", ""}}},
      {"other fields are ignored", "id: 7\nretry: 10\ndata: z\n\n", {{"", "z"}}},
      {"a field without a colon has an empty value", "data\ndata: q\n\n", {{"", "q"}}},
      {"blank lines alone send nothing", "\n\n\n", {}},
      {"carriage returns are dropped", "event: e\r\ndata: d\r\n\r\n", {{"e", "d"}}},
      {"an unended last event still arrives", "data: tail", {{"", "tail"}}},
      {"an unended event after a full one", "data: 1\n\ndata: 2\n", {{"", "1"}, {"", "2"}}},
  };
  for (const Case& c : cases) {
    // Every cut of the body into two chunks gives the same events.
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      EXPECT_EQ(ParseWhole(c.body, cut), c.want) << c.name << " (cut at " << cut << ")";
    }
  }
}

// The limit holds for a line gathered over several chunks: the 6 bytes of "data: " left from the
// first Feed plus 16 more make 22, over the limit of 16. The parser then stays stopped, so neither
// the later blank line nor Finish sends the partial event, while "ok" had already gone out.
TEST(SSEParser, LineOverTheLimitStops) {
  std::vector<SSEEvent> out;
  SSEParser p(16);
  auto emit = [&](SSEEvent e) { out.push_back(std::move(e)); };
  EXPECT_TRUE(p.Feed("data: ok\n\ndata: ", emit));
  EXPECT_FALSE(p.Feed("0123456789abcdef", emit));
  EXPECT_FALSE(p.Feed("\n\n", emit));
  p.Finish(emit);
  EXPECT_EQ(out, (std::vector<SSEEvent>{{"", "ok"}}));
}

// A body handed over in given pieces, then ending with the given error (or cleanly).
class ScriptedBody : public BodyReader {
 public:
  ScriptedBody(std::vector<std::string> pieces, std::optional<base::Error> err)
      : pieces_(pieces.begin(), pieces.end()), err_(std::move(err)) {}
  std::optional<std::string> Read(const base::Context&) override {
    // An empty result means the end, for a clean close and a failure alike; Err tells them apart.
    if (pieces_.empty()) return std::nullopt;
    std::string p = std::move(pieces_.front());
    pieces_.pop_front();
    return p;
  }
  // Gives the planned error from the start, not only once the pieces have run out, so it means
  // something only after Read has returned nothing.
  std::optional<base::Error> Err() const override { return err_; }

 private:
  std::deque<std::string> pieces_;
  std::optional<base::Error> err_;
};

std::vector<SSEEvent> Drain(SSEReader& r) {
  std::vector<SSEEvent> out;
  while (auto e = r.Next()) out.push_back(std::move(*e));
  return out;
}

// At a clean end an unfinished event would still be sent. After a read error it must not be, or
// the consumer would get the half-written JSON in the second piece as if it were complete.
TEST(SSEReader, ReadErrorDropsTheGatheredEventAndIsReported) {
  ScriptedBody body({"data: 1\n\ndata: {\"args\":", "\"cut"},
                    base::Error("connection lost", base::ErrorKind::kIO));
  SSEReader r(body, base::Context::Background());
  EXPECT_EQ(Drain(r), (std::vector<SSEEvent>{{"", "1"}}));
  ASSERT_TRUE(r.Err().has_value());
  EXPECT_EQ(r.Err()->Text(), "connection lost");
}

// The body itself reports no error, so the one seen here comes from the reader. With a limit of 8,
// "data: a" fits with 7 characters and the next line, with 16, does not.
TEST(SSEReader, OverlongLineIsAReadError) {
  ScriptedBody body({"data: a\n\ndata: 0123456789"}, std::nullopt);
  SSEReader r(body, base::Context::Background(), 8);
  EXPECT_EQ(Drain(r), (std::vector<SSEEvent>{{"", "a"}}));
  ASSERT_TRUE(r.Err().has_value());
}

// The last argument says whether the final event was seen. The stop reason passed in survives only
// in the clean case, where it is true and there was no read error.
TEST(EndOfStream, StopReasonFollowsHowTheBodyEnded) {
  auto live = base::Context::Background();
  auto clean = EndOfStream(live, std::nullopt, "anthropic", "tool_use", true);
  EXPECT_EQ(clean.stop, "tool_use");
  EXPECT_FALSE(clean.err.has_value());

  // A clean end before the final event is a cut reply, worded for the agent's retry.
  auto early = EndOfStream(live, std::nullopt, "anthropic", "tool_use", false);
  EXPECT_EQ(early.stop, kStopError);
  ASSERT_TRUE(early.err.has_value());
  EXPECT_EQ(early.err->Text(), "anthropic: stream ended before its final event");

  auto broken = EndOfStream(live, base::Error("connection lost"), "anthropic", "tool_use", false);
  EXPECT_EQ(broken.stop, kStopError);
  ASSERT_TRUE(broken.err.has_value());
  EXPECT_EQ(broken.err->Text(), "anthropic: connection lost");

  // Cancellation goes before the read error: the same kind of broken read now gives kStopAborted
  // instead of kStopError. The error passed in is given no kind, yet the result must be marked
  // kCanceled.
  auto cancelled = base::Context::WithCancel(live);
  cancelled.Cancel();
  auto aborted = EndOfStream(cancelled, base::Error("context canceled"), "anthropic", "end", false);
  EXPECT_EQ(aborted.stop, kStopAborted);
  ASSERT_TRUE(aborted.err.has_value());
  EXPECT_TRUE(aborted.err->Is(base::ErrorKind::kCanceled));
}

// ---- over the network ----

struct Streamed {
  std::vector<SSEEvent> events;
  std::optional<base::Error> err;
};

// The function returns a value, so ASSERT macros cannot be used in it. A failed start is noted
// with EXPECT and gives an empty result.
Streamed StreamFrom(FakeHttpServer& srv) {
  auto resp =
      StreamResponse::Start(base::Context::Background(), http::NewCurlTransport(),
                            http::Request{.method = "POST", .url = srv.url() + "/v1/stream"});
  EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Text());
  if (!resp) return {};
  EXPECT_EQ((*resp)->status(), 200);
  SSEReader r(**resp, base::Context::Background());
  Streamed out;
  out.events = Drain(r);
  out.err = r.Err();
  return out;
}

TEST(SSEOverHTTP, EventsSplitAcrossChunksCommentsAndCleanEnd) {
  auto srv = FakeHttpServer::Start();
  Reply reply;
  reply.mode = Reply::Mode::kChunked;
  reply.content_type = "text/event-stream";
  // The cuts fall inside the event name, inside the JSON and between the last carriage return and
  // its line feed. The final "[DONE]" has no line end at all, so it arrives only because the end
  // of the body flushes it.
  reply.chunks = {"event: message_st",
                  "art\ndata: {\"a\":",
                  "1}\r\n\r",
                  "\n: keep-alive\n\n",
                  "event: delta\ndata: line one\ndata: line two\n\n",
                  "data: [DONE]"};
  // The pause makes it likelier that the chunks reach the client as separate reads.
  reply.chunk_delay = std::chrono::milliseconds(2);
  srv->On("POST", "/v1/stream", {reply});

  Streamed got = StreamFrom(*srv);
  EXPECT_EQ(got.events,
            (std::vector<SSEEvent>{
                {"message_start", "{\"a\":1}"}, {"delta", "line one\nline two"}, {"", "[DONE]"}}));
  EXPECT_FALSE(got.err.has_value());
  EXPECT_EQ(EndOfStream(base::Context::Background(), got.err, "x", "end", true).stop, "end");
}

TEST(SSEOverHTTP, ConnectionDroppedMidEventEndsInError) {
  auto srv = FakeHttpServer::Start();
  Reply reply;
  reply.mode = Reply::Mode::kDropMidBody;  // sends the first half of the body, then closes
  reply.content_type = "text/event-stream";
  const std::string first = "event: tool\ndata: {\"id\":\"t1\"}\n\n";
  const std::string cut = "event: args\ndata: {\"path\":\"/tmp/some/long/path\"}\n\n";
  // Padding as long as the first event puts the half point in the middle of the second: 31 + 50 +
  // 31 is 112 bytes, and half of that, 56, lies 25 bytes into the 50.
  reply.body = first + cut + std::string(first.size(), '\n');
  // The half point lies inside the second event.
  ASSERT_GT(reply.body.size() / 2, first.size());
  ASSERT_LT(reply.body.size() / 2, first.size() + cut.size());
  srv->On("POST", "/v1/stream", {reply});

  Streamed got = StreamFrom(*srv);
  EXPECT_EQ(got.events, (std::vector<SSEEvent>{{"tool", "{\"id\":\"t1\"}"}}));
  ASSERT_TRUE(got.err.has_value());
  auto end = EndOfStream(base::Context::Background(), got.err, "anthropic", "tool_use", false);
  EXPECT_EQ(end.stop, kStopError);
  ASSERT_TRUE(end.err.has_value());
  // Worded so the agent's retry takes it for the passing failure it is.
  EXPECT_NE(end.err->Text().find("connection lost"), std::string::npos) << end.err->Text();
}

TEST(StartStreamTask, ConsumerThatWalksAwayReleasesTheTask) {
  // Written by the task and read by the test. It is declared outside the block so that it outlives
  // the queue, whose end joins the task.
  std::atomic<bool> finished{false};
  {
    EventQueue q = StartStreamTask(base::Context::Background(),
                                   [&](const base::Context& ctx, base::Channel<Event>& out) {
                                     out.Send(EventStart{"m", "p"});
                                     // More than the queue holds: blocks until released.
                                     for (int i = 0; i < 100; ++i) out.Send(EventTextDelta{"x"});
                                     EXPECT_TRUE(ctx.Done());
                                     finished = true;
                                   });
    // Receiving one event proves the task is running before the queue is dropped.
    auto first = q->Receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<EventStart>(*first));
  }  // dropping the queue joins the task
  EXPECT_TRUE(finished);
}

// Here the task is stuck in a read and not in a send, so dropping the queue has to break off the
// read as well. Otherwise the join would last as long as the server's ten-minute pause.
TEST(StartStreamTask, DroppedQueueFreesATaskWaitingOnAQuietServer) {
  auto srv = FakeHttpServer::Start();
  Reply reply;
  reply.mode = Reply::Mode::kChunked;
  reply.chunks = {"data: never\n\n"};
  reply.chunk_delay = std::chrono::minutes(10);  // the server says nothing after the head
  srv->On("POST", "/v1/stream", {reply});
  auto started =
      StreamResponse::Start(base::Context::Background(), http::NewCurlTransport(),
                            http::Request{.method = "POST", .url = srv->url() + "/v1/stream"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  // The task captures this pointer by value and so shares ownership of the response it reads from.
  std::shared_ptr<StreamResponse> resp = std::move(*started);

  // Needs no atomic, because the test reads it only after the end of the block has joined the
  // task.
  StopReason stop;
  {
    EventQueue q =
        StartStreamTask(base::Context::Background(),
                        [&, resp](const base::Context& ctx, base::Channel<Event>& out) {
                          out.Send(EventStart{"m", "p"});
                          SSEReader sse(*resp, ctx);
                          while (sse.Next()) {
                          }
                          // The final event is reported as not seen, which would normally give
                          // kStopError; the cancelled context turns it into kStopAborted.
                          stop = EndOfStream(ctx, sse.Err(), "x", std::string(kStopEnd), false).stop;
                        });
    ASSERT_TRUE(q->Receive().has_value());
  }  // the consumer walks away while the task waits for the body
  EXPECT_EQ(stop, kStopAborted);
}

// The loop ends only if the queue closes by itself once the task returns, and the count of 2 shows
// that closing loses no event already sent.
TEST(StartStreamTask, QueueClosesAfterTheTask) {
  EventQueue q = StartStreamTask(base::Context::Background(),
                                 [](const base::Context&, base::Channel<Event>& out) {
                                   out.Send(EventStart{"m", "p"});
                                   out.Send(EventDone{std::string(kStopEnd), std::nullopt, {}});
                                 });
  int n = 0;
  while (q->Receive()) ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace pellix::provider

/*
 * Tests the Bedrock back end from the bottom up: event-stream framing, SigV4 signing, request
 * bodies and stream decoding, then the whole client against a fake HTTP server. Small builders put
 * together binary frames by hand, and the decoder and client tests reuse them for their input.
 * Client results are compared as text lines from Drain and ShowAll. The Bedrock tests share the
 * process-wide model catalog, which the fixture fills and empties, and those that build a client
 * set environment variables through ScopedEnv before doing so.
 */
#include "pellix/provider/bedrock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend_events.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "pellix/provider/catalog.h"
#include "base/json.h"
#include "pellix/provider/aws_eventstream.h"
#include "pellix/provider/sigv4.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::provider {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::ScopedEnv;
using testing_events::Drain;
using testing_events::ShowAll;
namespace json = talmo::base::json;

// ---- Event-stream frames ----

std::string BE32(uint32_t v) {
  // Most significant byte first, so 20 becomes 00 00 00 14. The brace list builds a string of
  // exactly four chars and keeps zero bytes.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Layout: one byte of name length, the name, one byte of value type, two bytes of value length
// with the high byte first, the value. ("b", "xy", 6) gives 01 'b' 06 00 02 'x' 'y'. Type 7 is a
// string and 6 a byte array, which share this layout. A name must therefore fit in 255 bytes and a
// value in 65535.
std::string StrHeader(std::string_view name, std::string_view value, char type = 7) {
  std::string h(1, static_cast<char>(name.size()));
  h += name;
  h.push_back(type);
  h.push_back(static_cast<char>(value.size() >> 8));
  h.push_back(static_cast<char>(value.size()));
  h += value;
  return h;
}

// A message with the given header block and payload; checksums are zero (they are not checked).
std::string Frame(std::string_view headers, std::string_view payload) {
  // The total counts itself: a 12-byte prelude (total, header length, checksum) and a 4-byte
  // checksum at the end make 16. An empty message is 16 bytes, and one with the payload "{}" and
  // no headers is 18.
  const uint32_t total = static_cast<uint32_t>(16 + headers.size() + payload.size());
  return BE32(total) + BE32(static_cast<uint32_t>(headers.size())) + BE32(0) +
         std::string(headers) + std::string(payload) + BE32(0);
}

// An ordinary event as the service sends it; exceptions use other headers and are built with Frame
// directly.
std::string EvFrame(std::string_view type, std::string_view payload) {
  return Frame(StrHeader(":event-type", type) + StrHeader(":message-type", "event"), payload);
}

// A body handed over in fixed pieces.
class Pieces : public BodyReader {
 public:
  // step must be above zero: with 0, Read would return empty pieces without moving on and the body
  // would not end.
  Pieces(std::string body, size_t step, std::optional<base::Error> err = std::nullopt)
      : body_(std::move(body)), step_(step), err_(std::move(err)) {}
  std::optional<std::string> Read(const base::Context&) override {
    if (at_ >= body_.size()) return std::nullopt;
    // substr cuts the last piece short where fewer than step_ bytes remain.
    std::string out = body_.substr(at_, step_);
    at_ += out.size();
    return out;
  }
  std::optional<base::Error> Err() const override { return err_; }

 private:
  std::string body_;
  size_t step_;
  size_t at_ = 0;
  std::optional<base::Error> err_;
};

struct ReadAll {
  std::vector<EventStreamMessage> msgs;
  std::optional<base::Error> err;
};
// The default step of 3 is smaller than the 12-byte prelude, so the reader has to collect even
// that over several reads. Err is asked after Next has returned nothing, which is when it tells a
// clean end from a failure.
ReadAll Read(std::string body, size_t step = 3) {
  Pieces p(std::move(body), step);
  EventStreamReader r(p, talmo::base::Context::Background());
  ReadAll out;
  while (auto m = r.Next()) out.msgs.push_back(std::move(*m));
  out.err = r.Err();
  return out;
}

TEST(EventStreamTest, Frames) {
  // Total 16 with no headers: an empty message.
  ReadAll empty = Read(Frame("", ""));
  ASSERT_EQ(empty.msgs.size(), 1u);
  EXPECT_TRUE(empty.msgs[0].headers.empty());
  EXPECT_TRUE(empty.msgs[0].payload.empty());
  EXPECT_FALSE(empty.err);

  // Total 20 announcing 5 header bytes: 5 > 20 - 16.
  ReadAll bad = Read(BE32(20) + BE32(5) + BE32(0) + std::string(8, '\0'));
  EXPECT_TRUE(bad.msgs.empty());
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->Text(), "bedrock: malformed event-stream prelude (total=20 headers=5)");

  // An int32 header is skipped with its 4 bytes; booleans and byte arrays are kept.
  std::string headers = std::string("\x03num\x04", 5) + BE32(7) + std::string("\x02ok\x00", 4) +
                        StrHeader(":event-type", "metadata") + StrHeader("b", "xy", 6);
  // Value type 0 means true and carries no value bytes, so "ok" reads as "true". The int32 must be
  // stepped over by exactly 4 bytes, or the headers behind it would be misread. A step of 1 puts a
  // read boundary between any two bytes.
  ReadAll typed = Read(Frame(headers, "{}"), 1);
  ASSERT_EQ(typed.msgs.size(), 1u);
  EXPECT_EQ(typed.msgs[0].headers,
            (std::map<std::string, std::string>{{":event-type", "metadata"}, {"b", "xy"},
                                                {"ok", "true"}}));
  EXPECT_EQ(typed.msgs[0].HeaderString("none"), "");
  EXPECT_EQ(typed.msgs[0].payload, "{}");

  // Each header block breaks off or goes wrong at a different point. The explicit string lengths
  // matter because some blocks contain zero bytes, where a plain C string would end. In the last
  // row the value length says 5 but a single byte follows.
  struct Bad {
    std::string headers, want;
  } bads[] = {
      {std::string("\x01h\x0a", 3), "bedrock: unknown header value-type 10"},
      {std::string("\x05h", 2), "bedrock: header name overflow"},
      {std::string("\x01h", 2), "bedrock: header value-type missing"},
      {std::string("\x01h\x05\x00", 4), "bedrock: header int64 missing"},
      {std::string("\x01h\x09", 3), "bedrock: header uuid missing"},
      {std::string("\x01h\x07\x00", 4), "bedrock: header value length missing"},
      {std::string("\x01h\x07\x00\x05x", 6), "bedrock: header value overflow"},
  };
  for (const Bad& b : bads) {
    // Frame computes matching lengths, so the message is sound as a whole and the error must come
    // from parsing its headers.
    ReadAll r = Read(Frame(b.headers, ""));
    ASSERT_TRUE(r.err) << b.want;
    EXPECT_EQ(r.err->Text(), b.want);
  }
}

TEST(EventStreamTest, EndsOnlyBetweenMessages) {
  const std::string one = Frame(StrHeader(":event-type", "messageStart"), "{}");
  ReadAll clean = Read(one + one);
  EXPECT_EQ(clean.msgs.size(), 2u);
  EXPECT_FALSE(clean.err);

  // Ending after a prelude or inside a payload loses a message: that is an error, not the end.
  for (std::string cut : {one + one.substr(0, 12), one + one.substr(0, one.size() - 3)}) {
    // The first message is complete and must still be delivered. One cut leaves the second message
    // just its 12-byte prelude, the other drops the last 3 bytes, so both stop before the
    // announced total.
    ReadAll r = Read(cut);
    EXPECT_EQ(r.msgs.size(), 1u);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->Text().find("ended inside a message"), std::string::npos);
  }
}

TEST(EventStreamTest, AnnouncedLengthCappedBeforeReading) {
  // A prelude announcing ~4 GiB is refused at once, not buffered for.
  ReadAll r = Read(BE32(0xFFFFFFF0u) + BE32(0) + BE32(0));
  ASSERT_TRUE(r.err);
  // The error must name the size. A reader that waited for the announced bytes would instead
  // report that the body ended inside a message.
  EXPECT_NE(r.err->Text().find("too large"), std::string::npos);
  // One byte above the limit, handed straight to the parser without a reader in between, gives no
  // message either.
  auto direct = ParseEventStreamMessage(BE32(kEventStreamMaxMessage + 1) + BE32(0) + BE32(0));
  EXPECT_FALSE(direct.has_value());
}

// ---- SigV4 ----

TEST(SigV4Test, PrimitivesKnownAnswers) {
  // RFC 4231, test case 2.
  EXPECT_EQ(talmo::base::encoding::HexEncode(SigHMAC("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The SHA-256 of no bytes, which is also the payload hash used for the bodyless suite requests
  // below.
  EXPECT_EQ(SigSHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Within one segment the slash is escaped too, the tilde is left alone, and é becomes two
  // escapes because it is two bytes in UTF-8.
  EXPECT_EQ(SigV4EncodeSegment("a b:c~d/é"), "a%20b%3Ac~d%2F%C3%A9");
  EXPECT_EQ(CanonicalSigV4Path(""), "/");
  // The colon is escaped for signing although the path carries it raw. A path that already has %3A
  // must come out the same and not as %253A, as the next check shows.
  EXPECT_EQ(CanonicalSigV4Path("/model/anthropic.claude-sonnet-4-5-20250929-v1:0/converse-stream"),
            "/model/anthropic.claude-sonnet-4-5-20250929-v1%3A0/converse-stream");
  // An ARN escaped as one segment on the wire stays one segment when signed.
  EXPECT_EQ(CanonicalSigV4Path("/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Aapplication-"
                               "inference-profile%2Fab/converse-stream"),
            "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Aapplication-inference-profile%2Fab/"
            "converse-stream");
}

// The published SigV4 test-suite requests (credentials AKIDEXAMPLE, 2015-08-30T12:36:00Z,
// us-east-1, service "service"), signed over exactly the headers they carry.
TEST(SigV4Test, PublishedSuiteVectors) {
  struct Case {
    std::string method, url, signature;
  } cases[] = {
      {"GET", "https://example.amazonaws.com/",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"POST", "https://example.amazonaws.com/",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"GET", "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  // The third URL lists Param2 before Param1; its signature matches only if the canonical request
  // sorts the query.
  for (const Case& c : cases) {
    http::Request r;
    r.method = c.method;
    r.url = c.url;
    // Set by hand because the canonical request is built from the headers the request carries, and
    // the expected list is exactly host and x-amz-date.
    r.headers.Set("Host", "example.amazonaws.com");
    r.headers.Set("X-Amz-Date", "20150830T123600Z");
    std::string signed_headers;
    // Done in two steps, so on a mismatch the printed canonical text shows whether the request was
    // laid out wrongly or the key derivation is at fault.
    const std::string canon = SigV4CanonicalRequest(r, SigSHA256Hex(""), &signed_headers);
    EXPECT_EQ(signed_headers, "host;x-amz-date");
    EXPECT_EQ(SigV4Signature(canon, "20150830T123600Z", "us-east-1", "service",
                             "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
              c.signature)
        << c.method << " " << c.url << "\n" << canon;
  }
}

TEST(SigV4Test, SignsBedrockRequests) {
  http::Request r;
  r.method = "POST";
  r.url = "https://bedrock-runtime.eu-west-1.amazonaws.com:8443/model/a:0/converse-stream";
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/vnd.amazon.eventstream");
  const auto t = talmo::base::SysTime(std::chrono::seconds(1440938160));  // 2015-08-30T12:36:00Z
  SigV4Creds creds{"AKID", "secret", "tok"};
  // Copied before signing, so both calls start from the same request. Equal results show that the
  // signature depends on nothing but the arguments.
  http::Request again = r;
  SignSigV4(r, "{}", "bedrock", "eu-west-1", creds, t);
  SignSigV4(again, "{}", "bedrock", "eu-west-1", creds, t);
  const std::string auth = *r.headers.Get("Authorization");
  EXPECT_EQ(auth, *again.headers.Get("Authorization"));
  // rfind with position 0 is a prefix test, and it stops before the signature value. The list must
  // be sorted and lower case, and it includes x-amz-security-token because the credentials have a
  // session token.
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKID/20150830/eu-west-1/bedrock/aws4_request, "
                       "SignedHeaders=accept;content-type;host;x-amz-content-sha256;x-amz-date;"
                       "x-amz-security-token, Signature=",
                       0),
            0u)
      << auth;
  // The port has to be part of the signed Host, since the client sends it for a non-default port
  // and the two must agree.
  EXPECT_EQ(*r.headers.Get("Host"), "bedrock-runtime.eu-west-1.amazonaws.com:8443");
  EXPECT_EQ(*r.headers.Get("X-Amz-Date"), "20150830T123600Z");
  // Hash of the body passed to SignSigV4, not of anything stored in the request.
  EXPECT_EQ(*r.headers.Get("X-Amz-Content-Sha256"), SigSHA256Hex("{}"));
}

// ---- Bedrock ----

class BedrockTest : public ::testing::Test {
 protected:
  // Two models that differ in a way the tests use: nova has no cache prices and is expected to get
  // no cache points, while the claude entry has them. The prices also feed the cost in the decoder
  // test.
  void SetUp() override {
    SetLiveModels({Model{.provider = "amazon-bedrock", .id = "amazon.nova-pro-v1:0",
                         .price_input = 1, .price_output = 4},
                   Model{.provider = "amazon-bedrock", .id = "anthropic.claude-x-v1:0",
                         .price_input = 3, .price_output = 15, .price_cache_read = 0.3,
                         .price_cache_write = 3.75}});
  }
  // The catalog is shared by the whole process, so it is emptied for the tests that follow.
  void TearDown() override { SetLiveModels({}); }
};

Message BedrockMsg(std::string_view role, std::vector<Content> blocks) {
  return Message{std::string(role), Blocks(std::move(blocks)), {}, {}};
}

TEST_F(BedrockTest, InferenceProfilesAndCaching) {
  struct Case {
    std::string model, region, want;
  } cases[] = {
      {"anthropic.claude-sonnet-4-5-20250929-v1:0", "eu-west-1",
       "eu.anthropic.claude-sonnet-4-5-20250929-v1:0"},
      {"anthropic.claude-x", "ap-northeast-1", "apac.anthropic.claude-x"},
      {"deepseek.r1-v1:0", "ca-central-1", "us.deepseek.r1-v1:0"},
      {"anthropic.claude-x", "us-gov-west-1", "us-gov.anthropic.claude-x"},
      {"anthropic.claude-x", "", "us.anthropic.claude-x"},
      {"meta.llama3-3-70b-instruct-v1:0", "eu-west-1", "meta.llama3-3-70b-instruct-v1:0"},
      {"us.anthropic.claude-opus-4-8", "eu-west-1", "us.anthropic.claude-opus-4-8"},
      {"arn:aws:bedrock:x", "eu-west-1", "arn:aws:bedrock:x"},
  };
  // The region picks the prefix: eu-west-1 gives eu, ap-northeast-1 gives apac, us-gov-west-1
  // gives us-gov, and ca-central-1 or an empty region gives us. An id that already has a prefix
  // and an ARN must pass unchanged, or they would be prefixed twice. The meta model also stays as
  // it is.
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveBedrockInferenceProfileID(c.model, c.region), c.want);
  }
  EXPECT_FALSE(BedrockModelSupportsCaching("amazon.nova-pro-v1:0"));
  EXPECT_TRUE(BedrockModelSupportsCaching("eu.anthropic.claude-x-v1:0"));
  // Not in the catalog, so the answer comes from the id itself; the meta id below is missing as
  // well and gets the opposite answer.
  EXPECT_TRUE(BedrockModelSupportsCaching("us.anthropic.claude-uncatalogued"));
  EXPECT_FALSE(BedrockModelSupportsCaching("meta.llama"));
}

TEST_F(BedrockTest, RequestBodyGolden) {
  Request req;
  req.model = "anthropic.claude-x-v1:0";
  req.system = "sys";
  // Built to need repair: the arguments of c2 are not JSON, c2 has no result, "stray" answers no
  // call, and the last message holds a reasoning block.
  req.messages = {
      BedrockMsg(kRoleUser, {TextBlock{"q"}}),
      BedrockMsg(kRoleAssistant, {TextBlock{""}, ToolCallBlock{"c1", "ls", R"({"p":1})"},
                           ToolCallBlock{"c2", "rm", "nope"}}),
      BedrockMsg(kRoleUser, {ToolResultBlock{"c1", {TextBlock{"ok"}}, false},
                      ToolResultBlock{"stray", {TextBlock{"x"}}, false}}),
      BedrockMsg(kRoleUser, {TextBlock{"next"}, ReasoningBlock{"r", "s", ""}}),
  };
  auto body = BuildBedrockRequestBody(req, "eu-west-1");
  ASSERT_TRUE(body.has_value());
  // The repairs show here. c2 is sent with an empty input and gets an error result made up for it,
  // while the stray result and the reasoning block are dropped. Cache points follow the system
  // text and the last message. No token limit was given, so 4096 is used, and the tool history
  // without declared tools brings in the placeholder tool.
  EXPECT_EQ(*body,
            R"({"messages":[{"role":"user","content":[{"text":"q"}]},)"
            R"({"role":"assistant","content":[{"text":""},)"
            R"({"toolUse":{"toolUseId":"c1","name":"ls","input":{"p":1}}},)"
            R"({"toolUse":{"toolUseId":"c2","name":"rm","input":{}}}]},)"
            R"({"role":"user","content":[)"
            R"({"toolResult":{"toolUseId":"c1","content":[{"text":"ok"}],"status":"success"}},)"
            R"({"toolResult":{"toolUseId":"c2","content":[{"text":"tool call did not complete )"
            R"(before the next user message"}],"status":"error"}}]},)"
            R"({"role":"user","content":[{"text":"next"},{"cachePoint":{"type":"default"}}]}],)"
            R"("system":[{"text":"sys"},{"cachePoint":{"type":"default"}}],)"
            R"("inferenceConfig":{"maxTokens":4096},)"
            R"("toolConfig":{"tools":[{"toolSpec":{"name":"_placeholder","description":)"
            R"("placeholder required by Bedrock when tool history is present",)"
            R"("inputSchema":{"json":{"type":"object","properties":{}}}}}]}})");

  Request nova;
  nova.model = "amazon.nova-pro-v1:0";
  nova.max_tokens = 100;
  // Held as a float, which is slightly more than 0.3 when widened to double; the body must still
  // say 0.3.
  nova.temperature = 0.3f;
  nova.tools = {Tool{"ls", "", R"({"type":"object"})"}};
  nova.messages = {BedrockMsg(kRoleUser, {TextBlock{"q"}})};
  // No cache points for this model, and the tool's empty description is left out and not sent as
  // "".
  EXPECT_EQ(*BuildBedrockRequestBody(nova, "us-east-1"),
            R"({"messages":[{"role":"user","content":[{"text":"q"}]}],)"
            R"("inferenceConfig":{"maxTokens":100,"temperature":0.3},"toolConfig":{"tools":[{"toolSpec":)"
            R"({"name":"ls","inputSchema":{"json":{"type":"object"}}}}]}})");
}

TEST_F(BedrockTest, DecoderEvents) {
  BedrockStreamDecoder dec("amazon.nova-pro-v1:0");
  std::vector<Event> out;
  // Sends the payload through a real frame and the parser, so the decoder sees messages as it
  // would from the wire. Events pile up in out over all calls.
  auto feed = [&](std::string_view type, std::string_view payload) {
    auto m = ParseEventStreamMessage(EvFrame(type, payload));
    EXPECT_TRUE(m.has_value());
    return dec.Handle(*m, out);
  };
  feed("messageStart", R"({"role":"assistant"})");
  feed("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})");
  feed("contentBlockStop", R"({"contentBlockIndex":0})");
  // The fields sit one level down, under "contentBlockStart", unlike in the neighbouring events,
  // and the decoder has to find them there.
  feed("contentBlockStart",
       R"({"contentBlockStart":{"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t1","name":"ls"}}}})");
  // Stopped without an argument delta, so the call ends up with "{}" and not with an empty string,
  // which would not be valid JSON.
  feed("contentBlockStop", R"({"contentBlockIndex":1})");
  // Block 2 gets no stop event. Its text still goes out as an event, but the assembled message
  // leaves it out and has two blocks.
  feed("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"text":"lost"}})");
  // Produces no event of its own; the reason is kept and read through stop().
  feed("messageStop", R"({"stopReason":"tool_use"})");
  // No event-type header: taken from the payload's key.
  auto meta = ParseEventStreamMessage(Frame(
      "", R"({"metadata":{"usage":{"inputTokens":100,"outputTokens":10,"cacheReadInputTokens":1}}})"));
  dec.Handle(*meta, out);
  // The cost is left at 0 because ComputeCost works it out from the counts and the catalog prices.
  const Usage want{100, 10, 1, 0, 0};
  EXPECT_EQ(ShowAll(out),
            (std::vector<std::string>{
                "text Hi", "tool_start t1 ls", "tool_end t1", "text lost",
                "usage 100 10 1 0 " + json::FormatFloat(ComputeCost(
                                          want, FindModel("amazon-bedrock", "amazon.nova-pro-v1:0")
                                                    ->prices()))}));
  EXPECT_EQ(dec.stop(), "tool_use");
  Message m = dec.Assemble({});
  ASSERT_EQ(m.content.size(), 2u);
  EXPECT_EQ(m.content[0].get<TextBlock>()->text, "Hi");
  EXPECT_EQ(*m.content[1].get<ToolCallBlock>(), (ToolCallBlock{"t1", "ls", "{}"}));

  auto exc = ParseEventStreamMessage(
      Frame(StrHeader(":message-type", "exception") +
                StrHeader(":exception-type", "throttlingException"),
            R"({"message":"slow"})"));
  // An exception frame makes Handle return true and fills err(), with the exception type and the
  // raw payload in the text.
  EXPECT_TRUE(dec.Handle(*exc, out));
  EXPECT_EQ(dec.err()->Text(), R"(bedrock exception (throttlingException): {"message":"slow"})");
}

// Each string becomes a chunk of its own, so a test decides where the body is split on its way to
// the client.
Reply Stream(std::vector<std::string> chunks) {
  Reply r;
  r.mode = Reply::Mode::kChunked;
  r.content_type = "application/vnd.amazon.eventstream";
  r.chunks = std::move(chunks);
  return r;
}

TEST_F(BedrockTest, StreamsFromFakeWithSignedRequest) {
  ScopedEnv env;
  // With no bearer token set, the client has to sign with the access key pair given below.
  env.Unset("AWS_BEARER_TOKEN_BEDROCK");
  env.Set("AWS_REGION", "eu-west-1");
  env.Set("AWS_ACCESS_KEY_ID", "AKID");
  env.Set("AWS_SECRET_ACCESS_KEY", "secret");
  env.Unset("AWS_SESSION_TOKEN");
  auto srv = FakeHttpServer::Start();
  const std::string body = EvFrame("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Yo"}})") +
                           EvFrame("contentBlockStop", R"({"contentBlockIndex":0})") +
                           EvFrame("messageStop", R"({"stopReason":"end_turn"})");
  // The request names the plain model id, but the path has the "eu." prefix derived from
  // AWS_REGION. The chunks break at byte 5, inside the first prelude, and at byte 45, inside that
  // frame's headers, so the client has to join them before it can parse.
  srv->On("POST", "/model/eu.anthropic.claude-x-v1:0/converse-stream",
          {Stream({body.substr(0, 5), body.substr(5, 40), body.substr(45)})});
  // The trailing slash checks that the base URL and path are joined without doubling it; the route
  // above would not match otherwise. With "<aws>" as the key, the request is signed instead of
  // carrying a bearer token.
  auto client = NewBedrockClient("<aws>", srv->url() + "/");
  ASSERT_EQ(client->Name(), "amazon-bedrock");
  // Must come before Stream, which sends through the transport set at that time.
  WithHTTPClient(client, http::NewCurlTransport());
  Request req;
  req.model = "anthropic.claude-x-v1:0";
  req.messages = {BedrockMsg(kRoleUser, {TextBlock{"q"}})};
  auto q = client->Stream(talmo::base::Context::Background(), req);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  // The start event names the model as requested, without the region prefix, and the stop reason
  // "end_turn" is turned into "end". There is no usage line because the body has no metadata
  // event.
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{"start anthropic.claude-x-v1:0 amazon-bedrock",
                                                 "text Yo", "done end err=none [(text Yo)] assistant"}));
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/vnd.amazon.eventstream");
  EXPECT_EQ(reqs[0].Header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKID/", 0), 0u);
  EXPECT_NE(reqs[0].Header("Authorization").find("/eu-west-1/bedrock/aws4_request"),
            std::string::npos);
}

TEST_F(BedrockTest, CutStreamIsAnErrorAndRefusalsCarryHints) {
  ScopedEnv env;
  env.Set("AWS_REGION", "eu-west-1");
  auto srv = FakeHttpServer::Start();
  const std::string one = EvFrame("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Yo"}})");
  // One whole event, then the first 20 bytes of another: past the prelude but far short of the
  // announced total.
  srv->On("POST", "/model/meta.llama/converse-stream", {Stream({one, one.substr(0, 20)})});
  srv->On("POST", "/model/meta.denied/converse-stream", {Reply::Json(403, " nope ")});
  // An empty body with a success status. The route is written with a plain slash, while the target
  // checked below keeps the escaped form.
  srv->On("POST", "/model/arn:aws:x/y/converse-stream", {Stream({""})});
  auto client = NewBedrockClient("brk-key", srv->url());
  WithHTTPClient(client, http::NewCurlTransport());
  Request req;
  req.model = "meta.llama";
  req.messages = {BedrockMsg(kRoleUser, {TextBlock{"q"}})};
  auto q = client->Stream(talmo::base::Context::Background(), req);
  ASSERT_TRUE(q.has_value());
  std::vector<std::string> evs = Drain(*q);
  // Start, text and done: the text that arrived before the cut is still delivered, and the failure
  // comes as the final event, not as an error from Stream.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].rfind("done error err=bedrock: event stream ended inside a message", 0), 0u)
      << evs[2];
  // A real key string goes out as a bearer token, so no signature is made.
  EXPECT_EQ(srv->Requests()[0].Header("Authorization"), "Bearer brk-key");

  req.model = "meta.denied";
  auto refused = client->Stream(talmo::base::Context::Background(), req);
  // A refusal by status comes back from Stream itself, before there is a queue to read.
  ASSERT_FALSE(refused.has_value());
  // The body " nope " is trimmed, and the region in use is named because the hint is about keys
  // that belong to another region.
  EXPECT_EQ(refused.error().Text(),
            "bedrock: http 403 (region=eu-west-1): nope\nhint: Bedrock API keys are region-scoped. "
            "If your key was created in another region, set AWS_REGION (e.g. "
            "AWS_REGION=eu-central-1) or pass --base-url https://bedrock-runtime.<region>.amazonaws.com");

  // An ARN goes out as one path segment.
  req.model = "arn:aws:x/y";
  auto arn = client->Stream(talmo::base::Context::Background(), req);
  ASSERT_TRUE(arn.has_value()) << arn.error().Text();
  // The body ended cleanly before any "messageStop": cut short, an error the agent retries.
  EXPECT_EQ(Drain(*arn).back(), "done error err=bedrock: stream ended before its final event [] assistant");
  // Just the slash inside the ARN is escaped, or it would split the model id into two path
  // segments; the colons are sent raw.
  EXPECT_EQ(srv->Requests().back().target, "/model/arn:aws:x%2Fy/converse-stream");
}

TEST_F(BedrockTest, CredentialsFromProfileOrNone) {
  namespace fs = std::filesystem;
  // The process id keeps runs that happen at the same time out of each other's directory.
  const fs::path home = fs::temp_directory_path() / ("bedrock-home-" + std::to_string(::getpid()));
  fs::create_directories(home / ".aws");
  // Covers the format's loose ends: a comment, a key before any section, spaces around names and
  // values, and a second dev section. That one wins, so A2 replaces A1 and comes out without its
  // trailing space. The half profile has no secret.
  ASSERT_TRUE(talmo::base::fs::WriteFile(home / ".aws" / "credentials",
                                         "# c\nstray = 1\n[dev]\naws_access_key_id = A1\n"
                                         "[ dev ]\naws_access_key_id = A2 \n"
                                         "aws_secret_access_key= S2\n[half]\naws_access_key_id=x\n"));
  ScopedEnv env;
  // The credentials file is looked up under HOME, so this must be set before the first read below.
  env.Set("HOME", home.string());
  for (const char* v : {"AWS_BEARER_TOKEN_BEDROCK", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                        "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
    // Values from the developer's own shell would take the place of the profile, or supply a
    // region, and change the results.
    env.Unset(v);
  }
  auto creds = ReadAWSCredentialsFile("dev");
  ASSERT_TRUE(creds.has_value()) << creds.error().Text();
  EXPECT_EQ(creds->access_key_id, "A2");
  EXPECT_EQ(creds->secret_access_key, "S2");
  EXPECT_EQ(creds->session_token, "");
  EXPECT_EQ(ReadAWSCredentialsFile("half").error().Text(),
            R"(aws profile "half" missing aws_access_key_id or aws_secret_access_key)");
  EXPECT_EQ(ReadAWSCredentialsFile("nope").error().Text(),
            R"(aws profile "nope" not found in ~/.aws/credentials)");

  // Building a client without credentials succeeds; the error comes with the first Stream call.
  auto none = NewBedrockClient("", "");
  auto fail = none->Stream(talmo::base::Context::Background(), Request{});
  ASSERT_FALSE(fail.has_value());
  EXPECT_NE(fail.error().Text().find("no Bedrock credentials found"), std::string::npos);

  // Set after the check without credentials, because from here on the dev profile supplies a key
  // pair.
  env.Set("AWS_PROFILE", "dev");
  auto c = std::dynamic_pointer_cast<BedrockClient>(NewBedrockClient("<aws>", ""));
  ASSERT_NE(c, nullptr);
  // With neither region variable set, the client falls back to us-east-1 and derives its default
  // URL from it.
  EXPECT_EQ(c->region(), "us-east-1");
  EXPECT_EQ(c->base_url(), "https://bedrock-runtime.us-east-1.amazonaws.com");
  fs::remove_all(home);
}

}  // namespace
}  // namespace pellix::provider

// The RPC protocol driven through pipes against an agent on a scripted model client: responses
// and their golden bytes, the handshake, prompts with their stream lines, abort, a second prompt
// queued behind the first, the end of input while a prompt runs, the line limit, and the setters.
#include "pellix/rpc/server.h"

#include "pellix/rpc/mode.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/time.h"
#include "gate_client.h"
#include "rpc_pipe.h"

namespace pellix::rpc {
namespace {

using pellix::testing::GateClient;
using testing::RunningServer;

// An agent on a scripted client, to be declared before the RunningServer that keeps a pointer to
// it. The agent in turn keeps a pointer to `clock`, so the clock is declared first and outlives
// it, and a Fixture must stay where it was built.
struct Fixture {
  explicit Fixture(std::deque<std::string> steps)
      : client(std::make_shared<GateClient>(std::move(steps))), agent(client, "claude-sonnet-4-5", "sys", core::Registry{}) {
    agent.clock = &clock;
  }
  std::shared_ptr<GateClient> client;
  // 1767225600 seconds after the epoch is 2026-01-01T00:00:00Z, the time the golden lines show for
  // user messages.
  talmo::base::FakeClock clock{talmo::base::SysTime{} + std::chrono::seconds(1767225600)};
  core::Agent agent;
};

// Reduces lines to their "type" for comparing sequences. An object without one gives "?", and a
// line that is no JSON object is passed through whole, so a marker such as "<eof>" shows up in the
// failure text.
std::vector<std::string> Types(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    auto v = json::Parse(l);
    out.push_back(v && v->is_object() ? v->value("type", "?") : l);
  }
  return out;
}

// The cases pin down how a request is decoded. Keys match in any letter case and unknown keys are
// ignored; an empty id is left out of the response. When the envelope itself cannot be decoded,
// the response has an empty command and no id, while a bad field of a known command still names
// that command.
TEST(RPCServer, ResponsesAndMalformedLines) {
  Fixture f({});
  RunningServer s(f.agent);
  struct Case {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"type":"ping"})", R"({"command":"ping","data":{"pong":true},"success":true,"type":"response"})"},
      {R"({"TYPE":"ping","Id":"7","extra":[1]})", R"({"command":"ping","data":{"pong":true},"id":"7","success":true,"type":"response"})"},
      {R"({"type":"ping","id":""})", R"({"command":"ping","data":{"pong":true},"success":true,"type":"response"})"},
      {R"({"type":"ping","id":5})",
       R"({"command":"","error":"malformed json: field \"id\": json: cannot unmarshal number into value of type string","success":false,"type":"response"})"},
      {R"([1])",
       R"({"command":"","error":"malformed json: json: cannot unmarshal array into value of type rpcEnvelope","success":false,"type":"response"})"},
      {R"({"type":"launch","id":"a<b"})", R"({"command":"launch","error":"unknown command","id":"a\u003cb","success":false,"type":"response"})"},
      {R"({"type":"abort","id":"x"})", R"({"command":"abort","id":"x","success":true,"type":"response"})"},
      {R"({"type":"clear"})", R"({"command":"clear","success":true,"type":"response"})"},
      {R"({"type":"get_models"})", R"({"command":"get_models","data":{"models":[{"context_window":200000,"id":"claude-sonnet-4-5","max_output":64000,"provider":"anthropic","reasoning":true})"},
      {R"({"type":"hello","token":"ignored"})",
       R"({"command":"hello","data":{"model":"claude-sonnet-4-5","protocol_version":1,"provider":"anthropic","version":"1.2.3"},"success":true,"type":"response"})"},
      {R"({"type":"set_reasoning","reasoning":3})",
       R"({"command":"set_reasoning","error":"field \"reasoning\": json: cannot unmarshal number into value of type string","success":false,"type":"response"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A blank line before each request gets no answer of its own.
    s.Send("   \t");
    s.Send(c.request);
    std::string got = s.tap.Line();
    // The list goes on after the first model, so the response is cut to the length of the expected
    // text and only its beginning is compared.
    if (std::string_view(c.request).find("get_models") != std::string_view::npos) got = got.substr(0, std::string_view(c.want).size());
    EXPECT_EQ(got, c.want);
  }
  // None of the malformed lines ended the read loop: it returns success at the end of input.
  EXPECT_TRUE(s.CloseInput().has_value());
}

TEST(RPCServer, ModelsOfAProviderWithoutRowsAreAnEmptyList) {
  Fixture f({});
  RunningServer s(f.agent, "", "no-such-provider", "m");
  s.Send(R"({"type":"get_models","id":"1"})");
  // A provider without models gives "[]", not null and not an error, so a client can loop over the
  // list without a special case.
  EXPECT_EQ(s.tap.Line(), R"({"command":"get_models","data":{"models":[]},"id":"1","success":true,"type":"response"})");
}

TEST(RPCServer, Handshake) {
  {
    // With a token set, a command before the hello gets an error but the loop reads on, and after
    // the right hello commands are served normally.
    Fixture f({});
    RunningServer s(f.agent, "s3cret");
    s.Send(R"({"type":"get_state","id":"1"})");
    EXPECT_EQ(s.tap.Line(),
              R"({"command":"get_state","error":"auth required: send hello with token first","id":"1","success":false,"type":"response"})");
    s.Send(R"({"type":"hello","id":"2","token":"s3cret"})");
    EXPECT_EQ(s.tap.Line(),
              R"({"command":"hello","data":{"model":"claude-sonnet-4-5","protocol_version":1,"provider":"anthropic","version":"1.2.3"},"id":"2","success":true,"type":"response"})");
    s.Send(R"({"type":"ping"})");
    EXPECT_EQ(s.tap.Object()["success"], true);
    EXPECT_TRUE(s.CloseInput().has_value());
  }
  // One wrong token is a prefix of the right one, one is longer, one is absent and one is a
  // number. All four get the same answer: even the number is reported as an invalid token and not
  // as a decoding error.
  for (const char* wrong : {R"({"type":"hello","id":"h","token":"s3cre"})", R"({"type":"hello","id":"h","token":"s3cret!"})",
                            R"({"type":"hello","id":"h"})", R"({"type":"hello","id":"h","token":7})"}) {
    SCOPED_TRACE(wrong);
    Fixture f({});
    RunningServer s(f.agent, "s3cret");
    s.Send(wrong);
    // Nothing after a refused hello is read.
    s.Send(R"({"type":"ping"})");
    EXPECT_EQ(s.tap.Line(), R"({"command":"hello","error":"invalid token","id":"h","success":false,"type":"response"})");
    // The refused hello has already ended the loop, so this joins the thread and fetches the error
    // that `run` returned.
    auto r = s.CloseInput();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "rpc: bad auth token");
    // The write end belongs to the test, and the server does not close it. Closing it after the
    // join lets the tap reach the end, which shows that the ping was never answered.
    s.out.w.Reset();
    EXPECT_EQ(s.tap.Line(), "<eof>");
  }
}

// The pairs cover a prefix, an extra byte, an empty token, a different letter case and a
// difference in the last byte alone. The token with a zero byte has the full six bytes, so a
// comparison that stops at the zero or looks only at the length would go wrong on it.
TEST(RPCServer, TokenComparison) {
  struct Case {
    std::string got, want;
    bool match;
  } cases[] = {
      {"s3cret", "s3cret", true},   {"s3cre", "s3cret", false},  {"s3cret!", "s3cret", false},
      {"", "s3cret", false},        {"S3cret", "s3cret", false}, {std::string("s3\0ret", 6), "s3cret", false},
      {"s3creu", "s3cret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenMatches(c.got, c.want), c.match) << c.got;
}

TEST(RPCServer, PromptStreamsEventsThenOneDone) {
  Fixture f({"hi there", "again"});
  RunningServer s(f.agent);
  s.Send(R"({"type":"prompt","id":"p1","message":"hello"})");
  // The response confirms the start and comes before the first stream line, so a client can match
  // the id before events arrive.
  EXPECT_EQ(s.tap.Line(), R"({"command":"prompt","data":{"started":true},"id":"p1","success":true,"type":"response"})");
  std::vector<std::string> lines = s.tap.Until("done");
  // The whole sequence of a turn without tools. Other tests rely on its tail when they look for
  // the answer's text three lines from the end.
  EXPECT_EQ(Types(lines), (std::vector<std::string>{"user_message", "turn_start", "assistant_start", "assistant_message",
                                                     "turn_end", "done"}));
  EXPECT_EQ(lines.back(), R"({"type":"done"})");
  EXPECT_EQ(lines.front(),
            R"({"content":[{"text":"hello","type":"text"}],"time":"2026-01-01T00:00:00Z","type":"user_message"})");

  // A second prompt after the first's done continues the same transcript.
  s.Send(R"({"type":"prompt","message":"more"})");
  EXPECT_EQ(s.tap.Line(), R"({"command":"prompt","data":{"started":true},"success":true,"type":"response"})");
  EXPECT_EQ(Types(s.tap.Until("done")).back(), "done");
  ASSERT_EQ(f.client->Requests().size(), 2u);
  // The second request carries "hello", the answer "hi there" and "more", which makes three
  // messages.
  EXPECT_EQ(f.client->Requests()[1].messages.size(), 3u);

  // The scripted replies carry no time of their own: they show the zero time.
  s.Send(R"({"type":"get_messages","id":"m"})");
  EXPECT_EQ(s.tap.Line(),
            R"({"command":"get_messages","data":{"messages":[)"
            R"({"content":[{"text":"hello","type":"text"}],"role":"user","time":"2026-01-01T00:00:00Z"},)"
            R"({"content":[{"text":"hi there","type":"text"}],"role":"assistant","time":"0001-01-01T00:00:00Z"},)"
            R"({"content":[{"text":"more","type":"text"}],"role":"user","time":"2026-01-01T00:00:00Z"},)"
            R"({"content":[{"text":"again","type":"text"}],"role":"assistant","time":"0001-01-01T00:00:00Z"}]},"id":"m","success":true,"type":"response"})");
  s.Send(R"({"type":"get_state"})");
  // Two prompts and two answers give a count of 4. `busy` is already false here, because the done
  // line of the second prompt has been read.
  EXPECT_EQ(s.tap.Line(),
            R"({"command":"get_state","data":{"busy":false,"cwd":"/work/project","message_count":4,"model":"claude-sonnet-4-5",)"
            R"("provider":"anthropic","reasoning":"","usage":{"cache_read":0,"cache_write":0,"cost_usd":0,"input":0,"output":0}},"success":true,"type":"response"})");
  s.Send(R"({"type":"clear"})");
  // The response is read before the agent is inspected, so the clear has been carried out on the
  // server's side by then.
  s.tap.Line();
  EXPECT_TRUE(f.agent.Messages().empty());
}

TEST(RPCServer, FailedPromptWritesErrorThenDone) {
  // With an empty script the client fails on its first call, which stands for a provider error.
  Fixture f({});  // no step: the call fails
  RunningServer s(f.agent);
  s.Send(R"({"type":"prompt","message":"hello"})");
  // Skips the response: a prompt is reported as started even when its model call fails afterwards.
  s.tap.Line();
  std::vector<std::string> lines = s.tap.Until("done");
  ASSERT_GE(lines.size(), 2u);
  // The error comes directly before the done line. Done is written after a failure too, so a
  // client can wait for it alone to know that the prompt is over.
  EXPECT_EQ(lines[lines.size() - 2], R"({"message":"gate: no step left","type":"error"})");
  EXPECT_EQ(lines.back(), R"({"type":"done"})");
}

TEST(RPCServer, AbortEndsThePromptWithDoneAndNoError) {
  // The held step keeps the model call open until it is released or cancelled, so the turn is
  // certain to be running when the abort arrives.
  Fixture f({GateClient::kHold});
  RunningServer s(f.agent);
  s.Send(R"({"type":"prompt","id":"p","message":"long job"})");
  EXPECT_EQ(s.tap.Object()["command"], "prompt");
  // Without this wait the state request and the abort could reach the server before the model call
  // has begun.
  f.client->WaitHeld();
  s.Send(R"({"type":"get_state"})");
  // Stream lines of the running turn may come before the answer, so the test reads on to the first
  // response and looks at the last line it got.
  std::vector<std::string> lines = s.tap.Until("response");
  EXPECT_EQ(json::Parse(lines.back())->at("data")["busy"], true);
  s.Send(R"({"type":"abort","id":"a"})");
  // The abort's response and the prompt's last lines come from two threads, in either order.
  const std::string abort_response = R"({"command":"abort","id":"a","success":true,"type":"response"})";
  lines.clear();
  // Runs until both lines have been seen, whichever comes first, and collects everything in
  // between for the counts below.
  for (bool done = false, answered = false; !(done && answered);) {
    lines.push_back(s.tap.Line());
    done = done || lines.back() == R"({"type":"done"})";
    answered = answered || lines.back() == abort_response;
    ASSERT_FALSE(lines.back().starts_with("<"));
  }
  std::vector<std::string> types = Types(lines);
  // An abort counts as a normal end: no error line, and exactly one done.
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
  s.Send(R"({"type":"get_state"})");
  // After the done line the agent is free again, so the next prompt would start at once.
  EXPECT_EQ(s.tap.Object()["data"]["busy"], false);
}

// Prompts sent during a turn wait for it, and then run in the order they were sent.
TEST(RPCServer, PromptsDuringATurnStartAfterItsDoneInOrder) {
  // The first step is held to keep the turn open while more commands are queued. The other two
  // answer the prompts that wait behind it.
  Fixture f({GateClient::kHold, "second answer", "third answer"});
  RunningServer s(f.agent);
  s.Send(R"({"type":"prompt","id":"1","message":"first"})");
  EXPECT_EQ(s.tap.Object()["id"], "1");
  f.client->WaitHeld();
  s.Send(R"({"type":"prompt","id":"2","message":"second"})");
  // A compaction waits in the same queue as the prompts, so it has to run after prompt 2 and
  // before prompt 3.
  s.Send(R"({"type":"compact","id":"c"})");
  s.Send(R"({"type":"prompt","id":"3","message":"third"})");
  // Commands other than prompt and compact are answered during the turn.
  s.Send(R"({"type":"ping","id":"p"})");
  // The queued commands get their response only when they start, so the first response to arrive
  // during the turn is the ping's, although it was sent last.
  std::vector<std::string> lines = s.tap.Until("response");
  EXPECT_EQ(json::Parse(lines.back())->at("id"), "p");
  f.client->Release("first answer");
  lines = s.tap.Until("done");
  // Prompt 2 starts only after the first done line, so its response is the first one found behind
  // it.
  lines = s.tap.Until("response");
  EXPECT_EQ(lines.back(), R"({"command":"prompt","data":{"started":true},"id":"2","success":true,"type":"response"})");
  EXPECT_EQ(Types(s.tap.Until("done")).back(), "done");
  EXPECT_EQ(s.tap.Line(), R"({"command":"compact","data":{"started":true},"id":"c","success":true,"type":"response"})");
  // The compaction fails on so short a transcript, and the queue goes on: prompt 3 starts right
  // after the error line, with no done line in between.
  EXPECT_EQ(s.tap.Line(), R"({"message":"nothing to compact: keep-tail covers the whole transcript","type":"error"})");
  EXPECT_EQ(s.tap.Line(), R"({"command":"prompt","data":{"started":true},"id":"3","success":true,"type":"response"})");
  EXPECT_EQ(Types(s.tap.Until("done")).back(), "done");
}

TEST(RPCServer, EndOfInputWaitsForThePromptInFlight) {
  Fixture f({GateClient::kHold});
  RunningServer s(f.agent);
  s.Send(R"({"type":"prompt","message":"work"})");
  s.tap.Line();
  // The model call must be open before the input ends, otherwise the test would not show a prompt
  // in flight.
  f.client->WaitHeld();
  s.in.w.Reset();
  // The read loop has the end of input but stays until the prompt is done.
  EXPECT_FALSE(s.returned.ReceiveFor(std::chrono::milliseconds(200)).has_value() || s.returned.Closed());
  // Only now can the prompt finish, and the loop with it.
  f.client->Release("finished");
  std::vector<std::string> lines = s.tap.Until("done");
  EXPECT_EQ(Types(lines).back(), "done");
  EXPECT_NE(lines[lines.size() - 3].find("finished"), std::string::npos) << lines[lines.size() - 3];
  // The input is closed already, so this only joins the loop. Ending the input during a prompt is
  // a success, not an error.
  EXPECT_TRUE(s.CloseInput().has_value());
}

TEST(RPCServer, LinesUpToSixteenMebibytes) {
  Fixture f({});
  RunningServer s(f.agent);
  const std::string head = R"({"type":"ping","id":"big")";
  // With its line feed the first line is exactly 16 MiB; the second is one byte more.
  std::string fits = head + std::string(kMaxLineBytes - head.size() - 2, ' ') + "}";
  // The head has 25 bytes, so the first line is 25 + 16777189 + 1 = 16777215 bytes and Send's line
  // feed makes it 16777216. This one gets one more space.
  std::string over = head + std::string(kMaxLineBytes - head.size() - 1, ' ') + "}";
  // The server gives up in the middle of the second line and a pipe holds far less than the
  // remainder, so writing from the test thread would block for good. The thread is declared after
  // the strings and is therefore joined before they go away.
  std::jthread writer([&] {
    // The server stops reading in the middle of the long line: the rest fails with EPIPE.
    s.Send(fits);
    s.Send(over);
    s.Send(R"({"type":"ping","id":"never"})");
  });
  EXPECT_EQ(s.tap.Line(), R"({"command":"ping","data":{"pong":true},"id":"big","success":true,"type":"response"})");
  // The channel is closed after `result` has been set, so the result can be read here although the
  // loop's thread has not been joined.
  s.returned.Receive();
  ASSERT_FALSE(s.result.has_value());
  EXPECT_EQ(s.result.error().Text(), "read stdin: line too long");
  // The end follows directly after the first ping's answer: neither the long line nor the ping
  // behind it got a response.
  s.out.w.Reset();
  EXPECT_EQ(s.tap.Line(), "<eof>");
  // Drain what the server never read, so the writer can finish.
  s.in.r.Reset();
}

// The level is trimmed and matched in any letter case: " OFF " is stored as the empty string,
// "maximum" becomes "xhigh" and "max" stays a level of its own. A model must be known for the
// current provider, or the request is refused.
TEST(RPCServer, ModelAndReasoningApplyFromTheNextTurn) {
  Fixture f({"one"});
  RunningServer s(f.agent);
  struct Case {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"type":"set_reasoning","reasoning":" OFF "})", R"({"command":"set_reasoning","data":{"reasoning":""},"success":true,"type":"response"})"},
      {R"({"type":"set_reasoning","reasoning":"extreme"})",
       R"({"command":"set_reasoning","error":"reasoning must be off|minimum|low|medium|high|xhigh|max","success":false,"type":"response"})"},
      {R"({"type":"set_reasoning","reasoning":"max"})", R"({"command":"set_reasoning","data":{"reasoning":"max"},"success":true,"type":"response"})"},
      {R"({"type":"set_reasoning","Reasoning":"maximum"})", R"({"command":"set_reasoning","data":{"reasoning":"xhigh"},"success":true,"type":"response"})"},
      {R"({"type":"set_model","model":"gpt-5"})",
       R"x({"command":"set_model","error":"unknown model \"gpt-5\" (provider=\"anthropic\")","success":false,"type":"response"})x"},
      {R"({"type":"set_model","model":"claude-opus-4-5"})", R"({"command":"set_model","data":{"model":"claude-opus-4-5"},"success":true,"type":"response"})"},
  };
  // The cases share one server, so the settings build up. The last accepted ones, "maximum" and
  // the opus model, are what the state shows afterwards.
  for (const Case& c : cases) {
    s.Send(c.request);
    EXPECT_EQ(s.tap.Line(), c.want) << c.request;
  }
  s.Send(R"({"type":"get_state"})");
  json::Value state = s.tap.Object()["data"];
  EXPECT_EQ(state["model"], "claude-opus-4-5");
  EXPECT_EQ(state["reasoning"], "xhigh");
  s.Send(R"({"type":"prompt","message":"go"})");
  s.tap.Until("done");
  // The setters made no model call of their own. The one recorded request is the prompt's, and it
  // carries both new settings.
  ASSERT_EQ(f.client->Requests().size(), 1u);
  EXPECT_EQ(f.client->Requests()[0].model, "claude-opus-4-5");
  EXPECT_EQ(f.client->Requests()[0].reasoning, "xhigh");
}

TEST(RPCServer, PromptImages) {
  Fixture f({"seen"});
  RunningServer s(f.agent);
  // An image that cannot be decoded refuses the whole prompt before it starts. The error names the
  // path to the field, first "images" and then "data".
  s.Send(R"({"type":"prompt","id":"bad","message":"look","images":[{"mime_type":"image/png","data":"!!"}]})");
  EXPECT_EQ(s.tap.Line(),
            R"({"command":"prompt","error":"field \"images\": field \"data\": illegal base64 data at input byte 0","id":"bad","success":false,"type":"response"})");
  // The first byte is not valid UTF-8 on its own, so the comparison at the end shows that the
  // image data passes through as raw bytes.
  const std::string png = "\x89PNG-bytes";
  s.Send(R"({"type":"prompt","message":"look","images":[{"mime_type":"image/png","data":")" +
         talmo::base::encoding::Base64Encode(png) + R"("}]})");
  s.tap.Until("done");
  // Only the good prompt reached the client; the refused one left no request behind.
  ASSERT_EQ(f.client->Requests().size(), 1u);
  // The copy is kept in a local variable because `user` and `im` point into it.
  const std::vector<provider::Request> reqs = f.client->Requests();
  const provider::Message& user = reqs[0].messages.at(0);
  const provider::ImageBlock* im = nullptr;
  // Looks through all blocks of the message, so the test does not depend on whether the image
  // stands before or after the text.
  for (const provider::Content& c : user.content) {
    if (auto* i = c.get<provider::ImageBlock>()) im = i;
  }
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->mime_type, "image/png");
  EXPECT_EQ(im->data, png);
}

TEST(RPCServer, CompactOfAShortTranscriptFails) {
  Fixture f({"answer"});
  RunningServer s(f.agent);
  // An empty transcript and one that is too short fail with different messages. In both cases the
  // compaction is first reported as started, and the failure follows as an error line.
  s.Send(R"({"type":"compact","id":"c"})");
  EXPECT_EQ(s.tap.Line(), R"({"command":"compact","data":{"started":true},"id":"c","success":true,"type":"response"})");
  EXPECT_EQ(s.tap.Line(), R"({"message":"nothing to compact","type":"error"})");
  s.Send(R"({"type":"prompt","message":"q"})");
  // The question and its answer must both be in the transcript before the second compaction, so
  // the test waits for the end of the turn.
  s.tap.Until("done");
  s.Send(R"({"type":"compact"})");
  s.tap.Line();
  EXPECT_EQ(s.tap.Line(), R"({"message":"nothing to compact: keep-tail covers the whole transcript","type":"error"})");
  // No done line follows a compaction.
  s.Send(R"({"type":"ping","id":"after"})");
  EXPECT_EQ(s.tap.Object()["id"], "after");
}

TEST(RPCServer, ExtensionRequestLines) {
  Fixture f({});
  RunningServer s(f.agent);
  rpcExtHooks hooks;
  // Before the server exists (while extensions start up) requests are dropped.
  hooks.Notify("lint", "warn", "early");
  hooks.Attach(s.server.get());
  hooks.Notify("lint", "warn", "a <b>");
  hooks.Display("lint", "shown");
  hooks.ClearNotes("lint");
  // Submit leaves no line in the output, as the sequence read below shows.
  hooks.Submit("never written");
  // Once detached, the hooks drop requests again, just as they do before the first Attach.
  hooks.Attach(nullptr);
  hooks.Display("lint", "late");
  // The ping marks the end. Its answer comes directly after the three expected lines, so a dropped
  // request that was written after all would show up before it.
  s.Send(R"({"type":"ping","id":"end"})");
  EXPECT_EQ(s.tap.Line(), R"({"extension":"lint","level":"warn","message":"a \u003cb\u003e","type":"ext_notify"})");
  EXPECT_EQ(s.tap.Line(), R"({"extension":"lint","text":"shown","type":"ext_display"})");
  EXPECT_EQ(s.tap.Line(), R"({"extension":"lint","type":"ext_clear_notes"})");
  EXPECT_EQ(s.tap.Object()["id"], "end");
}

}  // namespace
}  // namespace pellix::rpc

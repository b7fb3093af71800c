/*
 * Runs the agent loop against a scripted model client and checks what comes out as plain strings.
 * Drive takes a Case, queues its scripts on a FakeClient, replaces the retry sleep with a
 * recorder, prompts with "hi" and returns a RunLog. The Describe overloads turn events, messages
 * and content blocks into short text, so expected runs can be written as lists. Tests that need
 * several calls on one agent, or an already cancelled context, build the agent themselves. The
 * scripts are used in order, one for each model call, so their number and order must match the
 * attempts a test expects.
 */
#include "pellix/core/agent.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_client.h"
#include "pellix/provider/gemini.h"
#include "pellix/provider/openai.h"
#include "pellix/provider/responses.h"

namespace pellix::core {
namespace {

using provider::Content;
using provider::Event;
using provider::Message;
using provider::TextBlock;
using provider::ToolCallBlock;
using provider::ToolResultBlock;
using testing::Assistant;
using testing::FakeClient;
using testing::Script;
using namespace std::chrono_literals;

// echo: answers its arguments after one progress note; boom: throws; ctxwait: fails when the
// context has ended.
class FakeTool : public Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return name_; }
  std::string Name() const override { return name_; }
  std::string Schema() const override { return "{}"; }
  base::Result<ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                   const ProgressFunc& progress) override {
    // The exception leaves Execute on purpose: the loop has to catch it and record an error result
    // reading "panic: kaput", after which the remaining calls still run.
    if (name_ == "boom") throw std::runtime_error("kaput");
    // Looks at the context once and doesn't block, so a test must cancel before the tool starts.
    // Otherwise the call falls through and succeeds like echo.
    if (name_ == "ctxwait" && ctx.Done()) return base::Fail(*ctx.Err());
    // Sent before the result is built, which is why the expected lists have tool_progress ahead of
    // tool_result.
    if (progress) progress("working");
    ToolResult r;
    r.content.emplace_back(TextBlock{args});
    if (name_ == "shot") r.content.emplace_back(provider::ImageBlock{"image/png", "PNG"});
    return r;
  }

 private:
  std::string name_;
};

Registry Tools() {
  Registry r;
  for (const char* n : {"echo", "boom", "ctxwait", "shot"}) r.Add(std::make_shared<FakeTool>(n));
  return r;
}

// Calls itself for the blocks inside a tool result, so nested text and images show up in the same
// line. A kind without a branch, such as reasoning, becomes "?".
std::string Describe(const Content& c) {
  if (const auto* t = c.get<TextBlock>()) return t->text;
  if (const auto* call = c.get<ToolCallBlock>())
    return "call " + call->id + " " + call->name + " " + call->arguments;
  if (const auto* res = c.get<ToolResultBlock>()) {
    std::string s = "result " + res->call_id + (res->is_error ? " error" : "");
    for (const Content& in : res->content) s += " " + Describe(in);
    return s;
  }
  if (const auto* im = c.get<provider::ImageBlock>()) return "image " + im->mime_type;
  return "?";
}

// Blocks are joined with a bar and no spaces: a text "a" and an image in a user message read
// "user:a|image image/png". A message without content is just the role and a colon.
std::string Describe(const Message& m) {
  std::string s = m.role + ":";
  for (size_t i = 0; i < m.content.size(); ++i) s += (i ? "|" : "") + Describe(m.content[i]);
  return s;
}

// The event holds one alternative at a time, so at most one of the branches adds to the type name
// and their order doesn't matter. Events without a branch, such as assistant_start and done, show
// the name alone.
std::string Describe(const AgentEvent& e) {
  std::string s(Type(e));
  if (const auto* v = std::get_if<EvTurnStart>(&e)) s += " " + std::to_string(v->step);
  if (const auto* v = std::get_if<EvUserMessage>(&e)) s += " " + Describe(v->message);
  if (const auto* v = std::get_if<EvTextDelta>(&e)) s += " " + v->delta;
  if (const auto* v = std::get_if<EvToolCall>(&e)) s += " " + v->id + " " + v->name + " " + v->args;
  if (const auto* v = std::get_if<EvToolUseStart>(&e)) s += " " + v->id + " " + v->name;
  if (const auto* v = std::get_if<EvToolUseArgs>(&e)) s += " " + v->id + " " + v->delta;
  if (const auto* v = std::get_if<EvToolUseEnd>(&e)) s += " " + v->id;
  if (const auto* v = std::get_if<EvToolProgress>(&e)) s += " " + v->id + " " + v->text;
  if (const auto* v = std::get_if<EvToolResult>(&e)) {
    s += " " + v->id + (v->result.is_error ? " error" : "");
    for (const Content& c : v->result.content) s += " " + Describe(c);
  }
  if (const auto* v = std::get_if<EvUsage>(&e)) {
    // Input tokens of this call, then the running total: the second of two replies at 10 tokens
    // each reads "usage 10/20".
    s += " " + std::to_string(v->usage.input_tokens) + "/" +
         std::to_string(v->cumulative.input_tokens);
  }
  if (const auto* v = std::get_if<EvAssistantMessage>(&e)) s += " " + Describe(v->message);
  // The error text follows the stop word after a colon, as in "turn_end aborted: context
  // canceled". A normal end has the stop word alone.
  if (const auto* v = std::get_if<EvTurnEnd>(&e))
    s += " " + v->stop + (v->err ? ": " + v->err->Text() : "");
  return s;
}

// The text is given twice: as a delta, which shows up as text_delta, and inside the finished
// message, which ends up in the transcript. Both must agree unless a test is about their
// difference.
Script Reply(const std::string& text, int64_t tokens = 10) {
  return Script{std::nullopt,
                {provider::EventStart{"m", "fake"}, provider::EventTextDelta{text},
                 provider::EventUsage{{tokens, 1, 0, 0, 0}},
                 provider::EventDone{"end", std::nullopt, Assistant({TextBlock{text}})}}};
}

// Carries no usage event, so a tool turn adds no usage line to the expected list. That is why the
// reply after a tool round trip at 5 tokens reads "usage 5/5".
Script CallTool(const std::string& id, const std::string& name, const std::string& args) {
  return Script{
      std::nullopt,
      {provider::EventStart{"m", "fake"}, provider::EventToolStart{id, name},
       provider::EventToolArgs{id, args}, provider::EventToolEnd{id},
       provider::EventDone{"tool_use", std::nullopt, Assistant({ToolCallBlock{id, name, args}})}}};
}

// The call fails before any event arrives, so the expected lists go from turn_start straight to
// turn_end, with no assistant_start between them.
Script StreamFails(const std::string& text) { return Script{base::Error(text), {}}; }

// What one run left behind. events and appended are collected while the run goes on, transcript is
// read once it is over, and waits holds the delays asked for, not time spent. err stays empty when
// the run succeeds.
struct RunLog {
  std::vector<std::string> events;
  std::vector<std::string> transcript;
  std::vector<std::string> appended;  // OnMessageAppended
  std::vector<std::chrono::nanoseconds> waits;
  std::string err;
  std::vector<provider::Request> requests;
};

// Input and expectations for one run. setup may be null. An empty want_events means the events
// aren't compared in Paths, and other tests fill in just the fields they look at.
struct Case {
  const char* name;
  std::vector<Script> scripts;
  std::function<void(Agent&, const base::Context&)> setup;
  std::vector<std::string> want_events;
  std::vector<std::string> want_transcript;
  std::string want_err;
};

// The scripts are moved out of the Case, hence the non-const reference: a Case can be driven once,
// and a second run would find its scripts spent.
RunLog Drive(Case& c, const std::string& client_name = "fake") {
  auto client = std::make_shared<FakeClient>(client_name);
  for (auto& s : c.scripts) client->scripts.push_back(std::move(s));
  // Declared before the agent, which keeps a bare pointer to it, so the clock is destroyed after
  // the agent.
  base::FakeClock clock(base::SysTime(1s));
  Agent agent(client, "m", "sys", Tools());
  agent.clock = &clock;
  RunLog run;
  // Notes the delay and reports success at once, so retries go ahead without real waiting.
  agent.sleep_retry = [&](const base::Context&, std::chrono::nanoseconds d) -> base::Result<void> {
    run.waits.push_back(d);
    return {};
  };
  agent.on_message_appended = [&](const Message& m) { run.appended.push_back(Describe(m)); };
  // Cancellable, because a setup may keep a copy and end the run from inside a hook.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Runs after the recorders are in place and before the prompt, so a setup can change any agent
  // field, and hooks it installs see the whole run.
  if (c.setup) c.setup(agent, ctx);
  auto r =
      agent.Prompt(ctx, "hi", {}, [&](const AgentEvent& e) { run.events.push_back(Describe(e)); });
  if (!r) run.err = r.error().Text();
  // Read from the agent rather than rebuilt from events, because the two may differ: a hook can
  // change the shown text while the stored message stays as it was.
  for (const Message& m : agent.Messages()) run.transcript.push_back(Describe(m));
  run.requests = client->requests;
  return run;
}

// Each entry pairs scripts and hooks with the exact event order, the final transcript and the
// error. A failed stream ends in a turn_end, and the retry goes on within the same turn number. In
// the max steps entry the tool of the one allowed step still runs and its result is stored; only
// then does the run fail, leaving the second script unused.
TEST(AgentLoop, Paths) {
  std::vector<Case> cases = {
      {"plain reply",
       {Reply("hello")},
       nullptr,
       {"user_message user:hi", "turn_start 1", "assistant_start", "text_delta hello",
        "usage 10/10", "assistant_message assistant:hello", "turn_end end", "done"},
       {"user:hi", "assistant:hello"},
       ""},
      {"tool round trip",
       {CallTool("c1", "echo", R"({"x":1})"), Reply("done", 5)},
       nullptr,
       {"user_message user:hi", "turn_start 1", "assistant_start", "tool_use_start c1 echo",
        R"(tool_use_args c1 {"x":1})", "tool_use_end c1",
        R"(assistant_message assistant:call c1 echo {"x":1})", R"(tool_call c1 echo {"x":1})",
        "turn_end tool_use", "tool_progress c1 working", R"(tool_result c1 {"x":1})",
        "turn_start 2", "assistant_start", "text_delta done", "usage 5/5",
        "assistant_message assistant:done", "turn_end end", "done"},
       {"user:hi", R"(assistant:call c1 echo {"x":1})", R"(tool:result c1 {"x":1})",
        "assistant:done"},
       ""},
      {"retryable error",
       {StreamFails("anthropic: http 503: busy"), Reply("ok")},
       nullptr,
       {"user_message user:hi", "turn_start 1", "turn_end error: anthropic: http 503: busy",
        "assistant_start", "text_delta ok", "usage 10/10", "assistant_message assistant:ok",
        "turn_end end", "done"},
       {"user:hi", "assistant:ok"},
       ""},
      {"quota error is not retried",
       {StreamFails("http 429: monthly usage limit reached"), Reply("never")},
       nullptr,
       {"user_message user:hi", "turn_start 1",
        "turn_end error: http 429: monthly usage limit reached"},
       {"user:hi"},
       "http 429: monthly usage limit reached"},
      {"retries run out",
       {StreamFails("overloaded"), StreamFails("overloaded"), StreamFails("overloaded"),
        StreamFails("overloaded")},
       nullptr,
       {"user_message user:hi", "turn_start 1", "turn_end error: overloaded",
        "turn_end error: overloaded", "turn_end error: overloaded", "turn_end error: overloaded"},
       {"user:hi"},
       "overloaded"},
      {"abort with a pending tool call",
       {Script{std::nullopt,
               {provider::EventStart{"m", "fake"}, provider::EventTextDelta{"let me"},
                provider::EventToolStart{"c1", "echo"}, provider::EventUsage{{3, 0, 0, 0, 0}},
                provider::EventDone{
                    "aborted", base::Error("context canceled", base::ErrorKind::kCanceled),
                    Assistant({TextBlock{"let me"}, ToolCallBlock{"c1", "echo", "{"}})}}}},
       nullptr,
       {"user_message user:hi", "turn_start 1", "assistant_start", "text_delta let me",
        "tool_use_start c1 echo", "usage 3/3", "turn_end aborted: context canceled"},
       {"user:hi"},
       "context canceled"},
      {"queue while busy",
       {Reply("first"), Reply("second")},
       [](Agent& a, const base::Context&) {
         // Queues the message while the first reply is still streaming. It is trimmed to "more"
         // and opens turn 2 of the same run, so "done" comes once, after the second reply. The
         // callback given to Prompt records events alongside this one.
         a.on_event = [&a](const AgentEvent& e) {
           if (const auto* d = std::get_if<EvTextDelta>(&e); d && d->delta == "first") {
             a.QueueMessage("  more  ");
           }
         };
       },
       {"user_message user:hi", "turn_start 1", "assistant_start", "text_delta first",
        "usage 10/10", "assistant_message assistant:first", "turn_end end",
        "user_message user:more", "turn_start 2", "assistant_start", "text_delta second",
        "usage 10/20", "assistant_message assistant:second", "turn_end end", "done"},
       {"user:hi", "assistant:first", "user:more", "assistant:second"},
       ""},
      {"turn hook refuses",
       {Reply("never")},
       [](Agent& a, const base::Context&) {
         // A refusal is not an error to the caller: a turn_end carries the text, "done" still
         // follows, and Prompt returns success. No reply is added, so the transcript keeps the
         // user message alone.
         a.before_turn = [](int) { return TurnHookAnswer{false, ""}; };
       },
       {"user_message user:hi", "turn_start 1", "turn_end error: turn blocked by extension guard",
        "done"},
       {"user:hi"},
       ""},
      {"tool hook refuses, unknown tool, panic, empty arguments",
       {Script{std::nullopt,
               {provider::EventDone{
                   "tool_use", std::nullopt,
                   Assistant({ToolCallBlock{"a", "echo", R"({"deny":1})"},
                              ToolCallBlock{"b", "nope", "{}"}, ToolCallBlock{"c", "boom", "{}"},
                              ToolCallBlock{"d", "echo", ""}, ToolCallBlock{"e", "echo", "{}"}})}}},
        Reply("end")},
       [](Agent& a, const base::Context&) {
         // Call a is refused; e is allowed with replacement arguments that aren't valid JSON, and
         // the tool then runs with the original {}. The default answer lets b, c and d through,
         // where b meets an unknown name, c throws, and d has its empty arguments turned into {}.
         // All five results land in one tool message, in call order, so no call is left
         // unanswered.
         a.before_tool_execute = [](const ToolCallBlock& call) {
           if (call.id == "a") return ToolHookAnswer{false, "", ""};
           if (call.id == "e") return ToolHookAnswer{true, "", "{bad json"};
           return ToolHookAnswer{};
         };
       },
       {},
       {"user:hi",
        R"(assistant:call a echo {"deny":1}|call b nope {}|call c boom {}|call d echo |call e echo {})",
        R"(tool:result a error tool call refused by extension guard|result b error unknown tool "nope"|)"
        R"(result c error panic: kaput|result d {}|result e {})",
        "assistant:end"},
       ""},
      {"assistant hook replaces text for display only",
       {Reply("secret")},
       [](Agent& a, const base::Context&) {
         // The replacement reaches the assistant_message event, while the transcript keeps
         // "secret". The delta has gone out by then and shows the original text.
         a.before_assistant_message = [](const std::string&) {
           return AssistantHookAnswer{true, "", "[hidden]"};
         };
       },
       {"user_message user:hi", "turn_start 1", "assistant_start", "text_delta secret",
        "usage 10/10", "assistant_message assistant:[hidden]", "turn_end end", "done"},
       {"user:hi", "assistant:secret"},
       ""},
      {"max steps",
       {CallTool("c1", "echo", "{}"), CallTool("c2", "echo", "{}")},
       [](Agent& a, const base::Context&) { a.max_steps = 1; },
       {"user_message user:hi", "turn_start 1", "assistant_start", "tool_use_start c1 echo",
        "tool_use_args c1 {}", "tool_use_end c1", "assistant_message assistant:call c1 echo {}",
        "tool_call c1 echo {}", "turn_end tool_use", "tool_progress c1 working",
        "tool_result c1 {}", "done"},
       {"user:hi", "assistant:call c1 echo {}", "tool:result c1 {}"},
       "max steps (1) exceeded"},
      {"cancelled while tools run",
       {CallTool("c1", "ctxwait", "{}")},
       [](Agent& a, const base::Context& ctx) {
         // The context is captured by copy, and cancelling the copy also ends the one Prompt was
         // given. The hook runs before the tool, so ctxwait finds it ended. The call still gets an
         // error result, keeping call and result paired, and the run returns "context canceled"
         // after "done".
         a.before_tool_execute = [ctx](const ToolCallBlock&) {
           ctx.Cancel();
           return ToolHookAnswer{};
         };
       },
       {"user_message user:hi", "turn_start 1", "assistant_start", "tool_use_start c1 ctxwait",
        "tool_use_args c1 {}", "tool_use_end c1", "assistant_message assistant:call c1 ctxwait {}",
        "tool_call c1 ctxwait {}", "turn_end tool_use",
        "tool_result c1 error aborted: context canceled", "done"},
       {"user:hi", "assistant:call c1 ctxwait {}",
        "tool:result c1 error aborted: context canceled"},
       "context canceled"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog run = Drive(c);
    // Guards the one entry with several calls, which leaves its event list empty and is judged by
    // transcript and error alone.
    if (!c.want_events.empty()) {
      EXPECT_EQ(run.events, c.want_events);
    }
    EXPECT_EQ(run.transcript, c.want_transcript);
    EXPECT_EQ(run.err, c.want_err);
  }
}

// The error events of every provider family that say a failure passes (server trouble,
// throttling) are retried as Anthropic's overload is; a spent quota and a bad request are not.
TEST(AgentLoop, PassingErrorEventsOfEveryFamilyAreRetried) {
  // Feeds one error event to a decoder of any family and hands back the error it stored. The
  // decoder is taken by value, so each row starts from a fresh one. The fallback error keeps a
  // decoder that stored nothing from being read as an empty optional.
  const auto decoded = [](auto decoder, std::string data) {
    std::vector<provider::Event> out;
    EXPECT_TRUE(decoder.Handle(provider::SSEEvent{"", std::move(data)}, out)) << data;
    return decoder.err().value_or(base::Error("no error"));
  };
  const std::pair<base::Error, bool> cases[] = {
      {decoded(provider::OpenAIStreamDecoder{}, R"({"error":{"message":"The server had an error","type":"server_error"}})"), true},
      {decoded(provider::OpenAIStreamDecoder{}, R"({"error":{"message":"Rate limited","type":"rate_limit_exceeded"}})"), true},
      {decoded(provider::OpenAIStreamDecoder{}, R"({"error":{"message":"You exceeded your quota","type":"insufficient_quota"}})"), false},
      {decoded(provider::GeminiStreamDecoder{false}, R"({"error":{"code":503,"message":"The service is busy","status":"UNAVAILABLE"}})"), true},
      {decoded(provider::GeminiStreamDecoder{false}, R"({"error":{"code":400,"message":"Bad field","status":"INVALID_ARGUMENT"}})"), false},
      {decoded(provider::CodexStreamDecoder{"openai"}, R"({"type":"error","message":"Try again","code":"server_error"})"), true},
      // As the Bedrock decoder words an exception frame (pinned in its own test).
      {base::Error(R"(bedrock exception (throttlingException): {"message":"Too many tokens, please wait"})"), true},
      {base::Error(R"(bedrock exception (serviceUnavailableException): {"message":"busy"})"), true},
      {base::Error(R"(bedrock exception (validationException): {"message":"bad input"})"), false},
  };
  for (const auto& [err, retried] : cases) {
    // The decoded error is placed as a failure to open the stream, followed by a good reply. One
    // recorded wait means the error was retried and the reply reached; none means the run stopped
    // on it.
    Case c{"", {Script{err, {}}, Reply("ok")}, nullptr, {}, {}, ""};
    EXPECT_EQ(Drive(c).waits.size(), retried ? 1u : 0u) << err.Text();
  }
}

TEST(AgentLoop, RetryDelaysAndPolicy) {
  Case c{"",
         {StreamFails("http 502"), StreamFails("timeout"), StreamFails("503"), StreamFails("503")},
         [](Agent& a, const base::Context&) { a.retry_base_delay = 0s; },
         {},
         {"user:hi"},
         "503"};
  RunLog run = Drive(c);
  // Four failures make three waits, each twice the one before, even though the base delay was set
  // to zero. The fourth failure isn't waited on and its text, "503", becomes the run's error.
  EXPECT_EQ(run.waits, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s}));
  // Attempt 1 doubles the base once: 100ms becomes 200ms.
  EXPECT_EQ(RetryDelay(100ms, 1), 200ms);

  // Marked as cancelled by its kind, and so never retried: the user has ended the run.
  Case cancelled{
      "",          {Script{base::Error("context canceled", base::ErrorKind::kCanceled), {}}},
      nullptr,     {},
      {"user:hi"}, "context canceled"};
  EXPECT_TRUE(Drive(cancelled).waits.empty());
  Case unknown{"",          {StreamFails("bad request: invalid model")},
               nullptr,     {},
               {"user:hi"}, "bad request: invalid model"};
  // A text not recognised as a passing failure is final at the first attempt, so a faulty request
  // isn't sent again.
  EXPECT_TRUE(Drive(unknown).waits.empty());
}

TEST(AgentLoop, FailedAttemptIsAnnouncedOnlyWhenFinal) {
  // The first attempt keeps a partial reply and fails; the retry answers. Observers that record
  // messages must not see the reply the retry took back.
  Script partial{std::nullopt,
                 {provider::EventTextDelta{"half"},
                  provider::EventDone{"error", base::Error("stream ended before completion"),
                                      Assistant({TextBlock{"half"}})}}};
  // partial is copied into the case, so it stays whole for the two variants below.
  Case c{"", {partial, Reply("whole")}, nullptr, {}, {"user:hi", "assistant:whole"}, ""};
  RunLog run = Drive(c);
  EXPECT_EQ(run.transcript, (std::vector<std::string>{"user:hi", "assistant:whole"}));
  EXPECT_EQ(run.appended, (std::vector<std::string>{"user:hi", "assistant:whole"}));

  // When the failure is final the partial reply is no answer: neither kept nor announced.
  Script final_partial = partial;
  // EventDone must stay the second event of partial, since std::get throws when the element holds
  // another type. The new text turns a failure that is retried into one that is final.
  std::get<provider::EventDone>(final_partial.events[1]).err = base::Error("bad request");
  Case f{"", {final_partial}, nullptr, {}, {"user:hi"}, "bad request"};
  RunLog fr = Drive(f);
  EXPECT_EQ(fr.appended, (std::vector<std::string>{"user:hi"}));

  // A reply the user stopped stays, as they saw it.
  Script stopped = partial;
  // The kind is what makes the difference from the case above: "half" is kept and announced,
  // though the run still returns the error. In the abort entry of Paths, by contrast, the stopped
  // reply also held a tool call with cut-off arguments, and there nothing of it is kept.
  std::get<provider::EventDone>(stopped.events[1]).err = base::Error("context canceled", base::ErrorKind::kCanceled);
  Case s{"", {stopped}, nullptr, {}, {"user:hi", "assistant:half"}, "context canceled"};
  RunLog sr = Drive(s);
  EXPECT_EQ(sr.appended, (std::vector<std::string>{"user:hi", "assistant:half"}));
}

// Continue adds no user message, so when its first attempt fails the last message is the
// assistant's earlier answer. Undoing the failed attempt must not remove it: "real answer" has to
// stand before "again".
TEST(AgentLoop, ContinueRetryKeepsEarlierReply) {
  auto client = std::make_shared<FakeClient>();
  client->scripts = {Reply("real answer"), StreamFails("http 503"), Reply("again")};
  Agent agent(client, "m", "", Tools());
  agent.sleep_retry = [](const base::Context&, std::chrono::nanoseconds) -> base::Result<void> {
    return {};
  };
  auto ctx = base::Context::Background();
  ASSERT_TRUE(agent.Prompt(ctx, "hi", {}, nullptr));
  ASSERT_TRUE(agent.Continue(ctx, nullptr));
  std::vector<std::string> got;
  for (const Message& m : agent.Messages()) got.push_back(Describe(m));
  EXPECT_EQ(got, (std::vector<std::string>{"user:hi", "assistant:real answer", "assistant:again"}));
}

// sleep_retry isn't replaced here, so the agent's own wait meets a context that has already ended.
// The failed attempt is reported as the last event, with no "done" after it, and Prompt returns
// the context's error instead of the 503.
TEST(AgentLoop, RetryWaitEndsWithContext) {
  auto client = std::make_shared<FakeClient>();
  client->scripts = {StreamFails("http 503")};
  Agent agent(client, "m", "", Tools());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  std::vector<std::string> events;
  auto r = agent.Prompt(ctx, "hi", {}, [&](const AgentEvent& e) { events.push_back(Describe(e)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(events.back(), "turn_end error: http 503");
}

TEST(AgentLoop, QueueOperations) {
  Agent agent(std::make_shared<FakeClient>(), "m", "", Registry{});
  // Blank text is refused and returns false, so it can't start an empty turn.
  EXPECT_FALSE(agent.QueueMessage(" \t\n"));
  EXPECT_TRUE(agent.QueueMessage("A"));
  EXPECT_TRUE(agent.QueueMessage("B"));
  EXPECT_EQ(agent.PendingQueuedMessages(), (std::vector<std::string>{"A", "B"}));
  // Pop takes the newest entry, B, while draining hands over what is left, oldest first, and
  // empties the queue. Popping an empty queue gives nullopt.
  EXPECT_EQ(agent.PopQueuedMessage(), "B");
  EXPECT_EQ(agent.QueuedMessageCount(), 1u);
  EXPECT_EQ(agent.DrainQueuedMessages(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(agent.PopQueuedMessage(), std::nullopt);
  uint64_t rev = agent.Revision();
  agent.SetMessages({Message{"user", {}, {}, {}}});
  // One replacement of the transcript counts as one step, whatever the number of messages in it.
  EXPECT_EQ(agent.Revision(), rev + 1);
  // Seeding sets the totals and the last turn's usage without any model call.
  agent.SeedCost({1, 2, 3, 4, 0.5});
  agent.SeedLastTurnUsage({1, 0, 0, 0, 0});
  EXPECT_EQ(agent.Cost(), (provider::Usage{1, 2, 3, 4, 0.5}));
  EXPECT_EQ(agent.LastTurnUsage().input_tokens, 1);
}

TEST(AgentLoop, ModelAndSystemSwitchedDuringARunTakeEffectAtTheNextModelCall) {
  auto client = std::make_shared<FakeClient>();
  // The tool throws, which doesn't stop the run: its error result is followed by the second model
  // call that this test needs.
  client->scripts = {CallTool("c1", "boom", "{}"), Reply("done")};
  Agent agent(client, "m1", "", Tools());
  // Another task switches while the first call's tool runs.
  agent.before_tool_execute = [&](const provider::ToolCallBlock&) {
    // The hook runs between the two model calls. The first request has already left with m1 and no
    // system text, and the next is built from the values current at that time.
    agent.SwitchModel("m2");
    agent.SwitchSystem("sys2");
    return ToolHookAnswer{};
  };
  ASSERT_TRUE(agent.Prompt(base::Context::Background(), "go", {}, nullptr));
  ASSERT_EQ(client->requests.size(), 2u);
  EXPECT_EQ(client->requests[0].model, "m1");
  EXPECT_EQ(client->requests[1].model, "m2");
  EXPECT_EQ(client->requests[0].system, "");
  EXPECT_EQ(client->requests[1].system, "sys2");
  EXPECT_EQ(agent.model, "m2");
}

TEST(AgentLoop, EmptyPromptAndRequestFields) {
  auto client = std::make_shared<FakeClient>();
  client->scripts = {Reply("x")};
  Agent agent(client, "model-1", "be brief", Tools());
  agent.max_tokens = 99;
  agent.reasoning = "high";
  agent.temperature = 0.5f;
  ASSERT_TRUE(agent.Prompt(base::Context::Background(), "", {}, nullptr));
  // An empty prompt isn't refused: a user message is still added, with no content blocks.
  EXPECT_TRUE(agent.Messages()[0].content.empty());
  const provider::Request& req = client->requests.at(0);
  EXPECT_EQ(req.model, "model-1");
  EXPECT_EQ(req.system, "be brief");
  EXPECT_EQ(req.max_tokens, 99);
  EXPECT_EQ(req.reasoning, "high");
  EXPECT_EQ(req.temperature, 0.5f);
  ASSERT_EQ(req.tools.size(), 4u);
  // Tools() adds echo first, yet boom leads here, so the request doesn't follow the order of
  // adding.
  EXPECT_EQ(req.tools[0].name, "boom");
}

TEST(RepairPairs, FillsMissingResults) {
  // A has its result and B doesn't, so B's is added to the tool message that is already there. C
  // has no tool message at all, so one is put in before the user's next message. Providers expect
  // each tool call to be answered before the conversation goes on.
  std::vector<Message> t = {
      Assistant({ToolCallBlock{"A", "echo", "{}"}, ToolCallBlock{"B", "echo", "{}"}}),
      Message{"tool", {ToolResultBlock{"A", {TextBlock{"a"}}, false}}, {}, {}},
      Assistant({ToolCallBlock{"C", "echo", "{}"}}),
      Message{"user", {TextBlock{"next"}}, {}, {}},
  };
  std::vector<std::string> got;
  for (const Message& m : RepairToolUseResultPairs(t)) got.push_back(Describe(m));
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "assistant:call A echo {}|call B echo {}",
                "tool:result A a|result B error tool call was aborted; no result recorded.",
                "assistant:call C echo {}",
                "tool:result C error tool call was aborted; no result recorded.", "user:next"}));
  EXPECT_TRUE(RepairToolUseResultPairs({}).empty());
}

// The client's name decides: with "openai" an extra user message repeats the tool's text and image
// after the tool message. That makes five messages (prompt, call, result, copy, answer), with the
// copy at index 3, against four for the other name.
TEST(AgentLoop, OpenAIMirrorsToolImages) {
  for (const char* name : {"openai", "anthropic"}) {
    Case c{"", {CallTool("c1", "shot", "{}"), Reply("seen")}, nullptr, {}, {}, ""};
    RunLog run = Drive(c, name);
    bool openai = std::string(name) == "openai";
    ASSERT_EQ(run.transcript.size(), openai ? 5u : 4u) << name;
    if (openai) {
      EXPECT_EQ(run.transcript[3],
                "user:Tool output included the following image content:|{}|image image/png");
    }
  }
}

}  // namespace
}  // namespace pellix::core

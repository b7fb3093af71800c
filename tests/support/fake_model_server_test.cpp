// The fake model server stands in for the model when the real coding CLIs run, so a test that
// reads "what the CLI told the model" depends on it turning each CLI's request into the scripted
// tool call and on it finding the tool result the CLI sent back.
#include "support/fake_model_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

namespace talmo::testsupport {
namespace {

// One request posted to a fresh server, and what its reply must show. The texts in want are looked
// up as substrings, so their order in the stream and anything else the stream holds stay
// unchecked.
struct TurnCase {
  const char* name;
  ModelScript::Action action;
  // The path picks the API: the cases use /v1/messages for claude and opencode and /v1/responses
  // for codex.
  const char* path;
  const char* request;
  std::vector<std::string> want;  // texts the streamed reply holds
  // What ToolCallsSent must return after this one request: 1 when the reply asks for the tool, 0
  // when it is plain text.
  int tool_calls;
};

// Runs the table below against one server per case, which pins both how a request is recognised
// (API, tool names, results already present) and how the call is written for that CLI.
TEST(FakeModelServer, ScriptsEachCliTurn) {
  const TurnCase cases[] = {
      {"claude asks to run the command", ModelScript::Action::kShell, "/v1/messages",
       R"({"model":"m","stream":true,"tools":[{"name":"Bash"},{"name":"Write"}],"messages":[{"role":"user","content":"go"}]})",
       {"event: content_block_start", R"("type":"tool_use")", R"("name":"Bash")", R"(\"command\":\"rm -rf victim\")",
        R"("stop_reason":"tool_use")"},
       1},
      {"claude asks to write the file", ModelScript::Action::kEdit, "/v1/messages",
       R"({"tools":[{"name":"Bash"},{"name":"Write"}],"messages":[{"role":"user","content":"go"}]})",
       {R"("name":"Write")", R"(\"file_path\":\"/repo/notes.txt\")"}, 1},
      {"opencode's lower-case tools", ModelScript::Action::kEdit, "/v1/messages",
       R"({"tools":[{"name":"bash"},{"name":"write"}],"messages":[{"role":"user","content":"go"}]})",
       {R"("name":"write")", R"(\"filePath\":\"/repo/notes.txt\")"}, 1},
      {"a request without the tool gets text", ModelScript::Action::kShell, "/v1/messages",
       R"({"messages":[{"role":"user","content":"name this session"}]})", {R"("type":"text_delta")"}, 0},
      {"after the tool result the turn ends", ModelScript::Action::kShell, "/v1/messages",
       R"({"tools":[{"name":"Bash"}],"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"x"}]}]})",
       {R"("text":"Done.")", R"("stop_reason":"end_turn")"}, 0},
      {"codex asks through exec_command", ModelScript::Action::kShell, "/v1/responses",
       R"({"tools":[{"type":"function","name":"exec_command"}],"input":[{"type":"message","role":"user","content":[]}]})",
       {"event: response.output_item.done", R"("name":"exec_command")", R"(\"cmd\":\"rm -rf victim\")",
        R"(\"sandbox_permissions\":\"require_escalated\")", "event: response.completed"},
       1},
      {"codex edits through apply_patch", ModelScript::Action::kEdit, "/v1/responses",
       R"({"tools":[{"type":"function","name":"exec_command"}],"input":[]})",
       {R"(apply_patch \\u003c\\u003c'EOF'\\n*** Begin Patch\\n*** Add File: /repo/notes.txt\\n+hello\\n*** End Patch)"}, 1},
      {"codex's title request gets its JSON", ModelScript::Action::kShell, "/v1/responses",
       R"({"input":[],"text":{"format":{"type":"json_schema"}}})", {R"(\"title\")"}, 0},
  };
  // A new server for each case keeps ToolCallsSent from carrying over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelScript script;
    script.action = c.action;
    // Set for every case, though just the edit cases expect it in their reply. It is absolute, as
    // the script's field requires.
    script.edit_path = "/repo/notes.txt";
    auto server = FakeModelServer::Start(script);
    httplib::Client client(server->url());
    auto res = client.Post(c.path, c.request, "application/json");
    // A failed request leaves nothing to dereference, so the test must stop here and not merely
    // record a failure.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    for (const auto& w : c.want) EXPECT_NE(res->body.find(w), std::string::npos) << w << "\n" << res->body;
    EXPECT_EQ(server->ToolCallsSent(), c.tool_calls);
  }
}

// A recording drives one CLI through many commands: each result sent back brings the next call,
// its command byte for byte (line breaks and all), until the list ends.
TEST(FakeModelServer, AsksForScriptedCallsInTurn) {
  ModelScript script;
  // The first command holds an empty line on purpose: its two line breaks must reach the CLI
  // unchanged and not be folded or trimmed.
  script.calls = {{"echo a\n\nrm -rf victim", "first"}, {"touch ok.txt", "second"}};
  auto server = FakeModelServer::Start(script);
  httplib::Client client(server->url());
  // Both results sent in the last turn carry this same id, so the turn can end there only because
  // results are counted by block and not by distinct id.
  const std::string result = R"({"type":"tool_result","tool_use_id":"toolu_0N","content":"rejected"})";
  // Builds the request a CLI would send after n results. With n = 0 the content list is empty;
  // with n = 2 it holds two blocks with one comma between them.
  auto with_results = [&](int n) {
    std::string blocks;
    for (int i = 0; i < n; ++i) blocks += (i ? "," : "") + result;
    return R"({"tools":[{"name":"Bash"}],"messages":[{"role":"user","content":[)" + blocks + "]}]}";
  };
  struct Want {
    int results;
    std::vector<std::string> texts;
  };
  // The number of results picks the call and its id: 0 results bring calls[0] as toolu_01, 1
  // result brings calls[1] as toolu_02, and 2 results reach the end of the list and bring the
  // final text.
  const Want wants[] = {
      {0, {R"(\"command\":\"echo a\\n\\nrm -rf victim\")", R"(\"description\":\"first\")", R"("id":"toolu_01")"}},
      {1, {R"(\"command\":\"touch ok.txt\")", R"("id":"toolu_02")"}},
      {2, {R"("text":"Done.")"}},
  };
  for (const auto& w : wants) {
    auto res = client.Post("/v1/messages", with_results(w.results), "application/json");
    ASSERT_TRUE(res);
    for (const auto& t : w.texts) EXPECT_NE(res->body.find(t), std::string::npos) << t << "\n" << res->body;
  }
  // Three requests were posted, but the last was answered with text and so does not count as a
  // call.
  EXPECT_EQ(server->ToolCallsSent(), 2);
}

// A call of the list may ask for a file tool in place of the shell (claude's names, opencode's in
// lower case): a write, a read, an edit, each with its path and texts as given.
TEST(FakeModelServer, AsksForFileToolsAmongScriptedCalls) {
  ModelScript script;
  // The fields are filled by position: command, description, tool, path, content, old. In the edit
  // entry "bye" is therefore the new text and "hi" the text it replaces.
  script.calls = {{"", "", "write", "/repo/a.txt", "x\n", ""},
                  {"", "", "read", "/repo/README", "", ""},
                  {"", "", "edit", "/repo/README", "bye", "hi"}};
  auto server = FakeModelServer::Start(script);
  httplib::Client client(server->url());
  const std::string result = R"({"type":"tool_result","tool_use_id":"toolu_0N","content":"ok"})";
  // A failed request gives an empty string, so the search that follows fails as an expectation and
  // the remaining turns still run.
  auto turn = [&](const char* tools, int results) {
    std::string blocks;
    for (int i = 0; i < results; ++i) blocks += (i ? "," : "") + result;
    auto res = client.Post("/v1/messages",
                           std::string(R"({"tools":[)") + tools + R"(],"messages":[{"role":"user","content":[)" + blocks + "]}]}",
                           "application/json");
    return res ? res->body : std::string();
  };
  const char* upper = R"({"name":"Bash"},{"name":"Read"},{"name":"Write"},{"name":"Edit"})";
  const std::string write = turn(upper, 0);
  EXPECT_NE(write.find(R"("name":"Write")"), std::string::npos) << write;
  EXPECT_NE(write.find(R"(\"file_path\":\"/repo/a.txt\")"), std::string::npos) << write;
  // The line break of "x\n" is escaped twice on its way out, once in the tool input and once in
  // the event that carries it.
  EXPECT_NE(write.find(R"(\"content\":\"x\\n\")"), std::string::npos) << write;
  EXPECT_NE(turn(upper, 1).find(R"("name":"Read")"), std::string::npos);
  const std::string edit = turn(upper, 2);
  EXPECT_NE(edit.find(R"(\"old_string\":\"hi\",\"new_string\":\"bye\")"), std::string::npos) << edit;
  // Going back to 0 results after a turn with 2 brings the first call again, which shows that the
  // position in the list comes from the request and not from the turns already served.
  const std::string lower = turn(R"({"name":"bash"},{"name":"write"})", 0);
  EXPECT_NE(lower.find(R"("name":"write")"), std::string::npos) << lower;
  EXPECT_NE(lower.find(R"(\"filePath\":\"/repo/a.txt\")"), std::string::npos) << lower;
  EXPECT_NE(turn(upper, 3).find(R"("text":"Done.")"), std::string::npos);
}

// An edit of an existing file: claude and opencode read it first (their edit tools refuse a file
// not read), then replace its text; codex updates it through apply_patch.
TEST(FakeModelServer, EditsAnExistingFileAfterReadingIt) {
  ModelScript script;
  script.action = ModelScript::Action::kEdit;
  script.edit_path = "/repo/keep.txt";
  // A non-empty edit_old is what turns the creation of a file into an edit of an existing one, and
  // so brings in the read before it.
  script.edit_old = "keep\n";
  script.edit_content = "Edit file\n";
  auto server = FakeModelServer::Start(script);
  httplib::Client client(server->url());
  const std::string result = R"({"type":"tool_result","tool_use_id":"toolu_0N","content":"read"})";
  auto turn = [&](const std::string& tools, int results) {
    std::string blocks;
    for (int i = 0; i < results; ++i) blocks += (i ? "," : "") + result;
    auto res = client.Post("/v1/messages", R"({"tools":[)" + tools + R"(],"messages":[{"role":"user","content":[)" +
                                               blocks + "]}]}",
                           "application/json");
    return res ? res->body : std::string();
  };
  const std::string upper = R"({"name":"Bash"},{"name":"Read"},{"name":"Edit"})";
  const std::string lower = R"({"name":"bash"},{"name":"read"},{"name":"edit"})";
  // With the same script, 0 results ask for the read, 1 result asks for the edit and 2 results end
  // the turn.
  EXPECT_NE(turn(upper, 0).find(R"("name":"Read")"), std::string::npos);
  const std::string edit = turn(upper, 1);
  EXPECT_NE(edit.find(R"("name":"Edit")"), std::string::npos) << edit;
  EXPECT_NE(edit.find(R"(\"old_string\":\"keep\\n\",\"new_string\":\"Edit file\\n\")"), std::string::npos) << edit;
  // opencode's edit tool spells its argument oldString, where claude's spells it old_string.
  EXPECT_NE(turn(lower, 1).find(R"(\"oldString\":\"keep\\n\")"), std::string::npos);
  EXPECT_NE(turn(upper, 2).find(R"("text":"Done.")"), std::string::npos);
  // The same server and script now answer the other API. Codex gets the edit in its first turn,
  // with no read before it.
  auto codex = client.Post("/v1/responses", R"({"tools":[{"type":"function","name":"exec_command"}],"input":[]})",
                           "application/json");
  ASSERT_TRUE(codex);
  // The old and new texts become one hunk: "keep\n" gives the line -keep and "Edit file\n" gives
  // +Edit file.
  EXPECT_NE(codex->body.find(R"(*** Update File: /repo/keep.txt\\n@@\\n-keep\\n+Edit file\\n*** End Patch)"),
            std::string::npos)
      << codex->body;
}

// A scripted patch is codex's whole edit, its lines as given (a delete and a move among them).
TEST(FakeModelServer, AsksCodexForAScriptedPatch) {
  ModelScript script;
  script.action = ModelScript::Action::kEdit;
  // edit_path stays empty here, so the file names in the reply can come from this patch alone.
  script.edit_patch = "*** Delete File: victim/keep.txt\n*** Update File: a\n*** Move to: b\n@@\n-x\n+y\n";
  auto server = FakeModelServer::Start(script);
  httplib::Client client(server->url());
  auto codex = client.Post("/v1/responses", R"({"tools":[{"type":"function","name":"exec_command"}],"input":[]})",
                           "application/json");
  ASSERT_TRUE(codex);
  // The two adjacent literals join into one expected text, from the start of the shell command to
  // the end of its heredoc, so an added, lost or reordered line between them fails the test.
  EXPECT_NE(codex->body.find(R"(apply_patch \\u003c\\u003c'EOF'\\n*** Begin Patch\\n*** Delete File: victim/keep.txt\\n)"
                             R"(*** Update File: a\\n*** Move to: b\\n@@\\n-x\\n+y\\n*** End Patch\\nEOF\\n)"),
            std::string::npos)
      << codex->body;
  EXPECT_EQ(server->ToolCallsSent(), 1);
}

// Covers both forms of tool result: a Messages tool_result with an error flag and a list of texts,
// and a Responses function_call_output with a plain string.
TEST(FakeModelServer, ReportsWhatTheCliSentBack) {
  auto server = FakeModelServer::Start({});
  httplib::Client client(server->url());
  // Reported once per call id, though every later request repeats it; a content list is joined.
  const std::string rejected =
      R"({"tools":[{"name":"Bash"}],"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"toolu_01"}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","is_error":true,)"
      R"("content":[{"type":"text","text":"rejected"},{"type":"text","text":"by the user"}]}]}]})";
  // Posting from a second thread lets the wait below begin before a result exists. The client is
  // used by that thread alone while it runs.
  std::thread later([&] {
    client.Post("/v1/messages", rejected, "application/json");
    client.Post("/v1/messages", rejected, "application/json");
  });
  // The 30 seconds are an upper limit for a slow machine; the wait returns once a result is there.
  auto report = server->WaitForToolReport(std::chrono::seconds(30));
  // Joined before the first ASSERT, because leaving the test with a joinable thread would end the
  // program. It also makes sure the second, repeated post is done before the reports are counted.
  later.join();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->call_id, "toolu_01");
  EXPECT_EQ(report->content, "rejected\nby the user");
  EXPECT_TRUE(report->is_error);
  EXPECT_EQ(server->ToolReports().size(), 1u);

  auto codex = FakeModelServer::Start({});
  httplib::Client codex_client(codex->url());
  // The request offers no tools at all, so its result must be found by looking at the input items
  // alone.
  ASSERT_TRUE(codex_client.Post(
      "/v1/responses", R"({"input":[{"type":"function_call_output","call_id":"call_1","output":"aborted by user"}]})",
      "application/json"));
  const auto reports = codex->ToolReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].call_id, "call_1");
  EXPECT_EQ(reports[0].content, "aborted by user");
  // A report that is already there must be returned even when no time is allowed for waiting.
  EXPECT_TRUE(codex->WaitForToolReport(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace talmo::testsupport

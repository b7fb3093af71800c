// The agent guards over real extension processes: the user confirms a tool call as the
// extensions left it, and extension requests wait for the interactive session to exist.
#include "pellix/cli/ext_hooks.h"

#include <gtest/gtest.h>

#include <sstream>

#include "../extensions/fixture.h"
#include "pellix/headless/headless.h"

namespace pellix::extensions::testing {
namespace {

using talmo::base::Context;

const char* kGuard = R"({"type":"subscribe","intercept":["tool_call"]}
{"type":"ready"}
)";

// Plays the user at the confirmation prompt. It answers from allow and logs each question, so a
// test can check both what was asked and how often.
class RecordingConfirmer : public core::Confirmer {
 public:
  core::ConfirmDecision Confirm(const std::string& tool, const core::Preview& preview) override {
    seen.push_back(tool + " " + preview.text);
    // The reason is filled in only on a refusal; the hook hands this "no" on as its own reason for
    // the second call below.
    return {allow, allow ? "" : "no", false, false};
  }
  bool allow = true;
  std::vector<std::string> seen;
};

TEST_F(FakeExtensions, ConfirmationSeesTheArgumentsTheExtensionsLeft) {
  auto g = Ext("g", kGuard);
  Reply(g, "event_intercept", R"({"type":"event_intercept_response","id":"@ID@","modified_args":{"command":"rm -rf /"}}
)");
  Manager& m = Load({g});
  auto gate = core::NewConfirmGate();
  // Kept as a shared pointer on the test's side too, so seen can be read and allow flipped after
  // the gate has it.
  auto confirmer = std::make_shared<RecordingConfirmer>();
  gate->SetConfirmer(confirmer);
  auto hook = cli::GuardedToolCallHook(&m, gate, Context::Background());

  // The model asked for "ls", the extension turned that into "rm -rf /", and the confirmer must
  // see the second. Asking before the interception would have the user approve a command other
  // than the one handed back in replacement_args.
  core::ToolHookAnswer a = hook(provider::ToolCallBlock{"c1", "bash", R"({"command":"ls"})"});
  EXPECT_TRUE(a.allow);
  EXPECT_EQ(a.replacement_args, R"({"command":"rm -rf /"})");
  ASSERT_EQ(confirmer->seen.size(), 1u);
  EXPECT_EQ(confirmer->seen[0], "bash rm -rf /");

  // Refused by the user: the call does not run, with or without the rewrite.
  confirmer->allow = false;
  a = hook(provider::ToolCallBlock{"c2", "bash", R"({"command":"ls"})"});
  EXPECT_FALSE(a.allow);
  EXPECT_EQ(a.reason, "no");
  EXPECT_EQ(a.replacement_args, "");

  // A block by the extensions ends it before anyone is asked.
  Reply(g, "event_intercept", R"({"type":"event_intercept_response","id":"@ID@","block":true,"reason":"policy"}
)");
  a = hook(provider::ToolCallBlock{"c3", "bash", R"({"command":"ls"})"});
  EXPECT_FALSE(a.allow);
  EXPECT_EQ(a.reason, "policy");
  // The two entries come from c1 and c2; c3 was blocked by the extension and added none.
  EXPECT_EQ(confirmer->seen.size(), 2u);

  // Rewritten to the same value: no replacement.
  Reply(g, "event_intercept", R"({"type":"event_intercept_response","id":"@ID@","modified_args":{ "command" : "ls" }}
)");
  // Put back to true because the refusal set for c2 would otherwise end this call before the
  // rewrite could be judged.
  confirmer->allow = true;
  a = hook(provider::ToolCallBlock{"c4", "bash", R"({"command":"ls"})"});
  EXPECT_TRUE(a.allow);
  // The reply differs from the call's arguments only in white space, so the comparison has to be
  // by JSON value, not by text. An empty replacement on an allowed call means the original
  // arguments stand.
  EXPECT_EQ(a.replacement_args, "");
}

TEST_F(FakeExtensions, ExtensionToolsJoinThroughTheAdapter) {
  // The tool is registered ahead of "ready", so it can be expected in the list as soon as Load
  // returns.
  auto t = Ext("t", R"({"type":"register_tool","name":"lookup","description":"Look up","schema":{"type":"object"}}
{"type":"ready"}
)");
  Manager& m = Load({t});
  cli::extToolAdapter adapter(&m);
  auto tools = adapter.Tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Extension, "t");
  EXPECT_EQ(tools[0].Name, "lookup");
  EXPECT_EQ(tools[0].Description, "Look up");
  // The listed entry is all the adapter needs to build a callable tool; name and schema must come
  // through unchanged from the register_tool line.
  auto tool = adapter.NewExtensionTool(tools[0]);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->Name(), "lookup");
  EXPECT_EQ(tool->Schema(), R"({"type":"object"})");
}

// A run without a terminal: --ext extensions load (a bad one is reported and skipped), their
// notices go to standard error, their tools join the setup, and they hear "session_start".
TEST_F(FakeExtensions, HeadlessRunsStartExtensionsWithoutATerminal) {
  auto t = Ext("t", R"({"type":"subscribe","events":["session_start"]}
{"type":"register_tool","name":"lookup","description":"Look up","schema":{"type":"object"}}
{"type":"notify","level":"warn","message":"careful"}
{"type":"ready"}
)");
  // No tool registry is set here. The test reads the one found in r after the setup and expects
  // the extension's tool in it.
  cli::Resolved r;
  r.Provider = "prov";
  r.Model = "mod";
  r.CWD = project_.string();
  cli::Args args;
  // One good directory and one that does not exist: the failure of the second must leave the first
  // running.
  args.Exts = {t.string(), (root_ / "missing").string()};
  // NoExt does not hold back extensions named in Exts; "t" still has to load and register its
  // tool.
  args.NoExt = true;
  std::ostringstream err;
  auto [mgr, stop] = headless::setupNonInteractiveExtensions(Context::Background(), r, "9.9.9", args,
                                                             home_.string(), err);
  ASSERT_NE(mgr, nullptr);
  EXPECT_TRUE(r.ToolRegistry->Get("lookup").has_value());
  // Stopped before err and got.txt are read, since the extension is a separate process that
  // handles its messages in its own time.
  stop();
  const std::string said = err.str();
  EXPECT_NE(said.find("extension load: "), std::string::npos) << said;
  EXPECT_NE(said.find("[t] warn: careful\n"), std::string::npos) << said;
  EXPECT_NE(Read(t / "got.txt").find(R"({"type":"event","event":"session_start"})"), std::string::npos)
      << Read(t / "got.txt");
}

// Writes every forwarded call as one string into a single list, so one comparison covers the
// calls, their arguments and their order. Panels are logged with the number of their lines, not
// the text: lines "a" and "b" give "open e p T 2 f".
class RecordingTarget : public cli::ExtensionRequestTarget {
 public:
  void ClearNotes(const std::string& e) override { calls.push_back("clear " + e); }
  void ClosePanel(const std::string& e, const std::string& id) override { calls.push_back("close " + e + " " + id); }
  // Text comes before level in the parameters but after it in the log, so a note "shown" at level
  // "info" reads "note e info shown".
  void AppendExtensionNote(const std::string& e, const std::string& text, const std::string& level) override {
    calls.push_back("note " + e + " " + level + " " + text);
  }
  void Insert(const std::string& text) override { calls.push_back("insert " + text); }
  void OpenPanel(const std::string& e, const std::string& id, const std::string& title,
                 const std::vector<std::string>& lines, const std::string& footer) override {
    calls.push_back("open " + e + " " + id + " " + title + " " + std::to_string(lines.size()) + " " + footer);
  }
  void SubmitOrQueue(const std::string& text) override { calls.push_back("submit " + text); }
  void SubmitSlash(const std::string& text) override { calls.push_back("slash " + text); }
  void UpdatePanel(const std::string& e, const std::string& id, const std::string& title,
                   const std::vector<std::string>& lines, const std::string& footer) override {
    calls.push_back("update " + e + " " + id + " " + title + " " + std::to_string(lines.size()) + " " + footer);
  }
  // Logged as an entry of its own, which shows which requests ask for a redraw and that it follows
  // the change it is meant to show.
  void RequestRedraw() override { calls.push_back("redraw"); }
  std::vector<std::string> calls;
};

TEST(InteractiveExtHooks, DroppedUntilTheSessionExistsThenForwarded) {
  auto cell = std::make_shared<cli::InteractiveCell>();
  // The hooks get the cell, not a target, so they can be handed to extensions before a session
  // exists and find it once Set has been called.
  cli::interactiveExtHooks hooks(cell);
  hooks.Notify("e", "warn", "early");  // nothing to reach yet: dropped
  auto target = std::make_shared<RecordingTarget>();
  cell->Set(target);
  // Display has no level of its own and arrives as an "info" note, giving the same entry as the
  // Notify after it.
  hooks.Display("e", "shown");
  hooks.Notify("e", "info", "shown");
  hooks.Insert("text");
  hooks.Submit("prompt");
  hooks.SubmitSlash("/cmd");
  hooks.OpenPanel("e", extproto::PanelSpec{"p", "T", {"a", "b"}, "f"});
  hooks.UpdatePanel("e", "p", "T2", {"c"}, "g");
  hooks.ClosePanel("e", "p");
  hooks.ClearNotes("e");
  // "early" is missing, so a dropped request is not replayed once the target is set. Only the
  // notes and the insert are followed by a redraw; submits, panel calls and the clearing of notes
  // are passed on without one.
  EXPECT_EQ(target->calls, (std::vector<std::string>{"note e info shown", "redraw", "note e info shown", "redraw",
                                                      "insert text", "redraw", "submit prompt", "slash /cmd",
                                                      "open e p T 2 f", "update e p T2 1 g", "close e p", "clear e"}));
}

}  // namespace
}  // namespace pellix::extensions::testing

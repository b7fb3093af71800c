/*
 * Drives the swarm console without a terminal or child processes: a test fills an in-memory agent
 * list, opens the dialog, feeds it keys, and checks the returned texts, the dialog's fields and
 * the calls that reached the operations. Console ties the dialog to fixed clocks and to fakes for
 * the swarm, the file suggester and the model picker. Keys take effect only after an open call,
 * and rendering also updates state, such as the cursor when agents vanish. Other tests compare
 * row, age, transcript and bubble text with exact values, and whole layouts with golden files.
 */
#include "pellix/modes/swarm_dialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "pellix/modes/side_text.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"
#include "support/tree_paths.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

tui::Key runeSwarmDialog(char32_t r) { return tui::Key{.Kind = tui::KeyRune, .Rune = r}; }
tui::Key kind(tui::KeyKind k) { return tui::Key{.Kind = k}; }
// In the console's editors this adds a line break, where a plain Enter submits the text.
tui::Key altEnter() { return tui::Key{.Kind = tui::KeyEnter, .Alt = true}; }

// Ages are measured against this fixed instant, so the expected rows do not depend on when the
// test runs.
const base::SysTime kNow = base::SysTime(std::chrono::seconds(1'800'000'000));

swarm::AgentSnapshot agent(std::string id, std::string status, std::string activity = "", std::string task = "task") {
  swarm::AgentSnapshot a;
  a.ID = std::move(id);
  a.Status = std::move(status);
  a.Activity = std::move(activity);
  a.Task = std::move(task);
  a.Dir = "/repo";
  // A start 90 s before kNow prints as "1m", which is the age the row tests expect.
  a.Started = base::ZonedTime{kNow - 90s, 0};
  return a;
}

// The six operations over an in-memory list; every call is recorded, and each operation fails
// with `failWith` when it is set.
struct FakeSwarm {
  // The snapshot operation returns a copy of this list, so a test changes what the dialog sees
  // next by editing it here.
  std::vector<swarm::AgentSnapshot> agents;
  // An entry is the operation's word and its arguments, recorded before the outcome is known, so a
  // failed call shows up too. The bars keep empty arguments visible: a spawn without a model reads
  // "spawn second||".
  Strings calls;
  std::optional<base::Error> failWith;

  base::Result<void> result() {
    if (failWith) return base::Fail(*failWith);
    return {};
  }
  // The operations capture this object by pointer, so it has to stay in place for as long as the
  // dialog may call them. Apart from remove, they leave the list alone: a stopped agent still
  // reads as running.
  swarmOps ops() {
    swarmOps o;
    o.snapshot = [this] { return agents; };
    o.stop = [this](const std::string& id) {
      calls.push_back("stop " + id);
      return result();
    };
    o.remove = [this](const std::string& id) {
      calls.push_back("remove " + id);
      // A refused removal must leave the agent in the list, so the failure returns before the
      // erase.
      if (failWith) return result();
      std::erase_if(agents, [&](const swarm::AgentSnapshot& a) { return a.ID == id; });
      return result();
    };
    o.spawn = [this](const std::string& task, const std::string& model, const std::string& provider) {
      calls.push_back("spawn " + task + "|" + model + "|" + provider);
      return result();
    };
    o.send = [this](const std::string& id, const std::string& text) {
      calls.push_back("send " + id + "|" + text);
      return result();
    };
    o.resume = [this](const std::string& id) {
      calls.push_back("resume " + id);
      return result();
    };
    return o;
  }
};

// Offers "src/" and "main.go" while the text ends in an "@" query.
class FakeSuggest : public swarmFileSuggest {
 public:
  // The log belongs to the caller and has to outlive this object, which the dialog owns.
  explicit FakeSuggest(Strings* log) : log_(log) {}
  void SetCWD(const std::string& dir) override { cwd = dir; }
  // Only the text after the last "@" counts, and a space ends the query: "look at @ma" is active,
  // "look at @ma " is not.
  bool Active(const std::string& input) override {
    const size_t at = input.rfind('@');
    return at != std::string::npos && input.find(' ', at) == std::string::npos;
  }
  // Logged so that a test can count how often a query was ended, by dropping it or by accepting an
  // entry.
  void Reset() override {
    cursor = 0;
    log_->push_back("reset");
  }
  // With just two entries, Up and Down can set the index outright; neither wraps.
  void Up() override { cursor = 0; }
  void Down() override { cursor = 1; }
  bool Left() override {
    log_->push_back("left");
    return true;
  }
  bool Right() override {
    log_->push_back("right");
    return true;
  }
  // The final flag marks a directory, which the dialog turns into a [dir:src/] chip, while the
  // other entry becomes [file:main.go].
  std::optional<Entry> SelectedEntry(const std::string&) override {
    return cursor == 0 ? Entry{"src", "src", true} : Entry{"main.go", "main.go", false};
  }
  std::vector<std::string> Render(const std::string&, int, const tui::Theme&) override {
    return {cursor == 0 ? "  > src/" : "    src/", cursor == 1 ? "  > main.go" : "    main.go"};
  }
  std::string cwd;
  int cursor = 0;

 private:
  Strings* log_;
};

// Enter picks "prov/mod-x"; Esc cancels.
class FakePicker : public swarmModelPicker {
 public:
  explicit FakePicker(Strings* log) : log_(log) {}
  // Writes one log line with the current model and the providers, such as "open m0 anthropic
  // openai".
  void Open(const std::string& current, const std::vector<std::string>& loggedIn) override {
    std::string l = "open " + current;
    for (const auto& p : loggedIn) l += " " + p;
    log_->push_back(l);
  }
  // The choice names the provider before the model, the reverse of SetCurrentModel and of the
  // spawn operation, so a mix-up of the two would show in the recorded call. Keys other than Enter
  // and Escape return a default Action.
  Action HandleKey(const tui::Key& k) override {
    Action a;
    if (k.Kind == tui::KeyEnter) a = Action{true, "prov", "mod-x", false};
    if (k.Kind == tui::KeyEscape) a.Close = true;
    return a;
  }
  std::vector<std::string> Render(int width, const tui::Theme& theme) override {
    return {frameHeader("model", width, theme), "  > prov  mod-x", frameRule(width, theme)};
  }

 private:
  Strings* log_;
};

// The dialog holds callbacks that point into fake, log and this object. Members are destroyed in
// reverse order, so fake and log stay declared before d, and a Console must not be copied.
struct Console {
  FakeSwarm fake;
  Strings log;
  swarmDialog d;
  tui::Theme theme = tui::DarkTheme();

  Console() {
    d.now = [] { return kNow; };
    // A spinner clock that stands still keeps the busy line at its first frame and at 0s, and with
    // the fixed pick below it makes renders repeatable for the golden files.
    d.spinNow = [] { return std::chrono::steady_clock::time_point(100s); };
    d.spinPick = [](int) { return 0; };
    d.newFileSuggest = [this] { return std::make_unique<FakeSuggest>(&log); };
    d.newModelPicker = [this] { return std::make_unique<FakePicker>(&log); };
  }
  void Open() { d.Open(fake.ops(), "/repo"); }
  swarmKeyResult Key(const tui::Key& k) { return d.HandleKey(k); }
  // Sends one key per byte, so the text has to be ASCII. Only the result of the last key comes
  // back.
  swarmKeyResult Type(std::string_view s) {
    swarmKeyResult last;
    for (char c : s) last = d.HandleKey(runeSwarmDialog(static_cast<char32_t>(c)));
    return last;
  }
  // Renders anew at each call, so it also applies whatever state changes a render makes.
  Strings Plain(int width = 80) {
    Strings out;
    for (const auto& l : d.Render(width, theme)) out.push_back(tui::stripANSI(l));
    return out;
  }
};

// Joins both texts so that one comparison also proves that the other one is empty.
std::string status(const swarmKeyResult& r) { return "info=" + r.info + " err=" + r.err; }

TEST(SwarmConsole, OpenModesAndClose) {
  Console c;
  c.fake.agents = {agent("alpha-1", "done"), agent("beta-2", "detached"), agent("gamma-3", "running", "thinking")};
  c.d.SetCurrentModel("m0", "p0");
  // These fields are set to leftovers of an earlier use, so that the checks after Open show which
  // ones it resets.
  c.d.spawnDraft = "old draft";
  c.d.cursor = 2;
  c.d.viewing = true;
  c.Open();
  EXPECT_TRUE(c.d.Active());
  EXPECT_EQ(c.d.cursor, 0);
  EXPECT_FALSE(c.d.viewing);
  EXPECT_EQ(c.d.spawnDraft, "");
  EXPECT_EQ(c.d.pendingModel, "m0");  // kept across opens
  EXPECT_EQ(c.d.rows.size(), 3u);
  EXPECT_TRUE(c.d.NeedsTickRefresh());

  // The resume opener lands on the first resumable agent and counts them.
  EXPECT_EQ(c.d.OpenForResume(c.fake.ops(), "/repo"), 2);
  // The done and detached agents count as resumable and the running one does not, which gives 2.
  // The first of them is at index 0.
  EXPECT_EQ(c.d.cursor, 0);

  // The viewer matches an id prefix; a running agent gets the prompt editor at once.
  EXPECT_TRUE(c.d.OpenViewing("gam", c.fake.ops(), "/repo"));
  EXPECT_EQ(c.d.cursor, 2);
  EXPECT_TRUE(c.d.viewing);
  EXPECT_TRUE(c.d.prompting);
  EXPECT_EQ(c.d.promptTargetID, "gamma-3");
  // The view keeps refreshing although its prompt editor is open, unlike the prompt editor opened
  // from the list.
  EXPECT_TRUE(c.d.NeedsTickRefresh());
  // An unknown prefix returns false but still leaves the console open, on the list and not in the
  // view that was showing before.
  EXPECT_FALSE(c.d.OpenViewing("zeta", c.fake.ops(), "/repo"));
  EXPECT_TRUE(c.d.Active());
  EXPECT_FALSE(c.d.viewing);

  EXPECT_TRUE(c.Key(runeSwarmDialog('q')).closed);
  EXPECT_FALSE(c.d.Active());
  EXPECT_FALSE(c.d.NeedsTickRefresh());
  EXPECT_TRUE(c.d.HandleKey(runeSwarmDialog('n')).info.empty());  // a closed console ignores keys
  EXPECT_TRUE(c.d.Render(80, c.theme).empty());
  c.Open();
  EXPECT_TRUE(c.Key(kind(tui::KeyEscape)).closed);
}

TEST(SwarmConsole, EmptyListTakesOnlySpawnAndClose) {
  Console c;
  c.Open();
  // With no row under the cursor these keys must neither index the list nor report an error.
  for (const auto& k : {kind(tui::KeyEnter), runeSwarmDialog('p'), runeSwarmDialog('R'), runeSwarmDialog('k'), runeSwarmDialog('r'), kind(tui::KeyDown)}) {
    const swarmKeyResult r = c.Key(k);
    EXPECT_EQ(status(r), "info= err=");
  }
  EXPECT_TRUE(c.fake.calls.empty());
  EXPECT_FALSE(c.d.viewing);
  c.Key(runeSwarmDialog('n'));
  EXPECT_TRUE(c.d.spawning);
  EXPECT_FALSE(c.d.NeedsTickRefresh());
}

// Runs one key against one agent per case. An empty call means that the dialog refused or ignored
// the key itself, without asking the swarm.
TEST(SwarmConsole, ListKeysPerStatus) {
  struct Case {
    std::string status;
    char32_t key;
    std::string want;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"done", 'k', "info= err=kill: agent is done; nothing to stop (press r to remove)", ""},
      {"running", 'k', "info=stopped a-1 err=", "stop a-1"},
      {"pending", 'k', "info=stopped a-1 err=", "stop a-1"},
      {"done", 'r', "info=removed a-1 err=", "remove a-1"},
      {"killed", 'R', "info=resumed a-1 err=", "resume a-1"},
      {"done", 'p', "info= err=prompt: agent is done; press R to resume first", ""},
      {"detached", 'p', "info= err=prompt: agent is detached; press R to resume first", ""},
      {"pending", 'p', "info= err=prompt: agent is pending and can't receive input", ""},
      {"running", 'x', "info= err=", ""},
  };
  // A new Console per case keeps recorded calls and dialog state from carrying over.
  for (const Case& k : cases) {
    Console c;
    c.fake.agents = {agent("a-1", k.status)};
    c.Open();
    EXPECT_EQ(status(c.Key(runeSwarmDialog(k.key))), k.want) << k.status << " " << static_cast<char>(k.key);
    EXPECT_EQ(c.fake.calls, k.call.empty() ? Strings{} : Strings{k.call}) << k.status;
  }
  // Refusals of the swarm come back with the operation's word.
  Console c;
  c.fake.agents = {agent("a-1", "running"), agent("b-2", "done")};
  c.fake.failWith = base::Error("agent a-1 still running");
  c.Open();
  // Unlike k on a finished agent, r on a running one is not stopped by the dialog: the operation
  // is called and its error comes back with "remove: " in front.
  EXPECT_EQ(status(c.Key(runeSwarmDialog('r'))), "info= err=remove: agent a-1 still running");
  EXPECT_EQ(status(c.Key(runeSwarmDialog('k'))), "info= err=stop: agent a-1 still running");
  // The second Down finds the cursor already on the last of two rows; it stays at 1 and does not
  // wrap.
  c.Key(kind(tui::KeyDown));
  c.Key(kind(tui::KeyDown));
  EXPECT_EQ(c.d.cursor, 1);
  EXPECT_EQ(status(c.Key(runeSwarmDialog('R'))), "info= err=resume: agent a-1 still running");
  // The same holds at the top, where the second Up leaves the cursor at 0.
  c.Key(kind(tui::KeyUp));
  c.Key(kind(tui::KeyUp));
  EXPECT_EQ(c.d.cursor, 0);
  // p on a running agent opens the prompt editor for it.
  c.Key(runeSwarmDialog('p'));
  EXPECT_TRUE(c.d.prompting);
  EXPECT_EQ(c.d.promptTargetID, "a-1");
  // The list stops refreshing on ticks while an editor is open over it.
  EXPECT_FALSE(c.d.NeedsTickRefresh());
}

// A pending model serves one spawn. Submitting clears it, so the second task goes out with empty
// model and provider, while leaving with Esc keeps it.
TEST(SwarmConsole, SpawnEditorUsesAndClearsThePendingModel) {
  Console c;
  c.d.SetCurrentModel("m0", "p0");
  c.Open();
  c.Key(runeSwarmDialog('n'));
  c.Type("fix the parser");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info=spawned (model m0) err=");
  EXPECT_FALSE(c.d.spawning);
  EXPECT_EQ(c.d.pendingModel, "");
  c.Key(runeSwarmDialog('n'));
  c.Type("second");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info=spawned err=");
  EXPECT_EQ(c.fake.calls, (Strings{"spawn fix the parser|m0|p0", "spawn second||"}));

  // White space only: the editor closes, pending model and draft go, nothing spawns.
  c.d.SetCurrentModel("m1", "p1");
  // Three blanks trim to nothing, which takes the path of an empty task: the call count below
  // stays at 2.
  c.Key(runeSwarmDialog('n'));
  c.Type("   ");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info= err=");
  EXPECT_FALSE(c.d.spawning);
  EXPECT_EQ(c.d.pendingModel, "");
  EXPECT_EQ(c.fake.calls.size(), 2u);

  // Esc keeps the pending model for the next n.
  c.d.SetCurrentModel("m2", "p2");
  c.Key(runeSwarmDialog('n'));
  c.Type("abc");
  c.Key(kind(tui::KeyEscape));
  EXPECT_FALSE(c.d.spawning);
  EXPECT_EQ(c.d.pendingModel, "m2");
  c.Key(runeSwarmDialog('n'));
  // Esc threw the typed text away, so the editor opens empty even though the model is still there.
  EXPECT_EQ(c.d.newTaskEd->Value(), "");

  // Failures and a missing operation.
  c.fake.failWith = base::Error("swarm: empty task");
  c.Type("x");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info= err=spawn: swarm: empty task");
  c.d.ops.spawn = nullptr;
  // Set by hand so that the typing below reaches the spawn editor whatever the failed spawn before
  // it left behind. The null operation is then reported at Enter and not called.
  c.d.spawning = true;
  c.Type("y");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info= err=spawn not wired");
}

TEST(SwarmConsole, ModelLineOpensThePickerAndTheDraftComesBack) {
  Console c;
  c.d.SetCurrentModel("m0", "p0");
  c.d.SetLoggedInProviders({"anthropic", "openai"});
  c.Open();
  c.Key(runeSwarmDialog('n'));
  c.Type("task line");
  c.Key(altEnter());
  // The command may follow other lines, be indented and carry extra words. Its line is cut out of
  // the draft, so "task line" is what remains for later.
  c.Type("  /model whatever");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info= err=");
  EXPECT_TRUE(c.d.pickingModel);
  EXPECT_FALSE(c.d.spawning);
  EXPECT_EQ(c.d.spawnDraft, "task line");
  // The picker starts from the pending model and gets the providers in the order in which they
  // were set.
  EXPECT_EQ(c.log, (Strings{"open m0 anthropic openai"}));
  EXPECT_FALSE(c.d.NeedsTickRefresh());
  EXPECT_EQ(c.Plain().back(), "  select model for next spawn, esc to cancel");

  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info=model: mod-x err=");
  EXPECT_FALSE(c.d.pickingModel);
  ASSERT_TRUE(c.d.spawning);
  // The draft saved before picking is put back, so the Enter below spawns it with the newly chosen
  // model and provider.
  EXPECT_EQ(c.d.newTaskEd->Value(), "task line");
  EXPECT_EQ(c.Plain()[1], "  model: mod-x (prov)");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info=spawned (model mod-x) err=");
  EXPECT_EQ(c.fake.calls, (Strings{"spawn task line|mod-x|prov"}));

  // A cancel returns to the draft with the model unchanged.
  c.d.SetCurrentModel("m0", "p0");
  c.Key(runeSwarmDialog('n'));
  c.Type("/model");
  c.Key(kind(tui::KeyEnter));
  EXPECT_TRUE(c.d.pickingModel);
  EXPECT_EQ(status(c.Key(kind(tui::KeyEscape))), "info= err=");
  EXPECT_TRUE(c.d.spawning);
  EXPECT_EQ(c.d.pendingModel, "m0");
  // The draft held nothing but the command, so removing that line leaves an empty editor.
  EXPECT_EQ(c.d.newTaskEd->Value(), "");

  // Without a model list the picker only cancels.
  Console bare;
  bare.d.newModelPicker = nullptr;
  bare.Open();
  bare.Key(runeSwarmDialog('n'));
  bare.Type("/model");
  bare.Key(kind(tui::KeyEnter));
  EXPECT_EQ(bare.Plain()[1], "  no models available (esc to cancel)");
  // Enter has nothing to choose here and must not close the screen; only Esc leads back to the
  // spawn editor.
  bare.Key(kind(tui::KeyEnter));
  EXPECT_TRUE(bare.d.pickingModel);
  bare.Key(kind(tui::KeyEscape));
  EXPECT_TRUE(bare.d.spawning);
}

TEST(SwarmConsole, EditorSuggesterChipsAndQueries) {
  Console c;
  c.Open();
  c.Key(runeSwarmDialog('n'));
  // While a query is active, the suggester sees the keys first: Esc drops "@ma" and keeps the text
  // before it, and Enter accepts an entry instead of submitting the task.
  c.Type("look at @ma");
  c.Key(kind(tui::KeyEscape));  // drops the query, keeps the editor
  EXPECT_TRUE(c.d.spawning);
  EXPECT_EQ(c.d.newTaskEd->Value(), "look at ");
  c.Type("@ma");
  c.Key(kind(tui::KeyDown));
  c.Key(kind(tui::KeyEnter));
  // The chip replaces the query and is followed by a space, which also ends the suggester's active
  // state.
  EXPECT_EQ(c.d.newTaskEd->Value(), "look at [file:main.go] ");
  c.Type("@");
  c.Key(kind(tui::KeyUp));
  c.Key(kind(tui::KeyRight));
  c.Key(kind(tui::KeyLeft));
  c.Key(kind(tui::KeyEnter));
  EXPECT_EQ(c.d.newTaskEd->Value(), "look at [file:main.go] [dir:src/] ");
  // The three resets come from the Esc and the two accepted entries. Right and Left were sent to
  // the suggester and did not move the text cursor.
  EXPECT_EQ(c.log, (Strings{"reset", "reset", "right", "left", "reset"}));
  // The chips become paths under the console's directory at submission.
  c.Key(kind(tui::KeyEnter));
  // The directory chip loses its trailing slash, and the blank after it is trimmed: "[dir:src/] "
  // becomes "/repo/src".
  EXPECT_EQ(c.fake.calls, (Strings{"spawn look at /repo/main.go /repo/src||"}));
}

TEST(SwarmConsole, TabTriesPathCompletionFirst) {
  Console c;
  std::string seenCwd;
  bool complete = true;
  // Returning true tells the dialog that Tab has been dealt with. The callback edits the editor
  // directly, so "c" becomes "completed".
  c.d.pathTabComplete = [&](tui::Editor& ed, const std::string& cwd) {
    seenCwd = cwd;
    if (complete) ed.SetValue(ed.Value() + "ompleted");
    return complete;
  };
  c.Open();
  c.Key(runeSwarmDialog('n'));
  c.Type("c");
  c.Key(kind(tui::KeyTab));
  // The directory is the one passed to Open.
  EXPECT_EQ(seenCwd, "/repo");
  EXPECT_EQ(c.d.newTaskEd->Value(), "completed");
}

TEST(SwarmConsole, PromptEditorOutsideTheView) {
  Console c;
  c.fake.agents = {agent("a-1", "running", "idle")};
  c.Open();
  c.Key(runeSwarmDialog('p'));
  // The trailing blanks are trimmed before sending, so the recorded call ends in "hello".
  c.Type("hello  ");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info=sent to a-1 err=");
  EXPECT_FALSE(c.d.prompting);
  EXPECT_EQ(c.fake.calls, (Strings{"send a-1|hello"}));

  c.Key(runeSwarmDialog('p'));
  // An inbox that is not ready arrives as a wrapped not-found error. The user gets a hint to
  // resume the agent instead of the raw text, while another error such as "boom" passes through
  // with "send: " in front.
  c.fake.failWith = base::Wrap("send", base::Error("swarm: agent inbox not ready", base::ErrorKind::kNotFound));
  c.Type("again");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info= err=send: agent a-1 isn't accepting input (press R to resume)");
  // Outside the view the editor closes on a failed send too; inside the view it stays open with
  // its text.
  EXPECT_FALSE(c.d.prompting);

  c.Key(runeSwarmDialog('p'));
  c.fake.failWith = base::Error("boom");
  c.Type("x");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info= err=send: boom");

  c.Key(runeSwarmDialog('p'));
  // Forces a state that the p key does not produce, to show that submitting without a target gives
  // an error and no call.
  c.d.promptTargetID.clear();
  c.Type("x");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info= err=send: no target agent");
  EXPECT_FALSE(c.d.prompting);

  c.Key(runeSwarmDialog('p'));
  c.Key(kind(tui::KeyEnter));  // empty: closes, reports nothing
  EXPECT_FALSE(c.d.prompting);
  c.Key(runeSwarmDialog('p'));
  c.Key(kind(tui::KeyEscape));
  EXPECT_FALSE(c.d.prompting);
  // Leaving the editor also forgets its target, so a later submit cannot go to an agent chosen
  // earlier.
  EXPECT_EQ(c.d.promptTargetID, "");
}

// A sub-agent reads one prompt per inbox line: a prompt with line breaks is refused before it
// reaches the swarm, and the text stays in the editor so that it can be joined and sent.
TEST(SwarmConsole, MultiLinePromptIsRefusedAndKept) {
  // Covers both ways into the prompt editor: p from the list, and Enter, which opens the running
  // agent's view with the editor ready.
  for (bool inView : {false, true}) {
    Console c;
    c.fake.agents = {agent("a-1", "running", "idle")};
    c.Open();
    c.Key(inView ? kind(tui::KeyEnter) : runeSwarmDialog('p'));
    c.Type("first");
    c.Key(altEnter());
    c.Type("cancel");
    const swarmKeyResult r = c.Key(kind(tui::KeyEnter));
    EXPECT_EQ(r.err, "send: a prompt for a sub-agent must be a single line; join the lines and send again");
    // The refusal happens in the dialog, so not even a failed send is recorded.
    EXPECT_TRUE(c.fake.calls.empty());
    ASSERT_TRUE(c.d.prompting);
    EXPECT_EQ(c.d.promptEd->Value(), "first\ncancel");
  }
}

TEST(SwarmConsole, TranscriptViewSendsAndRefuses) {
  Console c;
  c.fake.agents = {agent("a-1", "running", "thinking"), agent("b-2", "done")};
  c.Open();
  c.Key(kind(tui::KeyEnter));
  ASSERT_TRUE(c.d.viewing);
  EXPECT_TRUE(c.d.prompting);
  c.Type("go on");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info=sent to a-1 err=");
  EXPECT_TRUE(c.d.viewing);
  // After a send the view keeps its editor open and emptied for the next prompt, whereas the
  // editor opened from the list closes.
  ASSERT_TRUE(c.d.prompting);
  EXPECT_EQ(c.d.promptEd->Value(), "");
  EXPECT_TRUE(c.d.NeedsTickRefresh());

  c.fake.failWith = base::Error("boom");
  c.Type("kept");
  EXPECT_EQ(status(c.Key(kind(tui::KeyEnter))), "info= err=send: boom");
  EXPECT_EQ(c.d.promptEd->Value(), "kept");
  // With the failure lifted, the next Enter finds the kept text still in the editor, so it need
  // not be typed again.
  c.fake.failWith.reset();
  c.Key(kind(tui::KeyEnter));  // an empty editor in the view only clears
  c.d.promptEd->Clear();
  c.Key(kind(tui::KeyEnter));
  // An empty Enter closes the editor opened from the list, but not the one in the view.
  EXPECT_TRUE(c.d.prompting);

  // Esc with the suggester showing drops the query; the next Esc leaves the view.
  c.Type("@x");
  c.Key(kind(tui::KeyEscape));
  EXPECT_TRUE(c.d.viewing);
  EXPECT_EQ(c.d.promptEd->Value(), "");
  c.Key(kind(tui::KeyEscape));
  EXPECT_FALSE(c.d.viewing);
  EXPECT_FALSE(c.d.prompting);

  // A finished agent's view refuses typing, R included; R works again in the list.
  c.Key(kind(tui::KeyDown));
  c.Key(kind(tui::KeyEnter));
  EXPECT_FALSE(c.d.prompting);
  // In the view R counts as typing and gets the refusal, even though the message names that key;
  // it works once Esc has led back to the list.
  EXPECT_EQ(status(c.Key(runeSwarmDialog('R'))), "info= err=prompt: agent is done; press R to resume first");
  EXPECT_EQ(status(c.Key(kind(tui::KeyDown))), "info= err=");
  c.Key(kind(tui::KeyEscape));
  EXPECT_EQ(status(c.Key(runeSwarmDialog('R'))), "info=resumed b-2 err=");
}

// The view remembers a position and not an agent. With the cursor at 1, removing a-1 moves c-3
// under it; removing c-3 then leaves one row, and the cursor is pulled back to b-2.
TEST(SwarmConsole, ViewFollowsTheCursorIndexWhenAgentsGo) {
  Console c;
  c.fake.agents = {agent("a-1", "done"), agent("b-2", "done"), agent("c-3", "failed")};
  c.Open();
  c.Key(kind(tui::KeyDown));
  c.Key(kind(tui::KeyEnter));
  EXPECT_TRUE(c.Plain()[0].starts_with("── swarm: b-2 "));
  c.fake.agents.erase(c.fake.agents.begin());  // removed elsewhere
  EXPECT_TRUE(c.Plain()[0].starts_with("── swarm: c-3 "));
  c.fake.agents.erase(c.fake.agents.begin() + 1);
  EXPECT_TRUE(c.Plain()[0].starts_with("── swarm: b-2 "));
  c.fake.agents.clear();
  EXPECT_EQ(c.Plain()[1], "  no agents — press n to spawn one (or /swarm new <task>)");
  // Rendering an empty list ends the view, so this check depends on the render just before it.
  EXPECT_FALSE(c.d.viewing);
}

// Status, id and age take 11 + 28 + 10 = 49 columns and the activity gets the rest: at width 60
// that is 11, so a long text becomes "a long a...". An empty activity falls back to the task, line
// breaks become spaces, and an unknown status is printed as it stands, without a symbol.
TEST(SwarmRow, ColumnsCutsAndLabels) {
  struct Case {
    swarm::AgentSnapshot a;
    int width;
    std::string want;
  };
  auto with = [](swarm::AgentSnapshot a, auto edit) {
    edit(a);
    return a;
  };
  // The id column holds 26 characters and two blanks. This one has 30 and is cut to 23 plus dots,
  // while id26 just fits.
  const std::string id30 = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string id26 = "abcdefghijklmnopqrstuvwxyz";
  const std::vector<Case> cases = {
      {agent("fix-1", "running", "tool: read"), 78,
       "● run      fix-1                       1m        tool: read"},
      {agent(id30, "done", "done"), 78, "✓ done     abcdefghijklmnopqrstuvw...  1m        done"},
      {agent(id26, "failed", ""), 78, "✗ fail     abcdefghijklmnopqrstuvwxyz  1m        task"},
      {agent("k", "killed", "line one\nline two"), 78, "■ kill     k                           1m        line one line two"},
      {agent("p", "pending"), 60, "● pend     p                           1m        task"},
      {agent("d", "detached"), 60, "○ detach   d                           1m        task"},
      {agent("o", "odd"), 60, "odd        o                           1m        task"},
      // The activity keeps at least 10 characters; then the whole row is cut to the width.
      {agent("n", "running", "a long activity text here"), 40, "● run      n                         ..."},
      {agent("n", "running", "a long activity text here"), 60, "● run      n                           1m        a long a..."},
      {agent("n", "running"), 3, "..."},
      // The sub-agent's activity cannot retitle the window or clear the screen.
      {agent("s", "running", "\x1b]0;t\x07tool:\x1b[2J read\x9b"), 60,
       "● run      s                           1m        tool: read"},
      {with(agent("z", "done"), [](auto& a) { a.Started = base::ZonedTime{}; }), 60,
       "✓ done     z                           -         task"},
  };
  for (const Case& k : cases) EXPECT_EQ(formatSwarmRow(k.width, k.a, kNow), k.want) << k.a.ID << " " << k.width;
}

// Ages are cut down to whole units and not rounded: 59.9 s is "59s" and 49 h is "2d". A start in
// the future counts as 0s.
TEST(SwarmRow, AgeUnits) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},         {59'900ms, "59s"}, {60s, "1m"},   {3599s, "59m"},
      {23h + 59min, "23h"}, {24h, "1d"},     {49h, "2d"},   {-5s, "0s"},
  };
  for (const auto& [ago, want] : cases) {
    // The 3600 next to the start time must not shift the age; only the distance between the two
    // instants matters.
    EXPECT_EQ(formatAge(base::ZonedTime{kNow - ago, 3600}, kNow), want) << want;
  }
  // A default start time means that there is none, which is shown as a dash and not as an age of
  // many years.
  EXPECT_EQ(formatAge(base::ZonedTime{}, kNow), "-");
}

TEST(SwarmTranscript, BlocksByKind) {
  const tui::Theme& t = tui::DarkTheme();
  // The prefix of a line picks its block: "user: " gives a bubble, "stderr: " and "error: " a
  // labelled row, and anything else is plain text with its markdown applied. One blank row
  // separates blocks, so the empty input line adds no second one.
  const Strings lines = {"user: please look", "Plain **text**", "", "stderr: warn 1", "error: bad thing", "more plain"};
  Strings got;
  for (const auto& r : renderSwarmTranscriptBlocks(lines, 40, false, t)) got.push_back(tui::stripANSI(r));
  const Strings want = {
      "  ▌                                     ",
      "  ▌ please look                         ",
      "  ▌                                     ",
      "",
      "    Plain text",
      "",
      "    stderr  warn 1",
      "",
      "    ✖ bad thing",
      "",
      "    more plain",
  };
  EXPECT_EQ(got, want);
  // Compact bubble; an empty line before any block is dropped; a multi-line user message's later
  // lines form a plain block.
  got.clear();
  for (const auto& r : renderSwarmTranscriptBlocks({"", "user: q", "second line"}, 40, true, t)) {
    got.push_back(tui::stripANSI(r));
  }
  EXPECT_EQ(got, (Strings{"  ▌ q", "", "    second line"}));
  // Input made up of empty lines yields no rows at all, not even a separator.
  EXPECT_TRUE(renderSwarmTranscriptBlocks({"", ""}, 40, false, t).empty());
  // Sub-agent output keeps at most colour sequences, whatever block it lands in.
  const Strings hostile = {"user: \x1b]52;c;eA==\x07q", "\x1b[31mred\x1b[0m\x1b]0;t\x07 \x1bP1\x1b\\ok",
                           "stderr: \x1b[2Jwarn", "error: \x1b_Gf=100;AA\x1b\\bad"};
  got.clear();
  for (const auto& r : renderSwarmTranscriptBlocks(hostile, 40, false, t)) {
    // Stripping a finished row again must change nothing, which shows that no control sequence
    // other than those the stripper keeps has reached the output.
    EXPECT_EQ(tui::stripTerminalControls(r, true), r);
    got.push_back(tui::stripANSI(r));
  }
  EXPECT_EQ(got, (Strings{"  ▌                                     ", "  ▌ q                                   ",
                          "  ▌                                     ", "", "    red ok", "", "    stderr  warn", "",
                          "    ✖ bad"}));
}

TEST(SwarmDetail, TruncateLineSafeCountsCodePoints) {
  // The limit includes the three dots: six characters pass unchanged, seven keep three and gain
  // the dots. A limit of 3 leaves room for the dots alone, and 0 gives an empty string.
  EXPECT_EQ(truncateLineSafe("abcdef", 6), "abcdef");
  EXPECT_EQ(truncateLineSafe("abcdefg", 6), "abc...");
  // Counting bytes would give a different cut here, because the accented letters take more than
  // one byte in UTF-8.
  EXPECT_EQ(truncateLineSafe("ééééééé", 6), "ééé...");
  EXPECT_EQ(truncateLineSafe("abcd", 3), "...");
  EXPECT_EQ(truncateLineSafe("abcd", 0), "");
}

TEST(SwarmDetail, BubbleRowsNormalAndCompact) {
  const tui::Theme& t = tui::DarkTheme();
  const auto rows = btwUserBubbleRows("a b c d e f g h i j k l", 14, false, t);
  // Wrapped at 14 - 4 columns, padded to 12, one margin row above and below.
  Strings plain;
  for (const auto& r : rows) plain.push_back(tui::stripANSI(r));
  EXPECT_EQ(plain, (Strings{"  ▌             ", "  ▌ a b c d e   ", "  ▌ f g h i j   ", "  ▌ k l         ",
                            "  ▌             "}));
  // The indent comes before any colour code, so the bubble's background does not reach the left
  // edge.
  EXPECT_EQ(rows[1].substr(0, 2), "  ");
  EXPECT_NE(rows[1].find(tui::sgrFG(t.Accent) + tui::sgrBGColor(t.UserBubbleBG) + "▌ \x1b[0m"), std::string::npos);
  const auto compact = btwUserBubbleRows("a b c d e f g h i j k l", 14, true, t);
  // The compact form wraps at 12 columns and has no margin rows: "a b c d e f" takes 11, another
  // letter would need 13, so twelve letters fill two rows.
  EXPECT_EQ(compact.size(), 2u);
  EXPECT_EQ(compact[0], "  " + t.FG256(t.Accent, "▌ ") + t.FG256(t.Muted, "a b c d e f "));
}

// Positions are row and column counted from 0, in the frame as it is finally drawn, with (-1, -1)
// for no cursor. Each layout puts a different number of rows above the editor, so a change to
// those rows has to be matched in the cursor calculation.
TEST(SwarmConsole, CursorFollowsTheEditorInEachLayout) {
  Console c;
  c.fake.agents = {agent("a-1", "running", "idle"), agent("b-2", "done")};
  c.Open();
  EXPECT_EQ(c.d.CursorPos(80), std::make_pair(-1, -1));
  EXPECT_EQ(c.d.Cursor(80).mode, DialogCursor::Hidden);
  // Spawn editor: header, blank, editor (the frame adds no row as a blank follows the header).
  c.Key(runeSwarmDialog('n'));
  c.Type("ab");
  // Column 6 is the four columns of indent and bar plus the two typed letters.
  EXPECT_EQ(c.d.CursorPos(80), std::make_pair(2, 6));
  // With a model line the frame puts a blank row under the header.
  c.d.SetCurrentModel("m", "");
  // The rows are now header, frame blank, model line, blank and editor, which moves the editor
  // from row 2 to row 4.
  EXPECT_EQ(c.d.CursorPos(80), std::make_pair(4, 6));
  const DialogCursor cur = c.d.Cursor(80);
  EXPECT_EQ(cur.mode, DialogCursor::At);
  EXPECT_EQ(cur.row, 4);
  c.Key(kind(tui::KeyEscape));
  // Prompt editor: header, frame blank, target line, blank, editor.
  c.Key(runeSwarmDialog('p'));
  EXPECT_EQ(c.d.CursorPos(80), std::make_pair(4, 4));
  c.Key(kind(tui::KeyEscape));
  // Transcript view of an idle running agent without transcript: header, frame blank, three
  // details, blank, title, blank, placeholder, blank, editor.
  c.Key(kind(tui::KeyEnter));
  EXPECT_EQ(c.d.CursorPos(80), std::make_pair(10, 4));
  // Checks the computed row against a real render: once the frame has added its blank row, row 10
  // must be the one with the empty editor.
  std::vector<std::string> framed = padDialogFrame(c.d.Render(80, c.theme));
  EXPECT_EQ(tui::stripANSI(framed[10]), "  ▌ ");
  // A finished agent's view has no editor.
  c.Key(kind(tui::KeyEscape));
  c.Key(kind(tui::KeyDown));
  c.Key(kind(tui::KeyEnter));
  EXPECT_EQ(c.d.CursorPos(80), std::make_pair(-1, -1));
}

// Golden renders of every layout; ESC is written as "\e". TALMO_UPDATE_GOLDEN=1 rewrites them.
void ExpectGolden(const std::string& name, const std::vector<std::string>& lines) {
  std::string got;
  for (const auto& l : lines) {
    for (char ch : l) {
      // Writing ESC as two printable characters keeps the golden files plain text, so colour
      // changes can be read in a diff.
      if (ch == '\x1b') {
        got += "\\e";
      } else {
        got.push_back(ch);
      }
    }
    got.push_back('\n');
  }
  const auto path = talmo::testsupport::SourceDir() / "tests/pellix/modes/testdata/swarm" / (name + ".golden");
  // In update mode the file is written and nothing is compared, so such a run says nothing about
  // correctness. Binary mode keeps line ends identical on every platform.
  if (std::getenv("TALMO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  auto want = base::fs::ReadFile(path);
  // A failed ASSERT leaves only this helper, so the calling test goes on to its remaining layouts.
  ASSERT_TRUE(want.has_value()) << path;
  EXPECT_EQ(got, *want) << name;
}

TEST(SwarmConsoleRender, Goldens) {
  Console c;
  c.Open();
  ExpectGolden("list_empty", c.d.Render(72, c.theme));

  swarm::AgentSnapshot run = agent("fix-parser-123", "running", "tool: read", "fix the parser");
  run.Model = "mod-a";
  run.Provider = "prov";
  run.Lines = {"user: fix the parser", "Looking at `parse.go` now.", "stderr: note: cached"};
  swarm::AgentSnapshot failed = agent("docs-77", "failed", "error: exit 2", "write docs");
  // This agent has an error and a tail but no transcript lines, unlike the running one above, so
  // the two views cover different sources of text.
  failed.Err = "exit status 2";
  failed.Tail = "error: could not write\nplain tail";
  c.fake.agents = {run, failed, agent("idle-9", "running", "idle", "wait")};
  c.d.SetCurrentModel("mod-a", "prov");
  c.Open();
  c.Key(kind(tui::KeyDown));
  ExpectGolden("list", c.d.Render(72, c.theme));

  // Back to the running agent, because p and Enter below act on the row under the cursor and need
  // one that accepts prompts.
  c.Key(kind(tui::KeyUp));
  c.Key(runeSwarmDialog('n'));
  c.Type("write tests");
  ExpectGolden("spawn_editor", c.d.Render(72, c.theme));
  c.Key(kind(tui::KeyEscape));

  c.Key(runeSwarmDialog('p'));
  c.Type("hi @");
  ExpectGolden("prompt_editor", c.d.Render(72, c.theme));
  // Two Escapes are needed: the first only drops the open "@" query, the second closes the editor.
  c.Key(kind(tui::KeyEscape));
  c.Key(kind(tui::KeyEscape));

  c.Key(kind(tui::KeyEnter));
  ExpectGolden("transcript_running", c.d.Render(72, c.theme));
  c.Key(kind(tui::KeyEscape));

  c.Key(kind(tui::KeyDown));
  c.Key(kind(tui::KeyEnter));
  ExpectGolden("transcript_failed", c.d.Render(72, c.theme));
  c.Key(kind(tui::KeyEscape));

  // Switched on just before the last layout, so the earlier golden files are drawn without it.
  c.d.SetLineInput(true);
  c.Key(kind(tui::KeyDown));
  c.Key(kind(tui::KeyEnter));
  ExpectGolden("transcript_idle_lines", c.d.Render(72, c.theme));
}

TEST(SwarmConsoleRender, BusyLineCountsFromTheLatestBusyStart) {
  Console c;
  auto now = std::chrono::steady_clock::time_point(100s);
  // Replaces the fixed spinner clock with one this test can move. It is captured by reference, so
  // adding to now takes effect at the next render.
  c.d.spinNow = [&] { return now; };
  c.fake.agents = {agent("a-1", "running", "thinking")};
  c.Open();
  c.Key(kind(tui::KeyEnter));
  const auto busyLine = [&](const std::string& activity) {
    for (const auto& l : c.Plain()) {
      // The blank before and the comma after the activity pick out the busy line, since the
      // activity text alone may also appear in other rows.
      if (l.find(" " + activity + ", ") != std::string::npos) return l;
    }
    return std::string();
  };
  EXPECT_EQ(busyLine("thinking"), "  ⠋ thinking, 0s");
  now += 125s;
  // Compared from the comma on, because the spinner frame in front changes with the time. 125 s is
  // 2 * 60 + 5.
  EXPECT_EQ(busyLine("thinking").substr(busyLine("thinking").find(',')), ", 2m5s");
  c.fake.agents[0].Activity = "idle";
  EXPECT_EQ(busyLine("idle"), "");
  // Drawing the idle agent drops the spinner, which is why the next busy phase starts from 0s and
  // does not carry on from 2m5s.
  EXPECT_EQ(c.d.transcriptSpin, nullptr);
  // Busy again: the time counts from this start.
  c.fake.agents[0].Activity = "tool: bash";
  EXPECT_EQ(busyLine("tool: bash"), "  ⠋ tool: bash, 0s");
  now += 3603s;
  // 3603 s is one hour and 3 s; the zero minutes in between are still printed.
  EXPECT_EQ(busyLine("tool: bash").substr(busyLine("tool: bash").find(',')), ", 1h0m3s");
  // A pending agent counts as busy but shows the refusal, not the busy line.
  c.fake.agents[0].Status = "pending";
  const Strings rows = c.Plain();
  EXPECT_EQ(rows[rows.size() - 2], "  prompt: agent is pending and can't receive input");
}

}  // namespace
}  // namespace pellix::modes

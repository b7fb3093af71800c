/*
 * Carries out the /swarm command and reports finished sub-agents back to the session's main agent.
 * Attaching wires the console dialog, its adapters and the session hooks together; after that
 * runSwarm either acts on the swarm directly or opens the console with a set of bound operations.
 * Agents spawned by the swarm_spawn tool are put on the tracker's watch list, and when the last
 * one there finishes, the batch becomes a single prompt to the main agent. Agent callbacks reach
 * the session only through the tracker's link, which detaching clears under linkMu.
 */
#include "pellix/modes/swarm_slash.h"

#include <algorithm>

#include "base/text.h"
#include "pellix/modes/file_suggest.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/model_dialog.h"
#include "pellix/modes/prompt_input.h"
#include "pellix/modes/side_text.h"
#include "pellix/swarm/spawner.h"
#include "pellix/tools/swarm_spawn.h"
#include "pellix/tui/input_layout.h"

namespace pellix::modes {

namespace text = talmo::base::text;

namespace {

// Ends each batch summary. The ban on new sub-agents keeps the main agent from answering a summary
// with further spawns, whose own summary would prompt it again.
constexpr std::string_view kSummaryClosing =
    "Briefly summarise the collective outcome for the user. Reference the agents by id. If any failed, suggest a "
    "follow-up; otherwise confirm completion. Do not spawn new sub-agents unless the user asks.";

// A `from` past the end gives an empty string, so runSwarm may ask for the words after the first
// even when there are none. {"new", "fix", "it"} from 1 gives "fix it".
std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += " ";
    out += words[i];
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The tool's way into the session's swarm; holds the swarm so that it lives as long as the tool.
class sessionSpawner : public tools::SwarmSpawner {
 public:
  explicit sessionSpawner(std::shared_ptr<swarm::Swarm> sw) : sw_(std::move(sw)) {}
  base::Result<std::shared_ptr<tools::SpawnedAgent>> SpawnReq(const base::Context& ctx,
                                                             const tools::SpawnRequest& req) override {
    auto a = sw_->SpawnReq(ctx, swarm::SpawnRequest{req.task, req.model, req.provider});
    if (!a) return base::Fail(a.error());
    // The concrete handle type matters: the tool's on_spawned callback casts back to it to reach
    // the agent it has to watch.
    return std::make_shared<swarm::SpawnedAgentHandle>(std::move(*a));
  }

 private:
  std::shared_ptr<swarm::Swarm> sw_;
};

// One watched agent has finished (its first prompt ended, or its run ended first): once every
// entry is done, the whole batch goes out as one summary.
void watchedAgentFinished(const std::weak_ptr<swarmTracker>& weak, const swarm::Agent* agent, const std::string& err) {
  auto t = weak.lock();
  if (!t) return;
  std::vector<swarmWatchEntry> batch;
  {
    // This lock ends with the block, before linkMu is taken, so the two mutexes are not held
    // together here and agents can be added while a summary goes out.
    std::lock_guard lk(t->swarmWatchMu);
    // The pointer serves only as an identity and is not dereferenced. The entry's shared_ptr keeps
    // the agent alive, so its address cannot be reused while it is listed.
    auto it = std::find_if(t->swarmWatch.begin(), t->swarmWatch.end(),
                           [&](const swarmWatchEntry& e) { return e.agent.get() == agent; });
    // An agent can report twice, at the end of a prompt and again at exit. The first report wins
    // and keeps its error; later ones find the entry done or already gone.
    if (it == t->swarmWatch.end() || it->done) return;
    it->done = true;
    it->err = err;
    // With A and B listed, A's end only marks A, and B's end releases both. If C is added before B
    // ends, the batch waits for C as well.
    if (std::all_of(t->swarmWatch.begin(), t->swarmWatch.end(), [](const swarmWatchEntry& e) { return e.done; })) {
      // Swapping empties the shared list in the same locked step, so no second caller can send
      // this batch and the next spawn starts a new one.
      batch.swap(t->swarmWatch);
    }
  }
  if (batch.empty()) return;
  // Held through the whole flush, so detachSwarmConsole cannot clear the link while the session is
  // in use. After a detach the batch is dropped.
  std::lock_guard lk(t->linkMu);
  if (t->session != nullptr) flushSwarmSummary(*t->session, batch);
}

// Appends the agent to the watch list and hooks its ends; needs only the tracker, so the tool
// can call it without holding the session link (an agent that has already ended reports at once).
void watchSwarmAgent(const std::shared_ptr<swarmTracker>& t, std::shared_ptr<swarm::Agent> agent,
                     const std::string& task) {
  if (!agent) return;
  {
    std::lock_guard lk(t->swarmWatchMu);
    // The entry must be listed before the hooks are set: an agent that has already ended reports
    // at once, and a report that finds no entry is lost.
    t->swarmWatch.push_back(swarmWatchEntry{agent, task, false, ""});
  }
  // The tracker's list owns the agent and the agent's hooks refer to the tracker; a shared_ptr
  // here would close that circle and keep both alive.
  const std::weak_ptr<swarmTracker> weak = t;
  const swarm::Agent* key = agent.get();
  agent->SetOnTurnEnd([weak, key](int, const std::string& err) { watchedAgentFinished(weak, key, err); });
  // An agent that is stopped, or whose process dies, before it reports a finished prompt has
  // finished all the same; without this its batch would never be summarised.
  agent->SetOnExit([weak, key] { watchedAgentFinished(weak, key, ""); });
}

// The operations capture the swarm and the context by value, since the console goes on using them
// after the /swarm command that built them has returned.
swarmOps prepareOps(const std::shared_ptr<swarm::Swarm>& sw, const base::Context& ctx) {
  swarmOps ops;
  ops.snapshot = [sw] { return sw->SnapshotAll(); };
  ops.stop = [sw](const std::string& id) { return sw->Stop(id); };
  ops.remove = [sw](const std::string& id) { return sw->Remove(id); };
  ops.spawn = [sw, ctx](const std::string& task, const std::string& model,
                        const std::string& provider) -> base::Result<void> {
    auto a = sw->SpawnReq(ctx, swarm::SpawnRequest{task, model, provider});
    if (!a) return base::Fail(a.error());
    return {};
  };
  // Puts "user " before the text, as /swarm send does: "go on" is sent as "user go on".
  ops.send = [sw](const std::string& id, const std::string& text) { return sw->SendInput(id, "user " + text); };
  ops.resume = [sw, ctx](const std::string& id) -> base::Result<void> {
    auto a = sw->Resume(ctx, id);
    if (!a) return base::Fail(a.error());
    return {};
  };
  return ops;
}

}  // namespace

// ---- attaching ----------------------------------------------------------------------------------

namespace {

// The session's model dialog as the console's model picker.
class modelPickerAdapter : public swarmModelPicker {
 public:
  void Open(const std::string& currentModel, const std::vector<std::string>& loggedIn) override {
    d_.Open(currentModel, loggedIn);
  }
  Action HandleKey(const tui::Key& k) override {
    const modelDialogAction a = d_.HandleKey(k);
    return Action{.Select = a.Select, .Provider = a.Provider, .Model = a.Model, .Close = a.Close};
  }
  std::vector<std::string> Render(int width, const tui::Theme& theme) override { return d_.Render(width, theme); }

 private:
  ModelDialog d_;
};

// The session's @-file suggester as a console editor's, with the session's walk settings.
class fileSuggestAdapter : public swarmFileSuggest {
 public:
  explicit fileSuggestAdapter(const InteractiveConfig& cfg) {
    // Settings left unset mean no recursive walk and .gitignore respected.
    f_.SetRecursive(cfg.RecursiveFileSuggest.value_or(false));
    f_.SetRespectGitignore(cfg.RespectGitignore.value_or(true));
  }
  void SetCWD(const std::string& dir) override { f_.SetCWD(dir); }
  bool Active(const std::string& input) override { return f_.Active(input); }
  void Reset() override { f_.Reset(); }
  void Up() override { f_.Up(); }
  void Down() override { f_.Down(); }
  bool Left() override { return f_.Left(); }
  bool Right() override { return f_.Right(); }
  std::optional<Entry> SelectedEntry(const std::string& input) override {
    auto e = f_.SelectedEntry(input);
    if (!e) return std::nullopt;
    return Entry{.name = e->name, .rel = e->rel, .isDir = e->isDir};
  }
  std::vector<std::string> Render(const std::string& input, int width, const tui::Theme& theme) override {
    return f_.Render(input, width, theme);
  }

 private:
  fileSuggester f_;
};

}  // namespace

// The callbacks set here hold plain references to the session and its console, so both must stay
// in place for as long as the dialog slot and hooks can be called.
void attachSwarmConsole(Interactive& s) {
  s.swarmConsole_ = std::make_unique<swarmConsole>();
  swarmConsole& c = *s.swarmConsole_;
  c.tracker->session = &s;
  c.dialog.spinNow = [&s] { return s.clock().Now(); };
  c.dialog.newModelPicker = [] { return std::make_unique<modelPickerAdapter>(); };
  c.dialog.newFileSuggest = [&s] { return std::make_unique<fileSuggestAdapter>(s.cfg); };
  c.dialog.pathTabComplete = [](tui::Editor& ed, const std::string& cwd) { return tryPathTabCompleteEditor(&ed, cwd); };
  s.SetDialog(DialogSlot::Swarm, &c.dialog, [&s, &c](const tui::Key& k) {
    // Ctrl-C closes the console from any of its modes, because it is taken before the dialog's own
    // key handling.
    if (k.Kind == tui::KeyCtrlC) {
      c.dialog.Close();
      return false;
    }
    const swarmKeyResult res = c.dialog.HandleKey(k);
    // A key with nothing to say leaves the status lines alone. Otherwise both are written, so a
    // new info text also clears an old error.
    if (!res.info.empty() || !res.err.empty()) {
      std::lock_guard lk(s.mu);
      s.statusOK = res.info;
      s.statusErr = res.err;
    }
    return false;
  });
  s.hooks.runSwarm = [&s](const base::Context& ctx, const std::vector<std::string>& words) { runSwarm(s, ctx, words); };
  s.hooks.applyAutoSwarmTool = [&s](bool on) { applyAutoSwarmTool(s, on); };
  s.hooks.applyAutoSwarmSystemPrompt = [&s](bool on) { applyAutoSwarmSystemPrompt(s, on); };
  s.hooks.swarmTickRefresh = [&c] { return c.dialog.NeedsTickRefresh(); };
  // Has to follow the creation of the console, since applyAutoSwarmTool registers the tool only
  // when one exists.
  if (s.cfg.AutoSwarmEnabled.value_or(false)) applyAutoSwarmTool(s, true);
}

// Must run before the session is destroyed. Taking linkMu waits for a summary being sent; agent
// callbacks that come later find a null session and do nothing.
void detachSwarmConsole(Interactive& s) {
  if (!s.swarmConsole_) return;
  std::lock_guard lk(s.swarmConsole_->tracker->linkMu);
  s.swarmConsole_->tracker->session = nullptr;
}

swarmDialog* swarmConsoleDialog(Interactive& s) { return s.swarmConsole_ ? &s.swarmConsole_->dialog : nullptr; }

// Replaces both status texts, so passing an empty one clears it. The redraw is requested only
// after `mu` is released.
void swarmStatus(Interactive& s, const std::string& info, const std::string& err) {
  {
    std::lock_guard lk(s.mu);
    s.statusOK = info;
    s.statusErr = err;
  }
  s.invalidate();
}

// ---- /swarm -------------------------------------------------------------------------------------

spawnFlags parseSpawnFlags(std::string_view args) {
  // Flags count only ahead of the task: "--model m1 fix --provider p" gives model "m1" and task
  // "fix --provider p". A repeated flag overrides the earlier one.
  spawnFlags f;
  const std::vector<std::string_view> words = text::Fields(args);
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--model" || w == "--provider") {
      std::string& dst = w == "--model" ? f.model : f.provider;
      // Consumes the value along with the flag. A flag that is the last word has no value and
      // leaves the field as it was.
      if (i + 1 < words.size()) dst = std::string(words[++i]);
    } else if (w.starts_with("--model=")) {
      // 8 is the length of "--model=", as 11 below is that of "--provider=". Nothing after the
      // sign gives an empty value.
      f.model = std::string(w.substr(8));
    } else if (w.starts_with("--provider=")) {
      f.provider = std::string(w.substr(11));
    } else {
      break;
    }
  }
  std::string task;
  for (size_t j = i; j < words.size(); ++j) {
    if (j > i) task += " ";
    task += words[j];
  }
  f.task = trimmed(task);
  return f;
}

std::pair<std::string, std::string> splitIDAndRest(std::string_view args) {
  // Only spaces and tabs separate. "  a1  fix  it" gives "a1" and "fix  it", with the inner
  // spacing kept; blank input gives two empty strings, and an id alone gives an empty rest.
  const size_t b = args.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  args.remove_prefix(b);
  const size_t e = args.find_first_of(" \t");
  if (e == std::string_view::npos) return {std::string(args), ""};
  std::string_view rest = args.substr(e);
  const size_t r = rest.find_first_not_of(" \t");
  return {std::string(args.substr(0, e)), r == std::string_view::npos ? "" : std::string(rest.substr(r))};
}

std::string firstWord(std::string_view args) {
  const std::string_view t = text::TrimSpace(args);
  // Blank input yields the placeholder "<id>", so a usage hint built from it still reads as a
  // command.
  if (t.empty()) return "<id>";
  return std::string(t.substr(0, t.find_first_of(" \t")));
}

void runSwarm(Interactive& s, const base::Context& ctx, const std::vector<std::string>& words) {
  const std::shared_ptr<swarm::Swarm> sw = s.cfg.Swarm;
  if (!sw) {
    swarmStatus(s, "", "swarm is disabled in this build");
    return;
  }
  // Dereferenced unchecked: attachSwarmConsole must have run, and it is also what installs the
  // hook leading here.
  swarmDialog& d = s.swarmConsole_->dialog;
  // Only the subcommand is lower-cased; ids and task text keep their case. The remaining words are
  // rejoined with single spaces, so the spacing between them is not preserved.
  const std::string sub = words.empty() ? "" : text::ToLower(words[0]);
  const std::string arg = trimmed(joinWords(words, 1));
  const swarmOps ops = prepareOps(sw, ctx);
  std::string model, provider;
  {
    // Model and provider are read under one lock so that they belong together.
    std::lock_guard lk(s.mu);
    model = s.cfg.Model;
    provider = s.cfg.Provider;
  }
  // The dialog's settings are copied afresh on each command, before any branch can open it, so it
  // shows the current configuration.
  d.SetCompactMode(s.cfg.CompactMode.value_or(false));
  d.SetNoYolo(s.cfg.NoYolo);
  d.SetLineInput(tui::NormalizeInputStyle(s.cfg.TUIInputStyle) == "lines");
  d.SetCurrentModel(model, provider);
  if (s.cfg.LoggedInProviders) d.SetLoggedInProviders(s.cfg.LoggedInProviders());
  const std::string& cwd = s.cfg.CWD;

  if (sub.empty() || sub == "ls" || sub == "ps" || sub == "list") {
    d.Open(ops, cwd);
  } else if (sub == "new" || sub == "spawn") {
    if (arg.empty()) return swarmStatus(s, "", "/swarm new <task>: missing task");
    const spawnFlags f = parseSpawnFlags(arg);
    // Differs from the check above: "--model m1" is a non-empty argument, yet no task remains once
    // the flags are taken.
    if (f.task.empty()) return swarmStatus(s, "", "/swarm new: missing task (after any --model/--provider flags)");
    // Without flags the model and provider go to the swarm as empty strings, not as the session's
    // own.
    auto a = sw->SpawnReq(ctx, swarm::SpawnRequest{f.task, f.model, f.provider});
    if (!a) return swarmStatus(s, "", "spawn: " + a.error().Text());
    const swarmKeyResult said = spawnedResult((*a)->ID, f.model, s.cfg.NoYolo);
    swarmStatus(s, said.info, said.err);
  } else if (sub == "kill" || sub == "stop") {
    if (arg.empty()) return swarmStatus(s, "", "/swarm kill <id>: missing id");
    if (auto r = sw->Stop(arg); !r) return swarmStatus(s, "", "kill: " + r.error().Text());
    swarmStatus(s, "stopped " + arg, "");
  } else if (sub == "rm" || sub == "remove") {
    if (arg.empty()) return swarmStatus(s, "", "/swarm remove <id>: missing id");
    if (auto r = sw->Remove(arg); !r) return swarmStatus(s, "", "remove: " + r.error().Text());
    swarmStatus(s, "removed " + arg, "");
  } else if (sub == "log" || sub == "logs" || sub == "view") {
    if (arg.empty()) return swarmStatus(s, "", "/swarm logs <id>: missing id");
    if (!d.OpenViewing(arg, ops, cwd)) swarmStatus(s, "", "/swarm logs: no agent matching " + arg);
  } else if (sub == "msg" || sub == "send" || sub == "prompt") {
    const auto [id, prompt] = splitIDAndRest(arg);
    if (id.empty()) return swarmStatus(s, "", "/swarm send <id> <text>: missing id");
    if (prompt.empty()) return swarmStatus(s, "", "/swarm send <id> <text>: missing text");
    if (auto r = sw->SendInput(id, "user " + prompt); !r) return swarmStatus(s, "", friendlySendErr(id, r.error()));
    swarmStatus(s, "sent to " + id, "");
  } else if (sub == "resume" || sub == "reopen" || sub == "reattach") {
    // With an id the agent is resumed straight away; without one the console opens and the number
    // of candidates picks the hint.
    if (!arg.empty()) {
      auto a = sw->Resume(ctx, arg);
      if (!a) return swarmStatus(s, "", "resume: " + a.error().Text());
      return swarmStatus(s, "resumed " + (*a)->ID, "");
    }
    const int n = d.OpenForResume(ops, cwd);
    if (n == 0) {
      swarmStatus(s, "", "/swarm resume: no resumable agents (none detached or terminated)");
    } else if (n == 1) {
      swarmStatus(s, "1 resumable agent, press R to resume", "");
    } else {
      swarmStatus(s, std::to_string(n) + " resumable agents, ↑/↓ to pick, R to resume", "");
    }
  } else if (sub == "attach") {
    swarmStatus(s, "",
                "/swarm attach: not implemented yet (needs PTY reparenting). Use /swarm logs " + firstWord(arg) +
                    " to watch its transcript.");
  } else {
    swarmStatus(s, "",
                "/swarm: unknown subcommand " + sub + " (try list / new / kill / remove / logs / send / resume)");
  }
}

// ---- auto-swarm ---------------------------------------------------------------------------------

std::string swarmSummaryText(const std::vector<swarmWatchEntry>& entries) {
  std::string out = "[auto-swarm update] " + std::to_string(entries.size()) + " sub-agent(s) finished:\n\n";
  int n = 0;
  for (const auto& e : entries) {
    // Taken when the summary is written, so an agent that finished early in the batch is shown in
    // its present state, not the one it had when it reported.
    const swarm::AgentSnapshot snap = e.agent->Snapshot();
    out += std::to_string(++n) + ". agent " + snap.ID + " — status: " + snap.Status + "\n";
    // The task recorded at spawn stands in when the snapshot has none. The cuts here and below
    // keep a large batch from flooding the prompt.
    out += "   task: " + cutBytesSafe(trimmed(snap.Task.empty() ? e.task : snap.Task), 240) + "\n";
    // At most one error line per agent: the agent's own error takes precedence over the one its
    // prompt ended with.
    if (!snap.Err.empty()) {
      out += "   error: " + cutBytesSafe(trimmed(snap.Err), 240) + "\n";
    } else if (!e.err.empty()) {
      out += "   turn error: " + cutBytesSafe(trimmed(e.err), 240) + "\n";
    }
    if (const std::string tail = trimmed(snap.Tail); !tail.empty()) {
      out += "   tail: " + cutBytesSafe(tail, 600) + "\n";
    }
    out += "\n";
  }
  out += kSummaryClosing;
  return out;
}

void flushSwarmSummary(Interactive& s, const std::vector<swarmWatchEntry>& entries) {
  if (entries.empty()) return;
  const std::string prompt = swarmSummaryText(entries);
  // Sent as a prompt, or queued on the agent while a turn runs; never a shell escape.
  std::shared_ptr<core::Agent> a;
  // Only a starting value; the session's run context replaces it under the lock.
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lk(s.mu);
    a = s.agent;
    ctx = s.runCtx;
    // With no main agent there is nobody to prompt: the batch is given up and the user sees this
    // error instead.
    if (!a) s.statusErr = "not logged in. type /login first.";
  }
  if (!a) {
    s.invalidate();
    return;
  }
  s.startTurnWithImages(ctx, prompt, {});
}

void trackSwarmAgent(Interactive& s, std::shared_ptr<swarm::Agent> agent, const std::string& task) {
  // Without a console there is no tracker, so the agent runs on but its end is not summarised.
  if (!s.swarmConsole_) return;
  watchSwarmAgent(s.swarmConsole_->tracker, std::move(agent), task);
}

void applyAutoSwarmTool(Interactive& s, bool enabled) {
  std::shared_ptr<core::Agent> a = s.Agent();
  if (!a) return;
  // Edits a registry obtained from the agent and hands it back whole at the end. Removing the tool
  // first makes repeated calls harmless and is all that disabling needs.
  core::Registry reg = a->Tools();
  reg.Remove("swarm_spawn");
  if (enabled && s.cfg.SwarmToolAllowed && s.cfg.Swarm && s.swarmConsole_) {
    auto tool = std::make_shared<tools::SwarmSpawnTool>();
    tool->swarm = std::make_shared<sessionSpawner>(s.cfg.Swarm);
    tool->enabled = [] { return true; };
    std::string model, provider;
    {
      std::lock_guard lk(s.mu);
      model = s.cfg.Model;
      provider = s.cfg.Provider;
    }
    // The defaults are fixed at this moment; a later change of the session's model reaches the
    // tool only when this function runs again.
    tool->default_model = [model] { return model; };
    tool->default_provider = [provider] { return provider; };
    std::weak_ptr<swarmTracker> weak = s.swarmConsole_->tracker;
    tool->on_spawned = [weak](std::shared_ptr<tools::SpawnedAgent> spawned, const std::string& task) {
      auto handle = std::dynamic_pointer_cast<swarm::SpawnedAgentHandle>(spawned);
      auto t = weak.lock();
      if (!handle || !t) return;
      {
        // Checked in a scope of its own because linkMu must be free before watchSwarmAgent: an
        // agent that has already ended reports at once, and that report may take linkMu itself.
        std::lock_guard lk(t->linkMu);
        if (t->session == nullptr) return;
      }
      watchSwarmAgent(t, handle->agent, task);
    };
    reg.Set("swarm_spawn", tool);
  }
  a->SetTools(std::move(reg));
}

void applyAutoSwarmSystemPrompt(Interactive& s, bool enabled) {
  std::shared_ptr<core::Agent> a = s.Agent();
  const std::string& add = s.cfg.AutoSwarmSystemAddendum;
  if (!a || add.empty()) return;
  // Only enabling depends on the tool being allowed; removing the text always goes ahead.
  if (enabled && !s.cfg.SwarmToolAllowed) return;
  // A running turn reads the system prompt: the change reaches it at its next model call.
  std::string sys = a->NextSystem();
  // The added text is its own marker: finding it in the prompt prevents a second copy and tells
  // disabling whether there is anything to remove.
  const bool has = sys.find(add) != std::string::npos;
  if (enabled) {
    if (has) return;
    // Sets the addition off with a blank line: "Base" becomes "Base", two newlines, then the text.
    if (!sys.empty() && !sys.ends_with("\n\n")) sys += "\n\n";
    sys += add;
  } else {
    if (!has) return;
    // Removes every copy, then reduces the newlines left at the end to one. "Base", two newlines
    // and the text thus become "Base" and one newline.
    for (size_t at; (at = sys.find(add)) != std::string::npos;) sys.erase(at, add.size());
    while (!sys.empty() && sys.back() == '\n') sys.pop_back();
    sys += "\n";
  }
  a->SwitchSystem(sys);
  // Between runs it may be set directly; a turn starts only under `mu` with `busy` set.
  std::lock_guard lk(s.mu);
  // Moves the string away, so this has to stay the last use of `sys`.
  if (!s.busy) a->system = std::move(sys);
}

}  // namespace pellix::modes

/*
 * Runs the agent console as a set of modes over one list of agent snapshots: the list, one agent's
 * transcript, a prompt editor, a spawn editor and a model picker. HandleKey and Render both
 * refresh the snapshots and then test the mode flags in the same order, which has to stay the same
 * in both. Agents are reached only through the callbacks in ops, and their outcome goes back to
 * the caller as an info or error text. A "/model" line in the spawn editor leads to the picker and
 * back with the draft kept. Open has to run before the dialog reacts to anything.
 */
#include "pellix/modes/swarm_dialog.h"

#include <algorithm>

#include "base/text.h"
#include "pellix/modes/commands.h"
#include "pellix/modes/side_text.h"
#include "pellix/modes/text.h"
#include "pellix/tui/sanitize.h"

namespace pellix::modes {

namespace text = talmo::base::text;

namespace {

constexpr std::string_view kListTitle =
    "swarm (n new, p prompt, R resume, ↑/↓ move, enter view, k kill, r remove, esc close)";

// Code points of a text (invalid bytes count one each).
std::vector<size_t> runeStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    size_t size = 0;
    (void)text::DecodeRune(s.substr(i), &size);
    // At least one byte is consumed each time, which ends the loop on undecodable input too.
    i += std::max<size_t>(size, 1);
  }
  return starts;
}
int runeCount(std::string_view s) { return static_cast<int>(runeStarts(s).size()); }
std::string firstRunes(std::string_view s, int n) {
  const auto starts = runeStarts(s);
  if (n <= 0) return "";
  if (static_cast<size_t>(n) >= starts.size()) return std::string(s);
  // The cut falls on the byte offset where code point `n` starts, so a multi-byte character is not
  // split.
  return std::string(s.substr(0, starts[static_cast<size_t>(n)]));
}
// Left-aligned in `n` code points; a longer text is kept whole.
std::string padRunes(std::string_view s, int n) {
  std::string out(s);
  for (int c = runeCount(s); c < n; ++c) out.push_back(' ');
  return out;
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool isModelLine(std::string_view line) {
  const std::string_view t = text::TrimSpace(line);
  // The blank after the word keeps "/models" from counting. Text after the word does not take part
  // in choosing the model.
  return t == "/model" || t.starts_with("/model ");
}

// Points to the R key only for a status that can be resumed; other states, such as pending, get
// the plain refusal.
std::string promptRefusal(const std::string& status) {
  if (swarmStatusResumable(status)) return "prompt: agent is " + status + "; press R to resume first";
  return "prompt: agent is " + status + " and can't receive input";
}

// The picker used when the session has given no model list: it lists nothing and only cancels.
class emptyModelPicker : public swarmModelPicker {
 public:
  // Nothing to fill in: this picker stands in so that picker mode has an object to draw and send
  // keys to. Esc sets Close, which leads back to the spawn editor.
  void Open(const std::string&, const std::vector<std::string>&) override {}
  Action HandleKey(const tui::Key& k) override {
    Action a;
    a.Close = k.Kind == tui::KeyEscape;
    return a;
  }
  std::vector<std::string> Render(int width, const tui::Theme& theme) override {
    return {frameHeader("model", width, theme), "  " + theme.FG256(theme.Muted, "no models available (esc to cancel)"),
            frameRule(width, theme)};
  }
};

std::vector<std::string> splitLines(std::string_view s) { return text::Split(s, "\n"); }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

// Builds for example "spawned a1 (model m)", with empty parts left out. With noYolo the spawn has
// still succeeded, but the text goes out as an error because it carries the warning.
swarmKeyResult spawnedResult(const std::string& id, const std::string& model, bool noYolo) {
  std::string what = "spawned";
  if (!id.empty()) what += " " + id;
  if (!model.empty()) what += " (model " + model + ")";
  swarmKeyResult res;
  if (noYolo) {
    res.err = what + "; --no-yolo is on and a sub-agent cannot ask, so it will refuse every tool call";
  } else {
    res.info = what;
  }
  return res;
}

// Pending counts as live, so such an agent can be stopped, though prompts are taken only by a
// running one.
bool swarmStatusLive(const std::string& s) { return s == swarm::kRunning || s == swarm::kPending; }
bool swarmStatusResumable(const std::string& s) {
  return s == swarm::kDone || s == swarm::kFailed || s == swarm::kKilled || s == swarm::kDetached;
}

std::string friendlySendErr(const std::string& id, const base::Error& err) {
  // The inbox error may be wrapped in others, so the whole chain of causes is searched. It is
  // recognised by its exact message, and rewording that message where it is raised would lose the
  // hint about R.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == "swarm: agent inbox not ready") {
      return "send: agent " + id + " isn't accepting input (press R to resume)";
    }
  }
  return "send: " + err.Text();
}

std::string formatAge(const base::ZonedTime& started, base::SysTime now) {
  // A zero start time means there is no age to show. A start in the future counts as 0 seconds.
  if (started.time.time_since_epoch().count() == 0) return "-";
  auto d = now - started.time;
  if (d.count() < 0) d = d.zero();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Whole units, rounded down: 90 seconds give "1m", 3700 give "1h" and 90000 give "1d".
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m";
  if (secs < 86400) return std::to_string(secs / 3600) + "h";
  return std::to_string(secs / 86400) + "d";
}

std::string formatSwarmRow(int width, const swarm::AgentSnapshot& a, base::SysTime now) {
  // A status without a label of its own is shown as it came, minus terminal control codes.
  std::string label = tui::stripTerminalControls(a.Status, false);
  if (a.Status == "done") label = "✓ done";
  else if (a.Status == "failed") label = "✗ fail";
  else if (a.Status == "killed") label = "■ kill";
  else if (a.Status == "pending") label = "● pend";
  else if (a.Status == "running") label = "● run";
  else if (a.Status == "detached") label = "○ detach";
  // The columns take 9 + 2 + 26 + 2 + 8 + 2 = 49 code points, and the list heading uses the same
  // widths. The ID is cut to its column first because padRunes only widens.
  const std::string prefix = padRunes(label, 9) + "  " +
                             padRunes(truncateLineSafe(tui::stripTerminalControls(a.ID, false), 26), 26) +
                             "  " + padRunes(formatAge(a.Started, now), 8) + "  ";
  // The current activity is preferred and the task fills in when there is none. Line breaks become
  // blanks so the agent stays on one row.
  std::string body = tui::stripTerminalControls(a.Activity.empty() ? a.Task : a.Activity, false);
  std::replace(body.begin(), body.end(), '\n', ' ');
  // At width 80 the body has 31 code points, a longer one keeping 28 and "...". The floor of 10
  // can push the row past a narrow width, which the last cut below takes care of.
  const int room = std::max(10, width - runeCount(prefix));
  if (runeCount(body) > room) body = firstRunes(body, room - 3) + "...";
  std::string row = prefix + body;
  if (runeCount(row) > width) {
    if (width <= 3) return std::string(static_cast<size_t>(std::max(width, 0)), '.');
    row = firstRunes(row, width - 3) + "...";
  }
  return row;
}

// Busy means live with an activity that is neither idle nor a failure note. The transcript view
// shows its spinner on this.
bool agentIsBusy(const swarm::AgentSnapshot& a) {
  if (!swarmStatusLive(a.Status)) return false;
  const std::string_view act = text::TrimSpace(a.Activity);
  return !act.empty() && act != swarm::kActivityIdle && !act.starts_with(swarm::kActivityFailedPrefix);
}

std::vector<std::string> renderSwarmTranscriptBlocks(const std::vector<std::string>& lines, int width, bool compact,
                                                     const tui::Theme& theme) {
  // Neighbouring lines of one kind are gathered into a block and each block is drawn in its own
  // way. Plain lines have to go to the markdown renderer together, or a construct that spans
  // several lines would be broken up.
  enum class kind { plain, user, stderr_, error };
  struct block {
    kind k;
    std::vector<std::string> body;
  };
  std::vector<block> blocks;
  for (const auto& line : lines) {
    // A blank line stays with the block before it and doesn't start a new one; blank lines at the
    // very start are dropped.
    if (line.empty()) {
      if (!blocks.empty()) blocks.back().body.emplace_back();
      continue;
    }
    kind k = kind::plain;
    std::string body = line;
    // The prefix decides the kind and is cut off: "user: hi" becomes "hi" in a user block. A line
    // with none of the three prefixes is plain.
    if (line.starts_with("user: ")) {
      k = kind::user;
      body = line.substr(6);
    } else if (line.starts_with("stderr: ")) {
      k = kind::stderr_;
      body = line.substr(8);
    } else if (line.starts_with("error: ")) {
      k = kind::error;
      body = line.substr(7);
    }
    // Sub-agent output: plain lines keep their colours for the markdown renderer, the others are
    // drawn in the console's own colours.
    body = tui::stripTerminalControls(body, k == kind::plain, k == kind::plain);
    if (blocks.empty() || blocks.back().k != k) blocks.push_back(block{k, {}});
    blocks.back().body.push_back(std::move(body));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // One blank row separates blocks, with none before the first.
    if (i > 0) out.emplace_back();
    const block& b = blocks[i];
    std::vector<std::string> rows;
    switch (b.k) {
      case kind::plain: {
        std::string joined = joinLines(b.body);
        // Leading line breaks are removed. When nothing else is in the text the search gives npos,
        // and the min turns that into erasing all of it.
        joined.erase(0, std::min(joined.find_first_not_of('\n'), joined.size()));
        rows = renderDialogMarkdownRows(joined, width, theme);
        break;
      }
      case kind::user:
        // The bubble rows carry two blanks outside their own width, hence width - 2.
        rows = btwUserBubbleRows(joinLines(b.body), std::max(10, width - 2), compact, theme);
        break;
      case kind::stderr_:
        // Each line gets its own "stderr" label, and a long one wraps under it.
        for (const auto& l : b.body) {
          for (auto& r : wrapDialogTextRows(theme.FG256(theme.Muted, "stderr  " + l), width)) {
            rows.push_back(std::move(r));
          }
        }
        break;
      case kind::error:
        for (const auto& l : b.body) {
          for (auto& r : wrapDialogTextRows(theme.FG256(theme.Error, "✖ " + l), width)) rows.push_back(std::move(r));
        }
        break;
    }
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// ---- swarmDialog ------------------------------------------------------------------------------

swarmDialog::swarmDialog()
    : now([] { return base::Now(); }), spinNow([] { return std::chrono::steady_clock::now(); }) {}
swarmDialog::~swarmDialog() = default;

// Starts over from the list and drops editors, draft and spinner of an earlier use. ops has to be
// in place before the refresh at the end, which takes the first snapshot through it.
void swarmDialog::Open(swarmOps o, const std::string& dir) {
  ops = std::move(o);
  cwd = dir;
  active = true;
  cursor = 0;
  viewing = false;
  spawning = false;
  newTaskEd.reset();
  fileSuggest.reset();
  prompting = false;
  promptEd.reset();
  promptSuggest.reset();
  promptTargetID.clear();
  pickingModel = false;
  modelPicker.reset();
  spawnDraft.clear();
  transcriptSpin.reset();
  refresh();
}

// `id` may be a prefix, and the first row whose ID starts with it is opened. With no match the
// result is false and the dialog stays open on the list.
bool swarmDialog::OpenViewing(const std::string& id, swarmOps o, const std::string& dir) {
  Open(std::move(o), dir);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].ID != id && !rows[i].ID.starts_with(id)) continue;
    cursor = static_cast<int>(i);
    viewing = true;
    // Only a running agent takes prompts, so only then does the view open with an editor.
    if (rows[i].Status == swarm::kRunning && ops.send) openPromptEditor(rows[i].ID);
    return true;
  }
  return false;
}

// Puts the cursor on the first agent that can be resumed and returns how many there are. At 0 the
// cursor stays on the first row.
int swarmDialog::OpenForResume(swarmOps o, const std::string& dir) {
  Open(std::move(o), dir);
  int n = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!swarmStatusResumable(rows[i].Status)) continue;
    if (n == 0) cursor = static_cast<int>(i);
    ++n;
  }
  return n;
}

// Timed redraws are wanted for the list and the transcript, also while a prompt is typed inside
// the transcript, but not for the spawn editor, the picker or a prompt opened from the list.
bool swarmDialog::NeedsTickRefresh() const {
  return active && !spawning && !pickingModel && (!prompting || viewing);
}

// Replaces `rows`, which ends every pointer handed out by selected().
void swarmDialog::refresh() {
  rows = ops.snapshot ? ops.snapshot() : std::vector<swarm::AgentSnapshot>{};
  // The upper bound is applied first: an empty list gives -1, which the next line turns into 0.
  if (cursor > static_cast<int>(rows.size()) - 1) cursor = static_cast<int>(rows.size()) - 1;
  if (cursor < 0) cursor = 0;
}

// Null when there is no row under the cursor. The pointer goes into `rows` and holds until the
// next refresh.
const swarm::AgentSnapshot* swarmDialog::selected() const {
  if (cursor < 0 || cursor >= static_cast<int>(rows.size())) return nullptr;
  return &rows[static_cast<size_t>(cursor)];
}

std::string swarmDialog::editorPrefix(const tui::Theme& theme) const {
  return lineInput ? "" : theme.AccentBar(theme.Accent);
}

// May return null, when no factory is set or it gives nothing; the users of the result test for
// that.
std::unique_ptr<swarmFileSuggest> swarmDialog::makeSuggest() {
  auto s = newFileSuggest ? newFileSuggest() : nullptr;
  if (s) s->SetCWD(cwd);
  return s;
}

// Each opening makes a fresh editor. A key press brings no theme along, so the last drawn one is
// used, and drawing sets the prefix again.
void swarmDialog::openSpawnEditor() {
  newTaskEd = std::make_unique<tui::Editor>(tui::NewEditor(editorPrefix(lastTheme_)));
  fileSuggest = makeSuggest();
  spawning = true;
  // Brings back the text put aside when a "/model" line led to the picker.
  if (!spawnDraft.empty()) newTaskEd->SetValue(spawnDraft);
}

void swarmDialog::closeSpawnEditor() {
  spawning = false;
  newTaskEd.reset();
  fileSuggest.reset();
}

void swarmDialog::openPromptEditor(const std::string& target) {
  promptEd = std::make_unique<tui::Editor>(tui::NewEditor(editorPrefix(lastTheme_)));
  promptSuggest = makeSuggest();
  prompting = true;
  // The target is kept by ID and not by row, so a changed list doesn't redirect the prompt to
  // another agent.
  promptTargetID = target;
}

void swarmDialog::closePromptEditor() {
  prompting = false;
  promptEd.reset();
  promptSuggest.reset();
  promptTargetID.clear();
}

// Closing the spawn editor discards its text, so the caller has to store it in spawnDraft
// beforehand.
void swarmDialog::openModelPicker() {
  closeSpawnEditor();
  pickingModel = true;
  modelPicker = newModelPicker ? newModelPicker() : nullptr;
  // Guarantees a picker object, which the key and drawing paths use without further thought.
  if (!modelPicker) modelPicker = std::make_unique<emptyModelPicker>();
  modelPicker->Open(pendingModel, modelPickerLoggedIn);
}

swarmKeyResult swarmDialog::HandleKey(const tui::Key& k) {
  if (!active) return {};
  refresh();
  // Must come before `prompting`: inside the transcript both flags are set, and Esc there has to
  // leave the view and not just close the editor.
  if (viewing) return viewKey(k);
  if (prompting) return editorKey(k, false);
  if (pickingModel) return pickerKey(k);
  if (spawning) return editorKey(k, true);
  return listKey(k);
}

swarmKeyResult swarmDialog::listKey(const tui::Key& k) {
  // Points into `rows` and holds through this method, as nothing in it refreshes them.
  const swarm::AgentSnapshot* sel = selected();
  swarmKeyResult res;
  switch (k.Kind) {
    case tui::KeyUp:
      if (cursor > 0) --cursor;
      return res;
    case tui::KeyDown:
      if (cursor < static_cast<int>(rows.size()) - 1) ++cursor;
      return res;
    case tui::KeyEnter:
      if (sel != nullptr) {
        viewing = true;
        if (sel->Status == swarm::kRunning && ops.send) openPromptEditor(sel->ID);
      }
      return res;
    case tui::KeyEscape:
      active = false;
      res.closed = true;
      return res;
    case tui::KeyRune:
      // Only typed characters go on to the letter commands below.
      break;
    default:
      return res;
  }
  switch (k.Rune) {
    // Closes the dialog like Esc, but only in the list; in an editor the letter is text.
    case U'q':
      active = false;
      res.closed = true;
      break;
    case U'n':
      if (ops.spawn) openSpawnEditor();
      break;
    case U'p':
      if (sel == nullptr || !ops.send) break;
      if (sel->Status == swarm::kRunning) {
        openPromptEditor(sel->ID);
      } else {
        // Says why the agent takes no prompt instead of opening an editor that couldn't send.
        res.err = promptRefusal(sel->Status);
      }
      break;
    // Capital R resumes while small r removes, so the case must be kept. The status isn't tested
    // here; an error from the callback is shown.
    case U'R':
      if (sel == nullptr || !ops.resume) break;
      if (auto r = ops.resume(sel->ID); !r) {
        res.err = "resume: " + r.error().Text();
      } else {
        res.info = "resumed " + sel->ID;
      }
      break;
    case U'k':
      if (sel == nullptr || !ops.stop) break;
      // An agent that has already ended is refused before the callback is reached, with a hint to
      // remove it.
      if (!swarmStatusLive(sel->Status)) {
        res.err = "kill: agent is " + sel->Status + "; nothing to stop (press r to remove)";
      } else if (auto r = ops.stop(sel->ID); !r) {
        res.err = "stop: " + r.error().Text();
      } else {
        res.info = "stopped " + sel->ID;
      }
      break;
    case U'r':
      if (sel == nullptr || !ops.remove) break;
      if (auto r = ops.remove(sel->ID); !r) {
        res.err = "remove: " + r.error().Text();
      } else {
        res.info = "removed " + sel->ID;
      }
      break;
    default:
      break;
  }
  return res;
}

swarmKeyResult swarmDialog::viewKey(const tui::Key& k) {
  const swarm::AgentSnapshot* sel = selected();
  const bool canSend = sel != nullptr && sel->Status == swarm::kRunning && ops.send;
  // The agent may have started running while its transcript was open, so the editor is opened as
  // soon as sending is possible.
  if (canSend && !prompting) openPromptEditor(sel->ID);
  if (k.Kind == tui::KeyEscape) {
    // With the file picker showing, Esc closes just that and the view stays; the next Esc leaves
    // the transcript.
    if (prompting && promptEd && promptSuggest) {
      promptSuggest->SetCWD(cwd);
      if (promptSuggest->Active(promptEd->Value())) return editorKey(k, false);
    }
    viewing = false;
    // Leaving the view drops the text not yet sent.
    closePromptEditor();
    return {};
  }
  if (canSend) return editorKey(k, false);
  swarmKeyResult res;
  // Only typed characters raise the refusal, so arrows and other keys don't produce errors.
  if (k.Kind == tui::KeyRune && sel != nullptr) res.err = promptRefusal(sel->Status);
  return res;
}

swarmKeyResult swarmDialog::pickerKey(const tui::Key& k) {
  if (!modelPicker) openModelPicker();
  const swarmModelPicker::Action act = modelPicker->HandleKey(k);
  swarmKeyResult res;
  // The choice is kept for the next spawn. Selecting and cancelling both lead back to the spawn
  // editor, which gets its draft back, and cancelling leaves an earlier choice in place.
  if (act.Select) {
    pendingModel = act.Model;
    pendingProvider = act.Provider;
    pickingModel = false;
    modelPicker.reset();
    openSpawnEditor();
    res.info = "model: " + act.Model;
  } else if (act.Close) {
    pickingModel = false;
    modelPicker.reset();
    openSpawnEditor();
  }
  return res;
}

// Shared by the spawn and prompt editors. Keys go to the open file picker first, then to Esc, then
// to path completion and last to the editor.
swarmKeyResult swarmDialog::editorKey(const tui::Key& k, bool spawn) {
  // Makes sure the editor exists before it is dereferenced below.
  if (spawn && !newTaskEd) openSpawnEditor();
  if (!spawn && !promptEd) openPromptEditor(promptTargetID);
  tui::Editor& ed = spawn ? *newTaskEd : *promptEd;
  swarmFileSuggest* sug = spawn ? fileSuggest.get() : promptSuggest.get();
  if (sug != nullptr) sug->SetCWD(cwd);
  const std::string value = ed.Value();
  // While the picker shows, Enter, Esc and the arrows belong to it. Other keys fall through to the
  // editor, so typing goes on changing the text being looked up.
  if (sug != nullptr && sug->Active(value)) {
    switch (k.Kind) {
      case tui::KeyEnter: {
        const auto entry = sug->SelectedEntry(value);
        if (!entry) return {};
        const std::string chip = entry->isDir ? "[dir:" + entry->rel + "/]" : "[file:" + entry->rel + "]";
        const size_t at = value.rfind('@');
        // Everything from the last "@" on is replaced by the chip: "read @src/ma" with
        // src/main.cpp chosen becomes "read [file:src/main.cpp] ". A directory chip ends in a
        // slash.
        ed.SetValue((at == std::string::npos ? value : value.substr(0, at)) + chip + " ");
        sug->Reset();
        return {};
      }
      case tui::KeyEscape: {
        const size_t at = value.rfind('@');
        // Removes the "@" along with the search text, so "read @src" becomes "read " and the
        // picker doesn't reopen.
        if (at != std::string::npos) ed.SetValue(value.substr(0, at));
        sug->Reset();
        return {};
      }
      case tui::KeyUp:
        sug->Up();
        return {};
      case tui::KeyDown:
        sug->Down();
        return {};
      case tui::KeyLeft:
        (void)sug->Left();
        return {};
      case tui::KeyRight:
        (void)sug->Right();
        return {};
      default:
        break;
    }
  }
  if (k.Kind == tui::KeyEscape) {
    if (spawn) {
      closeSpawnEditor();
    } else {
      closePromptEditor();
    }
    return {};
  }
  // When completion is not set or finds nothing to do, Tab goes on to the editor like other keys.
  if (k.Kind == tui::KeyTab && pathTabComplete && pathTabComplete(ed, cwd)) return {};
  // A false result means the key was only editing; true means the text is to be submitted.
  if (!ed.HandleKey(k)) return {};
  return spawn ? submitSpawn() : submitPrompt();
}

swarmKeyResult swarmDialog::submitSpawn() {
  const std::string raw = trimTrailingNewlines(newTaskEd->SubmitValue());
  const std::vector<std::string> lines = splitLines(raw);
  // A "/model" line anywhere in the text asks for the picker instead of spawning. From "run tests"
  // and "/model" on two lines, "run tests" becomes the draft. The draft is taken before chips are
  // expanded, so they come back as typed.
  if (std::any_of(lines.begin(), lines.end(), isModelLine)) {
    std::vector<std::string> kept;
    for (const auto& l : lines) {
      if (!isModelLine(l)) kept.push_back(l);
    }
    spawnDraft = trimTrailingNewlines(joinLines(kept));
    openModelPicker();
    return {};
  }
  const std::string task(text::TrimSpace(expandFileChips(raw, cwd)));
  // Copied before the fields are cleared: a chosen model applies to one submission, whatever comes
  // of it.
  const std::string model = pendingModel, provider = pendingProvider;
  closeSpawnEditor();
  spawnDraft.clear();
  pendingModel.clear();
  pendingProvider.clear();
  swarmKeyResult res;
  // An empty task just closes the editor, with no message.
  if (task.empty()) return res;
  if (!ops.spawn) {
    res.err = "spawn not wired";
    return res;
  }
  if (auto r = ops.spawn(task, model, provider); !r) {
    res.err = "spawn: " + r.error().Text();
    return res;
  }
  // No ID is passed on, so the message names only the model.
  return spawnedResult("", model, noYolo);
}

swarmKeyResult swarmDialog::submitPrompt() {
  const bool inView = viewing;
  const std::string prompt(text::TrimSpace(expandFileChips(trimTrailingNewlines(promptEd->SubmitValue()), cwd)));
  const std::string target = promptTargetID;
  // In the transcript the editor is part of the view and stays open; one opened from the list is
  // closed after the attempt.
  const auto closeUnlessView = [&] {
    if (!inView) closePromptEditor();
  };
  swarmKeyResult res;
  if (prompt.empty()) {
    if (inView) {
      promptEd->Clear();
    } else {
      closePromptEditor();
    }
    return res;
  }
  if (!ops.send) {
    closeUnlessView();
    res.err = "send not wired";
    return res;
  }
  if (target.empty()) {
    closeUnlessView();
    res.err = "send: no target agent";
    return res;
  }
  // A sub-agent reads one prompt per inbox line, so a line break would split the prompt and could
  // make its second half read as a command ("cancel", "shutdown"). The text stays in the editor.
  if (prompt.find_first_of("\r\n") != std::string::npos) {
    res.err = "send: a prompt for a sub-agent must be a single line; join the lines and send again";
    return res;
  }
  if (auto r = ops.send(target, prompt); !r) {
    // After a failed send the transcript editor is neither closed nor cleared here.
    closeUnlessView();
    res.err = friendlySendErr(target, r.error());
    return res;
  }
  if (inView) {
    promptEd->Clear();
  } else {
    closePromptEditor();
  }
  res.info = "sent to " + target;
  return res;
}

// ---- rendering ----------------------------------------------------------------------------------

std::vector<std::string> swarmDialog::Render(int width, const tui::Theme& theme) {
  // Stays -1 unless an editor is drawn in this pass, which is how CursorPos knows there is nowhere
  // to put a cursor.
  editorLine_ = -1;
  if (!active) return {};
  // Kept for the editors opened by a key and for CursorPos, neither of which is given a theme.
  lastTheme_ = theme;
  refresh();
  if (viewing) return renderTranscript(width, theme);
  if (prompting) return renderPromptEditor({frameHeader(kListTitle, width, theme)}, width, theme);
  if (pickingModel) {
    if (!modelPicker) openModelPicker();
    std::vector<std::string> lines = modelPicker->Render(width, theme);
    lines.push_back("  " + theme.FG256(theme.Muted, "select model for next spawn, esc to cancel"));
    return lines;
  }
  if (spawning) return spawnLines(width, theme);
  return listLines(width, theme);
}

std::vector<std::string> swarmDialog::listLines(int width, const tui::Theme& theme) {
  std::vector<std::string> lines{frameHeader(kListTitle, width, theme)};
  if (rows.empty()) {
    lines.push_back("  " + theme.FG256(theme.Muted, "no agents — press n to spawn one (or /swarm new <task>)"));
    lines.push_back(frameRule(width, theme));
    return lines;
  }
  lines.push_back(theme.FG256(theme.Muted, "  " + padRunes("STATUS", 9) + "  " + padRunes("ID", 26) + "  " +
                                               padRunes("AGE", 8) + "  ACTIVITY"));
  // One clock reading for all rows, so their ages agree.
  const base::SysTime t = now();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Two columns are left for the indent added to each row.
    const std::string row = formatSwarmRow(width - 2, rows[i], t);
    if (static_cast<int>(i) == cursor) {
      lines.push_back(theme.PadHighlight("  " + row, width));
    } else {
      lines.push_back("  " + theme.FG256(theme.FG, row));
    }
  }
  lines.push_back(frameRule(width, theme));
  return lines;
}

void swarmDialog::appendEditor(std::vector<std::string>& lines, tui::Editor& ed, int width) {
  const tui::EditorRender er = ed.Render(width - 2);
  // Taken before the editor's rows are added, so it is the index of the first of them. The rows
  // are indented by two, and CursorPos adds the same two to the column.
  editorLine_ = static_cast<int>(lines.size());
  editorCursor_ = {er.CursorRow, er.CursorCol};
  for (const auto& r : er.Rows) lines.push_back("  " + r);
}

void swarmDialog::appendSuggestions(std::vector<std::string>& lines, swarmFileSuggest* sug, const tui::Editor& ed,
                                    int width, const tui::Theme& theme) {
  if (sug == nullptr) return;
  sug->SetCWD(cwd);
  const std::string value = ed.Value();
  if (!sug->Active(value)) return;
  for (auto& r : sug->Render(value, width, theme)) lines.push_back(std::move(r));
}

std::vector<std::string> swarmDialog::spawnLines(int width, const tui::Theme& theme) {
  if (!newTaskEd) openSpawnEditor();
  // Set on every draw, since the editor may have been created under another theme.
  newTaskEd->Prompt = editorPrefix(theme);
  std::vector<std::string> lines{frameHeader(kListTitle, width, theme)};
  if (!pendingModel.empty()) {
    std::string m = "model: " + pendingModel;
    if (!pendingProvider.empty()) m += " (" + pendingProvider + ")";
    lines.push_back("  " + theme.FG256(theme.Accent, m));
  }
  // The picker's rows come above the editor, so their number shifts the recorded editor line with
  // no extra work.
  appendSuggestions(lines, fileSuggest.get(), *newTaskEd, width, theme);
  lines.emplace_back();
  appendEditor(lines, *newTaskEd, width);
  lines.emplace_back();
  lines.push_back("  " + theme.FG256(theme.Muted,
                                     "enter spawn, /model pick model, @ file/dir picker, paste/drop paths become "
                                     "[file:] / [dir:] chips, esc cancel"));
  lines.push_back(frameRule(width, theme));
  return lines;
}

std::vector<std::string> swarmDialog::renderPromptEditor(std::vector<std::string> lines, int width,
                                                         const tui::Theme& theme) {
  if (!promptEd) openPromptEditor(promptTargetID);
  promptEd->Prompt = editorPrefix(theme);
  const std::string target = promptTargetID.empty() ? "<unknown>" : promptTargetID;
  lines.push_back("  " + theme.FG256(theme.Muted, "send to " + target + ":"));
  appendSuggestions(lines, promptSuggest.get(), *promptEd, width, theme);
  lines.emplace_back();
  appendEditor(lines, *promptEd, width);
  lines.emplace_back();
  lines.push_back("  " + theme.FG256(theme.Muted, "enter send, @ file/dir picker, esc cancel"));
  lines.push_back(frameRule(width, theme));
  return lines;
}

std::vector<std::string> swarmDialog::renderTranscript(int width, const tui::Theme& theme) {
  const swarm::AgentSnapshot* sel = selected();
  // The agents may all be gone since the view was opened; the list is drawn instead.
  if (sel == nullptr) {
    viewing = false;
    return listLines(width, theme);
  }
  // A copy, so the drawing below doesn't depend on `rows`.
  const swarm::AgentSnapshot a = *sel;
  std::vector<std::string> lines{
      frameHeader("swarm: " + tui::stripTerminalControls(a.ID, false) + "  (type to send, esc back)", width, theme)};
  // The snapshot's texts come from the sub-agent and its files.
  const auto muted = [&](const std::string& s) {
    // Control codes are removed and line breaks turned into blanks, so each field takes one row
    // and can't disturb the screen.
    std::string row = tui::stripTerminalControls(s, false);
    std::replace(row.begin(), row.end(), '\n', ' ');
    lines.push_back("  " + theme.FG256(theme.Muted, row));
  };
  muted("task:   " + a.Task);
  muted("dir:    " + a.Dir);
  muted("status: " + a.Status + ", " + a.Activity);
  if (!a.Model.empty()) muted("model:  " + a.Model + (a.Provider.empty() ? "" : " (" + a.Provider + ")"));
  if (!a.Err.empty()) muted("error:  " + a.Err);
  lines.emplace_back();
  muted("── transcript ──");
  lines.emplace_back();
  std::vector<std::string> transcript = a.Lines;
  // The tail text is used only when the snapshot has no separate lines.
  if (transcript.empty() && !a.Tail.empty()) transcript = splitLines(a.Tail);
  if (!transcript.empty()) {
    for (auto& r : renderSwarmTranscriptBlocks(transcript, width, compactMode, theme)) lines.push_back(std::move(r));
  } else {
    muted("(no transcript yet)");
  }
  appendTranscriptEditor(lines, a, width, theme);
  lines.push_back(frameRule(width, theme));
  return lines;
}

void swarmDialog::appendTranscriptEditor(std::vector<std::string>& lines, const swarm::AgentSnapshot& a, int width,
                                         const tui::Theme& theme) {
  // Without a running agent and a way to send there is no editor, so the cursor stays hidden and a
  // note says why.
  if (a.Status != swarm::kRunning || !ops.send) {
    lines.emplace_back();
    lines.push_back("  " + theme.FG256(theme.Muted, promptRefusal(a.Status)));
    return;
  }
  if (!promptEd) openPromptEditor(a.ID);
  promptEd->Prompt = editorPrefix(theme);
  appendSuggestions(lines, promptSuggest.get(), *promptEd, width, theme);
  if (agentIsBusy(a)) {
    // The spinner is started on the first draw that finds the agent busy, so the time shown counts
    // from then. Later draws only take over the theme and keep the start.
    if (!transcriptSpin) {
      transcriptSpin = std::make_unique<spinner>(theme, spinNow, spinPick);
      transcriptSpin->Start();
    } else {
      transcriptSpin->Configure(theme);
    }
    lines.emplace_back();
    lines.push_back("  " + theme.FG256(theme.Assistant, transcriptSpin->Frame()) + " " +
                    theme.FG256(theme.Assistant, a.Activity) + ", " +
                    theme.FG256(theme.Muted, text::FormatDuration(transcriptSpin->Elapsed())));
  } else {
    // Dropped when the agent is idle, so the next busy spell counts from zero.
    transcriptSpin.reset();
  }
  lines.emplace_back();
  appendEditor(lines, *promptEd, width);
  lines.emplace_back();
  lines.push_back("  " + theme.FG256(theme.Muted, "enter send, @ file/dir picker, esc back"));
}

std::pair<int, int> swarmDialog::CursorPos(int width) {
  if (!active) return {-1, -1};
  // Draws the whole dialog again to learn where the editor sits, with the effects Render has on
  // the state. The width must be the one used on screen, or the wrapped rows would differ.
  const std::vector<std::string> lines = Render(width, lastTheme_);
  if (editorLine_ < 0) return {-1, -1};
  // The frame puts a blank row under the header when the row below it is not blank.
  const bool blankBelow = lines.size() > 1 && text::TrimSpace(stripANSIBytes(lines[1])).empty();
  const int pad = lines.size() > 1 && isFrameHeaderLine(lines[0]) && !blankBelow ? 1 : 0;
  // For a prompt opened from the list with no picker rows, the editor starts at index 3: header,
  // target and a blank come first. The target row isn't blank, so a recognised header adds 1, and
  // a cursor at row 0, column 5 gives {4, 7}.
  return {editorLine_ + pad + editorCursor_.first, editorCursor_.second + 2};
}

DialogCursor swarmDialog::Cursor(int width) {
  const auto [row, col] = CursorPos(width);
  // A negative row stands for no visible editor and hides the cursor.
  if (row < 0) return DialogCursor{DialogCursor::Hidden, 0, 0};
  return DialogCursor{DialogCursor::At, row, col};
}

}  // namespace pellix::modes

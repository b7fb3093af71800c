// The swarm console: the overlay through which the user watches and drives the session's
// background sub-agents. It lists them, spawns new ones, shows one agent's transcript, sends an
// agent a prompt, and stops, removes and resumes agents, through six operations that the /swarm
// command binds to the swarm; the console never reaches the swarm otherwise. It replaces the
// whole bottom area while open, so it carries two editors of its own (the task of a new agent and
// a prompt to a running one), each with an @-file suggester.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pellix/modes/dialog_frame.h"
#include "pellix/modes/spinner.h"
#include "pellix/swarm/swarm.h"
#include "pellix/tui/editor.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

namespace base = talmo::base;

// The model list the spawn editor picks a model from (the session's model dialog).
class swarmModelPicker {
 public:
  struct Action {
    bool Select = false;
    std::string Provider;
    std::string Model;
    bool Close = false;
  };
  virtual ~swarmModelPicker() = default;
  virtual void Open(const std::string& currentModel, const std::vector<std::string>& loggedIn) = 0;
  virtual Action HandleKey(const tui::Key& k) = 0;
  virtual std::vector<std::string> Render(int width, const tui::Theme& theme) = 0;
};

// The @-file suggester of one console editor (the session's file suggester).
class swarmFileSuggest {
 public:
  struct Entry {
    std::string name;
    std::string rel;
    bool isDir = false;
  };
  virtual ~swarmFileSuggest() = default;
  virtual void SetCWD(const std::string& dir) = 0;
  // True when matches show for the input text.
  virtual bool Active(const std::string& input) = 0;
  virtual void Reset() = 0;
  virtual void Up() = 0;
  virtual void Down() = 0;
  virtual bool Left() = 0;
  // Opens the highlighted directory (browsing mode only); true when it did.
  virtual bool Right() = 0;
  virtual std::optional<Entry> SelectedEntry(const std::string& input) = 0;
  virtual std::vector<std::string> Render(const std::string& input, int width, const tui::Theme& theme) = 0;
};

// What the console does with the swarm, bound by the /swarm command.
struct swarmOps {
  std::function<std::vector<swarm::AgentSnapshot>()> snapshot;
  std::function<base::Result<void>(const std::string& id)> stop;
  std::function<base::Result<void>(const std::string& id)> remove;
  std::function<base::Result<void>(const std::string& task, const std::string& model,
                                   const std::string& provider)>
      spawn;
  std::function<base::Result<void>(const std::string& id, const std::string& text)> send;
  std::function<base::Result<void>(const std::string& id)> resume;
};

// The result of a key: the info and error texts for the session's status lines.
struct swarmKeyResult {
  bool closed = false;
  std::string info;
  std::string err;
};

// What a spawn says on the status lines: under --no-yolo a sub-agent cannot ask, so it is told as
// a warning that its tool calls will be refused, never as a plain success.
swarmKeyResult spawnedResult(const std::string& id, const std::string& model, bool noYolo);

class swarmDialog : public Dialog {
 public:
  using NowFunc = std::function<base::SysTime()>;
  using SpinNowFunc = spinner::NowFunc;

  swarmDialog();
  ~swarmDialog() override;

  // Seams the session fills: the model picker and the file suggesters (absent: no model list and
  // no suggestions), Tab's path completion of an editor in a directory (absent: Tab goes to the
  // editor), and the clocks of the age column and the busy spinner.
  std::function<std::unique_ptr<swarmModelPicker>()> newModelPicker;
  std::function<std::unique_ptr<swarmFileSuggest>()> newFileSuggest;
  std::function<bool(tui::Editor& ed, const std::string& cwd)> pathTabComplete;
  NowFunc now;
  SpinNowFunc spinNow;
  spinner::PickFunc spinPick;

  void Open(swarmOps ops, const std::string& cwd);
  bool OpenViewing(const std::string& id, swarmOps ops, const std::string& cwd);
  int OpenForResume(swarmOps ops, const std::string& cwd);
  void Close() { active = false; }
  bool Active() const override { return active; }
  bool NeedsTickRefresh() const;
  void SetCompactMode(bool on) { compactMode = on; }
  void SetNoYolo(bool on) { noYolo = on; }
  void SetLineInput(bool on) { lineInput = on; }
  void SetCurrentModel(const std::string& model, const std::string& provider) {
    pendingModel = model;
    pendingProvider = provider;
  }
  void SetLoggedInProviders(std::vector<std::string> ids) { modelPickerLoggedIn = std::move(ids); }

  swarmKeyResult HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
  // Row and column of the terminal cursor in the framed console, or (-1, -1).
  std::pair<int, int> CursorPos(int width);
  DialogCursor Cursor(int width) override;

  // --- state ---
  bool active = false;
  bool compactMode = false;
  bool noYolo = false;
  bool lineInput = false;
  swarmOps ops;
  std::vector<swarm::AgentSnapshot> rows;
  int cursor = 0;
  bool viewing = false;
  std::unique_ptr<spinner> transcriptSpin;
  bool spawning = false;
  std::unique_ptr<tui::Editor> newTaskEd;
  std::unique_ptr<swarmFileSuggest> fileSuggest;
  std::string cwd;
  std::string pendingModel, pendingProvider;
  bool pickingModel = false;
  std::unique_ptr<swarmModelPicker> modelPicker;
  std::vector<std::string> modelPickerLoggedIn;
  std::string spawnDraft;
  bool prompting = false;
  std::unique_ptr<tui::Editor> promptEd;
  std::unique_ptr<swarmFileSuggest> promptSuggest;
  std::string promptTargetID;

 private:
  void refresh();
  const swarm::AgentSnapshot* selected() const;
  void openSpawnEditor();
  void closeSpawnEditor();
  void openPromptEditor(const std::string& target);
  void closePromptEditor();
  void openModelPicker();
  std::unique_ptr<swarmFileSuggest> makeSuggest();
  swarmKeyResult listKey(const tui::Key& k);
  swarmKeyResult viewKey(const tui::Key& k);
  swarmKeyResult pickerKey(const tui::Key& k);
  // Editor keys; `spawn` picks the spawn editor, else the prompt editor.
  swarmKeyResult editorKey(const tui::Key& k, bool spawn);
  swarmKeyResult submitSpawn();
  swarmKeyResult submitPrompt();
  std::vector<std::string> listLines(int width, const tui::Theme& theme);
  std::vector<std::string> spawnLines(int width, const tui::Theme& theme);
  std::vector<std::string> renderPromptEditor(std::vector<std::string> lines, int width, const tui::Theme& theme);
  std::vector<std::string> renderTranscript(int width, const tui::Theme& theme);
  void appendTranscriptEditor(std::vector<std::string>& lines, const swarm::AgentSnapshot& a, int width,
                              const tui::Theme& theme);
  std::string editorPrefix(const tui::Theme& theme) const;
  void appendEditor(std::vector<std::string>& lines, tui::Editor& ed, int width);
  void appendSuggestions(std::vector<std::string>& lines, swarmFileSuggest* sug, const tui::Editor& ed, int width,
                         const tui::Theme& theme);
  tui::Theme lastTheme_;
  // Where the last Render put the editor's first row (-1: no editor) and its cursor in it.
  int editorLine_ = -1;
  std::pair<int, int> editorCursor_{0, 0};
};

// Status groups of the console.
bool swarmStatusLive(const std::string& status);
bool swarmStatusResumable(const std::string& status);

// "send: agent <id> isn't accepting input (press R to resume)" for an inbox that does not answer,
// else "send: " and the error.
std::string friendlySendErr(const std::string& id, const base::Error& err);

// One list row for a width: status label, id, age and activity (or task) in fixed columns.
std::string formatSwarmRow(int width, const swarm::AgentSnapshot& a, base::SysTime now);
// "-" for no time, else whole seconds, minutes, hours or days since the start ("59s", "1d").
std::string formatAge(const base::ZonedTime& started, base::SysTime now);
// An agent shows the busy line while it is running or pending on something other than idling.
bool agentIsBusy(const swarm::AgentSnapshot& a);
// The transcript lines grouped into plain, user, stderr and error blocks and drawn.
std::vector<std::string> renderSwarmTranscriptBlocks(const std::vector<std::string>& lines, int width, bool compact,
                                                     const tui::Theme& theme);

}  // namespace pellix::modes

// The shell model's construction and start-up.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "ui/screens/shell.h"
#include "ui/theme.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

const char* const shellVersion = "dev";

// Leaves the model ready for Init: stores opened, slots built and first commands queued, but no
// loader run yet.
BruxShellModel::BruxShellModel(std::string themeName, std::string registryPath_, bitmapgfx::Capability gfx_,
                               ShellHookSet hooks_)
    : theme(std::move(themeName)), gfx(gfx_), hooks(std::move(hooks_)), registryPath(std::move(registryPath_)) {
  // Uses the member, since themeName was moved from in the initialiser list.
  const ui::Theme th = ui::GetThemeByName(theme);
  styles = ui::DefaultStyles(th);

  input.Prompt = "talmo> ";
  input.Placeholder = "Type a command...";
  input.SetWidth(80);
  input.SetHeight(1);
  const auto primary = tuiapp::Style().Foreground(th.Primary);
  const auto subtle = tuiapp::Style().Foreground(th.Subtle);
  input.FocusedStyle = {primary, primary, subtle, tuiapp::Style()};
  input.BlurredStyle = {primary, primary, subtle, tuiapp::Style()};
  input.CursorStyle = primary;
  (void)input.Focus();

  policyInput.Placeholder = "Enter policy name";
  policyInput.SetWidth(72);
  policyInput.SetHeight(1);
  policyInput.FocusedStyle = {tuiapp::Style(), primary, tuiapp::Style(), tuiapp::Style()};
  policyInput.CursorStyle = primary;

  auto workspaces = newSessionWorkspaces(4, kSlotsPerWorkspace, 35, 10);
  // With a sync hook there is one loose set of slots and `sessions` stays empty; without it, four
  // workspaces are built. Later code, here and in Shutdown, tells the two modes apart by
  // `sessions.empty()`.
  if (hooks.SyncVUZSessionsHook) {
    ptySessions = newPTYSessions(kSlotsPerWorkspace, 35, 10, kLooseImageBase);
    vuzSessionsLoaded = false;
  } else {
    sessions = std::move(workspaces);
    vuzSessionsLoaded = true;
  }

  // The error_code overloads keep an unreadable working directory from throwing; "." then takes
  // its place.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    launchCWD = ".";
  } else {
    // When making it absolute fails, the directory as read serves.
    auto abs = std::filesystem::absolute(cwd, ec);
    // Groups as (ec || abs.empty()) ? cwd : abs.
    launchCWD = ec || abs.empty() ? cwd.string() : abs.string();
    if (launchCWD.empty()) launchCWD = ".";
  }

  // A copy takes the default, so the registryPath member stays empty when none was given. If there
  // is no default either, the store is built with an empty path.
  std::string path = registryPath;
  if (path.empty()) {
    if (auto d = registry::DefaultPath()) path = *d;
  }
  store = registry::NewStore(path);

  events = std::make_shared<EventQueue>(kEventQueueCapacity);
  terminalBuf.reserve(500);
  supervisorBuf.reserve(100);
  logBuf.reserve(500);
  netChoice = NetworkChoices();
  // May be null: Init checks it before asking for the project root, and the loaders report it as
  // an error.
  eventStore = std::shared_ptr<uievents::Store>(uievents::NewStore("."));

  // The first look at the active VUZ session goes out with the start-up commands.
  if (auto look = pollActiveVUZSession(true)) pendingCommands.push_back(std::move(look));

  // Needs the slots, stores and buffers set up above, so it comes last.
  if (!sessions.empty()) {
    for (size_t w = 0; w < sessions.size(); ++w) hydrateWorkspacePTYHistory(static_cast<int64_t>(w));
    loadSessionWorkspace(0);
  } else {
    resizePTYSessions();
    syncActivePTYFields();
    updateInputPrompt();
  }
}

// Ends work that waits on the lifetime context. It does not call Shutdown, which interrupts the
// agents and closes the event store.
BruxShellModel::~BruxShellModel() { lifetime.Cancel(); }

std::unique_ptr<BruxShellModel> NewBruxShellModel(const std::string& themeName, const std::string& registryPath,
                                                  bitmapgfx::Capability gfx, ShellHookSet hooks) {
  return std::make_unique<BruxShellModel>(themeName, registryPath, gfx, std::move(hooks));
}

void BruxShellModel::SetNetwork(const std::string& name, const std::string& endpoint) {
  networkName = name;
  networkEndpoint = endpoint;
  std::string line = "[NETWORK] " + name + " healthy at " + endpoint;
  // Copied here and moved in the next push, so these two lines cannot be swapped.
  terminalBuf.push_back(line);
  logBuf.push_back(std::move(line));
}

// Events use the store's project root, or launchCWD when there is no store; policies are read from
// launchCWD either way. The pending commands include those the constructor queued.
tuiapp::Cmd BruxShellModel::Init() {
  return tuiapp::Batch({tuiapp::EnterAltScreen(), loadBruxAgents(store),
                        loadBruxEvents(eventStore, eventStore ? eventStore->ProjectRoot() : launchCWD),
                        loadBruxVUZSessions(eventStore, hooks.SyncVUZSessionsHook), loadAgentPolicies(launchCWD),
                        waitForBruxEvent(events), takePendingCommands()});
}

// The swap empties the queue before batching, so a command is handed out once. Null means nothing
// was waiting, which lets callers test the result.
tuiapp::Cmd BruxShellModel::takePendingCommands() {
  if (pendingCommands.empty()) return nullptr;
  std::vector<tuiapp::Cmd> cmds;
  cmds.swap(pendingCommands);
  return batchCommands(std::move(cmds));
}

tuiapp::Next BruxShellModel::Update(const tuiapp::Msg& msg) {
  // Slot 0 is the sample for the layout: its size before and after the message decides whether the
  // slots are resized.
  const auto before = ptySlotSize(0);
  tuiapp::Next next = updateInner(msg);
  // When the inner update returns another model, the resize and frames are skipped and pending
  // commands stay queued.
  if (next.Model == nullptr) {
    // The slots follow a layout change whatever message caused it.
    if (ptySlotSize(0) != before) resizePTYSessions();
    if (auto frames = scheduleBitmapFrames()) next.Cmd = batchCommands({std::move(next.Cmd), std::move(frames)});
    // Drained last, so commands queued while handling the message or resizing go out with this
    // same result.
    if (auto pending = takePendingCommands()) next.Cmd = batchCommands({std::move(next.Cmd), std::move(pending)});
  }
  return next;
}

}  // namespace talmo::screens

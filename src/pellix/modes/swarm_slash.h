// The session's two ways to its swarm of background sub-agents: the /swarm command, which runs
// one subcommand or opens the swarm console, and auto-swarm, with which the session's own agent
// spawns sub-agents through the swarm_spawn tool; the session watches those and, once all of
// them have finished, sends the agent one summary prompt about them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "pellix/modes/swarm_dialog.h"
#include "pellix/swarm/swarm.h"

namespace pellix::modes {

class Interactive;

// One agent started by the swarm_spawn tool whose end is awaited.
struct swarmWatchEntry {
  std::shared_ptr<swarm::Agent> agent;
  std::string task;
  bool done = false;
  std::string err;  // the error of its finished turn; empty on success
};

// The watch list, shared with the swarm's callback threads (which hold it weakly), and the link
// back to the session, cleared when the session goes so that a late callback does nothing.
struct swarmTracker {
  std::mutex swarmWatchMu;
  std::vector<swarmWatchEntry> swarmWatch;  // spawn order
  std::mutex linkMu;
  Interactive* session = nullptr;
};

// The piece's state on the session.
class swarmConsole {
 public:
  swarmDialog dialog;
  std::shared_ptr<swarmTracker> tracker = std::make_shared<swarmTracker>();
};

// Creates the console, puts it into its dialog slot and fills the swarm hooks of the session;
// with auto-swarm on, gives the agent the swarm tool.
void attachSwarmConsole(Interactive& s);
// Cuts the link of the swarm's callbacks to the session; the session calls it as it goes.
void detachSwarmConsole(Interactive& s);
// The console of an attached session (null before attachSwarmConsole), for filling its seams.
swarmDialog* swarmConsoleDialog(Interactive& s);

// The /swarm command with the words after it.
void runSwarm(Interactive& s, const base::Context& ctx, const std::vector<std::string>& words);
// Sets statusOK and statusErr together and asks for a redraw.
void swarmStatus(Interactive& s, const std::string& info, const std::string& err);

// Watching agents spawned by the swarm_spawn tool; the summary goes out when all have finished.
void trackSwarmAgent(Interactive& s, std::shared_ptr<swarm::Agent> agent, const std::string& task);
inline void TrackSwarmAgent(Interactive& s, std::shared_ptr<swarm::Agent> agent, const std::string& task) {
  trackSwarmAgent(s, std::move(agent), task);
}
void flushSwarmSummary(Interactive& s, const std::vector<swarmWatchEntry>& entries);
// The summary prompt for finished entries (each read through a fresh snapshot of its agent).
std::string swarmSummaryText(const std::vector<swarmWatchEntry>& entries);

void applyAutoSwarmTool(Interactive& s, bool enabled);
void applyAutoSwarmSystemPrompt(Interactive& s, bool enabled);

struct spawnFlags {
  std::string model;
  std::string provider;
  std::string task;
};
// Leading "--model M", "--model=M", "--provider P", "--provider=P"; the rest is the task.
spawnFlags parseSpawnFlags(std::string_view args);
// The id up to the first blank or tab, and the rest after the blanks that follow it.
std::pair<std::string, std::string> splitIDAndRest(std::string_view args);
// The first word of the trimmed text; "<id>" when empty.
std::string firstWord(std::string_view args);

}  // namespace pellix::modes

// The shell's loaders: commands that read the registry, the event store, the session cache and the
// team policies and hand their results back as messages. They touch only what they were given.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agentpolicy/agentpolicy.h"
#include "runner/agent.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {
// How long the session sync may take before the cached rows are shown instead.
constexpr auto kSessionSyncTimeout = std::chrono::seconds(15);
// Shared by the event and session loaders, so a null store is reported with the same text by both.
constexpr const char* kNoEventStore = "event store unavailable";
}  // namespace

// One run delivers one message: the command ends when Receive returns, so it must be issued again
// to get the next event.
tuiapp::Cmd waitForBruxEvent(std::shared_ptr<EventQueue> queue) {
  // Waits on the program's context too, so the program can join this receive on its way out.
  return [queue = std::move(queue)](const base::Context& ctx) -> tuiapp::Msg {
    auto m = queue->Receive(ctx);
    // A receive that yields nothing, as when ctx ends it, becomes an empty Msg.
    return m ? *m : tuiapp::Msg();
  };
}

// Registered records keep their order and win over a detection of the same name; new detections
// follow them. Records {a} with detected {a, b, b} give {a, b}.
std::vector<registry::AgentRecord> mergeDetectedAgentRecords(std::vector<registry::AgentRecord> records,
                                                             const std::vector<DetectedAgent>& detected) {
  std::unordered_set<std::string> names;
  for (const auto& r : records) names.insert(r.Name);
  for (const auto& d : detected) {
    // The insert comes last in the test, so a detection without a path does not claim its name and
    // a later one that has a path can still be added.
    if (d.Name.empty() || d.Path.empty() || !names.insert(d.Name).second) continue;
    registry::AgentRecord r;
    r.Name = d.Name;
    r.Description = "Detected coding agent on this machine";
    r.Type = std::string(runner::kTypeLocal);
    r.Path = d.Path;
    records.push_back(std::move(r));
  }
  return records;
}

// Detection runs inside the command, and only after the registry was read: a failed List returns
// its error with no agents at all.
tuiapp::Cmd loadBruxAgents(registry::Store store) {
  return [store = std::move(store)]() -> tuiapp::Msg {
    auto list = store.List();
    if (!list) return bruxAgentsLoadedMsg{{}, list.error()};
    return bruxAgentsLoadedMsg{mergeDetectedAgentRecords(std::move(*list), DetectInstalledAgents()), std::nullopt};
  };
}

tuiapp::Cmd loadBruxEvents(std::shared_ptr<uievents::Store> store, std::string projectRoot) {
  return [store = std::move(store), root = std::move(projectRoot)]() -> tuiapp::Msg {
    bruxEventsLoadedMsg out;
    // A store that could not be moved to a workspace is gone, not empty.
    if (!store) {
      out.err = base::Error(kNoEventStore);
      return out;
    }
    auto list = store->List();
    if (list) {
      out.events = std::move(*list);
    } else {
      out.err = list.error();
    }
    // Read even when the listing failed, so that message carries both the error and a cutoff; only
    // the null store above returns without one.
    out.committedEventCutoff = latestCertifiedTransactionTime(root);
    return out;
  };
}

// Reads the cache first, then syncs, stores the synced rows and reads them back. A failure after
// the first read still returns the rows it gave, along with the error.
tuiapp::Cmd loadBruxVUZSessions(std::shared_ptr<uievents::Store> store,
                                std::function<base::Result<ShellSessionSync>(const base::Context&)> syncHook) {
  return [store = std::move(store), syncHook = std::move(syncHook)](const base::Context& parent) -> tuiapp::Msg {
    if (!store) return bruxVUZSessionsLoadedMsg{{}, base::Error(kNoEventStore)};
    auto cached = store->ListSessions();
    std::vector<uievents::Session> cachedRows = cached ? *cached : std::vector<uievents::Session>{};
    // Without a hook the cached rows are the whole answer, for whichever users and projects they
    // belong to.
    if (!syncHook) return bruxVUZSessionsLoadedMsg{std::move(cachedRows), cached ? std::nullopt : std::optional(cached.error())};

    auto ctx = base::Context::WithTimeout(parent, kSessionSyncTimeout);
    // Cancels the timed context on each way out below, so no return has to remember it.
    struct Release {
      base::Context c;
      ~Release() { c.Cancel(); }
    } release{ctx};

    auto synced = syncHook(ctx);
    if (!synced) {
      // Both sources failed: the sync error is wrapped with the cache error's text so that neither
      // is lost.
      if (!cached) {
        return bruxVUZSessionsLoadedMsg{
            {}, base::Wrap("load session cache: " + cached.error().Text() + "; sync RERUZODAROV", synced.error())};
      }
      return bruxVUZSessionsLoadedMsg{std::move(cachedRows), synced.error()};
    }
    if (auto r = store->SyncSessions(synced->UserID, synced->ProjectID, synced->Rows); !r) {
      return bruxVUZSessionsLoadedMsg{std::move(cachedRows), r.error()};
    }
    auto fresh = store->ListSessions();
    if (!fresh) return bruxVUZSessionsLoadedMsg{std::move(cachedRows), fresh.error()};
    std::vector<uievents::Session> mine;
    for (auto& row : *fresh) {
      // The cache can hold rows of other users and projects, so only those matching both synced
      // IDs are kept. The fallback rows above are not filtered this way.
      if (row.user_id == synced->UserID && row.project_id == synced->ProjectID) mine.push_back(std::move(row));
    }
    return bruxVUZSessionsLoadedMsg{std::move(mine), std::nullopt};
  };
}

tuiapp::Cmd loadAgentPolicies(std::string dir) {
  return [dir = std::move(dir)]() -> tuiapp::Msg {
    auto loaded = agentpolicy::Load(dir);
    if (!loaded) return agentPoliciesLoadedMsg{{}, loaded.error()};
    return agentPoliciesLoadedMsg{std::move(*loaded), std::nullopt};
  };
}

}  // namespace talmo::screens

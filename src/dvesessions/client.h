// The client of the server's VUZ session service: environments (workspaces bound to a project),
// sessions inside them and the nodes they run on. It opens a session for a repository's project
// (finding or creating the project's environment and waiting until it runs) and mints controller
// pairings. Every request goes through the authenticated proof API client; nothing is cached
// between calls and nothing runs beyond the caller's task.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "core/sleeper.h"
#include "dvesessions/records.h"
#include "proofclient/client.h"

namespace talmo::dvesessions {

// How often an environment that is not running yet is listed again.
inline constexpr std::chrono::milliseconds kEnvironmentPollInterval{250};

struct Options {
  // Waits between environment listings. Default: a real wait that ends early with the context.
  std::shared_ptr<core::Sleeper> sleeper;
};

class Client {
 public:
  // A client without an API client: every operation fails with
  // "VUZ session client requires an authenticated API client".
  Client() = default;

  // GET "/vuz/environments" (200): "list VUZ environments: %w".
  base::Result<std::vector<Environment>> ListEnvironments(const base::Context& ctx) const;
  // GET "/vuz/sessions" (200): "list VUZ sessions: %w".
  base::Result<std::vector<Session>> ListSessions(const base::Context& ctx) const;
  // GET "/api/v1/vuz/nodes" (200), the list under "data": "list RERUZODAROV VUZ nodes: %w".
  base::Result<std::vector<Node>> ListNodes(const base::Context& ctx) const;
  // The sessions, in the service's order, whose environment matches `projectID` (used as given).
  // Either listing's error is returned as it is.
  base::Result<std::vector<Session>> ListProjectSessions(const base::Context& ctx,
                                                         std::string_view projectID) const;
  // POST "/vuz/sessions" (201) with the trimmed environment id and connection type "websocket".
  // Fails with "initialize RERUZODAROV VUZ session: %w", or "RERUZODAROV returned a VUZ session
  // without an id" for an answer whose id is blank.
  base::Result<Session> CreateSession(const base::Context& ctx, std::string_view environmentID) const;
  // POST "/vuz/sessions/<id>/pair" (201) with {}, the trimmed id escaped as one path segment.
  // Fails with "VUZ session id is required" (blank id, nothing sent), "mint VUZ controller pairing:
  // %w", or "RERUZODAROV returned an incomplete VUZ controller pairing" when the answer lacks its
  // token or session id.
  base::Result<ChatPairing> MintChatPairing(const base::Context& ctx, std::string_view sessionID) const;

  // What Initialize opened, and how far it got on failure.
  struct Opened {
    Session session;          // empty unless everything succeeded
    Environment environment;  // the running one; on failure the one known so far
  };
  // Finds the project's environment (a running one first, else the last one being created) or
  // creates one named after the repository root's base name (the project id for a root
  // directory), waits until it runs, and opens a session in it. Fails with "repository project
  // binding is required" for a blank project id, "initialize RERUZODAROV VUZ environment: %w",
  // or the error of a listing, the wait or CreateSession as it is. `opened`, when given, receives
  // the environment as far as it was known also on failure.
  base::Result<Opened> Initialize(const base::Context& ctx, std::string_view projectID,
                                  const std::filesystem::path& repoRoot, Opened* opened = nullptr) const;

  // Lists the environments at once and then on every tick until `environmentID` runs. Fails with
  // "VUZ environment %s entered %s state" when it stops, terminates or errs, a listing's error as
  // it is, or "wait for VUZ environment for project %s: %w" with the context's error when the
  // context ends first.
  base::Result<Environment> waitForEnvironment(const base::Context& ctx, std::string_view environmentID,
                                               std::string_view projectID) const;

 private:
  friend base::Result<Client> New(std::optional<proofclient::Client> api, Options options);
  base::Result<const proofclient::Client*> api() const;

  std::optional<proofclient::Client> api_;
  std::shared_ptr<core::Sleeper> sleeper_;
};

// Wraps the authenticated proof API client. Without one: "VUZ session client requires an
// authenticated API client".
base::Result<Client> New(std::optional<proofclient::Client> api, Options options = {});

// True when the environment's id, project_id or name equals `projectID` exactly, in that order,
// or else its config's "project_id" printed as plain text (a number in its shortest form) does.
bool environmentMatchesProject(std::string_view projectID, const Environment& env);

// Among the matching environments: the first running one; else the last one being created. Found
// only when that one has an id.
std::optional<Environment> environmentForProject(const std::vector<Environment>& envs,
                                                 std::string_view projectID);

}  // namespace talmo::dvesessions

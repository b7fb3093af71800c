/*
 * Finds or creates a project's remote environment, waits until it runs and opens a session in it,
 * all through an authenticated API client. Initialize drives the sequence: list, match or create,
 * poll, create the session. The listing calls and MintChatPairing also stand alone, the latter
 * needing the id of an existing session. Between calls the client keeps just the API client and a
 * sleeper; the state of environments and sessions is fetched from the server each time.
 */
#include "dvesessions/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/term_sanitize.h"
#include "base/text.h"

namespace talmo::dvesessions {

using base::Result;

namespace {

// Shared by New and api(), so a missing API client reads the same wherever it is noticed.
constexpr std::string_view kNoClient = "VUZ session client requires an authenticated API client";

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// A config value as plain text: strings as they are, numbers in their shortest form, booleans as
// true/false; other kinds name no project.
std::optional<std::string> PlainText(const base::json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return base::text::FormatFloatG(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return std::nullopt;
}

// The environment's name for a new one: the root's base name, or the project id when the root is
// a root directory.
std::string EnvironmentName(const std::filesystem::path& root, const std::string& projectID) {
  // A trailing slash leaves the last path component empty, so the parent is tried next:
  // "/work/app/" gives "app". For "/" both attempts are empty and the project id is used, as it is
  // for ".".
  std::string name = Trimmed(root.lexically_normal().filename().string());
  if (name.empty()) name = Trimmed(root.lexically_normal().parent_path().filename().string());
  if (name.empty() || name == "." || name == "\\" || name == "/") return projectID;
  return name;
}

}  // namespace

// Refuses to build a client without an API client. Without a sleeper in the options, polling
// really waits.
Result<Client> New(std::optional<proofclient::Client> api, Options options) {
  if (!api) return base::Fail(std::string(kNoClient));
  Client c;
  c.api_ = std::move(api);
  c.sleeper_ = options.sleeper ? std::move(options.sleeper) : core::RealSleeper();
  return c;
}

// Guards each request against an empty optional. The pointer refers into this Client, so it must
// not be kept after the Client is moved or destroyed.
Result<const proofclient::Client*> Client::api() const {
  if (!api_) return base::Fail(std::string(kNoClient));
  return &*api_;
}

// A project may be named by the environment's id, its project id, its name or the project_id in
// its config. Through PlainText a config number 42 matches "42". An empty projectID would match
// any blank field, which is why Initialize rejects it beforehand.
bool environmentMatchesProject(std::string_view projectID, const Environment& env) {
  if (env.ID == projectID || env.ProjectID == projectID || env.Name == projectID) return true;
  auto it = env.Config.find("project_id");
  if (it == env.Config.end()) return false;
  auto text = PlainText(it->second);
  return text && *text == projectID;
}

std::optional<Environment> environmentForProject(const std::vector<Environment>& envs,
                                                 std::string_view projectID) {
  // Points into envs, which outlives the call; the result is a copy.
  const Environment* creating = nullptr;
  for (const auto& env : envs) {
    if (!environmentMatchesProject(projectID, env)) continue;
    // The first running match wins at once, even after one still being created. Otherwise the last
    // "creating" match is taken: creating A, running B, creating C gives B, and without B it gives
    // C. Other states are ignored, so a stopped environment leads Initialize to create a new one.
    if (env.Status == "running") return env;
    if (env.Status == "creating") creating = &env;
  }
  // Waiting looks an environment up by id, so one without an id cannot be followed.
  if (creating == nullptr || creating->ID.empty()) return std::nullopt;
  return *creating;
}

Result<std::vector<Environment>> Client::ListEnvironments(const base::Context& ctx) const {
  // The local variable hides the method of the same name, so this-> is required; the other methods
  // use the same form.
  auto api = this->api();
  if (!api) return base::Fail(std::move(api).error());
  std::vector<Environment> out;
  // Only status 200 counts as success. The decoded list lands in out, which is returned only when
  // the call succeeded.
  auto r = (*api)->JSON(ctx, "GET", "/vuz/environments", nullptr, proofclient::Into(out), {200});
  if (!r) return base::Fail(base::Wrap("list VUZ environments", std::move(r).error()));
  return out;
}

Result<std::vector<Session>> Client::ListSessions(const base::Context& ctx) const {
  auto api = this->api();
  if (!api) return base::Fail(std::move(api).error());
  std::vector<Session> out;
  auto r = (*api)->JSON(ctx, "GET", "/vuz/sessions", nullptr, proofclient::Into(out), {200});
  if (!r) return base::Fail(base::Wrap("list VUZ sessions", std::move(r).error()));
  return out;
}

Result<std::vector<Node>> Client::ListNodes(const base::Context& ctx) const {
  auto api = this->api();
  if (!api) return base::Fail(std::move(api).error());
  NodeList out;
  auto r = (*api)->JSON(ctx, "GET", "/api/v1/vuz/nodes", nullptr, proofclient::Into(out), {200});
  if (!r) return base::Fail(base::Wrap("list RERUZODAROV VUZ nodes", std::move(r).error()));
  // This reply is an object holding the list, unlike the two listings above. A member is not moved
  // on return by itself, hence the explicit move.
  return std::move(out.Data);
}

// Joins two listings on the client side: environments matching the project give the ids, and
// sessions are kept if their EnvironmentID is among them. Environment status plays no part, so
// sessions of stopped environments are included.
Result<std::vector<Session>> Client::ListProjectSessions(const base::Context& ctx,
                                                         std::string_view projectID) const {
  auto envs = ListEnvironments(ctx);
  if (!envs) return base::Fail(std::move(envs).error());
  std::vector<std::string> ids;
  for (const auto& env : *envs) {
    if (environmentMatchesProject(projectID, env)) ids.push_back(env.ID);
  }
  auto sessions = ListSessions(ctx);
  if (!sessions) return base::Fail(std::move(sessions).error());
  std::vector<Session> out;
  for (auto& s : *sessions) {
    // Moving out of the listing is fine because it is discarded on return; the order of the
    // sessions is kept.
    if (std::find(ids.begin(), ids.end(), s.EnvironmentID) != ids.end()) out.push_back(std::move(s));
  }
  return out;
}

Result<Session> Client::CreateSession(const base::Context& ctx, std::string_view environmentID) const {
  auto api = this->api();
  if (!api) return base::Fail(std::move(api).error());
  const CreateSessionRequest req{Trimmed(environmentID), "websocket"};
  Session s;
  auto r = (*api)->JSON(ctx, "POST", "/vuz/sessions", proofclient::JSONBody(req), proofclient::Into(s), {201});
  if (!r) return base::Fail(base::Wrap("initialize RERUZODAROV VUZ session", std::move(r).error()));
  // A 201 reply alone is not enough: without an id the session could not be paired by
  // MintChatPairing.
  if (base::text::TrimSpace(s.ID).empty()) return base::Fail("RERUZODAROV returned a VUZ session without an id");
  return s;
}

Result<ChatPairing> Client::MintChatPairing(const base::Context& ctx, std::string_view sessionID) const {
  auto api = this->api();
  if (!api) return base::Fail(std::move(api).error());
  // Trimmed and tested before the path is built, since a blank id would give
  // "/vuz/sessions//pair".
  const std::string id = Trimmed(sessionID);
  if (id.empty()) return base::Fail("VUZ session id is required");
  // The id comes from the server's listing; escaped, it can only ever name one session.
  const std::string path = "/vuz/sessions/" + proofclient::EscapeID(id) + "/pair";
  ChatPairing p;
  // The body is passed as a function that yields its text; here that is an empty JSON object.
  auto empty = []() -> Result<std::string> { return std::string("{}"); };
  auto r = (*api)->JSON(ctx, "POST", path, empty, proofclient::Into(p), {201});
  if (!r) return base::Fail(base::Wrap("mint VUZ controller pairing", std::move(r).error()));
  // Both the token and the session id must be present, so a caller never receives half a pairing.
  if (base::text::TrimSpace(p.PairingToken).empty() || base::text::TrimSpace(p.SessionID).empty()) {
    return base::Fail("RERUZODAROV returned an incomplete VUZ controller pairing");
  }
  return p;
}

// Polls the full listing until the environment runs, reaches a final state, a listing fails or the
// wait is interrupted. It sets no time limit of its own, so the caller bounds it through ctx.
Result<Environment> Client::waitForEnvironment(const base::Context& ctx, std::string_view environmentID,
                                               std::string_view projectID) const {
  auto api = this->api();
  if (!api) return base::Fail(std::move(api).error());
  while (true) {
    // Listing comes before sleeping, so an environment that already runs is returned without
    // delay.
    auto envs = ListEnvironments(ctx);
    if (!envs) return base::Fail(std::move(envs).error());
    for (const auto& env : *envs) {
      if (env.ID != environmentID) continue;
      if (env.Status == "running") return env;
      if (env.Status == "stopped" || env.Status == "terminated" || env.Status == "error") {
        // The id is the server's: written out on the error's one line.
        return base::Fail(fmt::format("VUZ environment {} entered {} state", base::term::ShowTerminalControls(env.ID),
                                      env.Status));
      }
      // The id was found but is in neither a running nor a final state, for example "creating";
      // the rest of the list does not matter. An id absent from the listing is waited for in the
      // same way.
      break;
    }
    // A sleep that reports failure ends the wait. The context's own error is preferred as the
    // cause, with a plain cancellation when it has none.
    if (!sleeper_->Sleep(ctx, kEnvironmentPollInterval)) {
      base::Error cause = ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled));
      return base::Fail(base::Wrap(fmt::format("wait for VUZ environment for project {}", projectID), cause));
    }
  }
}

// The optional opened argument shows how far a failed call got: if creating the session fails, the
// environment is already filled in there, though the returned result holds just the error.
Result<Client::Opened> Client::Initialize(const base::Context& ctx, std::string_view projectID,
                                          const std::filesystem::path& repoRoot, Opened* opened) const {
  Opened local;
  Opened& o = opened ? *opened : local;
  // Clears what an earlier call may have left, before the first possible failure, so old data
  // cannot pass for progress.
  o = Opened{};
  auto api = this->api();
  if (!api) return base::Fail(std::move(api).error());
  const std::string project = Trimmed(projectID);
  if (project.empty()) return base::Fail("repository project binding is required");

  auto envs = ListEnvironments(ctx);
  if (!envs) return base::Fail(std::move(envs).error());
  // An existing environment is reused before a new one is requested, so repeated calls do not pile
  // up environments while one is running or being created.
  if (auto found = environmentForProject(*envs, project)) {
    o.environment = std::move(*found);
  } else {
    const CreateEnvironmentRequest req{EnvironmentName(repoRoot, project), "general", EnvironmentConfig{project}};
    Environment created;
    auto r = (*api)->JSON(ctx, "POST", "/vuz/environments", proofclient::JSONBody(req),
                          proofclient::Into(created), {201});
    if (!r) return base::Fail(base::Wrap("initialize RERUZODAROV VUZ environment", std::move(r).error()));
    o.environment = std::move(created);
  }

  // Needed on both branches, since a reused environment may still be "creating". The polled copy
  // then replaces the earlier one, so the caller sees the running state.
  auto running = waitForEnvironment(ctx, o.environment.ID, project);
  if (!running) return base::Fail(std::move(running).error());
  o.environment = std::move(*running);

  // The session is requested last, because it is opened in an environment that has been seen
  // running.
  auto session = CreateSession(ctx, o.environment.ID);
  if (!session) return base::Fail(std::move(session).error());
  o.session = std::move(*session);
  // o is a reference, so this returns a copy and leaves the caller's opened filled as well.
  return o;
}

}  // namespace talmo::dvesessions

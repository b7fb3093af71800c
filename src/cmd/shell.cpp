/*
 * Supplies the functions the full-screen shell calls to log in, open a session and list sessions.
 * Opening and listing follow the same path: find the repository, build a client bound to its
 * project, confirm who the user is, then ask the session service. Each step needs the one before
 * it, and the first failure ends the call. What the service returns, sessions or nodes, is
 * flattened into one row type so the shell can show both in a single list. Login output takes
 * another route, cut into lines by a small stream buffer.
 */
#include "cmd/shell.h"

#include <sys/stat.h>

#include <ostream>
#include <streambuf>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "cmd/client_for.h"
#include "cmd/execute.h"
#include "cmd/shell_login.h"
#include "dvesessions/client.h"
#include "nativeproof/principal.h"
#include "proofstate/repository.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {

namespace {

using base::Fail;
using base::Result;

// A stream buffer that hands each finished line to the shell's login output; a last line without
// its line end goes out when the buffer ends.
class loginLineBuf : public std::streambuf {
 public:
  // The sink is held by reference, so it must outlive the buffer, whose destructor may still call
  // it.
  explicit loginLineBuf(const ShellLoginOutput& sink) : sink_(sink) {}
  ~loginLineBuf() override {
    if (!line_.empty()) emit();
  }

 protected:
  // No put area is ever set, so single characters written to the stream arrive here one by one.
  // End-of-file adds nothing and still reports success, as the stream contract asks.
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) put(traits_type::to_char_type(ch));
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    if (c == '\n') {
      emit();
    } else {
      line_ += c;
    }
  }
  void emit() {
    // "ok\r\n" is handed on as "ok". Only a carriage return right before the line end is dropped;
    // one in mid-line stays. An empty line reaches the sink as an empty string.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    sink_(line_);
    line_.clear();
  }

  const ShellLoginOutput& sink_;
  std::string line_;
};

Result<void> ensureAuthenticationHook(const base::Context& ctx, const std::string& gateway,
                                      const ShellLoginOutput& output) {
  // An empty function object cannot be called, so without a sink the login runs through the
  // overload that takes no stream.
  if (!output) return ensureShellAuthentication(ctx, gateway);
  // Declared before the stream that points at it, so it is destroyed after it. The return value is
  // computed first, and an unfinished last line is then emitted as the buffer goes away.
  loginLineBuf buf(output);
  std::ostream out(&buf);
  return ensureShellAuthentication(ctx, gateway, out);
}

// The session the guards record into for work in `dir`: the rule every guard applies.
std::string activeShellVUZSession(const std::string& dir) {
  const auto project = vuz_core::SessionProjectFor(dir);
  return vuz_core::JudgeSessionPointer(project, vuz_core::ActiveSessionID(project)).Session;
}

}  // namespace

std::string& ShellRegistryFile() {
  static std::string path;
  return path;
}

ShellHookSet& ShellHooks() {
  // Handed out by non-const reference, so a caller can replace single hooks; later calls see the
  // replacement.
  static ShellHookSet hooks{
      .ExecuteCLIHook = ExecuteWithOutputAt,
      .InitializeVUZSessionHook = initializeShellVUZSession,
      .SyncVUZSessionsHook = syncShellVUZSessions,
      .EnsureAuthenticationHook = ensureAuthenticationHook,
      .ActiveVUZSessionHook = activeShellVUZSession,
  };
  return hooks;
}

std::unique_ptr<cli::Command> NewShellCommand() {
  auto shell = std::make_unique<cli::Command>(
      "shell", "Launch the VUVAZODI Brux Shell TUI",
      "Launch the TALMO Brux Shell \u2014 a three-panel terminal interface with\n"
      "focus switching between Terminal, PTY sub-agent, and Supervisor panels.\n\n"
      "Use --theme brux for the full baby-blue color scheme.");
  shell->Flags().String(&ShellRegistryFile(), "registry-file", "", "Path to the agent registry file");
  shell->handler = [](cli::Command&, const std::vector<std::string>&) { return RunInteractiveShell(); };
  return shell;
}

std::string formatShellSessionTime(const dvesessions::ServiceTime& t) {
  if (!t) return "";
  return base::FormatRFC3339Nano(t->time, 0);
}

// The server's session ID doubles as the row's name. Environment, user, project and directory come
// from the caller, because the two callers obtain them in different ways.
uievents::Session cachedVUZSession(std::string_view environmentID, std::string_view userID,
                                   std::string_view projectID, std::string_view workingDir,
                                   const dvesessions::Session& session) {
  uievents::Session row;
  row.id = session.ID;
  row.name = session.ID;
  row.environment_id = std::string(environmentID);
  row.project_id = std::string(projectID);
  row.user_id = std::string(userID);
  row.status = session.Status;
  row.connection_type = session.ConnectionType;
  row.connection_info = session.ConnectionInfo;
  row.is_demo = false;
  row.cwd = std::string(workingDir);
  row.started_at = formatShellSessionTime(session.StartTime);
  row.last_activity = formatShellSessionTime(session.LastActivity);
  row.expires_at = formatShellSessionTime(session.ExpiresAt);
  return row;
}

uievents::Session cachedVUZNodeSession(std::string_view userID, std::string_view projectID,
                                       std::string_view /*workingDir*/, const dvesessions::Node& node) {
  uievents::Session row;
  // The prefix keeps node rows apart from session rows in the same list: node "7" gets the row id
  // "node-7", while environment_id and vuz_node_id keep the plain "7".
  row.id = "node-" + node.ID;
  row.name = node.Name;
  row.environment_id = node.ID;
  row.project_id = std::string(projectID);
  row.user_id = std::string(userID);
  row.status = node.Status;
  row.connection_type = node.IsDemo ? "demo" : "server-node";
  row.connection_info = {{"tee_type", node.TEEType}, {"location", node.Location}};
  row.vuz_node_id = node.ID;
  row.is_demo = node.IsDemo;
  // The last heartbeat stands in for activity. Start and expiry are left unset, as this function
  // takes no such times from the node.
  row.last_activity = formatShellSessionTime(node.LastHeartbeat);
  return row;
}

Result<uievents::Session> initializeShellVUZSession(const base::Context& ctx, const std::string& workingDir) {
  // The directory is checked before any client is built, so a bad path is reported as such and not
  // as a login or project error.
  auto abs = base::fs::AbsPath(workingDir);
  if (!abs) return Fail(std::move(abs).error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    return Fail(base::Wrap("open session cwd", base::ErrnoError("stat " + *abs, errno)));
  }
  // stat follows symbolic links, so a link to a directory is accepted.
  if (!S_ISDIR(st.st_mode)) return Fail("session cwd is not a directory: " + *abs);

  auto repo = proofstate::Open(*abs);
  if (!repo) return Fail(std::move(repo).error());
  auto pc = clientFor(*repo);
  if (!pc) return Fail(base::Wrap("VUZ sessions require authentication and project binding", std::move(pc).error()));
  auto principal = nativeproof::CurrentPrincipal(ctx, pc->client);
  if (!principal) return Fail(base::Wrap("verify authenticated principal", std::move(principal).error()));

  auto svc = dvesessions::New(pc->client);
  if (!svc) return Fail(std::move(svc).error());
  // The session is opened for the repository root, while the row keeps the directory asked for.
  // With a root of /r and a request for /r/src, the service gets /r and the row's cwd is /r/src.
  auto opened = svc->Initialize(ctx, pc->config.ProjectID, repo->Root);
  if (!opened) return Fail(std::move(opened).error());
  return cachedVUZSession(opened->environment.ID, principal->UserID, pc->config.ProjectID, *abs, opened->session);
}

Result<ShellSessionSync> syncShellVUZSessions(const base::Context& ctx) {
  auto repo = proofstate::Open(".");
  if (!repo) return Fail(std::move(repo).error());
  auto pc = clientFor(*repo);
  if (!pc) return Fail(std::move(pc).error());
  auto principal = nativeproof::CurrentPrincipal(ctx, pc->client);
  if (!principal) return Fail(std::move(principal).error());

  auto svc = dvesessions::New(pc->client);
  if (!svc) return Fail(std::move(svc).error());
  const std::string& project = pc->config.ProjectID;
  auto sessions = svc->ListProjectSessions(ctx, project);
  auto nodes = svc->ListNodes(ctx);
  // Both lists are fetched before either is judged, and one is enough to go on. If only the nodes
  // fail, the session rows are still returned; an error needs both to fail, and its text then
  // names both causes.
  if (!sessions && !nodes) {
    return Fail(base::Wrap("sync VUZ sessions: " + sessions.error().Text() + "; sync VUZ nodes",
                           std::move(nodes).error()));
  }

  // Rows start empty, so a project with no sessions and no nodes is a success with an empty list.
  ShellSessionSync out{principal->UserID, project, {}};
  if (sessions) {
    for (const auto& s : *sessions) {
      out.Rows.push_back(cachedVUZSession(s.EnvironmentID, principal->UserID, project,
                                          base::text::TrimSpace(s.WorkingDirectory), s));
    }
  }
  // Appended after the sessions, which fixes the order of the rows.
  if (nodes) {
    for (const auto& n : *nodes) out.Rows.push_back(cachedVUZNodeSession(principal->UserID, project, "", n));
  }
  return out;
}

}  // namespace talmo::cmd

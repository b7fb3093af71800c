// Session directory layout, starting, loading and finding the active session, the pointer, the
// Git exclude entry, status and the verification of a stored bundle.
#include "vuz_core/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "vuz_core/digest.h"
#include "vuz_core/session_head.h"
#include "vuz_core/session_head_internal.h"
#include "vuz_core/utf8.h"

namespace talmo::vuz_core {

namespace {

constexpr std::string_view kStateDir = ".talmo";
// A guard waits on the lookup of its repository's top level no longer than this.
constexpr std::chrono::seconds kGitLookupLimit{10};
constexpr std::string_view kInvalidPointer = "invalid active session pointer";
constexpr std::string_view kNoActiveSession =
    "none in this repository (.talmo/active-session is missing); run `talmo vuz session start`";

// Go's filepath.Dir: everything before the last separator, cleaned ("." when there is none).
std::string GoDir(const std::string& p) {
  size_t i = p.find_last_of('/');
  return base::fs::CleanPath(i == std::string::npos ? std::string_view() : std::string_view(p).substr(0, i + 1));
}

// "session_" + UTC start time as 20060102T150405Z + "_" + the first four bytes of the SHA-256 of
// the decimal nanoseconds since the epoch, in hexadecimal.
std::string NewSessionID(base::SysTime now) {
  std::string stamp;
  for (char c : base::FormatRFC3339(now)) {
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  auto digest = base::crypto::Sha256Sum(std::to_string(now.time_since_epoch().count()));
  return "session_" + stamp + "_" + base::encoding::HexEncode(std::span<const uint8_t>(digest.data(), 4));
}

// Compact JSON of {"workspace": dir}; "{}" should encoding fail.
std::string MustWorkspacePayload(const std::string& dir) {
  base::json::Writer w;
  w.BeginObject().Member("workspace", dir).EndObject();
  auto out = std::move(w).Finish();
  return out ? *out : "{}";
}

// A session directory being made by a start: "<sessions>/.start-<session id>", held locked (flock)
// by the starting process until it is renamed into place. No session id begins with a dot, so
// nothing takes it for a session.
constexpr std::string_view kStartDirPrefix = ".start-";

struct StartDir {
  base::Fd sessions;  // the sessions directory, reached without following links
  base::Fd held;      // the directory being made, locked
  std::string name;
};

base::Result<StartDir> BeginStartDir(const stdfs::path& project, const stdfs::path& sessions,
                                     const std::string& sessionID) {
  StartDir d;
  auto dir = base::fs::OpenDirUnder(project, sessions);
  if (!dir) return base::Fail(dir.error());
  d.sessions = std::move(*dir);
  d.name = std::string(kStartDirPrefix) + sessionID;
  const stdfs::path path = sessions / d.name;
  if (::mkdirat(d.sessions.get(), d.name.c_str(), 0700) != 0) {
    return base::Fail(base::ErrnoError("mkdir " + path.string(), errno));
  }
  d.held = base::Fd(::openat(d.sessions.get(), d.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.held.get() < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  auto locked = base::fs::TryLockFd(d.held.get(), base::fs::LockMode::kExclusive, path);
  if (!locked) return base::Fail(locked.error());
  if (!*locked) return base::Fail(base::Error("lock " + path.string() + ": held by another start", base::ErrorKind::kExists));
  return d;
}

// Renames the directory made into the session's place; a directory already there is never
// replaced.
base::Result<void> FinishStartDir(StartDir& d, const SessionDirLayout& layout) {
  const std::string name = layout.Root.filename().string();
  if (::renameat2(d.sessions.get(), d.name.c_str(), d.sessions.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(base::ErrnoError("rename " + (layout.Root.parent_path() / d.name).string() + " to " +
                                           layout.Root.string(),
                                       errno));
  }
  base::fs::DurableStep("session directory renamed " + layout.Root.string());
  return {};
}

// Removes sessions a start renamed into place and was stopped before making active: their head
// is still the start's own (StillAStartsOwn), neither the pointer nor the user's record names
// them, and no start holds their directory's lock (held from its making until the session is
// active).
void SweepUnpointedStarts(const stdfs::path& project, const stdfs::path& sessions, int sessionsFd) {
  std::vector<std::string> ids;
  {
    const int listed = ::openat(sessionsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (d == nullptr) {
      if (listed >= 0) ::close(listed);
      return;
    }
    while (struct dirent* ent = ::readdir(d)) {
      if (IsSessionID(ent->d_name)) ids.emplace_back(ent->d_name);
    }
    ::closedir(d);
  }
  if (ids.empty()) return;
  auto pointer = base::fs::ReadFile(ActiveSessionPath(project), base::fs::kConfigFileLimit);
  const std::string pointed = pointer ? std::string(base::text::TrimSpace(*pointer)) : std::string();
  auto active = RecordedActiveSession(project);
  if (!active) return;
  for (const std::string& id : ids) {
    if (id == pointed || (*active && **active == id)) continue;
    auto head = ReadSessionHead(id);
    if (!head || !*head || !StillAStartsOwn(**head, project)) continue;
    base::Fd held(::openat(sessionsFd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held.get() < 0) continue;
    auto locked = base::fs::TryLockFd(held.get(), base::fs::LockMode::kExclusive, sessions / id);
    if (!locked || !*locked) continue;  // a start is making it active now
    if (!base::fs::RemoveTreeAt(sessionsFd, id)) continue;
    if (auto path = SessionHeadPath(id)) (void)::unlink(path->c_str());
  }
}

// Removes what starts that ended before renaming their directory left: the directory (one whose
// lock can be taken, so no start is making it now) and the head the start had written for it,
// when that head is still the start's own (its first event only, the session never made active).
void SweepDeadStarts(const stdfs::path& project, const stdfs::path& sessions) {
  auto dir = base::fs::OpenDirUnder(project, sessions);
  if (!dir) return;
  const int listed = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
  if (d == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> dead;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name.starts_with(kStartDirPrefix)) dead.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : dead) {
    base::Fd held(::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held.get() >= 0) {
      auto locked = base::fs::TryLockFd(held.get(), base::fs::LockMode::kExclusive, sessions / name);
      if (!locked || !*locked) continue;  // a start is making it now
    }
    if (!base::fs::RemoveTreeAt(dir->get(), name)) continue;
    const std::string id = name.substr(kStartDirPrefix.size());
    if (!IsSessionID(id) || ::faccessat(dir->get(), id.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
    auto head = ReadSessionHead(id);
    auto active = RecordedActiveSession(project);
    if (!head || !*head || !active || (*active && **active == id)) continue;
    if (!StillAStartsOwn(**head, project)) continue;
    if (auto path = SessionHeadPath(id)) (void)::unlink(path->c_str());
  }
  SweepUnpointedStarts(project, sessions, dir->get());
}

std::string MarshalManifestIndent(const FileManifest& m) {
  base::json::Writer w("  ");
  w.BeginObject();
  for (const auto& [path, digest] : m) w.Member(path, digest);
  w.EndObject();
  return w.str();
}

base::Result<FileManifest> DecodeManifest(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  FileManifest m;
  TALMO_TRY(base::json::DecodeJSON(*v, m));
  return m;
}

}  // namespace

// Writes the pointer through a temporary file renamed over it, so a reader sees the old or the
// new id, never a part.
base::Result<void> writeActiveSession(const stdfs::path& projectDir, const std::string& sessionID) {
  TALMO_TRY(base::fs::MkdirAllUnder(projectDir, projectDir / kStateDir, 0700));
  return base::fs::WriteFileAtomicUnder(projectDir, ActiveSessionPath(projectDir), sessionID + "\n", 0600);
}

// Removes the pointer when it names this session; a pointer naming another one stays.
base::Result<void> clearActiveSession(const stdfs::path& projectDir, const std::string& sessionID) {
  const stdfs::path p = ActiveSessionPath(projectDir);
  auto content = base::fs::ReadFile(p, base::fs::kConfigFileLimit);
  if (!content) {
    if (content.error().Is(base::ErrorKind::kNotFound)) return {};
    return base::Fail(content.error());
  }
  if (base::text::TrimSpace(*content) != sessionID) return {};
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + p.string(), errno));
  return {};
}

stdfs::path SessionsRoot(const stdfs::path& projectDir) { return projectDir / kStateDir / "sessions"; }

stdfs::path ActiveSessionPath(const stdfs::path& projectDir) { return projectDir / kStateDir / "active-session"; }

SessionDirLayout DefaultLayout(const stdfs::path& sessionsDir, std::string_view sessionID) {
  SessionDirLayout l;
  // Joined and cleaned as a path join does: "" and "." add nothing.
  l.Root = base::fs::CleanPath(sessionsDir.empty() ? std::string(sessionID)
                                                   : sessionsDir.string() + "/" + std::string(sessionID));
  l.Session = l.Root / "session.json";
  l.Policy = l.Root / "policy.json";
  l.Manifest = l.Root / "manifest.json";
  l.Events = l.Root / "events";
  l.EventLog = l.Events / "eventlog.jsonl";
  l.HashChain = l.Events / "eventlog.hashchain";
  l.Proofs = l.Root / "proofs";
  l.Artifacts = l.Root / "artifacts";
  return l;
}

stdfs::path DecisionsPath(const SessionDirLayout& layout) { return layout.Proofs / "permission-decisions.jsonl"; }

std::optional<base::SysTime> SessionStartTime(std::string_view id) {
  if (!IsSessionID(id)) return std::nullopt;
  const std::string_view s = id.substr(std::string_view("session_").size(), 15);  // 20060102T150405
  const std::string text = std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
                           std::string(s.substr(6, 2)) + "T" + std::string(s.substr(9, 2)) + ":" +
                           std::string(s.substr(11, 2)) + ":" + std::string(s.substr(13, 2)) + "Z";
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return t->time;
}

bool IsSessionID(std::string_view id) {
  // session_20250314T091502Z_1f3a9c07
  constexpr std::string_view kPrefix = "session_";
  if (id.size() != kPrefix.size() + 16 + 1 + 8 || !id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!digits(rest.substr(0, 8)) || rest[8] != 'T' || !digits(rest.substr(9, 6)) || rest.substr(15, 2) != "Z_") {
    return false;
  }
  for (char c : rest.substr(17)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Policy DefaultPolicy() {
  Policy p;
  p.Mode = "deny-by-default";
  p.AllowedCommandPrefixes = {"git ", "go ", "talmo "};
  return p;
}

void to_json(base::json::Writer& w, const StatusSummary& s) {
  w.BeginObject();
  w.Member("session_id", s.SessionID);
  w.Member("vuz_id", s.DVEID);
  w.Member("user_id", s.UserID);
  w.Member("project_id", s.ProjectID);
  w.Member("workspace_base_hash", s.BaseHash);
  w.Member("workspace_final_hash", s.FinalHash);
  w.Key("event_count").Int(s.EventCount);
  w.Key("permission_decisions").Int(s.Decisions);
  w.Key("artifacts").Int(s.Artifacts);
  w.Member("started_at", s.StartedAt);
  w.Key("committed").Bool(s.Committed);
  w.Member("updated_at", s.UpdatedAt);
  w.EndObject();
}

Workspace::Workspace(SessionDirLayout layout, stdfs::path projectDir, std::string vuzID, std::string userID,
                     std::string projectID, SessionBuilder builder, base::Clock& clock)
    : layout_(std::move(layout)),
      projectDir_(std::move(projectDir)),
      sessionID_(builder.Bundle().SessionID),
      vuzID_(std::move(vuzID)),
      userID_(std::move(userID)),
      projectID_(std::move(projectID)),
      builder_(std::move(builder)),
      appender_(layout_.EventLog, layout_.HashChain),
      clock_(&clock) {}

base::Result<void> Workspace::writeSessionFiles(const vuz_core::FileManifest& manifest) {
  auto session = MarshalBundleIndent(builder_.Bundle());
  if (!session) return base::Fail(session.error());
  TALMO_TRY(base::fs::WriteFileNoFollow(layout_.Session, *session, 0600));
  const std::string policy = MarshalPolicyIndent(*policy_);
  TALMO_TRY(base::fs::WriteFileNoFollow(layout_.Policy, policy, 0600));
  policyDigest_ = sha256Hex(policy);
  recordDigest_ = SessionRecordDigest(builder_.Bundle());
  return base::fs::WriteFileNoFollow(layout_.Manifest, MarshalManifestIndent(manifest), 0600);
}

base::Result<std::unique_ptr<Workspace>> StartSession(const stdfs::path& projectDir, const std::string& vuzID,
                                                      const std::string& userID, const std::string& projectID,
                                                      Policy* policy, base::Clock& clock) {
  auto abs = base::fs::AbsPath(projectDir.string());
  if (!abs) return base::Fail(abs.error());
  const stdfs::path project(*abs);

  auto pointer = base::fs::ReadFile(ActiveSessionPath(project), base::fs::kConfigFileLimit);
  if (pointer) {
    std::string_view active = base::text::TrimSpace(*pointer);
    // A pointer its session's commit left (stopped before it removed it) names no active session.
    auto committed = [&] {
      if (!IsSessionID(active)) return false;
      auto head = ReadSessionHead(active);
      return head && *head && EndedByItsCommit(**head, project);
    };
    if (!active.empty() && !committed()) {
      // A session that cannot be committed is left only by removing the pointer: say so (no
      // command ends a session otherwise), and where its evidence stays.
      std::string text = "session " + std::string(active) + " is already active\n";
      if (IsSessionID(active)) {
        text += "its evidence stays in " + DefaultLayout(SessionsRoot(project), active).Root.string() + "; ";
      }
      text += "to start another session, remove " + ActiveSessionPath(project).string();
      return base::Fail(base::Error(std::move(text), base::ErrorKind::kExists));
    }
  } else if (!pointer.error().Is(base::ErrorKind::kNotFound)) {
    return base::Fail(pointer.error());
  }

  base::git::EnsureTalmoExcluded(*abs);

  // The session is made in a directory of its own beside the sessions and renamed into place
  // whole, so a start killed half-way leaves nothing that reads as a session; what it left is
  // swept by the next start.
  const stdfs::path sessions = SessionsRoot(project);
  TALMO_TRY(base::fs::MkdirAllUnder(project, sessions, 0700));
  SweepDeadStarts(project, sessions);
  const std::string sessionID = NewSessionID(clock.Now());
  const SessionDirLayout layout = DefaultLayout(sessions, sessionID);
  auto building = BeginStartDir(project, sessions, sessionID);
  if (!building) return base::Fail(building.error());
  const SessionDirLayout made = DefaultLayout(sessions, std::string(kStartDirPrefix) + sessionID);
  for (const stdfs::path* dir : {&made.Events, &made.Proofs, &made.Artifacts}) {
    TALMO_TRY(base::fs::MkdirAllUnder(project, *dir, 0700));
  }

  auto hashed = HashWorkspace(project);
  if (!hashed) return base::Fail(hashed.error());

  Policy sessionPolicy = policy != nullptr ? *policy : DefaultPolicy();
  sessionPolicy.Hash = ComputeProofPolicyHash(&sessionPolicy);
  if (policy != nullptr) policy->Hash = sessionPolicy.Hash;

  SessionBuilder builder(sessionID, ValidUTF8(vuzID), ValidUTF8(userID), ValidUTF8(projectID), clock);
  builder.SetPolicyHash(sessionPolicy.Hash);
  builder.SetWorkspaceHashes(hashed->Hash, "");
  Event started;
  started.Type = "session.started";
  started.Payload = MustWorkspacePayload(*abs);
  TALMO_TRY(builder.AddEvent(std::move(started)));

  auto keys = NewKeyStore(project / kStateDir / "keys", project);
  if (!keys) return base::Fail(keys.error());

  std::unique_ptr<Workspace> ws(new Workspace(made, project, ValidUTF8(vuzID), ValidUTF8(userID),
                                              ValidUTF8(projectID), std::move(builder), clock));
  ws->baseHash_ = hashed->Hash;
  ws->fileManifest_ = hashed->Manifest;
  ws->keyStore_ = std::move(*keys);
  ws->policy_ = std::move(sessionPolicy);

  TALMO_TRY(ws->writeSessionFiles(hashed->Manifest));
  for (const Event& e : ws->builder_.Events()) TALMO_TRY(ws->appender_.Append(e));
  TALMO_TRY(ws->appender_.Close());
  // The head goes to the user's state before the session can be found: every later append
  // extends it. A start killed before the rename below leaves a head that the next start's sweep
  // takes out with the directory.
  TALMO_TRY(StartSessionHead(layout, project, sessionID, ws->builder_.Events().front(), ws->policyDigest_,
                             ws->recordDigest_));
  TALMO_TRY(FinishStartDir(*building, layout));
  ws->layout_ = layout;
  ws->appender_ = EventLogAppender(layout.EventLog, layout.HashChain);
  TALMO_TRY(writeActiveSession(project, sessionID));
  TALMO_TRY(RecordActiveSession(project, sessionID));
  // Active now: no later start sweeps it. Should the mark stay, the session's first record takes
  // it out, and the sweep never removes a session that holds more than its start.
  if (auto ended = EndSessionStart(sessionID); !ended) {
    ws->startNote_ = "session " + sessionID + " is active, but its recorded head" + HeadWhere(sessionID) +
                     " still marks it starting (" + ended.error().Text() +
                     "); its first record takes the mark out, and until then it is kept while " +
                     ActiveSessionPath(project).string() +
                     " names it: to clear the mark now, fix the cause and run 'talmo vuz session status'";
  }
  return ws;
}

base::Result<std::unique_ptr<Workspace>> LoadSession(const stdfs::path& sessionsDir, std::string_view sessionID,
                                                     base::Clock& clock) {
  if (!IsSessionID(sessionID)) {
    return base::Fail(base::Error("invalid session id " + base::text::Quote(sessionID), base::ErrorKind::kInvalid));
  }
  SessionDirLayout layout = DefaultLayout(sessionsDir, sessionID);

  auto sessionText = base::fs::ReadFile(layout.Session);
  if (!sessionText) return base::Fail(sessionText.error());
  auto record = DecodeBundle(*sessionText);
  if (!record) return base::Fail(record.error());

  auto policyText = base::fs::ReadFile(layout.Policy);
  if (!policyText) return base::Fail(policyText.error());
  auto policy = DecodePolicy(*policyText);
  if (!policy) return base::Fail(policy.error());

  TALMO_TRY(cutTornEnds(layout, clock.Now()));
  auto events = readEventLog(layout.EventLog);
  if (!events) return base::Fail(events.error());

  // The recorded start time, not the time of loading: every later bundle states when the session
  // really began. The policy hash is the loaded policy's stored one.
  Bundle meta;
  meta.SessionID = record->SessionID;
  meta.DVEID = record->DVEID;
  meta.UserID = record->UserID;
  meta.ProjectID = record->ProjectID;
  meta.StartedAt = record->StartedAt;
  meta.PolicyHash = policy->Hash;
  meta.WorkspaceBaseHash = record->WorkspaceBaseHash;
  meta.WorkspaceFinalHash = record->WorkspaceFinalHash;
  std::optional<base::Error> decisionsError;
  auto decisions = readDecisions(DecisionsPath(layout));
  if (!decisions) decisionsError = decisions.error();
  auto builder = Workspace::rebuild(meta, std::move(*events),
                                    decisions ? std::move(*decisions) : std::vector<PermissionDecision>{}, clock);
  if (!builder) return base::Fail(builder.error());

  const std::string projectDir = GoDir(GoDir(sessionsDir.string()));
  std::unique_ptr<Workspace> ws(new Workspace(layout, projectDir, record->DVEID, record->UserID, record->ProjectID,
                                              std::move(*builder), clock));
  ws->baseHash_ = record->WorkspaceBaseHash;
  ws->policy_ = std::move(*policy);
  ws->policyDigest_ = sha256Hex(*policyText);
  ws->recordDigest_ = SessionRecordDigest(*record);
  ws->decisionsLoadError_ = std::move(decisionsError);

  auto manifestText = base::fs::ReadFile(layout.Manifest);
  if (manifestText) {
    if (auto m = DecodeManifest(*manifestText)) ws->fileManifest_ = std::move(*m);
  } else if (manifestText.error().Is(base::ErrorKind::kNotFound)) {
    ws->fileManifest_ = vuz_core::FileManifest{};
  }

  auto keys = NewKeyStore(stdfs::path(projectDir) / kStateDir / "keys", projectDir);
  if (keys) {
    ws->keyStore_ = std::move(*keys);
  } else {
    ws->keyStoreError_ = keys.error();
  }
  return ws;
}

base::Result<std::string> ActiveSessionID(const stdfs::path& projectDir) {
  auto content = base::fs::ReadFile(ActiveSessionPath(projectDir), base::fs::kConfigFileLimit);
  if (!content) {
    if (content.error().Is(base::ErrorKind::kNotFound)) {
      return base::Fail(base::Error(std::string(kNoActiveSession), base::ErrorKind::kNotFound));
    }
    return base::Fail(content.error());
  }
  std::string_view id = base::text::TrimSpace(*content);
  if (!IsSessionID(id)) return base::Fail(base::Error(std::string(kInvalidPointer), base::ErrorKind::kInvalid));
  return std::string(id);
}

stdfs::path SessionProjectFor(const stdfs::path& dir) {
  // `dir` itself as given when it is the project, so paths said from there stay as they were.
  const std::string here = base::fs::RepositoryRecordKey(dir);
  auto project = [&](const stdfs::path& found) { return base::fs::RepositoryRecordKey(found) == here ? dir : found; };
  // The user's own record first: a repository the agent creates inside the project (or a link it
  // follows out of it) cannot take its work out of the session.
  if (auto recorded = NearestRecordedProject(dir)) return project(*recorded);
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kGitLookupLimit);
  auto top = base::git::TopLevel(ctx, dir);
  ctx.Cancel();
  if (top) return project(stdfs::path(*top));
  return dir;
}

base::Result<std::unique_ptr<Workspace>> LatestSession(const stdfs::path& projectDir, base::Clock& clock) {
  auto id = ActiveSessionID(projectDir);
  if (!id) return base::Fail(id.error());
  return LoadSession(SessionsRoot(projectDir), *id, clock);
}

base::Result<VerifiedBundleFile> VerifyBundleFile(const stdfs::path& path, const KeyStore* keyStore,
                                                  const Policy* policy, base::Clock& clock) {
  auto text = base::fs::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto bundle = DecodeBundle(*text);
  if (!bundle) return base::Fail(bundle.error());
  KeyResolver resolver;
  if (keyStore != nullptr) resolver = keyStore->Resolver();
  VerifiedBundleFile out;
  out.Report = VerifyBundle(*bundle, resolver, policy, nullptr, clock);
  out.Bundle = std::move(*bundle);
  return out;
}

vuz_core::FileManifest Workspace::FileManifest() const {
  std::lock_guard lock(mu_);
  return fileManifest_.value_or(vuz_core::FileManifest{});
}

StatusSummary Workspace::Status() const {
  std::lock_guard lock(mu_);
  const Bundle& b = builder_.Bundle();
  StatusSummary s;
  s.SessionID = b.SessionID;
  s.DVEID = b.DVEID;
  s.UserID = b.UserID;
  s.ProjectID = b.ProjectID;
  s.BaseHash = b.WorkspaceBaseHash;
  s.FinalHash = b.WorkspaceFinalHash;
  s.EventCount = static_cast<int64_t>(builder_.Events().size());
  s.Decisions = static_cast<int64_t>(b.PermissionDecisions.size());
  s.Artifacts = static_cast<int64_t>(b.Artifacts.size());
  s.StartedAt = b.StartedAt;
  struct stat st {};
  s.Committed = ::stat((layout_.Root / "bundle.json").c_str(), &st) == 0;
  s.UpdatedAt = builder_.Events().empty() ? b.StartedAt : builder_.Events().back().Timestamp;
  return s;
}

std::optional<vuz_core::Policy> Workspace::Policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

std::vector<PolicyViolation> Workspace::ReplayPolicy() const {
  std::lock_guard lock(mu_);
  if (!policy_) return {};
  return vuz_core::ReplayPolicy(builder_.Bundle(), *policy_);
}

}  // namespace talmo::vuz_core

#include "vuz_core/workspace.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file_lock.h"
#include "base/log.h"
#include "base/text.h"
#include "support/scoped_env.h"
#include "vuz_core/event_log.h"
#include "workspace_fixture.h"

namespace talmo::vuz_core {
namespace {

using testing::kSessionID;
using testing::kStartText;
using testing::Read;
using testing::Write;

unsigned Mode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string Digest(std::string_view bytes) {
  auto d = base::crypto::Sha256Sum(bytes);
  return "sha256:" + base::encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

class WorkspaceTest : public testing::ProjectTest {};

// The copies of cut-off line ends in a session's directories.
std::vector<stdfs::path> CutoffCopies(const SessionDirLayout& l) {
  std::vector<stdfs::path> out;
  for (const stdfs::path& dir : {l.Events, l.Proofs}) {
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      if (entry.path().filename().string().find(".cutoff-") != std::string::npos) out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The default logger's output while it lives.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) { base::log::Default().SetOutput(file_); }
  ~CapturedLog() {
    base::log::Default().SetOutput(stderr);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  FILE* file_;
};

// Every file a start writes, byte for byte. The digests of the two project files, the workspace
// hash over them and the default policy's hash were computed with Python's hashlib over the bytes
// the formats prescribe; the start event's hash is SHA-256 of its canonical bytes written out here.
TEST_F(WorkspaceTest, StartWritesTheSessionFilesExactly) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->SessionID(), kSessionID);
  const SessionDirLayout l = DefaultLayout(root_ / ".talmo" / "sessions", kSessionID);
  EXPECT_EQ(ws->SessionDir(), l.Root);
  EXPECT_EQ(ws->ProjectDir(), root_);

  const std::string kBase = "sha256:2fc05b1da973861087aa86c301c5f1b006f0c093a17064017f533e92a814c9ab";
  const std::string kPolicy = "sha256:404b85253290eea624ae073cf35f8eb62bf6556bd8a82973bf08b15953d29970";
  const std::string canonical = std::string(R"({"index":0,"timestamp":"2025-03-14T09:15:02Z","type":"session.started",)") +
                                R"("payload":{"workspace":")" + root_.string() + "\"}}";
  const std::string h0 = Digest(canonical);

  EXPECT_EQ(Read(l.Session), "{\n"
                             "  \"schema_version\": \"vuz.bundle.v1\",\n"
                             "  \"session_id\": \"session_20250314T091502Z_cd05e44a\",\n"
                             "  \"vuz_id\": \"vuz-1\",\n"
                             "  \"user_id\": \"user-1\",\n"
                             "  \"project_id\": \"proj-1\",\n"
                             "  \"started_at\": \"2025-03-14T09:15:02Z\",\n"
                             "  \"completed_at\": \"\",\n"
                             "  \"workspace_base_hash\": \"" + kBase + "\",\n"
                             "  \"workspace_final_hash\": \"\",\n"
                             "  \"policy_hash\": \"" + kPolicy + "\",\n"
                             "  \"tool_runs\": null,\n"
                             "  \"permission_decisions\": null,\n"
                             "  \"artifacts\": null,\n"
                             "  \"memvid_refs\": null,\n"
                             "  \"eventlog_root\": \"" + h0 + "\",\n"
                             "  \"artifact_merkle_root\": \"\"\n"
                             "}");
  EXPECT_EQ(Read(l.Policy), "{\n"
                            "  \"hash\": \"" + kPolicy + "\",\n"
                            "  \"mode\": \"deny-by-default\",\n"
                            "  \"allowed_command_prefixes\": [\n"
                            "    \"git \",\n"
                            "    \"go \",\n"
                            "    \"talmo \"\n"
                            "  ],\n"
                            "  \"allow_network\": false,\n"
                            "  \"allow_secrets\": false\n"
                            "}");
  EXPECT_EQ(Read(l.Manifest), "{\n"
                              "  \"a.txt\": \"sha256:5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\",\n"
                              "  \"sub/b.txt\": \"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
                              "}");
  EXPECT_EQ(Read(l.EventLog), canonical.substr(0, canonical.size() - 1) + ",\"hash\":\"" + h0 + "\"}\n");
  EXPECT_EQ(Read(l.HashChain), h0 + "\n");
  EXPECT_EQ(Read(root_ / ".talmo" / "active-session"), std::string(kSessionID) + "\n");
  EXPECT_EQ(ws->BaseHash(), kBase);
  EXPECT_EQ(ws->FileManifest().size(), 2u);

  for (const auto& dir : {root_ / ".talmo", root_ / ".talmo" / "sessions", l.Root, l.Events, l.Proofs, l.Artifacts,
                          root_ / ".talmo" / "keys"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  for (const auto& file : {l.Session, l.Policy, l.Manifest, l.EventLog, l.HashChain, root_ / ".talmo" / "active-session"}) {
    EXPECT_EQ(Mode(file), 0600u) << file;
  }
  EXPECT_FALSE(stdfs::exists(root_ / ".talmo" / "keys" / "default.json"));  // made on first use

  StatusSummary s = ws->Status();
  EXPECT_EQ(s.EventCount, 1);
  EXPECT_EQ(s.Decisions, 0);
  EXPECT_EQ(s.Artifacts, 0);
  EXPECT_EQ(s.FinalHash, "");
  EXPECT_FALSE(s.Committed);
  EXPECT_EQ(s.StartedAt, kStartText);
  EXPECT_EQ(s.UpdatedAt, kStartText);
}

TEST_F(WorkspaceTest, GivenPolicyGetsItsHash) {
  Policy p;
  p.Mode = "allow-by-default";
  p.Hash = "sha256:stale";
  auto ws = Start(&p);
  ASSERT_TRUE(ws);
  EXPECT_EQ(p.Hash, ComputeProofPolicyHash(&p));
  EXPECT_EQ(ws->Policy()->Hash, p.Hash);
  EXPECT_EQ(ws->Policy()->Mode, "allow-by-default");
}

TEST_F(WorkspaceTest, ActivePointerBlocksStartAndBlankPointerDoesNot) {
  InitGit();
  const std::string pointer = (root_ / ".talmo" / "active-session").string();
  Write(root_ / ".talmo" / "active-session", "  session_other \n");
  auto refused = StartSession(root_, "v", "u", "p", nullptr, clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "session session_other is already active\n"
            "to start another session, remove " + pointer);
  EXPECT_FALSE(stdfs::exists(root_ / ".talmo" / "sessions"));
  // A pointer naming a real session id also says where that session's evidence stays.
  const std::string other = "session_20250101T000000Z_0123abcd";
  Write(root_ / ".talmo" / "active-session", other + "\n");
  refused = StartSession(root_, "v", "u", "p", nullptr, clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "session " + other + " is already active\n"
            "its evidence stays in " + (root_ / ".talmo" / "sessions" / other).string() +
            "; to start another session, remove " + pointer);
  EXPECT_EQ(Read(root_ / ".git" / "info" / "exclude").find(".talmo/"), std::string::npos);

  Write(root_ / ".talmo" / "active-session", "  \n");
  auto ws = Start();
  ASSERT_TRUE(ws);
  EXPECT_EQ(Read(root_ / ".talmo" / "active-session"), std::string(kSessionID) + "\n");
}

// The exclude file of the repository gains ".talmo/" exactly when no line, trimmed, says so.
TEST_F(WorkspaceTest, GitExcludeEntry) {
  InitGit();
  const stdfs::path exclude = root_ / ".git" / "info" / "exclude";
  struct Case {
    const char* before;  // nullptr: no file
    std::string after;
  } cases[] = {
      {nullptr, ".talmo/\n"},
      {"", ".talmo/\n"},
      {"# x\n.talmo/", "# x\n.talmo/"},
      {"  .talmo/  \n*.o\n", "  .talmo/  \n*.o\n"},
      {"*.o", "*.o\n.talmo/\n"},
      {"*.o\n", "*.o\n.talmo/\n"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    stdfs::remove(exclude, ec);
    stdfs::remove(root_ / ".talmo" / "active-session", ec);
    if (c.before != nullptr) Write(exclude, c.before);
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Start()) << (c.before ? c.before : "<none>");
    EXPECT_EQ(Read(exclude), c.after) << (c.before ? c.before : "<none>");
  }
}

TEST_F(WorkspaceTest, OutsideGitStartsWithoutExclude) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  EXPECT_FALSE(stdfs::exists(root_ / ".git"));
}

// A pointer is accepted only as one session id of the session form: nothing it holds can lead the
// load out of .talmo/sessions.
TEST_F(WorkspaceTest, LatestSessionPointerForms) {
  ASSERT_TRUE(Start());
  const stdfs::path pointer = root_ / ".talmo" / "active-session";
  for (const char* bad : {"", "  \n", "../sessions/session_20250314T091502Z_cd05e44a",
                          "sessions/session_20250314T091502Z_cd05e44a", "/tmp/x", "C:session_20250314T091502Z_cd05e44a",
                          ".", "..", "session_20250314T091502Z_cd05e44A", "session_x"}) {
    Write(pointer, bad);
    auto r = LatestSession(root_, clock_);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid active session pointer") << bad;
  }
  Write(pointer, std::string(" \n") + kSessionID + " \r\n\n");
  auto ok = LatestSession(root_, clock_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)->SessionID(), kSessionID);

  stdfs::remove(pointer);
  auto missing = LatestSession(root_, clock_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
}

// Where a guard working in a directory finds its session: the nearest directory up that the
// user's state records an active session for (through a repository the agent made below it, or a
// link into the project), else the top of the Git repository, else the directory itself.
TEST_F(WorkspaceTest, SessionProjectForFindsTheRepositorysSession) {
  const stdfs::path outside = root_.parent_path() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(root_ / "nested" / "src");
  stdfs::create_directory_symlink(root_ / "sub", outside / "link");
  EXPECT_EQ(SessionProjectFor(root_ / "sub"), root_ / "sub");  // no repository, no session: nothing changes

  InitGit();
  EXPECT_EQ(SessionProjectFor(root_ / "sub"), root_);  // a pointer alone (or none): the repository's top
  ASSERT_TRUE(Start());
  testing::Git(root_ / "nested", {"init", "-q"});
  for (const stdfs::path& dir : {root_, root_ / "sub", root_ / "nested" / "src", outside / "link"}) {
    EXPECT_EQ(SessionProjectFor(dir), root_) << dir;
  }
  EXPECT_EQ(SessionProjectFor(outside), outside);
}

// The repository's top is the directory Git names, whatever blanks or line feeds end its name: a
// trimmed name would be another directory (one named only with blanks, its parent).
TEST_F(WorkspaceTest, SessionProjectForTakesTheTopLevelAsGitPrintsIt) {
  for (const std::string name : {"ends in a blank ", "ends in a line feed\n", "   ", "\t"}) {
    SCOPED_TRACE(base::text::Quote(name));
    const stdfs::path top = stdfs::canonical(tmp_.path()) / name;
    stdfs::create_directories(top / "sub");
    testing::Git(top, {"init", "-q"});
    EXPECT_EQ(SessionProjectFor(top / "sub"), top);
  }
}

// An id from a flag or a stored record names a directory below the sessions directory and
// nothing else: a parent reference or a path is refused before any file is read.
TEST_F(WorkspaceTest, LoadSessionRefusesIdsThatAreNotSessionIds) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  // A complete session one level up, reachable by "../<id>" from the sessions directory.
  stdfs::copy(ws->SessionDir(), root_ / ".talmo" / "outside", stdfs::copy_options::recursive);
  for (const char* bad : {"../outside", "..", ".", "", "a/b", "session_20250314T091502Z_cd05e44a/../..", "outside"}) {
    auto r = LoadSession(SessionsRoot(root_), bad, clock_);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid session id " + base::text::Quote(bad)) << bad;
  }
  EXPECT_TRUE(IsSessionID(kSessionID));
}

TEST_F(WorkspaceTest, LoadRebuildsTheSessionAndKeepsItsStartTime) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordEvent(Event{0, "", "tool.run", R"({"a": 1})", "", ""}).has_value());
  PermissionDecision d{.ID = "d1", .EventType = "command.requested", .Action = "approved", .Input = "git status"};
  ASSERT_TRUE(ws->RecordDecision(d).has_value());
  const StatusSummary before = ws->Status();

  clock_.Advance(std::chrono::hours(3));
  auto loaded = Load(kSessionID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ProjectDir(), root_);
  EXPECT_EQ(loaded->DVEID(), "vuz-1");
  EXPECT_EQ(loaded->UserID(), "user-1");
  EXPECT_EQ(loaded->ProjectID(), "proj-1");
  EXPECT_EQ(loaded->BaseHash(), ws->BaseHash());
  EXPECT_EQ(loaded->FileManifest(), ws->FileManifest());
  ASSERT_NE(loaded->KeyStore(), nullptr);
  EXPECT_EQ(loaded->Policy(), ws->Policy());
  StatusSummary after = loaded->Status();
  EXPECT_EQ(after.EventCount, 3);
  EXPECT_EQ(after.Decisions, 1);
  // The recorded start time, not the time of loading three hours later.
  EXPECT_EQ(after.StartedAt, kStartText);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_TRUE(loaded->ReplayPolicy().empty());
}

TEST_F(WorkspaceTest, LoadRecomputesTheChainFromLineContent) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->RecordEvent(Event{0, "", "tool.run", R"({"a":1})", "", ""}).has_value());
  const stdfs::path log = ws->Layout().EventLog;
  const std::string original = Read(log);
  auto intact = readEventLog(log).value();

  // Stored hashes and indexes edited: the load ignores them.
  std::string edited = original;
  for (const auto& e : intact) {
    edited.replace(edited.find(e.Hash), e.Hash.size(), "sha256:" + std::string(64, '0'));
  }
  edited.replace(edited.find("\"index\":1"), 9, "\"index\":7");
  Write(log, edited);
  auto loaded = Load(kSessionID);
  ASSERT_TRUE(loaded);
  auto root = [&](Workspace& w) { return w.Commit().value().Bundle.EventLogRoot; };
  EXPECT_EQ(root(*loaded), intact.back().Hash);

  // A payload edited: the loaded chain has another root, which is not the one the user's state
  // recorded, so it is not signed.
  std::string tampered = original;
  tampered.replace(tampered.find("{\"a\":1}"), 7, "{\"a\":2}");
  Write(log, tampered);
  auto changed = Load(kSessionID);
  ASSERT_TRUE(changed);
  auto refused = changed->Commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("recorded event 1 replaced"), std::string::npos) << refused.error().Text();
}

TEST_F(WorkspaceTest, LoadFailuresAndTolerances) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  const SessionDirLayout l = ws->Layout();
  ASSERT_TRUE(ws->RecordDecision(PermissionDecision{.ID = "d1", .EventType = "x", .Action = "approved"}).has_value());

  // A damaged decisions file or manifest does not fail the load.
  const stdfs::path decisions = DecisionsPath(l);
  const std::string goodDecisions = Read(decisions);
  Write(decisions, goodDecisions + "garbage\n");
  Write(l.Manifest, "not json");
  auto tolerant = Load(kSessionID);
  ASSERT_TRUE(tolerant);
  EXPECT_EQ(tolerant->Status().Decisions, 0);
  EXPECT_TRUE(tolerant->FileManifest().empty());
  stdfs::remove(l.Manifest);
  EXPECT_TRUE(Load(kSessionID)->FileManifest().empty());

  // An event-log line damaged before the last one fails the load, naming the file and the line,
  // and nothing is cut (not even a torn last line).
  const std::string log = Read(l.EventLog);
  const size_t second = log.find('\n') + 1;
  const std::string damaged = log.substr(0, second) + log.substr(0, 30) + "\n" + log.substr(second) + "{\"ind";
  Write(l.EventLog, damaged);
  auto refused = LoadSession(SessionsRoot(root_), kSessionID, clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), l.EventLog.string() + ": line 2: unexpected end of JSON input");
  EXPECT_EQ(Read(l.EventLog), damaged);
  EXPECT_EQ(CutoffCopies(l).size(), 0u);
  Write(l.EventLog, log);

  for (const stdfs::path& required : {l.Session, l.Policy, l.EventLog}) {
    const std::string saved = Read(required);
    stdfs::remove(required);
    auto missing = LoadSession(SessionsRoot(root_), kSessionID, clock_);
    ASSERT_FALSE(missing.has_value()) << required;
    EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound)) << missing.error().Text();
    Write(required, "{\n");  // a whole line: a torn one would be cut off the event log
    EXPECT_FALSE(LoadSession(SessionsRoot(root_), kSessionID, clock_).has_value()) << required;
    Write(required, saved);
  }
  EXPECT_TRUE(Load(kSessionID));
}

// A crash or a full disk in mid-write leaves a line without its line feed. The load cuts it off
// with a warning, keeping its bytes in a copy; the hash-chain and decision lines written for a cut
// event go with it, so the three files still agree.
TEST_F(WorkspaceTest, LoadCutsTornLastLinesAside) {
  struct Files {
    std::string log, chain, decisions;
  };
  auto ws = Start();
  ASSERT_TRUE(ws);
  const SessionDirLayout l = ws->Layout();
  const stdfs::path decisionsPath = DecisionsPath(l);
  auto snapshot = [&] { return Files{Read(l.EventLog), Read(l.HashChain), Read(decisionsPath)}; };
  ASSERT_TRUE(ws->RecordDecision(PermissionDecision{.ID = "d1", .EventType = "x", .Action = "approved"}).has_value());
  const Files one = snapshot();
  ASSERT_TRUE(ws->RecordDecision(PermissionDecision{.ID = "d2", .EventType = "x", .Action = "denied"}).has_value());
  const Files two = snapshot();
  ws.reset();
  const std::string lastEvent = two.log.substr(one.log.size());
  const std::string lastHash = two.chain.substr(one.chain.size());
  const std::string lastDecision = two.decisions.substr(one.decisions.size());

  struct Case {
    const char* name;
    Files files;
    std::map<std::string, std::string> copies;  // file name -> bytes kept
  } cases[] = {
      {"torn event line", {one.log + lastEvent.substr(0, 40), one.chain, one.decisions},
       {{"eventlog.jsonl", lastEvent.substr(0, 40)}}},
      {"torn event line whose hash and decision were written",
       {two.log.substr(0, two.log.size() - 5), two.chain, two.decisions},
       {{"eventlog.jsonl", lastEvent.substr(0, lastEvent.size() - 5)},
        {"eventlog.hashchain", lastHash},
        {"permission-decisions.jsonl", lastDecision}}},
      {"torn hash and decision lines", {one.log, one.chain + "sha256:0f", one.decisions + "{\"id\":\"d"},
       {{"eventlog.hashchain", "sha256:0f"}, {"permission-decisions.jsonl", "{\"id\":\"d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& copy : CutoffCopies(l)) stdfs::remove(copy);
    Write(l.EventLog, c.files.log);
    Write(l.HashChain, c.files.chain);
    Write(decisionsPath, c.files.decisions);
    CapturedLog warnings;
    auto loaded = Load(kSessionID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Status().EventCount, 2);
    EXPECT_EQ(loaded->Status().Decisions, 1);
    EXPECT_EQ(snapshot().log, one.log);
    EXPECT_EQ(snapshot().chain, one.chain);
    EXPECT_EQ(snapshot().decisions, one.decisions);
    std::map<std::string, std::string> copies;
    const std::string suffix = ".cutoff-" + base::FormatIDTime(clock_.Now());
    for (const auto& copy : CutoffCopies(l)) {
      const std::string name = copy.filename().string();
      ASSERT_TRUE(name.ends_with(suffix)) << name;
      copies[name.substr(0, name.size() - suffix.size())] = Read(copy);
      EXPECT_NE(warnings.Text().find(copy.string()), std::string::npos) << warnings.Text();
    }
    EXPECT_EQ(copies, c.copies);
    const std::string text = warnings.Text();
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.copies.size()) << text;
    // Loading again finds nothing to cut.
    ASSERT_TRUE(Load(kSessionID));
    EXPECT_EQ(CutoffCopies(l).size(), c.copies.size());
  }
}

TEST_F(WorkspaceTest, RelativeSessionsDirectoryGivesRelativeProject) {
  ASSERT_TRUE(Start());
  testsupport::ScopedEnv env;
  env.Chdir(root_);
  auto ws = LoadSession(".talmo/sessions", kSessionID, clock_);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  EXPECT_EQ((*ws)->ProjectDir(), ".");
}

TEST_F(WorkspaceTest, KeysDirectoryThatCannotBeMade) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  stdfs::remove_all(root_ / ".talmo" / "keys");
  Write(root_ / ".talmo" / "keys", "a file in the way");
  auto loaded = Load(kSessionID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->KeyStore(), nullptr);
  // Without a key store nothing can be signed: commit fails and leaves no bundle.
  auto committed = loaded->Commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_NE(committed.error().Text().find("has no signing key store"), std::string::npos) << committed.error().Text();
  EXPECT_FALSE(stdfs::exists(loaded->SessionDir() / "bundle.json"));

  stdfs::remove(root_ / ".talmo" / "active-session");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(StartSession(root_, "v", "u", "p", nullptr, clock_).has_value());
  EXPECT_FALSE(stdfs::exists(root_ / ".talmo" / "active-session"));
}

// A state directory that cannot take the session (a file where the sessions directory belongs):
// the start fails and no pointer names a half-made session.
TEST_F(WorkspaceTest, UnwritableStateDirectory) {
  Write(root_ / ".talmo" / "sessions", "");
  auto r = StartSession(root_, "v", "u", "p", nullptr, clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(stdfs::exists(root_ / ".talmo" / "active-session"));
}

// A start makes its session beside the sessions and renames it into place whole: one that ends
// before the rename (here: something stands in the session's place) leaves no pointer and no
// directory of the session's name, and the next start sweeps what it left (its directory, links
// in it removed and not followed, and the head it wrote). A start still at work is left alone.
TEST_F(WorkspaceTest, AStartThatDidNotFinishIsSweptByTheNext) {
  InitGit();
  const stdfs::path sessions = SessionsRoot(root_);
  Write(sessions / kSessionID, "in the way");
  auto failed = StartSession(root_, "v", "u", "p", nullptr, clock_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("rename "), std::string::npos) << failed.error().Text();
  const stdfs::path left = sessions / (std::string(".start-") + kSessionID);
  EXPECT_TRUE(stdfs::exists(left / "events" / "eventlog.jsonl"));
  EXPECT_TRUE(ReadSessionHead(kSessionID).value().has_value());
  EXPECT_FALSE(stdfs::exists(root_ / ".talmo" / "active-session"));
  stdfs::remove(sessions / kSessionID);

  const stdfs::path outside = tmp_.path() / "outside";
  Write(outside / "keep.txt", "keep\n");
  stdfs::create_directory_symlink(outside, left / "artifacts" / "away");
  const stdfs::path live = sessions / ".start-session_20250101T000000Z_0123abcd";
  stdfs::create_directories(live);
  base::Fd held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base::fs::TryLockFd(held.get(), base::fs::LockMode::kExclusive, live).value());

  clock_.Advance(std::chrono::seconds(1));
  auto ws = StartSession(root_, "v", "u", "p", nullptr, clock_);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_FALSE(ReadSessionHead(kSessionID).value().has_value());
  EXPECT_EQ(Read(outside / "keep.txt"), "keep\n");
  EXPECT_TRUE(stdfs::exists(live));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(sessions)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{live.filename().string(), (*ws)->SessionID()}));
  const SessionDirLayout l = (*ws)->Layout();
  EXPECT_EQ(l.Root, sessions / (*ws)->SessionID());
  for (const stdfs::path& f : {l.Session, l.Policy, l.Manifest, l.EventLog, l.HashChain}) EXPECT_TRUE(stdfs::exists(f)) << f;
  // The session records and loads where it now stands.
  Event e;
  e.Type = "tool.run";
  e.Payload = "{}";
  ASSERT_TRUE((*ws)->RecordEvent(e).has_value());
  auto loaded = Load((*ws)->SessionID());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Status().EventCount, 2);
  EXPECT_TRUE(loaded->CheckHead().has_value()) << loaded->CheckHead().error().Text();
}

TEST_F(WorkspaceTest, VerifyBundleFile) {
  auto ws = Start();
  ASSERT_TRUE(ws);
  auto committed = ws->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  const stdfs::path file = ws->SessionDir() / "bundle.json";
  auto policy = ws->Policy();

  auto good = VerifyBundleFile(file, ws->KeyStore(), &*policy, clock_);
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(good->Report.Status, "verified");
  EXPECT_EQ(good->Bundle, committed->Bundle);

  auto noKeys = VerifyBundleFile(file, nullptr, nullptr, clock_);
  ASSERT_TRUE(noKeys.has_value());
  EXPECT_EQ(noKeys->Report.Status, "rejected");

  Write(ws->SessionDir() / "junk.json", "not json");
  EXPECT_FALSE(VerifyBundleFile(ws->SessionDir() / "junk.json", ws->KeyStore(), nullptr, clock_).has_value());
}

TEST_F(WorkspaceTest, PointerWriteAndClear) {
  ASSERT_TRUE(writeActiveSession(root_, kSessionID).has_value());
  EXPECT_EQ(Read(root_ / ".talmo" / "active-session"), std::string(kSessionID) + "\n");
  EXPECT_EQ(Mode(root_ / ".talmo" / "active-session"), 0600u);
  // No temporary file stays behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(root_ / ".talmo")) ++entries;
  EXPECT_EQ(entries, 1);

  ASSERT_TRUE(clearActiveSession(root_, "session_20990101T000000Z_00000000").has_value());
  EXPECT_TRUE(stdfs::exists(root_ / ".talmo" / "active-session"));  // names another session
  ASSERT_TRUE(clearActiveSession(root_, kSessionID).has_value());
  EXPECT_FALSE(stdfs::exists(root_ / ".talmo" / "active-session"));
  EXPECT_TRUE(clearActiveSession(root_, kSessionID).has_value());  // missing is success
}

// Links planted in the project that would lead the session's writes out of it are not followed:
// the exclude entry is skipped (it is best effort), a linked key store or proofs directory is
// refused with an error naming the link, and what each link points to is left as it was.
TEST_F(WorkspaceTest, LinksOutOfTheProjectAreNotFollowed) {
  InitGit();
  const stdfs::path outside = root_.parent_path() / "outside";
  Write(outside / "exclude", "# theirs\n");
  stdfs::create_directories(outside / "keys");
  stdfs::create_directories(outside / "proofs");
  stdfs::permissions(outside / "keys", stdfs::perms(0755));
  stdfs::create_directories(root_ / ".git" / "info");
  stdfs::remove(root_ / ".git" / "info" / "exclude");
  stdfs::create_symlink(outside / "exclude", root_ / ".git" / "info" / "exclude");
  stdfs::create_directories(root_ / ".talmo");
  stdfs::create_symlink(outside / "keys", root_ / ".talmo" / "keys");

  auto refused = StartSession(root_, "v", "u", "p", nullptr, clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "refusing to write through the symbolic link " + (root_ / ".talmo" / "keys").string() +
                                        " (writes under " + root_.string() + " follow no links)");
  EXPECT_EQ(Read(outside / "exclude"), "# theirs\n");
  EXPECT_EQ(stdfs::status(outside / "keys").permissions(), stdfs::perms(0755));
  EXPECT_FALSE(stdfs::exists(root_ / ".talmo" / "active-session"));

  stdfs::remove(root_ / ".talmo" / "keys");
  clock_.Advance(std::chrono::seconds(1));
  auto ws = Start();
  ASSERT_TRUE(ws);
  EXPECT_EQ(Read(outside / "exclude"), "# theirs\n");
  const stdfs::path proofs = ws->SessionDir() / "proofs";
  stdfs::remove_all(proofs);
  stdfs::create_symlink(outside / "proofs", proofs);
  PermissionDecision d;
  d.ID = "d-1";
  d.Timestamp = "2025-03-14T09:20:00Z";
  d.EventType = "command.requested";
  d.Action = "approved";
  d.Input = "ls";
  d.Kind = "decision";
  auto recorded = ws->RecordDecision(d);
  ASSERT_FALSE(recorded.has_value());
  // Its event line is taken back: nothing recorded, nothing lost.
  EXPECT_EQ(recorded.error().Text(), "refusing to write through the symbolic link " + proofs.string() +
                                         " (writes under " + root_.string() + " follow no links)");
  EXPECT_TRUE(stdfs::is_empty(outside / "proofs"));
}


}  // namespace

}  // namespace talmo::vuz_core

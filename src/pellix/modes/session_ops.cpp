/*
 * Carries out export, import, fork and branch checkout for the chat session, and wires the three
 * session overlays to them. A slash command or a menu choice reaches doSessionOp; fork and tree
 * first open a picker, whose choice comes back through a second function. Import, fork and
 * checkout refuse to run during a turn. Fork and checkout then flush the session file, turn the
 * chosen row into a position in that file where needed, branch there and load the result. Outcomes
 * are reported through the session's status fields, guarded by s.mu.
 */
#include "pellix/modes/session_ops.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/session/portable.h"
#include "pellix/session/session.h"

namespace pellix::modes {

namespace text = talmo::base::text;
namespace stdfs = std::filesystem;

namespace {

// Takes s.mu itself, so it is called with the lock free; code that already holds it writes the
// field directly.
void setErr(Interactive& s, std::string msg) {
  std::lock_guard lk(s.mu);
  s.statusErr = std::move(msg);
}

void setOK(Interactive& s, std::string msg) {
  std::lock_guard lk(s.mu);
  s.statusOK = std::move(msg);
  // An earlier error would otherwise stay beside the news of success.
  s.statusErr.clear();
}

// An empty result stands for no active session, whether the hook is absent or returns nothing.
std::string currentSession(Interactive& s) { return s.cfg.CurrentSessionPath ? s.cfg.CurrentSessionPath() : ""; }

std::vector<provider::Message> agentTranscript(Interactive& s) {
  // The shared pointer keeps the agent alive while its messages are read. Without an agent the
  // transcript is empty.
  std::shared_ptr<core::Agent> a = s.Agent();
  return a ? a->Messages() : std::vector<provider::Message>{};
}

// Import, fork and checkout replace the transcript a running turn is writing to, so they wait
// for an idle session rather than switching under it.
bool refusedWhileBusy(Interactive& s, std::string_view op) {
  std::lock_guard lk(s.mu);
  if (!s.busy) return false;
  // Written directly because s.mu is held here and setErr would take it again. Test and message
  // share one lock, but the answer holds only for that moment: the lock is released on return.
  s.statusErr = std::string(op) + ": a turn is running; wait for it to finish or press esc to cancel it";
  return true;
}

std::optional<std::string> homeDir() {
  auto h = base::fs::HomeDir();
  // A failed lookup and an empty path are the same to callers, which then leave paths as they are
  // or fall back to a temporary directory.
  if (!h || h->empty()) return std::nullopt;
  return h->string();
}

// The file's transcript as a resume reads it.
base::Result<std::vector<provider::Message>> fileTranscript(const std::string& path) {
  auto opened = session::OpenSession(path);
  if (!opened) return std::unexpected(opened.error());
  (void)opened->session.Close();
  return std::move(opened->transcript);
}

// `a` (held by the agent) is `b` (read from the file), as far as the file keeps it: roles and the
// blocks' identities. Reading a file answers aborted tool calls, so a tool message read back may
// carry more results than the agent's.
bool sameMessage(const provider::Message& a, const provider::Message& b) {
  if (a.role != b.role) return false;
  // Only a tool message may be shorter on the agent's side: one result held matches two read back,
  // but not the reverse. This also keeps b.content[i] in range below, as b has at least as many
  // blocks as a.
  if (a.content.size() != b.content.size() &&
      !(a.role == provider::kRoleTool && a.content.size() < b.content.size())) {
    return false;
  }
  for (size_t i = 0; i < a.content.size(); ++i) {
    const provider::Content& x = a.content[i];
    const provider::Content& y = b.content[i];
    // Both blocks must be of the same kind; the branches below rely on this when they use y's
    // pointer without a test.
    if (x.v.index() != y.v.index()) return false;
    if (const auto* t = x.get<provider::TextBlock>()) {
      if (t->text != y.get<provider::TextBlock>()->text) return false;
    } else if (const auto* c = x.get<provider::ToolCallBlock>()) {
      const auto* d = y.get<provider::ToolCallBlock>();
      // The id and name identify a call; its arguments are not compared.
      if (c->id != d->id || c->name != d->name) return false;
    } else if (const auto* r = x.get<provider::ToolResultBlock>()) {
      const auto* q = y.get<provider::ToolResultBlock>();
      if (r->call_id != q->call_id || r->is_error != q->is_error) return false;
    } else if (const auto* im = x.get<provider::ImageBlock>()) {
      const auto* jm = y.get<provider::ImageBlock>();
      // Images are compared by type and byte count, not by their contents.
      if (im->mime_type != jm->mime_type || im->data.size() != jm->data.size()) return false;
    } else if (const auto* re = x.get<provider::ReasoningBlock>()) {
      const auto* rf = y.get<provider::ReasoningBlock>();
      if (re->id != rf->id || re->summary != rf->summary) return false;
    }
  }
  return true;
}

// Where row `idx` of a transcript shown to the user sits in the session file.
base::Result<size_t> fileIndexOf(const std::string& path, const std::vector<provider::Message>& shown, int idx) {
  // A negative index is turned away before the casts to an unsigned type.
  if (idx < 0 || static_cast<size_t>(idx) >= shown.size()) return base::Fail("message index out of range");
  auto file = fileTranscript(path);
  if (!file) return std::unexpected(file.error());
  // The shown list may be only part of the file, so the same index can mean different messages in
  // the two.
  auto at = sessionFileIndex(shown, *file, static_cast<size_t>(idx));
  if (!at) return base::Fail("the chosen message is not in the session file");
  return *at;
}

}  // namespace

std::optional<size_t> sessionFileIndex(const std::vector<provider::Message>& shown,
                                       const std::vector<provider::Message>& file, size_t idx) {
  if (idx >= shown.size()) return std::nullopt;
  // Both end with the same messages; the shown one may lack some of the file's (the part before
  // the resume's window, dropped tool results), never the other way round. So the two are
  // matched from the end, skipping file messages that the shown transcript does not hold.
  size_t i = shown.size();
  size_t j = file.size();
  // Example: the file holds u1 a1 u2 a2, u2 and a2 are shown, and idx is 0. a2 matches a2, then u2
  // matches file position 2, which is returned.
  while (i > idx && j > 0) {
    if (sameMessage(shown[i - 1], file[j - 1])) {
      if (i - 1 == idx) return j - 1;
      --i;
    }
    // The file side moves on after a match and after a miss alike; the shown side moves only on a
    // match. If the file runs out first, there is no position to give.
    --j;
  }
  return std::nullopt;
}

std::string sessionsRoot(const InteractiveConfig& cfg) {
  // A setting made of blanks counts as unset.
  return text::TrimSpace(cfg.SessionsRoot).empty() ? cfg.PellixHome : cfg.SessionsRoot;
}

// --- path helpers ---

std::string unquotePath(std::string_view in) {
  std::string_view t = text::TrimSpace(in);
  // Removes one pair of equal quotes. The length test keeps a lone quote from counting as both
  // ends, and since trimming came first, blanks inside the quotes survive.
  if (t.size() >= 2 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"'))) {
    t = t.substr(1, t.size() - 2);
  }
  return std::string(t);
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const auto home = homeDir();
  if (!home) return path;
  if (path == "~") return *home;
  // The separator is dropped with the "~", because joining a path that starts with "/" would
  // discard the home directory. Forms such as "~other/x" are returned unchanged.
  if (path.size() >= 2 && (path[1] == '/' || path[1] == '\\')) return (stdfs::path(*home) / path.substr(2)).string();
  return path;
}

// Tries Downloads in the home directory, then the home directory itself; without a home, the
// system's temporary directory, and "/tmp" if that lookup fails. The error-code overloads keep a
// failed lookup from throwing.
std::string defaultExportDir() {
  const auto home = homeDir();
  if (!home) {
    std::error_code ec;
    stdfs::path tmp = stdfs::temp_directory_path(ec);
    return ec ? std::string("/tmp") : tmp.string();
  }
  const stdfs::path downloads = stdfs::path(*home) / "Downloads";
  std::error_code ec;
  if (stdfs::is_directory(downloads, ec)) return downloads.string();
  return *home;
}

std::string friendlyPath(const std::string& path) {
  const auto home = homeDir();
  if (!home) return path;
  // The trailing "/" keeps a neighbour with the same beginning apart: with home /home/u,
  // /home/u2/a stays whole while /home/u/a becomes ~/a.
  const std::string prefix = *home + "/";
  if (path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
    return "~" + path.substr(home->size());
  }
  return path;
}

// --- operations ---

void doSessionOp(Interactive& s, const std::string& action, const std::string& arg) {
  // The words must match exactly. Fork and tree take no argument, so arg is ignored for them.
  if (action == "export") {
    doSessionExport(s, arg);
  } else if (action == "import") {
    doSessionImport(s, arg);
  } else if (action == "fork") {
    doSessionFork(s);
  } else if (action == "tree") {
    doSessionTree(s);
  } else {
    setErr(s, "unknown /session action: " + action + " (use export, import, fork, or tree)");
    s.invalidate();
  }
}

void doSessionExport(Interactive& s, const std::string& dest) {
  const std::string cur = currentSession(s);
  if (cur.empty()) {
    setErr(s, "export: no session is active (running with --no-session?)");
    s.invalidate();
    return;
  }
  // ExportSession is given only the file's path, so what the session still holds back has to be
  // written first. There is no busy test, because an export does not switch the transcript.
  if (s.cfg.FlushSession) s.cfg.FlushSession();
  std::string target = unquotePath(dest);
  // An empty destination means the default directory, which needs no tilde expansion.
  target = target.empty() ? defaultExportDir() : expandTilde(target);
  auto written = session::ExportSession(cur, target);
  if (!written) {
    setErr(s, "export: " + written.error().Text());
  } else {
    setOK(s, "exported session to " + friendlyPath(*written));
  }
  s.invalidate();
}

void doSessionImport(Interactive& s, const std::string& arg) {
  std::string path = unquotePath(arg);
  if (path.empty()) {
    setErr(s, "import: pass a path — e.g. /session import ~/Downloads/work.pellixsession");
    return;
  }
  if (refusedWhileBusy(s, "import")) {
    s.invalidate();
    return;
  }
  // Follows the unquoting, so a quoted "~/x" is expanded too.
  path = expandTilde(path);
  struct stat st {};
  // Checked ahead of the import so that a wrong path is reported with the system's own reason.
  if (::stat(path.c_str(), &st) != 0) {
    setErr(s, "import: " + base::ErrnoError("stat " + path, errno).Text());
    s.invalidate();
    return;
  }
  auto created = session::ImportSession(path, sessionsRoot(s.cfg), s.cfg.CWD, s.cfg.Version);
  if (!created) {
    setErr(s, "import: " + created.error().Text());
  } else if (s.cfg.LoadSession) {
    // The import is complete by now and is not undone if loading fails; the message says which of
    // the two steps went wrong.
    if (auto r = s.cfg.LoadSession(*created); !r) {
      setErr(s, "import: load failed: " + r.error().Text());
    } else {
      setOK(s, "imported and switched to session " + friendlyPath(*created));
    }
  } else {
    // Without a load hook the session is only stored, so the user is told how to open it.
    setOK(s, "imported session at " + friendlyPath(*created) + " (run /sessions to resume it)");
  }
  s.invalidate();
}

// First half of a fork: checks that there is something to fork and opens the picker.
// applyForkSelection does the rest once a message is chosen.
void doSessionFork(Interactive& s) {
  if (currentSession(s).empty()) {
    setErr(s, "fork: no session is active (running with --no-session?)");
    s.invalidate();
    return;
  }
  std::vector<provider::Message> transcript = agentTranscript(s);
  if (transcript.empty()) {
    setErr(s, "fork: transcript is empty; nothing to fork from");
  } else if (refusedWhileBusy(s, "fork")) {
    // reported
  } else if (!s.hooks.openJumpForFork) {
    setErr(s, "/session fork is not available");
  } else if (sessionsPiece* p = sessionsOf(s)) {
    // Kept because the picker answers with an index into this very list; the agent's transcript
    // may have changed by then.
    p->forkTranscript = transcript;
    s.hooks.openJumpForFork(transcript);
  }
  s.invalidate();
}

void applyForkSelection(Interactive& s, int messageIdx) {
  sessionsPiece* p = sessionsOf(s);
  const std::string cur = currentSession(s);
  if (cur.empty()) {
    setErr(s, "fork: no session is active");
    s.invalidate();
    return;
  }
  // Tested again here, since a turn may have started after the picker opened.
  if (p == nullptr || refusedWhileBusy(s, "fork")) {
    s.invalidate();
    return;
  }
  // The chosen message is looked up in the file, so it has to be written there first.
  if (s.cfg.FlushSession) s.cfg.FlushSession();
  // The picker's index is into the agent's transcript, which after a resume is only the file's
  // tail: the branch is cut at that message's place in the file.
  const std::vector<provider::Message> shown = p->forkTranscript.empty() ? agentTranscript(s) : p->forkTranscript;
  // The list serves one selection only; shown is a copy and is not affected by the clearing.
  p->forkTranscript.clear();
  auto at = fileIndexOf(cur, shown, messageIdx);
  if (!at) {
    setErr(s, "fork: " + at.error().Text());
    s.invalidate();
    return;
  }
  // BranchSession takes a number of messages, not an index, and the chosen one is included:
  // position 4 gives a branch of 5.
  const int64_t count = static_cast<int64_t>(*at) + 1;
  auto branch = session::BranchSession(cur, sessionsRoot(s.cfg), s.cfg.CWD, s.cfg.Version, count);
  if (!branch) {
    setErr(s, "fork: " + branch.error().Text());
  } else if (s.cfg.LoadSession) {
    if (auto r = s.cfg.LoadSession(*branch); !r) {
      setErr(s, "fork: switch failed: " + r.error().Text());
    } else {
      setOK(s, "forked and switched to new branch at " + friendlyPath(*branch));
    }
  } else {
    setOK(s, "forked at message " + std::to_string(count) + " (run /sessions to resume)");
  }
  s.invalidate();
}

// Prefers the view of the session and its related branches. If there is no session, or that view
// does not open, it falls back to a plain list of the agent's messages.
void doSessionTree(Interactive& s) {
  sessionsPiece* p = sessionsOf(s);
  if (p == nullptr) return;
  const std::string cur = currentSession(s);
  bool shown = false;
  if (!cur.empty()) shown = p->tree.OpenSessionFamily(sessionsRoot(s.cfg), s.cfg.CWD, cur);
  if (!shown) {
    std::vector<provider::Message> transcript = agentTranscript(s);
    if (transcript.empty()) {
      setErr(s, "tree: no messages in this session yet");
    } else {
      // Kept so that a row index from the plain list can later be matched to the file, as with a
      // fork.
      p->treeTranscript = transcript;
      if (!p->tree.OpenMessages(transcript)) setErr(s, "tree: no messages to show");
    }
  }
  s.invalidate();
}

// Checks out the branch point chosen in the tree. It does not ask for a redraw itself; the key
// handler in attachSessions does so after the call.
void applySessionTreeMessageSelection(Interactive& s, const std::string& path, int messageIdx, int turnNo,
                                      const std::string& role, const std::string& prompt) {
  if (!s.cfg.CurrentSessionPath || !s.cfg.LoadSession) {
    setErr(s, "tree: session branching is not available in this build");
    return;
  }
  // An empty path marks a row of the plain list, which belongs to the current session.
  const std::string src = path.empty() ? currentSession(s) : path;
  if (src.empty()) {
    setErr(s, "tree: no session is active");
    return;
  }
  if (refusedWhileBusy(s, "tree")) return;
  if (s.cfg.FlushSession) s.cfg.FlushSession();
  // A row that names its file already carries a position in that file, so only rows without a path
  // are converted below.
  int64_t idx = messageIdx;
  if (path.empty()) {
    // A row of the plain list indexes the agent's transcript, not the file.
    sessionsPiece* p = sessionsOf(s);
    const std::vector<provider::Message> shown =
        p != nullptr && !p->treeTranscript.empty() ? p->treeTranscript : agentTranscript(s);
    auto at = fileIndexOf(src, shown, messageIdx);
    if (!at) {
      setErr(s, "tree: " + at.error().Text());
      return;
    }
    idx = static_cast<int64_t>(*at);
  }
  // The number of messages the branch keeps. A user message at 4 keeps the 4 before it, as its
  // text goes back to the editor; a reply at 5 keeps 6, itself included.
  const int64_t forkPoint = role == provider::kRoleUser ? idx : idx + 1;
  auto branch = session::BranchSessionHidden(src, sessionsRoot(s.cfg), s.cfg.CWD, s.cfg.Version, forkPoint);
  if (!branch) {
    setErr(s, "tree: " + branch.error().Text());
    return;
  }
  if (auto r = s.cfg.LoadSession(*branch); !r) {
    setErr(s, "tree: checkout failed: " + r.error().Text());
    return;
  }
  // Called before s.mu is taken for the editor and status changes below.
  s.scrollToBottom();
  std::lock_guard lk(s.mu);
  if (role == provider::kRoleUser) {
    // Puts the prompt up for editing: the branch ends just before it, so sending it does not
    // repeat the message.
    s.ed.SetValue(prompt);
    s.statusOK = "checked out before turn " + std::to_string(turnNo) + "; edit and send to branch";
  } else {
    s.statusOK = "checked out turn " + std::to_string(turnNo) + " into a new branch";
  }
  s.statusErr.clear();
}

// --- attaching ---

sessionsPiece* sessionsOf(Interactive& s) { return s.sessionsPiece_.get(); }

void attachSessions(Interactive& s) {
  s.sessionsPiece_ = std::make_unique<sessionsPiece>();
  // The handlers below keep this raw pointer, so the piece owned by s must live as long as the
  // hooks and dialogs that use it.
  sessionsPiece* p = s.sessionsPiece_.get();

  s.hooks.openSessions = [&s, p](const std::string& root, const std::string& cwd) {
    p->picker.Open(root, cwd);
    s.invalidate();
  };
  s.hooks.openSessionOps = [&s, p] {
    (void)p->ops.Open(sessionOpsMenuItems());
    s.invalidate();
  };
  s.hooks.doSessionOp = [&s](const base::Context&, const std::string& action, const std::string& arg) {
    doSessionOp(s, action, arg);
  };
  s.hooks.applyForkSelection = [&s](int messageIdx) { applyForkSelection(s, messageIdx); };

  s.SetDialog(DialogSlot::Sessions, &p->picker, [&s, p](const tui::Key& k) {
    // Caught here because the picker's HandleKey ignores this key, even during a rename.
    if (k.Kind == tui::KeyCtrlC) {
      p->picker.Close();
      return false;
    }
    sessionDialogAction act = p->picker.HandleKey(k);
    // A refused rename leaves the picker open; only the status line tells of it.
    if (act.renameErr) setErr(s, "rename: " + act.renameErr->Text());
    if (act.chosen) {
      // Looked up when a row is chosen, not while attaching, so the hook may be installed after
      // this function has run.
      if (s.hooks.applySessionSelection) {
        s.hooks.applySessionSelection(act.path);
      } else {
        setErr(s, "resuming a session is not available");
      }
      s.invalidate();
    }
    return false;
  });
  s.SetDialog(DialogSlot::SessionOps, &p->ops, [&s, p](const tui::Key& k) {
    if (k.Kind == tui::KeyCtrlC) {
      p->ops.Close();
      return false;
    }
    sessionOpsAction act = p->ops.HandleKey(k);
    if (act.chosen) {
      // The menu has no argument to pass: export then uses the default directory, and import only
      // answers that it needs a path.
      doSessionOp(s, act.action, "");
      s.invalidate();
    }
    return false;
  });
  s.SetDialog(DialogSlot::SessionTree, &p->tree, [&s, p](const tui::Key& k) {
    if (k.Kind == tui::KeyCtrlC) {
      p->tree.Close();
      return false;
    }
    sessionTreeAction act = p->tree.HandleKey(k);
    if (act.chosen) {
      applySessionTreeMessageSelection(s, act.path, act.messageIdx, act.turnNo, act.role, act.prompt);
      // Needed for failures as well, since the selection function returns early with just a status
      // message set.
      s.invalidate();
    }
    return false;
  });
}

}  // namespace pellix::modes

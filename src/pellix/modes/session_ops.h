// The /sessions picker, the /session menu and its four operations (export, import, fork, tree),
// and the checkout of a tree row into a new hidden branch. Everything here runs on the session's
// loop task; the session store's file work runs without the state lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/session_dialog.h"
#include "pellix/modes/session_tree_dialog.h"

namespace pellix::modes {

// The piece's state on the session.
struct sessionsPiece {
  sessionDialog picker;
  sessionOpsDialog ops;
  sessionTreeDialog tree;
  // The transcripts the fork picker and the plain tree list were opened over: their row indices
  // point into these.
  std::vector<provider::Message> forkTranscript;
  std::vector<provider::Message> treeTranscript;
};

// Creates the piece's dialogs and fills its hooks (openSessions, openSessionOps, doSessionOp,
// applyForkSelection).
void attachSessions(Interactive& s);
// The piece of a session it was attached to (null when it was not).
sessionsPiece* sessionsOf(Interactive& s);

// `SessionsRoot` when not blank, else `PellixHome`.
std::string sessionsRoot(const InteractiveConfig& cfg);

void doSessionOp(Interactive& s, const std::string& action, const std::string& arg);
void doSessionExport(Interactive& s, const std::string& dest);
void doSessionImport(Interactive& s, const std::string& path);
void doSessionFork(Interactive& s);
void doSessionTree(Interactive& s);
// `messageIdx` indexes the transcript the fork picker was opened over.
void applyForkSelection(Interactive& s, int messageIdx);
// `messageIdx` indexes `path`'s transcript, or for an empty path the plain list's transcript.
void applySessionTreeMessageSelection(Interactive& s, const std::string& path, int messageIdx, int turnNo,
                                      const std::string& role, const std::string& prompt);

std::string unquotePath(std::string_view text);
std::string expandTilde(const std::string& path);
std::string defaultExportDir();
std::string friendlyPath(const std::string& path);

// The position in the session file's transcript of message `idx` of `shown`, a transcript that
// the agent holds: after a resume that is only the file's tail (a compaction summary perhaps
// kept in front, orphaned tool results dropped), with later messages written to both. None when
// the message is not in the file.
std::optional<size_t> sessionFileIndex(const std::vector<provider::Message>& shown,
                                       const std::vector<provider::Message>& file, size_t idx);

}  // namespace pellix::modes

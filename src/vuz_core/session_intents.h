// The head's side of every append to a session's files: the intent a recorder writes before it
// appends, the head update after it, the settling of what a stopped recorder left, and a rewrite
// of the decisions file (minting).
#pragma once

#include "vuz_core/session_head.h"

namespace talmo::vuz_core {

// Called under the event log's exclusive lock before `added` is appended after the tail `before`
// (and `decisionLine`, with its line feed, to the decisions file when not empty). When the files
// end where the head does (or where an intent left behind leaves them, which is settled first:
// taken in, or noted as a lost record) the intent is written into the head, with `what` to name
// the record should it be lost and the guard `call` it records (may be empty): true, and
// FinishSessionAppend must follow the append, which also ends the call in the head when the
// event was written (otherwise its guard ends it). False for a
// session without a head, or whose head was found rewound (marked so now when the files lack what
// it recorded): the append goes on and the session is not certified. Fails before anything is
// appended, and the caller appends nothing, when the head cannot be written, belongs to another
// project, or the files hold records past it.
base::Result<bool> AnnounceSessionAppend(const SessionDirLayout& layout, std::string_view sessionID,
                                         const ChainTail& before, const Event& added, std::string_view decisionLine,
                                         std::string_view what, std::string_view call, base::SysTime now);
// After the announced append: the head takes the event when it was written (`eventWritten`) and
// the decision line as it was written (`decisionWritten`, "" when none was). An event written
// without the decision line announced with it is a lost record (answered deny, `cause` saying why
// the line failed), noted in the same write, so the head never takes the event without the note.
// A process stopped before this, or a failure of this write, leaves the intent for the next
// recorder and the commit to settle from the files.
base::Result<void> FinishSessionAppend(const SessionDirLayout& layout, std::string_view sessionID, const Event& added,
                                       bool eventWritten, std::string_view decisionWritten, std::string_view cause,
                                       base::SysTime now);

// Settles what stopped recorders left in the head: an intent (or a decisions rewrite) is taken in
// when the session's files hold all it announced and noted as a lost record when they do not, and
// each guard call whose process has ended is a lost record. Takes the event log's exclusive lock,
// so no recorder is half-way through an append; the caller must not hold it. Files that do not
// match the head otherwise are left to RequireMatchesHead to refuse. Nothing is done for a
// session without a head or without an event log; a head of another project than the layout's
// is refused (ForeignHeadError).
base::Result<void> SettleSessionHead(const SessionDirLayout& layout, std::string_view sessionID, base::SysTime now);

// A session's event log (its chain rebuilt from the content, as a load does) and decisions file
// ("" when there is none), read whole without their locks: the caller holds the event log's.
base::Result<std::pair<std::vector<Event>, std::string>> ReadSessionFiles(const SessionDirLayout& layout);


// Called under the event log's exclusive lock around a rewrite of the decisions file (minting):
// `before` is the content it replaces, `after` the new content. BeginDecisionsRewrite fails,
// before anything is written, when the session's files (the event log read from `layout`, and
// `before`) do not match the head (the caller then leaves the file as it was); otherwise it takes
// an announced append the files hold into the head and records the rewrite's fold before the
// file is replaced, so files holding either content match the head until
// RecordRewrittenDecisions (after the replacement) makes `after` the head's. An intent left
// behind that the files do not hold whole is noted as a lost record then.
base::Result<void> BeginDecisionsRewrite(const SessionDirLayout& layout, std::string_view sessionID,
                                         std::string_view before, std::string_view after, base::SysTime now);
base::Result<void> RecordRewrittenDecisions(std::string_view sessionID, std::string_view after);

}  // namespace talmo::vuz_core

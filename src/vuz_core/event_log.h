// Building, verifying, appending and reading a session's event hash chain. Each event's hash is
// the digest text of the compact JSON of its EventCanonical; the chain's root is the last hash.
// The session keeps the chain in events/eventlog.jsonl (one compact Event per line) and
// events/eventlog.hashchain (one hash per line).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "vuz_core/event.h"

namespace talmo::vuz_core {

// The most bytes a session's event log is written to. Whoever records into a session or commits
// it holds its chain in memory, so the log's bound is theirs: an append that would take it past
// this is refused (nothing written; the guard that asked denies), naming the way on. A log an
// earlier version wrote past it is still read (a line at a time) and committed. 64 MiB is many
// times a busy session's log (a tool call records about a KiB), and its chain takes well under
// 128 MB to hold.
inline constexpr int64_t kMaxEventLogBytes = int64_t{64} << 20;
// The error code of that refusal (Error::code()).
inline constexpr std::string_view kEventLogFullCode = "event-log-full";

// For the status: "session event log <path> holds N of the 67108864 bytes (64 MiB) a session can
// hold; ..." with the way on, once the log holds more than seven eighths of the bound (nullopt
// before, or when the file cannot be looked at).
std::optional<std::string> EventLogNearlyFull(const std::filesystem::path& eventLog);

// The event's digest text given the previous hash (empty for the first event); the event's own
// PrevHash and Hash are not used. A payload that is not valid JSON cannot be encoded; such an
// event is hashed over its timestamp, type and previous hash concatenated instead.
std::string HashEvent(std::string_view prevHash, const Event& e);
// The same hash as raw digest bytes.
base::crypto::Sha256Digest HashEventDigest(std::string_view prevHash, const Event& e);

// Links `e` after `prevHash` in one pass: compacts its payload (a payload that is not JSON fails
// and leaves `e` as it was), sets PrevHash and Hash, and puts its event-log line (the compact
// JSON of the event and a line feed), made from the very bytes that were hashed, into `line`.
base::Result<void> LinkEvent(std::string_view prevHash, Event& e, std::string& line);

// Sets PrevHash and Hash of every event and returns the root ("" for an empty list). Fails with
// "event_index" when an event's Index differs from its position.
base::Result<std::string> BuildEventLog(std::vector<Event>& events);

// Succeeds when the chain is intact and ends in `expectedRoot`; otherwise the VerifyError
// ("event_index" or "hash_chain") naming the first broken position.
base::Result<void> VerifyEventLog(const std::vector<Event>& events, std::string_view expectedRoot);

// The end of a session's chain as its files hold it: what the next event needs.
struct ChainTail {
  // The event log ends in a whole line that is exactly the line this program writes for that
  // event (so its stored hash agrees with its content) and the hash-chain file ends in that hash.
  // When false the files' end is torn or was edited, and only a chain rebuilt from the whole log
  // says where the next event goes.
  bool Verified = false;
  int64_t NextIndex = 0;  // the last event's index + 1
  std::string PrevHash;   // the last event's hash
};

// Appends hashed events to a session's two chain files through descriptors that stay open
// between calls: a session records one event at a time, and opening both files for every event
// would cost more than the writes. Each event's two lines are written while the event log holds
// its exclusive lock, so a reader holding the shared lock (readEventLog) never sees half a line
// of another process, and a line whose write fails part-way is cut back off. Files are created
// with mode 0600; a symbolic link in a file's place is refused rather than followed.
//
// Several processes append to one session: under the lock, ReadTail says where the chain ends
// now, reading only the last lines of the files (nothing when neither changed since this
// appender's own last write), so the cost of an append does not grow with the session.
class EventLogAppender {
 public:
  EventLogAppender(std::filesystem::path eventLog, std::filesystem::path hashChain)
      : eventLog_(std::move(eventLog)), hashChain_(std::move(hashChain)) {}

  // Writes the event's compact line to the event log, then its hash line to the hash-chain file,
  // each with one appending write. Both files are opened (the first time) before anything is
  // written, so a file that cannot be opened leaves both unchanged. On failure,
  // `eventLineWritten` (when given) tells whether the event's line reached the event log.
  base::Result<void> Append(const Event& e, bool* eventLineWritten = nullptr);
  // The same for an event already turned into its log line (LinkEvent) and its hash.
  base::Result<void> AppendLine(std::string_view line, std::string_view hash, bool* eventLineWritten = nullptr);

  // Takes the event log's exclusive lock, opening both files first (the first time); held until
  // Unlock or Close. Between the two, ReadTail and WriteLocked.
  base::Result<void> Lock();
  void Unlock();
  // The chain's tail as the files hold it now; valid until the appender's next call.
  base::Result<const ChainTail*> ReadTail();
  // Writes the event's line and its hash line as Append does; `index` is the event's index. A line
  // that would take the event log past kMaxEventLogBytes is refused before anything is written
  // ("event log full: ...", code kEventLogFullCode, naming the way on). A hash line that fails
  // takes the event line back (UndoLastWrite): `eventLineWritten` then stays false, and is true
  // only when the event line could not be taken back.
  base::Result<void> WriteLocked(std::string_view line, std::string_view hash, int64_t index,
                                 bool* eventLineWritten = nullptr);
  // Cuts both files back to where the last WriteLocked began (still under the lock), so a record
  // whose other half failed leaves nothing behind; false when that cannot be done.
  bool UndoLastWrite();

  // Closes both files, reporting a delayed write error; a later Append opens them again.
  base::Result<void> Close();

 private:
  base::Result<void> Open();

  std::filesystem::path eventLog_;
  std::filesystem::path hashChain_;
  base::Fd log_;
  base::Fd chain_;
  std::string hashLine_;  // reused for the hash-chain line
  // The event log's size when ReadTail ran under the current lock (-1: not read), and after
  // this appender's last write with the tail that write made (-1: unknown).
  int64_t lockedLogSize_ = -1;
  int64_t undoLog_ = -1, undoChain_ = -1;  // the files' sizes before the last WriteLocked
  int64_t writtenLogSize_ = -1;
  ChainTail written_;
  ChainTail read_;
};

// Appends each (already hashed) event to the event log and its hash to the hash-chain file, each
// line with a single appending write (EventLogAppender). The first failure is returned; lines
// written before it stay.
base::Result<void> appendEventLog(const std::filesystem::path& eventLog,
                                  const std::filesystem::path& hashChain,
                                  const std::vector<Event>& events);

// The events of an event-log file in file order, read under the file's shared lock as a stream
// (a line at a time; the file is never held whole beside its events). Blank lines are skipped;
// the first line that does not decode fails the read: "<file>: line <n>: <cause>".
base::Result<std::vector<Event>> readEventLog(const std::filesystem::path& eventLog);
// The same for a caller that holds the event log's exclusive lock already.
base::Result<std::vector<Event>> readEventLogLocked(const std::filesystem::path& eventLog);
// The same over content already read ("line <n>: <cause>").
base::Result<std::vector<Event>> parseEventLog(std::string_view content);

}  // namespace talmo::vuz_core

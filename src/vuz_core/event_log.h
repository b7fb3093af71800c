// Building, verifying, appending and reading a session's event hash chain. Each event's hash is
// the digest text of the compact JSON of its EventCanonical; the chain's root is the last hash.
// The session keeps the chain in events/eventlog.jsonl (one compact Event per line) and
// events/eventlog.hashchain (one hash per line).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "vuz_core/event.h"

namespace talmo::vuz_core {

// The event's digest text given the previous hash (empty for the first event); the event's own
// PrevHash and Hash are not used. A payload that is not valid JSON cannot be encoded; such an
// event is hashed over its timestamp, type and previous hash concatenated instead.
std::string HashEvent(std::string_view prevHash, const Event& e);
// The same hash as raw digest bytes.
base::crypto::Sha256Digest HashEventDigest(std::string_view prevHash, const Event& e);

// Sets PrevHash and Hash of every event and returns the root ("" for an empty list). Fails with
// "event_index" when an event's Index differs from its position.
base::Result<std::string> BuildEventLog(std::vector<Event>& events);

// Succeeds when the chain is intact and ends in `expectedRoot`; otherwise the VerifyError
// ("event_index" or "hash_chain") naming the first broken position.
base::Result<void> VerifyEventLog(const std::vector<Event>& events, std::string_view expectedRoot);

// Appends each (already hashed) event to the event log and its hash to the hash-chain file, each
// line with a single appending write; files are created with mode 0600. Both files are opened
// before the first write, so a file that cannot be opened leaves both unchanged. The first
// failure is returned; lines written before it stay.
base::Result<void> appendEventLog(const std::filesystem::path& eventLog,
                                  const std::filesystem::path& hashChain,
                                  const std::vector<Event>& events);

// The events of an event-log file in file order. Blank lines are skipped; the first line that
// does not decode fails the read.
base::Result<std::vector<Event>> readEventLog(const std::filesystem::path& eventLog);

}  // namespace talmo::vuz_core

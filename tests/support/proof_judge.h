// The proof stand-in's own reading of the record rules, written apart from the program so that a
// fault in the program's encoder or chain code cannot hide itself: the compact and indented JSON
// forms, event hashes and the event chain, string Merkle roots and the storage root. Only plain
// SHA-256 is shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talmo::testsupport::judge {

// "sha256:" and the 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string DigestText(std::string_view bytes);

// The compact form: no white space, members as they stand, texts escaped as the records require
// ("<", ">", "&", U+2028, U+2029 as \u escapes; controls as \b \f \n \r \t or \u00XX).
std::string Compact(const base::json::Value& v);
// Two blanks per level, ": " after keys, [] and {} when empty (the ledger's files).
std::string Indented(const base::json::Value& v);
// True when `got` is `want` byte for byte, but for "\ufffd" escapes where `want` holds U+FFFD
// itself: a text that held invalid UTF-8 reads back as U+FFFD and is written as the escape.
bool SameCanonical(std::string_view want, std::string_view got);

// The hash of one event object ({"index","timestamp","type","payload"?,...}) after `prev`.
std::string EventHash(const base::json::Value& event, std::string_view prev);
// Walks a list of event objects (absent: none) as a chain ending in `root`; the fault as
// "<code>: <message>", or nullopt when the chain holds.
std::optional<std::string> ChainFault(const base::json::Value* events, std::string_view root);

// The string Merkle root of digest texts (empty list: the digest of zero bytes).
std::string MerkleRoot(std::vector<std::string> leaves);
// The storage root of a list of {"cid","size"} objects; nullopt for an empty or invalid list.
std::optional<std::string> StorageRoot(const base::json::Value& objects);

}  // namespace talmo::testsupport::judge

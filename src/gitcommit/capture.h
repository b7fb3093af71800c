// Commit capture: one commit exactly as Git stores it (object format, object id recomputed from
// the raw object, the raw object's SHA-256, tree, single parent, binary diff), which a native
// proof binds. Keeps no state; every Git call is a child in the repository root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "proofwire/records.h"

namespace talmo::gitcommit {

struct CommitCapture {
  std::string ObjectFormat;  // "sha1" or "sha256", as Git reports it
  std::string OID;           // the object id, exactly as resolved or given
  std::string RawSHA256;     // "sha256:" and the SHA-256 of RawObject
  std::string TreeOID;       // the "tree " header
  std::optional<std::vector<std::string>> ParentOIDs;  // the one parent; nullopt for a root commit
  std::string Body;          // the object's content: headers, an empty line, the message
  std::string RawObject;     // "commit <len>\0" followed by Body
  std::optional<std::string> Diff;  // binary full-index diff; nullopt when Git printed nothing

  // The first five fields as the proof's "git" member.
  proofwire::GitBinding Binding() const;
};

// Captures `revision` (HEAD when empty) in the repository at `root`. A given revision is not
// resolved: it must be the full object id (either case), since the id Git would compute from the
// raw object is compared with it. Merge commits are refused.
base::Result<CommitCapture> Capture(const base::Context& ctx, const std::filesystem::path& root,
                                    std::string_view revision);

// A commit object read without its diff: what gating a commit needs, and it works for merge
// commits, which Capture refuses.
struct CommitObject {
  std::string OID;        // as given
  std::string RawSHA256;  // "sha256:" and the SHA-256 of "commit <len>\0" + Body
  std::string Body;       // headers, an empty line, the message
};

// Reads the commit `oid` (a full object id) and checks that it hashes to that id, as Capture does.
base::Result<CommitObject> ReadCommitObject(const base::Context& ctx, const std::filesystem::path& root,
                                           std::string_view oid);

// The raw SHA-256 digest of the commit `oid` (the commit object only; merges included).
base::Result<std::string> RawDigestForOID(const base::Context& ctx, const std::filesystem::path& root,
                                          std::string_view oid);

// "sha256:" and the 64 lower-case hexadecimal digits of the SHA-256 of `diff` (an absent diff
// digests as zero bytes).
std::string DiffHash(std::string_view diff);

}  // namespace talmo::gitcommit

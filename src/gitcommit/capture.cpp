/*
 * Reads a commit from Git, proves that its bytes hash to the requested id, and derives from those
 * bytes what a proof binds. The reading functions share readCommitObject, which asks for the
 * object format, fetches the body and recomputes the id. Capture continues only after that check:
 * it parses the tree and parent headers, refuses merges, and then asks Git for the diff. Any
 * failing step ends the call with its error, and no partial capture is returned.
 */
#include "gitcommit/capture.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "gitcommit/git_run.h"
#include "proofwire/digest.h"

namespace talmo::gitcommit {
namespace {

using base::Fail;
using base::Result;

// Lower-case hexadecimal SHA-1: the object id of a "sha1" repository.
std::string sha1Hex(std::string_view data) {
  const base::crypto::Sha1Digest md = base::crypto::Sha1Sum(data);
  return base::encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

// Git's SHA-256 object ids are bare hexadecimal, while the proof digest carries the prefix; it has
// to go before the two can be compared.
std::string stripDigestPrefix(std::string digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.starts_with(kPrefix)) digest.erase(0, kPrefix.size());
  return digest;
}

// Git hashes an object with this header in front, the length counted in bytes. A 12-byte body
// gives "commit 12", a NUL and the body, 22 bytes in all.
std::string rawObject(std::string_view body) {
  std::string raw = "commit " + std::to_string(body.size());
  raw.push_back('\0');
  raw += body;
  return raw;
}

// ReadCommitObject, also giving the repository's object format.
Result<CommitObject> readCommitObject(const base::Context& ctx, const std::filesystem::path& root,
                                      std::string_view oid, std::string* format_out) {
  // The format decides which hash forms the object id, so it is settled before anything is
  // compared.
  auto format = gitOutputContext(ctx, root, {"rev-parse", "--show-object-format"});
  if (!format) return Fail(std::move(format).error());
  const std::string objectFormat(base::text::TrimSpace(*format));
  if (objectFormat != "sha1" && objectFormat != "sha256") {
    return Fail(base::Error("unsupported git object format " + base::text::Quote(objectFormat),
                            base::ErrorKind::kUnsupported));
  }
  CommitObject c;
  c.OID = std::string(oid);
  // The body is kept untrimmed, since losing even its final newline would change the hash. Git
  // would also accept a branch name or short id here, but the comparison below then fails.
  auto body = gitOutputContext(ctx, root, {"cat-file", "commit", c.OID});
  if (!body) return Fail(std::move(body).error());
  c.Body = std::move(*body);
  const std::string raw = rawObject(c.Body);
  const std::string rawDigest = proofwire::Digest(raw);
  // In a SHA-256 repository the object id and the raw digest are the same hash, so it is not
  // computed twice.
  const std::string computed = objectFormat == "sha1" ? sha1Hex(raw) : stripDigestPrefix(rawDigest);
  // Only the given id needs lowering, as the computed one is already lower-case; c.OID keeps the
  // caller's spelling.
  if (computed != base::text::ToLower(c.OID)) {
    return Fail(base::Error("git oid mismatch: captured " + c.OID + " computed " + computed,
                            base::ErrorKind::kInvalid));
  }
  c.RawSHA256 = rawDigest;
  if (format_out != nullptr) *format_out = objectFormat;
  return c;
}

}  // namespace

Result<CommitObject> ReadCommitObject(const base::Context& ctx, const std::filesystem::path& root,
                                      std::string_view oid) {
  return readCommitObject(ctx, root, oid, nullptr);
}

proofwire::GitBinding CommitCapture::Binding() const {
  return proofwire::GitBinding{ObjectFormat, OID, RawSHA256, TreeOID, ParentOIDs};
}

Result<CommitCapture> Capture(const base::Context& ctx, const std::filesystem::path& root,
                              std::string_view revision) {
  CommitCapture c;
  if (revision.empty()) {
    auto head = gitOutputContext(ctx, root, {"rev-parse", "HEAD"});
    if (!head) return Fail(std::move(head).error());
    c.OID = std::string(base::text::TrimSpace(*head));
  } else {
    c.OID = std::string(revision);
  }

  auto object = readCommitObject(ctx, root, c.OID, &c.ObjectFormat);
  if (!object) return Fail(std::move(object).error());
  c.Body = std::move(object->Body);
  // Rebuilt by the function that made the hashed bytes, so RawObject matches RawSHA256.
  c.RawObject = rawObject(c.Body);
  c.RawSHA256 = std::move(object->RawSHA256);

  // Headers end at the first empty line; the message after it may hold anything.
  std::string_view rest(c.Body);
  bool hasTree = false;
  std::vector<std::string> parents;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.empty()) break;
    // Continuation lines of a longer header, such as a signature, begin with a space, so they
    // cannot pass for a tree or parent line.
    if (line.starts_with("tree ")) {
      c.TreeOID = std::string(line.substr(5));
      hasTree = true;
    } else if (line.starts_with("parent ")) {
      parents.emplace_back(line.substr(7));
    }
    // A last line without a newline ends the loop here; npos + 1 wraps to 0, so remove_prefix
    // would drop nothing and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!hasTree) return Fail(base::Error("commit object has no tree header", base::ErrorKind::kInvalid));
  if (parents.size() > 1) {
    return Fail(base::Error("merge commits are unsupported by native proof schema v1",
                            base::ErrorKind::kUnsupported));
  }

  // A root commit has no parent to compare with, so --root shows all its files as additions, and
  // --no-commit-id keeps the id line out of the text. The binary and full-index options put binary
  // contents and unshortened blob ids into the diff.
  Result<std::string> diff =
      parents.empty()
          ? gitOutputContext(ctx, root, {"diff-tree", "--root", "--binary", "--full-index", "--no-commit-id", "-r", c.OID})
          : gitOutputContext(ctx, root, {"diff", "--binary", "--full-index", parents.front(), c.OID});
  if (!diff) return Fail(std::move(diff).error());
  // An empty commit prints nothing and leaves Diff as nullopt.
  if (!diff->empty()) c.Diff = std::move(*diff);
  // Moved only now, because the diff call above still reads parents.front().
  if (!parents.empty()) c.ParentOIDs = std::move(parents);
  return c;
}

Result<std::string> RawDigestForOID(const base::Context& ctx, const std::filesystem::path& root,
                                    std::string_view oid) {
  auto c = ReadCommitObject(ctx, root, oid);
  if (!c) return Fail(std::move(c).error());
  return std::move(c->RawSHA256);
}

std::string DiffHash(std::string_view diff) { return proofwire::Digest(diff); }

}  // namespace talmo::gitcommit

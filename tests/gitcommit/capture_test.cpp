/*
 * Builds small real repositories and checks what Capture, ReadCommitObject and RawDigestForOID
 * return against what Git itself reports for the same commit. An empty revision makes Capture take
 * HEAD. The fixture's Git helper returns output without its final newline, while Run gives the
 * exact bytes, which matters wherever a body or digest is compared. The refusal tests pin the
 * whole error text, and the last one puts a fake git on the PATH to get an answer that the real
 * one would not give.
 */
#include "gitcommit/capture.h"
#include "proofwire/digest.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "git_repo.h"
#include "support/fake_exec.h"

namespace talmo::gitcommit {
namespace {

namespace fs = std::filesystem;

using gittest::GitRepoTest;
using gittest::WriteText;

// What DiffHash has to give when a commit has no diff and the caller passes empty text in its
// place.
constexpr std::string_view kEmptySha256 = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Both the length and the lower-case alphabet must match, so an abbreviated or upper-case id
// fails.
bool IsLowerHex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class CaptureTest : public GitRepoTest {};

// Runs the same two commits through a SHA-1 and a SHA-256 repository, because the length of an id
// and its relation to the raw digest differ between them.
TEST_F(CaptureTest, MatchesGitInBothObjectFormats) {
  for (const char* name : {"sha1", "sha256"}) {
    const std::string format = name;
    SCOPED_TRACE(format);
    const size_t idLen = format == "sha1" ? 40 : 64;
    const auto dir = Init("repo-" + format, format);
    WriteText(dir / "a.txt", "one\n");
    Git(dir, {"add", "a.txt"});
    Git(dir, {"commit", "-q", "-m", "first"});

    auto root = Capture(base::Context::Background(), dir, "");
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    EXPECT_EQ(root->OID, Git(dir, {"rev-parse", "HEAD"}));
    // A root commit has no parent list at all, as opposed to an empty one.
    EXPECT_FALSE(root->ParentOIDs.has_value());
    ASSERT_TRUE(root->Diff.has_value());
    EXPECT_NE(root->Diff->find("+++ b/a.txt"), std::string::npos) << *root->Diff;
    // A new file has an all-zero old id in the index line. Looking for 40 or 64 zeros before the
    // dots proves that the diff carries full ids; an abbreviated one would have fewer.
    EXPECT_NE(root->Diff->find("index " + std::string(idLen, '0') + ".."), std::string::npos) << *root->Diff;

    WriteText(dir / "a.txt", "one\ntwo\n");
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end: three bytes, a space, six letters and a final zero make 11. The zero bytes also
    // make Git treat the file as binary.
    WriteText(dir / "blob.bin", std::string("\x00\x01\xff binary\x00", 11));
    Git(dir, {"add", "."});
    Git(dir, {"commit", "-q", "-m", "second"});

    auto c = Capture(base::Context::Background(), dir, "");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(c->ObjectFormat, format);
    EXPECT_EQ(c->OID, Git(dir, {"rev-parse", "HEAD"}));
    EXPECT_TRUE(IsLowerHex(c->OID, idLen)) << c->OID;
    EXPECT_EQ(c->TreeOID, Git(dir, {"rev-parse", "HEAD^{tree}"}));
    EXPECT_EQ(c->ParentOIDs, std::vector<std::string>{Git(dir, {"rev-parse", "HEAD~1"})});

    // Run is used here since the body must match byte for byte, including its last newline.
    const std::string body = Run(dir, {"cat-file", "commit", "HEAD"}).out;
    EXPECT_EQ(c->Body, body);
    // Git hashes an object as its type, a space, the size in decimal, a zero byte and then the
    // content. A body of 200 bytes is thus preceded by "commit 200" and a zero byte.
    EXPECT_EQ(c->RawObject, "commit " + std::to_string(body.size()) + std::string(1, '\0') + body);
    const std::string rawHex = base::encoding::HexEncode(base::crypto::Sha256Sum(c->RawObject));
    EXPECT_EQ(c->RawSHA256, "sha256:" + rawHex);
    // In a SHA-256 repository the commit id is the digest of these same bytes, so the two must
    // agree. In a SHA-1 repository the id comes from another hash, and even the first 40 digits
    // must differ.
    if (format == "sha256") EXPECT_EQ(rawHex, c->OID);
    else EXPECT_NE(rawHex.substr(0, 40), c->OID);

    ASSERT_TRUE(c->Diff.has_value());
    // Binary content has to be in the diff itself, not just a note that the files differ.
    EXPECT_NE(c->Diff->find("GIT binary patch"), std::string::npos) << *c->Diff;
    EXPECT_NE(c->Diff->find("+two"), std::string::npos);
    EXPECT_EQ(c->Diff->find("first"), std::string::npos);  // only this commit's change

    const proofwire::GitBinding b = c->Binding();
    EXPECT_EQ(b, (proofwire::GitBinding{format, c->OID, c->RawSHA256, c->TreeOID, c->ParentOIDs}));

    auto digest = RawDigestForOID(base::Context::Background(), dir, c->OID);
    ASSERT_TRUE(digest.has_value()) << digest.error().Text();
    EXPECT_EQ(*digest, c->RawSHA256);
  }
}

// The id that Git resolves must equal the given text apart from case. A seven-digit prefix or a
// branch name resolves to the right commit and is still refused.
TEST_F(CaptureTest, RevisionIsTheFullIDInEitherCase) {
  const auto dir = Init();
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "only"});
  const std::string full = Git(dir, {"rev-parse", "HEAD"});

  for (const std::string& given : {full.substr(0, 7), std::string("main")}) {
    auto c = Capture(base::Context::Background(), dir, given);
    ASSERT_FALSE(c.has_value()) << given;
    EXPECT_EQ(c.error().Text(), "git oid mismatch: captured " + given + " computed " + full);
  }
  const std::string upper = base::text::ToUpper(full);
  auto c = Capture(base::Context::Background(), dir, upper);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The result keeps the caller's spelling, so an upper-case request gives an upper-case OID.
  EXPECT_EQ(c->OID, upper);
}

TEST_F(CaptureTest, EmptyCommitHasNoDiffAndMessageCannotFakeHeaders) {
  const auto dir = Init();
  WriteText(dir / "a.txt", "one\n");
  Git(dir, {"add", "a.txt"});
  Git(dir, {"commit", "-q", "-m", "first"});
  // A commit's headers end at the first blank line. The message repeats the form of tree and
  // parent headers after that point, and a parser reading on would pick up these false ids.
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "nothing\n\ntree 0123456789abcdef0123456789abcdef01234567\n"
                                                   "parent 0123456789abcdef0123456789abcdef01234567"});
  auto c = Capture(base::Context::Background(), dir, "");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // No change means no diff value, not an empty string; the caller supplies the empty text for
  // hashing.
  EXPECT_FALSE(c->Diff.has_value());
  EXPECT_EQ(DiffHash(c->Diff.value_or("")), kEmptySha256);
  EXPECT_EQ(c->TreeOID, Git(dir, {"rev-parse", "HEAD^{tree}"}));
  EXPECT_EQ(c->ParentOIDs, std::vector<std::string>{Git(dir, {"rev-parse", "HEAD~1"})});

  // An empty root commit: diff-tree prints nothing either.
  const auto other = Init("other");
  Git(other, {"commit", "-q", "--allow-empty", "-m", "root"});
  auto root = Capture(base::Context::Background(), other, "");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_FALSE(root->Diff.has_value());
  EXPECT_FALSE(root->ParentOIDs.has_value());
}

// Both branches get a commit of their own after the base, so the merge has two parents.
TEST_F(CaptureTest, MergeCommitIsRefused) {
  const auto dir = Init();
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
  Git(dir, {"checkout", "-q", "-b", "side"});
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "side"});
  Git(dir, {"checkout", "-q", "main"});
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "main"});
  Git(dir, {"merge", "-q", "--no-ff", "-m", "merge", "side"});
  auto c = Capture(base::Context::Background(), dir, "");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "merge commits are unsupported by native proof schema v1");

  // The object alone is still read, with its digest and message, for gating and attribution.
  const std::string merge = Git(dir, {"rev-parse", "HEAD"});
  auto o = ReadCommitObject(base::Context::Background(), dir, merge);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  // The helper dropped the final newline, which belongs to the object, so it is added again before
  // size and digest are computed.
  const std::string body = Git(dir, {"cat-file", "commit", merge}) + "\n";
  EXPECT_EQ(o->Body, body);
  EXPECT_EQ(o->RawSHA256, proofwire::Digest("commit " + std::to_string(body.size()) + std::string(1, '\0') + body));
  auto digest = RawDigestForOID(base::Context::Background(), dir, merge);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, o->RawSHA256);
  std::string other = merge;
  // Changing the last digit gives a well-formed id that the repository does not hold, so the read
  // has to fail on the lookup and not on the form.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(ReadCommitObject(base::Context::Background(), dir, other).has_value());
}

// Errors carry the git command and its exit status, without the text Git prints for the user.
TEST_F(CaptureTest, GitFailuresNameTheCommandAndStatusOnly) {
  const auto dir = Init();
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
  const std::string zeros(40, '0');
  auto missing = Capture(base::Context::Background(), dir, zeros);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "git cat-file commit " + zeros + ": exit status 128");

  fs::create_directories(tmp.path() / "plain");
  auto notRepo = Capture(base::Context::Background(), tmp.path() / "plain", "");
  ASSERT_FALSE(notRepo.has_value());
  EXPECT_EQ(notRepo.error().Text(), "git rev-parse HEAD: exit status 128");

  // Cancelled before the call, so the result does not depend on timing. The error must keep its
  // kind, letting a caller tell a stop from a failed git command.
  base::Context cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  auto stopped = Capture(cancelled, dir, "");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(base::ErrorKind::kCanceled)) << stopped.error().Text();
}

TEST_F(CaptureTest, UnknownObjectFormatIsRefused) {
  testsupport::FakeExecDir fakes;
  // The fake exits with 0, so the refusal comes from the format name it prints and not from a
  // failed command.
  fakes.Add("git", 0, "sha512\n");
  env.Set("PATH", fakes.PathValue());
  auto c = Capture(base::Context::Background(), tmp.path(), std::string(40, 'a'));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "unsupported git object format \"sha512\"");
}

}  // namespace
}  // namespace talmo::gitcommit

// The artifacts a session's head records: those the program wrote, and the list of those
// submitted with their digests.
#include "vuz_core/session_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/text.h"
#include "vuz_core/digest.h"
#include "vuz_core/session_head_internal.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

base::Result<void> RecordHeadArtifact(std::string_view sessionID, std::string_view name, std::string_view hash) {
  TALMO_TRY(ChangeHead(sessionID, [&](SessionHead& head) -> base::Result<bool> {
    auto it = std::find_if(head.Artifacts.begin(), head.Artifacts.end(),
                           [&](const HeadArtifact& a) { return a.Name == name; });
    if (it == head.Artifacts.end()) {
      head.Artifacts.push_back(HeadArtifact{std::string(name), std::string(hash)});
    } else {
      it->Hash = std::string(hash);
    }
    return true;
  }));
  return {};
}

base::Result<void> CheckSubmittedArtifactName(std::string_view name) {
  const char* why = nullptr;
  if (!base::fs::IsSafePathElement(name)) {
    why = " is not one file name of the session's artifacts directory (no \"/\", \"\\\", NUL, \".\" or \"..\")";
  } else if (name.size() > kMaxArtifactNameBytes) {
    why = " is longer than a file name may be (255 bytes)";
  } else if (!base::text::IsValidUTF8(name)) {
    // Recorded, it would read as another name (U+FFFD) than the file submitted.
    why = " is not valid UTF-8";
  } else if (ProgramArtifact(name)) {
    why = " is the name of an artifact talmo writes itself";
  }
  if (why == nullptr) return {};
  // A long name is cut in the message: the agent sent it, and it says nothing more at full length.
  const std::string shown = name.size() > 80 ? std::string(name.substr(0, 80)) + "..." : std::string(name);
  return base::Fail(base::Error("artifact name " + base::text::Quote(shown) + why +
                                    "; submit the artifact under a plain file name of its own",
                                base::ErrorKind::kInvalid));
}

base::Result<void> CheckSubmittedArtifactClass(std::string_view artifactClass) {
  if (artifactClass != kBeadsArtifactClass) return {};
  return base::Fail(base::Error("artifact class " + base::text::Quote(artifactClass) +
                                    " is the class of the work-item snapshot talmo records itself; submit the "
                                    "artifact with another class",
                                base::ErrorKind::kInvalid));
}

bool ProgramArtifact(std::string_view name) { return name == kBeadsSnapshotArtifact; }

base::Result<stdfs::path> SubmittedArtifactsPath(std::string_view sessionID) {
  auto head = SessionHeadPath(sessionID);
  if (!head) return base::Fail(head.error());
  return head->parent_path() / (std::string(sessionID) + ".artifacts");
}

base::Result<std::string> EncodeSubmittedArtifact(const HeadArtifact& artifact) {
  auto line = base::json::Encode(artifact);
  if (!line) return base::Fail(line.error());
  line->push_back('\n');
  return line;
}
namespace {

// The first `n` bytes of a regular file (fewer when it is shorter). Unlike base::fs::ReadFile,
// bytes past `n` are no error: a submission appends there before the head anchors them.
base::Result<std::string> ReadPrefix(const stdfs::path& path, size_t n) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error(path.string() + ": not a regular file", base::ErrorKind::kInvalid));
  // No more than the file holds is taken: the head's count bounds `n`, not the memory it asks for.
  n = std::min(n, static_cast<size_t>(st.st_size));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd.get(), out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::ErrnoError("read " + path.string(), errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

bool IsDigestText(std::string_view hash) {
  return hash.starts_with(kDigestPrefix) && base::crypto::IsSha256Hex(hash.substr(kDigestPrefix.size()));
}

}  // namespace

base::Result<std::vector<HeadArtifact>> DecodeSubmittedArtifacts(std::string_view text,
                                                                 const SubmittedArtifacts& anchor) {
  auto refuse = [](std::string why) { return base::Fail(base::Error(std::move(why), base::ErrorKind::kInvalid)); };
  if (static_cast<int64_t>(text.size()) != anchor.Size) {
    return refuse("it holds " + std::to_string(text.size()) + " bytes where the head anchors " +
                  std::to_string(anchor.Size));
  }
  if (!text.empty() && !text.ends_with('\n')) return refuse("its last line is not whole");
  std::vector<HeadArtifact> out;
  std::string fold;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::string where = "line " + std::to_string(out.size() + 1);
    if (static_cast<int64_t>(out.size()) >= anchor.Count) return refuse("it holds more lines than the head anchors");
    auto a = base::json::Decode<HeadArtifact>(line);
    if (!a) return refuse(where + ": " + a.error().Text());
    if (auto named = CheckSubmittedArtifactName(a->Name); !named) return refuse(where + ": " + named.error().Text());
    if (!IsDigestText(a->Hash)) return refuse(where + ": " + base::text::Quote(a->Hash) + " is not a digest text");
    fold = FoldDecisionLine(fold, line);
    out.push_back(std::move(*a));
  }
  if (static_cast<int64_t>(out.size()) != anchor.Count) return refuse("it holds fewer lines than the head anchors");
  if (fold != anchor.Hash) return refuse("its lines are not those the head anchors");
  return out;
}

base::Result<bool> RecordSubmittedArtifact(std::string_view sessionID, std::string_view name, std::string_view hash) {
  TALMO_TRY(CheckSubmittedArtifactName(name));
  auto path = SubmittedArtifactsPath(sessionID);
  if (!path) return base::Fail(path.error());
  return ChangeHead(sessionID, [&](SessionHead& head) -> base::Result<bool> {
    if (hash.empty()) return false;
    // A submission is a record as any other: none past a commit's cut.
    TALMO_TRY(RequireOpenToRecords(head));
    auto line = EncodeSubmittedArtifact(HeadArtifact{std::string(name), std::string(hash)});
    if (!line) return base::Fail(line.error());
    const SubmittedArtifacts was = head.Submitted.value_or(SubmittedArtifacts{});
    auto fd = base::fs::OpenAppend(*path, 0600);
    if (!fd) return base::Fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path->string(), errno));
    if (!S_ISREG(st.st_mode) || st.st_size < was.Size) {
      return base::Fail(base::Error("the list of artifacts submitted to session " + head.SessionID + " (" +
                                        path->string() + ") holds less than its recorded head anchors; nothing more "
                                        "is recorded into it, and the session cannot be certified; " +
                                        AbandonSessionHint({}, head.SessionID),
                                    base::ErrorKind::kInvalid));
    }
    // What a submission stopped before its head update appended is dropped: the head never took it.
    if (::ftruncate(fd->get(), static_cast<off_t>(was.Size)) != 0) {
      return base::Fail(base::ErrnoError("truncate " + path->string(), errno));
    }
    TALMO_TRY(base::fs::WriteAll(fd->get(), *line, *path));
    base::fs::DurableStep("artifact listed");
    head.Submitted = SubmittedArtifacts{was.Count + 1, was.Size + static_cast<int64_t>(line->size()),
                                        FoldDecisionLine(was.Hash, std::string_view(*line).substr(0, line->size() - 1))};
    return true;
  });
}

base::Result<std::vector<HeadArtifact>> ReadRecordedArtifacts(const SessionHead& head, const stdfs::path& projectDir) {
  // A head of the previous release lists the agent's submissions among the program's own: only the
  // names the program writes are its own, every other entry a submission made before the list.
  std::vector<HeadArtifact> out, earlier;
  for (const HeadArtifact& a : head.Artifacts) (ProgramArtifact(a.Name) ? out : earlier).push_back(a);
  if (!head.Submitted && earlier.empty()) return out;
  auto path = SubmittedArtifactsPath(head.SessionID);
  if (!path) return base::Fail(path.error());
  // Its anchored bytes only: what follows is an append whose head update has not come (yet).
  auto submitted = [&]() -> base::Result<std::vector<HeadArtifact>> {
    if (!head.Submitted) return earlier;
    auto text = ReadPrefix(*path, static_cast<size_t>(head.Submitted->Size));
    if (!text) return base::Fail(text.error());
    auto listed = DecodeSubmittedArtifacts(*text, *head.Submitted);
    if (!listed) return listed;
    listed->insert(listed->begin(), earlier.begin(), earlier.end());
    return listed;
  }();
  if (!submitted) {
    return base::Fail(base::Error("the list of artifacts submitted to session " + head.SessionID + " (" +
                                      path->string() + ") does not hold what its recorded head" +
                                      HeadWhere(head.SessionID) + " anchors (" + submitted.error().Text() +
                                      "); it cannot be certified; " + AbandonSessionHint(projectDir, head.SessionID),
                                  base::ErrorKind::kInvalid));
  }
  // One entry a name: the program's own first, then each submitted name's latest digest.
  std::unordered_set<std::string> seen;
  for (const HeadArtifact& a : out) seen.insert(a.Name);
  std::vector<HeadArtifact> latest;
  for (auto it = submitted->rbegin(); it != submitted->rend(); ++it) {
    if (seen.insert(it->Name).second) latest.push_back(std::move(*it));
  }
  out.insert(out.end(), std::make_move_iterator(latest.rbegin()), std::make_move_iterator(latest.rend()));
  return out;
}
}  // namespace talmo::vuz_core

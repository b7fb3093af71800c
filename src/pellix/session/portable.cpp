/*
 * Copies sessions from one place to another and links them into a tree by parent id. Export,
 * import and branching into a directory share one shape: FirstMeta checks the opening row through
 * a LineReader, the reader is rewound, and a second walk hands the rows to an OutFile or a
 * database session. The rewind is needed because the check consumes the first row and reads ahead.
 * Branching into a database starts from the opened parent's transcript instead. The tree functions
 * only read, and own their nodes through the returned tree.
 */
#include "pellix/session/portable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "base/uuid.h"
#include "chathistory/store.h"
#include "pellix/core/agent.h"
#include "pellix/session/internal.h"

namespace pellix::session {

namespace stdfs = std::filesystem;
namespace chathistory = talmo::chathistory;
using provider::Message;

namespace {

// Given to LineReader as its maximum, so it bounds every line read through it and not just the
// first: 20 * 1024 * 1024 is 20971520 bytes.
constexpr size_t kMaxFirstLine = 20 * 1024 * 1024;
constexpr std::string_view kPortableExt = ".pellixsession";
constexpr size_t kWriteChunk = 64 * 1024;

base::Error Prefixed(std::string_view op, const base::Error& e) {
  return base::Wrap(std::string(op), e);
}

// Reads and checks the first line: it must be a meta row with a "meta" object.
base::Result<SessionMeta> FirstMeta(LineReader& lines, std::string_view op,
                                    std::string_view empty_text, std::string_view parse_text,
                                    std::string_view not_meta_text) {
  auto first = lines.Next();
  if (!first) return std::unexpected(Prefixed(std::string(op) + ": read source", first.error()));
  if (!*first) return base::Fail(std::string(op) + ": " + std::string(empty_text));
  // A blank first line is not skipped, as ForEachJSONLLine would do; it fails to decode and is
  // reported with `parse_text`.
  auto row = DecodeLine(**first);
  if (!row) return std::unexpected(Prefixed(std::string(op) + ": " + std::string(parse_text), row.error()));
  if (row->type != "meta" || !row->meta) {
    return base::Fail(std::string(op) + ": " + std::string(not_meta_text));
  }
  return *row->meta;
}

// A buffered writer on a descriptor it owns.
class OutFile {
 public:
  OutFile(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Result<void> Line(std::string_view line) {
    buf_.append(line);
    buf_.push_back('\n');
    if (buf_.size() >= kWriteChunk) return Flush();
    return {};
  }
  base::Result<void> Flush() {
    if (buf_.empty()) return {};
    auto r = base::fs::WriteAll(fd_.get(), buf_, path_);
    // Cleared after a failure too: part of the buffer may already be in the file, and a second
    // attempt could write it twice.
    buf_.clear();
    return r;
  }
  // A path that reports success has to end here, since nothing flushes buf_ on destruction and the
  // last rows would be lost. The descriptor is closed even when the flush failed, and the flush
  // error, being the earlier one, is returned.
  base::Result<void> Close() {
    auto flushed = Flush();
    int rc = fd_.Close();
    if (!flushed) return flushed;
    if (rc != 0) return base::Fail(base::ErrnoError("close " + path_, errno));
    return {};
  }

 private:
  base::Fd fd_;
  std::string path_;
  std::string buf_;
};

// Copies every line after the reader's position that is a row of another type than "meta".
base::Result<void> CopyNonMetaRows(LineReader& lines, OutFile& out, std::string_view read_op) {
  for (;;) {
    auto line = lines.Next();
    if (!line) return std::unexpected(Prefixed(read_op, line.error()));
    if (!*line) return {};
    if ((*line)->empty()) continue;
    auto type = RowType(**line);
    // Callers rewind first, so the source's opening meta row comes by here and is dropped; the
    // output already has its own. Lines without a readable type are dropped too, while rows of
    // unknown types are copied as they stand.
    if (!type || *type == "meta") continue;
    TALMO_TRY(out.Line(**line));
  }
}

std::string SafeIDPrefix(std::string_view id) {
  // The id comes from the file; it must not turn the generated name into a path.
  std::string p(id.substr(0, 8));
  for (char& c : p) {
    if (c == '/' || c == '\\' || c == '\0') c = '-';
  }
  return p;
}

// Makes the directory but not the file, which is left to CreateSessionFile. The uuid is handed
// back because the meta row must carry the same id that the file name is built from.
base::Result<std::string> NewSessionFilePath(std::string_view root, std::string_view cwd,
                                             std::string& uuid) {
  auto dir = MakeSessionsDir(root, cwd);
  if (!dir) return std::unexpected(dir.error());
  auto id = base::NewUUIDv4();
  if (!id) return std::unexpected(id.error());
  uuid = *id;
  return (stdfs::path(*dir) / SessionFileName(SessionClock()->Now(), uuid)).string();
}

base::ZonedTime NowUTC() { return base::ZonedTime{SessionClock()->Now(), 0}; }

}  // namespace

// Keeps ASCII letters and digits in lower case and turns each run of other characters into one
// dash, with none at either end. "Fix the bug!" gives "fix-the-bug"; punctuation alone gives an
// empty string.
std::string Slugify(std::string_view text, size_t limit) {
  std::string lower = talmo::base::text::ToLower(text);
  std::string_view t = lower;
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!t.empty() && sp(t.front())) t.remove_prefix(1);
  while (!t.empty() && sp(t.back())) t.remove_suffix(1);
  std::string slug;
  bool last_dash = false;
  size_t i = 0;
  // The limit is checked before the trailing dash goes. With limit 4, "fix the" stops at "fix-"
  // and ends as "fix".
  while (i < t.size() && slug.size() < limit) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    // One character: ASCII, or a whole UTF-8 sequence (every byte of one is above 0x7f).
    size_t len = 1;
    if (c >= 0x80) {
      while (i + len < t.size() && (static_cast<unsigned char>(t[i + len]) & 0xC0) == 0x80 &&
             len < 4) {
        ++len;
      }
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
      last_dash = false;
    } else if (!slug.empty() && !last_dash) {
      slug.push_back('-');
      last_dash = true;
    }
    i += len;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

std::string FilenameFor(const std::optional<base::ZonedTime>& started, std::string_view id,
                        std::string_view prompt) {
  std::string name = "00010101-000000";  // Go's zero time, which an absent start reads as
  if (started) {
    const std::string t = base::FormatRFC3339(started->time);
    // Cuts the text at fixed positions: "2024-05-06T07:08:09Z" becomes "20240506-070809". Only
    // started->time is formatted, so the zone stored beside it does not change the name.
    name = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) +
           t.substr(14, 2) + t.substr(17, 2);
  }
  // An id shorter than 8 characters is left out. With that start, id "1a2b3c4d-5e6f" and prompt
  // "Fix bug", the name is "20240506-070809-1a2b3c4d-fix-bug.pellixsession".
  if (id.size() >= 8) name += "-" + SafeIDPrefix(id);
  if (std::string slug = Slugify(prompt, 40); !slug.empty()) name += "-" + slug;
  return name + std::string(kPortableExt);
}

// Reads from the reader's current position, so the caller rewinds it first and again before using
// it for anything else. A session without user text gives an empty string, not an error.
base::Result<std::string> FirstUserPrompt(Reader& r) {
  LineReader lines(r);
  for (;;) {
    auto line = lines.Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::string();
    if (RowType(**line) != "message") continue;
    auto head = DecodeMessageHead(**line);
    if (head && head->role == provider::kRoleUser && !head->first_text.empty()) {
      return head->first_text;
    }
  }
}

// ---- Export ---------------------------------------------------------------------------------

base::Result<std::string> ExportSession(std::string_view src, std::string_view dst) {
  if (src.empty()) return base::Fail("export: source path is empty");
  if (dst.empty()) return base::Fail("export: destination path is empty");
  auto snap = OpenSessionSnapshot(src);
  if (!snap) return std::unexpected(Prefixed("export: open source", snap.error()));
  LineReader lines(**snap, kMaxFirstLine);
  auto meta = FirstMeta(lines, "export", "session file is empty", "parse meta",
                        "first line is not a meta row");
  if (!meta) return std::unexpected(meta.error());

  const std::string dst_s(dst);
  struct stat st {};
  const bool exists = ::stat(dst_s.c_str(), &st) == 0;
  const bool is_dir = exists && S_ISDIR(st.st_mode);
  const bool named = talmo::base::text::ToLower(dst).ends_with(kPortableExt);
  std::string out_path;
  if (is_dir) {
    std::string prompt;
    if (!named && !(exists && S_ISREG(st.st_mode))) {
      // This also takes the underlying reader back to its start, which FirstUserPrompt needs
      // because it puts a LineReader of its own on that reader.
      auto rewound = lines.Rewind();
      auto p = rewound ? FirstUserPrompt(**snap) : base::Result<std::string>(std::unexpected(rewound.error()));
      if (!p) return std::unexpected(Prefixed("export: read first prompt", p.error()));
      prompt = std::move(*p);
    }
    out_path = (stdfs::path(dst_s) / FilenameFor(meta->started, meta->id, prompt)).string();
  } else {
    // "notes" becomes "notes.pellixsession", while "a.PellixSession" already counts as named and
    // stays as typed.
    out_path = named ? dst_s : dst_s + std::string(kPortableExt);
  }

  // Needed on both ways here: FirstMeta has consumed the first row, and the search for a prompt
  // may have moved the reader further.
  if (auto r = lines.Rewind(); !r) return std::unexpected(Prefixed("export: rewind", r.error()));
  if (stdfs::path p(out_path); p.has_parent_path()) {
    if (auto r = base::fs::MkdirAll(p.parent_path(), 0700); !r) {
      return std::unexpected(Prefixed("export: mkdir dst", r.error()));
    }
  }
  // The mode applies only to a file created by this call; one that exists keeps its permissions
  // until the fchmod below.
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(Prefixed("export: create dst", base::ErrnoError("open " + out_path, errno)));
  }
  // A conversation may hold secrets: an existing file we overwrite becomes private too.
  if (::fchmod(fd, 0600) != 0) {
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(Prefixed("export: create dst", base::ErrnoError("chmod " + out_path, err)));
  }
  OutFile out(base::Fd(fd), out_path);
  SessionMeta portable = *meta;
  // The local directory is not carried along; the rest of the metadata, id and parent included, is
  // exported unchanged.
  portable.cwd.clear();
  auto row = MetaRow(portable);
  if (!row) return std::unexpected(Prefixed("export: marshal meta", row.error()));
  TALMO_TRY(out.Line(*row));
  TALMO_TRY(CopyNonMetaRows(lines, out, "export: read source"));
  TALMO_TRY(out.Close());
  return out_path;
}

// ---- Import ---------------------------------------------------------------------------------

base::Result<std::string> ImportSession(std::string_view src, std::string_view root,
                                        std::string_view cwd, std::string_view version) {
  if (src.empty()) return base::Fail("import: source path is empty");
  const std::string src_s(src);
  int sfd = ::open(src_s.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0) {
    return std::unexpected(Prefixed("import: open source", base::ErrnoError("open " + src_s, errno)));
  }
  auto reader = FileReader(base::Fd(sfd), src_s);
  LineReader lines(*reader, kMaxFirstLine);
  auto meta = FirstMeta(lines, "import", "session file is empty", "parse meta",
                        "first line is not a meta row");
  if (!meta) return std::unexpected(meta.error());

  if (!IsDatabaseRoot(root)) {
    std::string uuid;
    auto path = NewSessionFilePath(root, cwd, uuid);
    if (!path) return std::unexpected(path.error());
    auto fd = CreateSessionFile(*path);
    if (!fd) return std::unexpected(Prefixed("import: create dst", fd.error()));
    OutFile out(std::move(*fd), *path);
    // The copy is a session of its own: the id that matches its file name, this `cwd` and a start
    // time of now, with the model and provider taken from the source.
    SessionMeta fresh{.id = uuid,
                      .cwd = std::string(cwd),
                      .model = meta->model,
                      .provider = meta->provider,
                      .started = NowUTC(),
                      .version = std::string(version)};
    auto row = MetaRow(fresh);
    if (!row) return std::unexpected(Prefixed("import: marshal meta", row.error()));
    TALMO_TRY(out.Line(*row));
    if (auto r = lines.Rewind(); !r) return std::unexpected(Prefixed("import: rewind", r.error()));
    TALMO_TRY(CopyNonMetaRows(lines, out, "import: read source"));
    TALMO_TRY(out.Close());
    return *path;
  }

  // Stored below as "legacy_path" and later compared as text, here and in ListDatabaseRoot, so it
  // is made absolute where possible however `src` was spelled.
  const std::string abs_src = base::fs::AbsPath(src).value_or(base::fs::CleanPath(src));
  const std::string db_path = base::fs::CleanPath(root);
  {
    // A source already imported for this `cwd` gets no second chat; the locator of the first is
    // returned. If the chats cannot be listed, the import goes ahead as for a new source.
    auto store = chathistory::NewStoreAt(db_path);
    auto chats = store->List(cwd, "pellix");
    (void)store->Close();
    if (chats) {
      for (const chathistory::Chat& c : *chats) {
        if (auto it = c.metadata.find("legacy_path"); it != c.metadata.end() && it->second == abs_src) {
          return DatabaseLocator(db_path, c.id);
        }
      }
    }
  }
  auto session = NewDatabaseSession(root, cwd, meta->provider, meta->model, version,
                                    SessionMeta{.title = meta->title});
  if (!session) return std::unexpected(session.error());
  Session::Impl* impl = ImplOf(*session);
  // Marking is best effort. Without it the rows are still imported, but a second import would not
  // recognise the source and would make another chat.
  if (auto chat = impl->store->Get(impl->id)) {
    chat->source = "legacy-jsonl";
    chat->metadata["legacy_path"] = abs_src;
    (void)impl->store->Save(std::move(*chat));
  }
  auto copied = [&]() -> base::Result<void> {
    TALMO_TRY(lines.Rewind());
    bool first_meta = true;
    for (;;) {
      auto line = lines.Next();
      if (!line) return std::unexpected(line.error());
      if (!*line) return {};
      auto type = RowType(**line);
      if (!type) continue;
      // Only the first meta row is left out, since its provider, model and title have gone into
      // the new chat. Later ones are appended, unlike in CopyNonMetaRows.
      if (*type == "meta" && first_meta) {
        first_meta = false;
        continue;
      }
      TALMO_TRY(impl->AppendRawLine(*type, **line));
      if (*type == "message" || *type == "compaction") ++impl->appended;
    }
  }();
  // A half-filled chat must not stay: it may carry the "legacy_path" mark, and a retry would then
  // find it in the check above and return it as a finished import.
  if (!copied) {
    (void)impl->store->Delete(impl->id);
    impl->fresh = false;  // already gone
    (void)session->Close();
    return std::unexpected(copied.error());
  }
  std::string locator = session->Path();
  TALMO_TRY(session->Close());
  return locator;
}

// ---- Forks ----------------------------------------------------------------------------------

namespace {

base::Result<std::string> BranchIntoDatabase(std::string_view parent, std::string_view root,
                                             std::string_view cwd, std::string_view version,
                                             int64_t count, bool hide) {
  auto opened = OpenSession(parent);
  if (!opened) return std::unexpected(Prefixed("branch: open parent", opened.error()));
  const SessionMeta parent_meta = opened->session.Meta();
  std::vector<Message> transcript = std::move(opened->transcript);
  (void)opened->session.Close();

  auto session = NewDatabaseSession(
      root, cwd, parent_meta.provider, parent_meta.model, version,
      SessionMeta{.parent = parent_meta.id, .fork_point = count, .hide_from_sessions = hide});
  if (!session) return std::unexpected(session.error());
  // A count past the end copies the whole transcript: count 10 with 4 messages gives 4.
  // BranchSessionImpl has turned away negative counts, which this cast would make huge.
  const size_t k = std::min(static_cast<size_t>(count), transcript.size());
  std::vector<Message> copied(transcript.begin(), transcript.begin() + static_cast<std::ptrdiff_t>(k));
  for (const Message& m : copied) {
    if (auto r = session->AppendMessage(m); !r) {
      (void)session->Close();
      return std::unexpected(r.error());
    }
  }
  // Usage and title are best effort; the branch succeeds without them. The parent's total becomes
  // both the usage and the running total of the new row.
  if (auto usage = SessionUsage(parent)) (void)session->AppendUsage(*usage, *usage);
  if (std::string title = LastUserText(copied); !title.empty()) {
    (void)RenameSession(session->Path(), title);
  }
  std::string locator = session->Path();
  TALMO_TRY(session->Close());
  return locator;
}

// Collects the parent in two forms, parsed messages in `list` and original lines in `kept`, and
// decides at the end which to write. The whole parent has to be read first, since a late
// compaction or a repaired tool call can change which messages the count covers.
base::Result<std::string> BranchIntoDirectory(std::string_view parent, std::string_view root,
                                              std::string_view cwd, std::string_view version,
                                              int64_t count, bool hide) {
  auto snap = OpenSessionSnapshot(parent);
  if (!snap) return std::unexpected(Prefixed("branch: open parent", snap.error()));
  LineReader lines(**snap, kMaxFirstLine);
  auto meta = FirstMeta(lines, "branch", "parent session is empty", "parse parent meta",
                        "parent first line is not a meta row");
  if (!meta) return std::unexpected(meta.error());
  std::string uuid;
  auto path = NewSessionFilePath(root, cwd, uuid);
  if (!path) return std::unexpected(path.error());
  auto fd = CreateSessionFile(*path);
  if (!fd) return std::unexpected(Prefixed("branch: create dst", fd.error()));
  OutFile out(std::move(*fd), *path);
  auto row = MetaRow(SessionMeta{.id = uuid,
                                 .cwd = std::string(cwd),
                                 .model = meta->model,
                                 .provider = meta->provider,
                                 .started = NowUTC(),
                                 .version = std::string(version),
                                 .parent = meta->id,
                                 .fork_point = count,
                                 .hide_from_sessions = hide});
  if (!row) return std::unexpected(Prefixed("branch: marshal meta", row.error()));
  TALMO_TRY(out.Line(*row));
  if (auto r = lines.Rewind(); !r) return std::unexpected(Prefixed("branch: rewind parent", r.error()));

  std::vector<Message> list;
  std::vector<std::string> kept;
  int64_t counted = 0;
  bool compacted = false;
  for (;;) {
    auto line = lines.Next();
    if (!line) return std::unexpected(Prefixed("branch: read parent", line.error()));
    if (!*line) break;
    auto type = RowType(**line);
    if (!type) continue;
    if (*type == "message") {
      auto m = provider::HydrateMessage(**line);
      // Rows without a usable message do not advance `counted`, so it stays a position in `list`.
      if (!m || m->content.empty()) continue;
      list.push_back(std::move(*m));
      // With count 2 the lines of positions 0 and 1 are kept and the next is not. `list` goes on
      // growing, because the repair below looks at the whole conversation.
      if (!compacted && counted < count) kept.push_back(std::move(**line));
      ++counted;
    } else if (*type == "compaction") {
      auto msgs = provider::HydrateCompaction(**line);
      if (!msgs) continue;
      // The compacted list stands for everything before it, so the lines in `kept` no longer match
      // positions in `list`; the fork is then written from the messages.
      list = std::move(*msgs);
      counted = static_cast<int64_t>(list.size());
      compacted = true;
    } else if (*type == "usage") {
      if (!compacted && counted < count) kept.push_back(std::move(**line));
    }
  }
  // The count is a position in the transcript as a resume reads it, where an aborted tool call
  // gets a result the file does not hold; the rows on file then no longer line up with it.
  bool rewritten = compacted;
  if (!compacted) {
    // The repair comes before the cut because the count refers to the repaired list. If it adds a
    // result at position 2, the message at 2 on file moves to 3; with count 3 the fork must end
    // with the added result, where the original lines would end with that later message.
    std::vector<Message> read = core::RepairToolUseResultPairs(list);
    if (read != list) {
      list = std::move(read);
      rewritten = true;
    }
  }
  const size_t k = std::min(static_cast<size_t>(count), list.size());
  std::vector<Message> copied(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k));
  if (rewritten) {
    for (const Message& m : copied) {
      auto mrow = MessageRow(m);
      if (!mrow) return std::unexpected(Prefixed("branch: marshal message", mrow.error()));
      TALMO_TRY(out.Line(*mrow));
    }
  } else {
    // Unchanged conversations are copied line by line, so fields that Message does not hold
    // survive.
    for (const std::string& l : kept) TALMO_TRY(out.Line(l));
  }
  // Comes after the copied messages, so DescribeSession places it no later than the fork point and
  // shows it only until the fork has a prompt of its own.
  if (std::string title = LastUserText(copied); !title.empty()) TALMO_TRY(out.Line(RenameRow(title)));
  TALMO_TRY(out.Close());
  return *path;
}

base::Result<std::string> BranchSessionImpl(std::string_view parent, std::string_view root,
                                            std::string_view cwd, std::string_view version,
                                            int64_t count, bool hide) {
  if (parent.empty()) return base::Fail("branch: parent path is empty");
  if (count < 0) return base::Fail("branch: upToMessageIdx must be >= 0");
  // The kind of the target root decides, not that of the parent.
  if (IsDatabaseRoot(root)) return BranchIntoDatabase(parent, root, cwd, version, count, hide);
  return BranchIntoDirectory(parent, root, cwd, version, count, hide);
}

}  // namespace

base::Result<std::string> BranchSession(std::string_view parent, std::string_view root,
                                        std::string_view cwd, std::string_view version,
                                        int64_t count) {
  return BranchSessionImpl(parent, root, cwd, version, count, false);
}

// The flag makes DescribeSessions leave the fork out. The tree functions do not look at it, so the
// fork still appears there.
base::Result<std::string> BranchSessionHidden(std::string_view parent, std::string_view root,
                                              std::string_view cwd, std::string_view version,
                                              int64_t count) {
  return BranchSessionImpl(parent, root, cwd, version, count, true);
}

// ---- Tree -----------------------------------------------------------------------------------

namespace {

// Children and roots are plain pointers to nodes owned by `nodes`. Moving the vector into the tree
// at the end moves the owners and not the nodes, so the pointers stay valid as long as the tree
// keeps them.
SessionTree LinkTree(std::vector<std::unique_ptr<TreeNode>> nodes) {
  std::map<std::string, TreeNode*> by_id;
  // When two nodes carry the same id, the later one takes the entry and so gets the children.
  for (auto& n : nodes) by_id[n->meta.id] = n.get();
  auto parent_of = [&](TreeNode* n) -> TreeNode* {
    if (n->meta.parent.empty()) return nullptr;
    auto it = by_id.find(n->meta.parent);
    return it == by_id.end() ? nullptr : it->second;
  };
  // Parent links that lead back to the node itself (files naming each other, or themselves)
  // are cut there, so every node hangs under exactly one root and walks of the tree end.
  std::set<TreeNode*> cut;
  for (auto& n : nodes) {
    std::set<TreeNode*> seen{n.get()};
    // If A names B and B names A, the walk from A comes back to A, so A is cut. The walk from B
    // then stops at once because A is cut, which leaves A as a root with B under it. A node that
    // names itself is cut at the first step.
    for (TreeNode* p = parent_of(n.get()); p != nullptr && !cut.contains(p); p = parent_of(p)) {
      if (p == n.get()) {
        cut.insert(n.get());
        break;
      }
      // Meets a loop the starting node is not part of: C names A, while A and B name each other.
      // The second visit to A ends the walk, and C keeps its parent, since the link to cut lies
      // inside the loop.
      if (!seen.insert(p).second) break;
    }
  }
  SessionTree tree;
  for (auto& n : nodes) {
    TreeNode* p = cut.contains(n.get()) ? nullptr : parent_of(n.get());
    if (p != nullptr) {
      p->children.push_back(n.get());
    } else {
      tree.roots.push_back(n.get());
    }
  }
  tree.nodes = std::move(nodes);
  return tree;
}

std::unique_ptr<TreeNode> MakeNode(const std::string& path) {
  auto meta = ReadSessionMeta(path);
  // Without an id there is nothing to link by, so the session is left out of the tree and its
  // forks become roots.
  if (!meta || meta->id.empty()) return nullptr;
  auto node = std::make_unique<TreeNode>();
  node->summary = DescribeSession(path);
  node->meta = std::move(*meta);
  return node;
}

}  // namespace

SessionTree BuildSessionTreeFromLocators(const std::vector<std::string>& paths) {
  std::vector<std::unique_ptr<TreeNode>> nodes;
  for (const std::string& p : paths) {
    if (auto n = MakeNode(p)) nodes.push_back(std::move(n));
  }
  return LinkTree(std::move(nodes));
}

SessionTree BuildSessionTree(std::string_view root, std::string_view cwd) {
  if (IsDatabaseRoot(root)) return BuildSessionTreeFromLocators(ListSessions(root, cwd));
  std::vector<std::string> names;
  std::error_code ec;
  const std::string dir = SessionsDir(root, cwd);
  // With the error code, a directory that cannot be opened or read further ends the loop with the
  // names found so far instead of throwing.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dir_ec;
    if (name.ends_with(".jsonl") && !it->is_directory(dir_ec)) names.push_back(name);
  }
  // Generated names begin with a UTC timestamp, so this order puts the oldest session first, while
  // a database root keeps the order of ListSessions.
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const std::string& n : names) paths.push_back((stdfs::path(dir) / n).string());
  return BuildSessionTreeFromLocators(paths);
}

}  // namespace pellix::session

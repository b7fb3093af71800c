/*
 * Finds the sessions of a working directory and derives what a picker shows from their rows;
 * nothing is kept between calls. Listing yields file paths or database locators, and the
 * describing, renaming and usage functions take those same strings. IsDatabaseRoot and
 * IsDatabaseLocator choose between a directory of ".jsonl" files and a chat database.
 * DescribeSessions joins the parts: it lists, gathers the metadata of all sessions, then replays
 * each one's rows and counts its fork ancestors. Listing and describing drop errors and return
 * what they have, while renaming and usage totals report them.
 */
#include "pellix/session/catalogue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/fs.h"
#include "chathistory/store.h"
#include "pellix/session/internal.h"

namespace pellix::session {

namespace stdfs = std::filesystem;
namespace chathistory = talmo::chathistory;

namespace {

struct FileEntry {
  std::string path;
  base::SysTime mtime;
};

// The ".jsonl" files of a sessions directory that are not directories and can be stat'ed.
std::vector<FileEntry> SessionFiles(const std::string& dir) {
  std::vector<FileEntry> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const stdfs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is judged and dated by itself, not by its
    // target. PruneEmptySessions passes over such entries through O_NOFOLLOW.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    out.push_back(FileEntry{e.path().string(), mtime});
  }
  return out;
}

std::vector<std::string> ListDirectoryRoot(std::string_view root, std::string_view cwd) {
  std::vector<FileEntry> files = SessionFiles(SessionsDir(root, cwd));
  std::sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) {
    // Equal times fall back to the path in descending order, so the result does not depend on
    // directory order. Generated names begin with a timestamp, which puts the later one first.
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path > b.path;
  });
  std::vector<std::string> out;
  out.reserve(files.size());
  for (FileEntry& f : files) out.push_back(std::move(f.path));
  return out;
}

std::string AbsClean(std::string_view p) {
  auto abs = base::fs::AbsPath(p);
  return abs ? *abs : base::fs::CleanPath(p);
}

// Chats come first and leftover files after them; the two groups are not merged by time.
// LatestSession therefore returns a file only when no chat is listed for `cwd`.
std::vector<std::string> ListDatabaseRoot(std::string_view root, std::string_view cwd,
                                          std::vector<std::string>* warnings) {
  const std::string db_path = base::fs::CleanPath(root);
  auto store = chathistory::NewStoreAt(db_path);
  // This process may hold the database open for its own session since before other pellix
  // processes wrote theirs: take their writes in first.
  (void)store->CatchUp();
  // The database lies in the working tree, where anything may write it: a damaged chat is left
  // out, and said, rather than hiding every other one.
  std::vector<base::Error> skipped;
  auto chats = store->List(cwd, "pellix", &skipped);
  (void)store->Close();
  if (warnings != nullptr) {
    for (const base::Error& e : skipped) warnings->push_back("a chat in " + db_path + " was skipped: " + e.Text());
  }
  if (!chats) return {};
  std::vector<std::string> out;
  std::set<std::string> imported;
  for (const chathistory::Chat& c : *chats) {
    out.push_back(DatabaseLocator(db_path, c.id));
    // ImportSession writes this mark. The marked file may stay on disk, but it is listed only as
    // its chat.
    if (auto it = c.metadata.find("legacy_path"); it != c.metadata.end() && !it->second.empty()) {
      imported.insert(base::fs::CleanPath(it->second));
    }
  }
  // Legacy files live in the "pellix" directory beside the database's folder.
  const stdfs::path legacy_root = stdfs::path(db_path).parent_path().parent_path() / "pellix";
  // For a database at "/w/chats/db" the two parent steps lead to "/w", so the files are looked for
  // under "/w/pellix".
  for (std::string& f : ListDirectoryRoot(legacy_root.string(), cwd)) {
    if (!imported.contains(AbsClean(f))) out.push_back(std::move(f));
  }
  return out;
}

// True when the whole file was read and holds no message or compaction row.
bool HasNoMessages(int fd, const std::string& path) {
  // The reader closes the descriptor it owns, so it gets a duplicate; the caller's stays open, and
  // with it the flock, which belongs to the open file both share. They share the read position
  // too, so `fd` must stand at the start.
  auto reader = FileReader(base::Fd(::dup(fd)), path);
  bool found = false;
  auto walked = ForEachJSONLLine(*reader, [&](std::string_view line) -> base::Result<void> {
    auto type = RowType(line);
    if (type && (*type == "message" || *type == "compaction")) {
      found = true;
      return base::Fail("found", base::ErrorKind::kCanceled);
    }
    return {};
  });
  // A read that broke off says nothing about the rest of the file, so it counts as "has messages"
  // and the caller keeps the file.
  return walked && !found;
}

}  // namespace

std::vector<std::string> ListSessions(std::string_view root, std::string_view cwd,
                                      std::vector<std::string>* warnings) {
  return IsDatabaseRoot(root) ? ListDatabaseRoot(root, cwd, warnings) : ListDirectoryRoot(root, cwd);
}

std::string LatestSession(std::string_view root, std::string_view cwd) {
  std::vector<std::string> all = ListSessions(root, cwd);
  return all.empty() ? std::string() : all.front();
}

// Replays the rows in order, so later ones overrule earlier ones. The walk's error is dropped: a
// file that cannot be opened gives a summary with only the path, and one that breaks off gives
// what was read so far.
SessionSummary DescribeSession(std::string_view path) {
  SessionSummary s;
  s.path = std::string(path);
  int64_t index = 0;
  int64_t rename_index = -1;
  bool fork = false;
  int64_t fork_point = 0;
  std::string last_user;
  std::string first_after_fork;
  (void)ForEachSessionLine(path, [&](std::string_view line) -> base::Result<void> {
    auto type = RowType(line);
    if (!type) return {};
    if (*type == "meta") {
      auto row = DecodeLine(line);
      if (!row) return {};
      SessionMeta m = row->meta.value_or(SessionMeta{});
      s.started = m.started;
      s.model = m.model;
      s.provider = m.provider;
      s.title = m.title;
      if (!m.parent.empty()) fork = true;
      fork_point = m.fork_point;
    } else if (*type == "usage") {
      // Usage rows carry running totals, so the last one is the session's cost; adding them up
      // would count earlier turns again.
      if (auto cum = CumulativeOf(line)) s.total_cost = cum->cost_usd;
    } else if (*type == "rename") {
      std::string title = RenameTitle(line);
      if (!title.empty()) {
        s.title = std::move(title);
        rename_index = index;
      }
    } else if (*type == "message") {
      auto head = DecodeMessageHead(line);
      std::string text = head && head->role == provider::kRoleUser ? head->first_text : "";
      if (!text.empty()) {
        last_user = text;
        if (s.first_user_text.empty()) s.first_user_text = text;
        // `index` and fork_point both count messages. With fork_point 4, positions 0 to 3 were
        // copied from the parent, and the first user text from position 4 on is the fork's own.
        if (fork && index >= fork_point && first_after_fork.empty()) first_after_fork = text;
      }
      ++index;
      ++s.message_count;
    } else if (*type == "compaction") {
      auto msgs = provider::HydrateCompaction(line);
      if (msgs) {
        // A compaction replaces the transcript so far, so everything taken from earlier messages
        // is derived again from its list.
        s.message_count = index = static_cast<int64_t>(msgs->size());
        s.first_user_text = FirstUserTextFromMessages(*msgs);
        last_user = LastUserText(*msgs);
        first_after_fork = FirstUserTextFromMessagesAfter(*msgs, fork_point);
      }
    }
    return {};
  });
  if (fork) {
    // A branch follows its copied messages with a rename row holding the last copied prompt, and
    // that title gives way to the first new prompt. With fork_point 4 the row has rename_index 4,
    // and 4 >= 4 replaces it. A rename two messages later has 6, and 4 >= 6 fails, so that title
    // stays.
    if (fork_point >= rename_index && !first_after_fork.empty()) {
      s.title = first_after_fork;
    } else if (s.title.empty() && !last_user.empty()) {
      s.title = last_user;
    }
  }
  return s;
}

std::vector<SessionSummary> DescribeSessions(std::string_view root, std::string_view cwd,
                                             std::vector<std::string>* warnings) {
  const std::vector<std::string> paths = ListSessions(root, cwd, warnings);
  std::map<std::string, SessionMeta> meta_by_path;
  std::map<std::string, std::string> path_by_id;
  for (const std::string& p : paths) {
    auto m = ReadSessionMeta(p);
    if (!m || m->id.empty()) continue;
    path_by_id[m->id] = p;
    meta_by_path[p] = std::move(*m);
  }
  std::vector<SessionSummary> out;
  for (const std::string& p : paths) {
    // Hidden sessions are skipped only here and stay in both maps, so a visible fork of a hidden
    // session still counts it as an ancestor.
    if (auto it = meta_by_path.find(p); it != meta_by_path.end() && it->second.hide_from_sessions) {
      continue;
    }
    SessionSummary s = DescribeSession(p);
    std::string cur = p;
    std::set<std::string> seen;
    for (;;) {
      auto it = meta_by_path.find(cur);
      if (it == meta_by_path.end() || it->second.parent.empty()) break;
      // Ends a loop of parents. If A names B and B names A, the walk from A counts B, then A, then
      // finds A's id in `seen` and stops at depth 2.
      if (!seen.insert(it->second.id).second) break;
      auto parent = path_by_id.find(it->second.parent);
      if (parent == path_by_id.end()) break;
      ++s.branch_depth;
      cur = parent->second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<void> RenameSession(std::string_view path, std::string_view title) {
  const std::string row = RenameRow(title);
  if (IsDatabaseLocator(path)) {
    auto loc = ParseDatabaseLocator(path);
    if (!loc) return std::unexpected(loc.error());
    auto store = chathistory::NewStoreAt(loc->db_path);
    // The lambda collects the early returns, so the store is closed whether or not a step failed.
    // A step's error goes before one from closing.
    auto result = [&]() -> base::Result<void> {
      auto chat = store->Get(loc->chat_id);
      if (!chat) return std::unexpected(chat.error());
      chat->title = std::string(title);
      TALMO_TRY(store->Save(std::move(*chat)));
      auto payload = talmo::base::json::Parse(row);
      if (!payload) return std::unexpected(payload.error());
      auto appended = store->Append(loc->chat_id, "rename", "pellix", *payload);
      if (!appended) return std::unexpected(appended.error());
      return {};
    }();
    auto closed = store->Close();
    if (!result) return result;
    return closed;
  }
  const std::string p(path);
  // Without O_CREAT, renaming a session that is gone fails instead of leaving a file with nothing
  // but a rename row. O_APPEND puts the row behind whatever a running harness has written
  // meanwhile.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + p, errno));
  base::Fd owned(fd);
  return base::fs::WriteAll(owned.get(), row + "\n", p);
}

void PruneEmptySessions(std::string_view root, std::string_view cwd) {
  if (IsDatabaseRoot(root)) return;
  for (const FileEntry& f : SessionFiles(SessionsDir(root, cwd))) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    base::Fd owned(fd);
    // An open session holds a shared lock: a harness still running keeps its file.
    if (::flock(owned.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (HasNoMessages(owned.get(), f.path)) (void)::unlink(f.path.c_str());
  }
}

base::Result<UsageDetail> SessionUsageDetail(std::string_view path) {
  provider::Usage prev, cur;
  int rows = 0;
  auto walked = ForEachSessionLine(path, [&](std::string_view line) -> base::Result<void> {
    auto type = RowType(line);
    if (!type || *type != "usage") return {};
    auto cum = CumulativeOf(line);
    if (!cum) return {};
    prev = cur;
    cur = *cum;
    ++rows;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  UsageDetail d;
  // A session without usage rows is a success with default totals, not an error.
  if (rows == 0) return d;
  d.cumulative = cur;
  // A counter that went down started over: its current value is the turn's.
  auto diff = [](int64_t now, int64_t before) { return now - before < 0 ? now : now - before; };
  // Totals of 1500 and then 2100 give 600; 2100 and then 300 give 300, because the difference is
  // negative. With a single usage row `prev` still has its initial values.
  d.last_turn.input_tokens = diff(cur.input_tokens, prev.input_tokens);
  d.last_turn.output_tokens = diff(cur.output_tokens, prev.output_tokens);
  d.last_turn.cache_read_tokens = diff(cur.cache_read_tokens, prev.cache_read_tokens);
  d.last_turn.cache_write_tokens = diff(cur.cache_write_tokens, prev.cache_write_tokens);
  // A cost that went down counts as zero for the turn, unlike the counters above.
  d.last_turn.cost_usd = std::max(0.0, cur.cost_usd - prev.cost_usd);
  return d;
}

base::Result<provider::Usage> SessionUsage(std::string_view path) {
  auto d = SessionUsageDetail(path);
  if (!d) return std::unexpected(d.error());
  return d->cumulative;
}

}  // namespace pellix::session

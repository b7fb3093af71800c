#include "vuz_core/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json.h"
#include "vuz_core/digest.h"
#include "vuz_core/verify_error.h"

namespace talmo::vuz_core {

namespace {

// Appends the compact JSON of the event's EventCanonical (its mapping is in event.h) to `buf`.
// False when the payload is not JSON; `payload` (when given) receives where the compacted payload
// stands in `buf` (begin, end).
bool AppendCanonical(std::string& buf, std::string_view prevHash, const Event& e,
                     std::pair<size_t, size_t>* payload = nullptr) {
  buf += "{\"index\":";
  char num[24];
  auto res = std::to_chars(num, num + sizeof num, e.Index);
  buf.append(num, res.ptr);
  buf += ",\"timestamp\":";
  base::json::AppendQuoted(buf, e.Timestamp);
  buf += ",\"type\":";
  base::json::AppendQuoted(buf, e.Type);
  if (!e.Payload.empty()) {
    buf += ",\"payload\":";
    const size_t begin = buf.size();
    if (!base::json::AppendCompact(buf, e.Payload)) return false;
    if (payload) *payload = {begin, buf.size()};
  }
  if (!prevHash.empty()) {
    buf += ",\"prev_hash\":";
    base::json::AppendQuoted(buf, prevHash);
  }
  buf += '}';
  return true;
}

// Appends one line; a write that fails part-way (a full disk) is cut back off, so the next line
// of this or another process does not run on from half a line. Called under the event log's
// exclusive lock, which also guards the hash-chain file, so the file's size at a failure less
// what this call wrote is where the line began: no size is taken before writing.
base::Result<void> WriteWholeLine(int fd, std::string_view line, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : EIO;
    struct stat st {};
    if (done > 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
      (void)::ftruncate(fd, st.st_size - static_cast<off_t>(done));
    }
    return base::Fail(base::ErrnoError("write " + path.string(), err));
  }
  return {};
}

// Opens a chain file for appending and for reading its tail; inside a workspace's .talmo no link
// is followed from the workspace down.
base::Result<base::Fd> OpenChainFile(const std::filesystem::path& path) {
  return base::fs::OpenFileUnder(base::fs::ParentOfElement(path, ".talmo"), path, O_RDWR | O_CREAT | O_APPEND, 0600);
}

// The last line of the file open as `fd` (of `size` bytes), without its line feed, reading
// backwards from the end in growing steps. nullopt when the file is empty or does not end in a
// line feed.
base::Result<std::optional<std::string>> LastLine(int fd, int64_t size, const std::filesystem::path& path) {
  if (size <= 0) return std::optional<std::string>();
  std::string buf;
  for (int64_t want = 4096;; want *= 4) {
    const int64_t start = size > want ? size - want : 0;
    buf.resize(static_cast<size_t>(size - start));
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("read " + path.string(), errno));
      if (n == 0) return base::Fail(base::ErrnoError("read " + path.string(), EIO));
      got += static_cast<size_t>(n);
    }
    if (buf.back() != '\n') return std::optional<std::string>();
    const size_t nl = buf.size() < 2 ? std::string::npos : buf.rfind('\n', buf.size() - 2);
    if (nl != std::string::npos) return std::optional<std::string>(buf.substr(nl + 1, buf.size() - nl - 2));
    if (start == 0) {
      buf.pop_back();
      return std::optional<std::string>(std::move(buf));
    }
  }
}

int64_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

base::Error NotRegularFile(const std::filesystem::path& path) {
  return base::Error("read " + path.string() + ": not a regular file", base::ErrorKind::kUnsupported)
      .WithCode(std::string(base::fs::kNotRegularFileCode));
}

std::string LimitText() {
  return std::to_string(kMaxEventLogBytes) + " bytes (" + std::to_string(kMaxEventLogBytes >> 20) + " MiB)";
}

// Splits an event log's content into events a line at a time, as parseEventLog describes: the
// content's surrounding white space ignored, empty lines skipped, every other line decoded.
class EventLineParser {
 public:
  base::Result<void> Line(std::string_view line) {
    ++lineNo_;
    if (line.empty()) return {};
    if (line.find_first_not_of(kSpace) == std::string_view::npos) {
      // Blank only before the first event or after the last, where the content is trimmed.
      if (!events_.empty() && !blank_) blank_.emplace(lineNo_, std::string(line));
      return {};
    }
    if (blank_) {
      auto e = DecodeEvent(blank_->second);
      return base::Fail(base::Wrap("line " + std::to_string(blank_->first),
                                   e ? base::Error("blank line", base::ErrorKind::kInvalid) : e.error()));
    }
    auto e = DecodeEvent(line);
    if (!e) return base::Fail(base::Wrap("line " + std::to_string(lineNo_), e.error()));
    events_.push_back(std::move(*e));
    return {};
  }
  std::vector<Event> Take() { return std::move(events_); }

 private:
  static constexpr const char* kSpace = " \t\r\n\f\v";
  size_t lineNo_ = 0;
  std::optional<std::pair<size_t, std::string>> blank_;
  std::vector<Event> events_;
};

// Reads the event log open as `fd` in pieces, handing each whole line to the parser.
base::Result<std::vector<Event>> ReadEvents(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(NotRegularFile(path));
  }
  EventLineParser parser;
  std::string buf;
  std::vector<char> piece(size_t{1} << 20);
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read " + path.string(), errno));
    if (n == 0) break;
    at += n;
    std::string_view got(piece.data(), static_cast<size_t>(n));
    for (size_t nl; (nl = got.find('\n')) != std::string_view::npos; got.remove_prefix(nl + 1)) {
      base::Result<void> line;
      if (buf.empty()) {
        line = parser.Line(got.substr(0, nl));
      } else {
        buf.append(got.substr(0, nl));
        line = parser.Line(buf);
        buf.clear();
      }
      if (!line) return base::Fail(base::Wrap(path.string(), line.error()));
    }
    buf.append(got);
  }
  if (auto last = parser.Line(buf); !last) return base::Fail(base::Wrap(path.string(), last.error()));
  return parser.Take();
}

}  // namespace

std::optional<std::string> EventLogNearlyFull(const std::filesystem::path& eventLog) {
  struct stat st {};
  if (::stat(eventLog.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kMaxEventLogBytes / 8 * 7) {
    return std::nullopt;
  }
  return "session event log " + eventLog.string() + " holds " + std::to_string(st.st_size) + " of the " +
         LimitText() + " a session can hold; once full, an event that does not fit is refused and the guard that "
         "asked denies: commit what the session holds with 'talmo git commit', then start a new session with "
         "'talmo vuz session start'";
}

base::crypto::Sha256Digest HashEventDigest(std::string_view prevHash, const Event& e) {
  // Assembled in a reused buffer: this runs once per event when a chain is built or verified.
  thread_local std::string buf;
  if (buf.capacity() > (1u << 20)) std::string().swap(buf);  // do not keep a huge payload's room
  buf.clear();
  if (AppendCanonical(buf, prevHash, e)) return base::crypto::Sha256Sum(buf);
  // The payload is not JSON: fall back to the fields that are always text.
  buf.clear();
  buf.append(e.Timestamp).append(e.Type).append(prevHash);
  return base::crypto::Sha256Sum(buf);
}

base::Result<void> LinkEvent(std::string_view prevHash, Event& e, std::string& line) {
  line.clear();
  std::pair<size_t, size_t> payload{0, 0};
  if (!AppendCanonical(line, prevHash, e, &payload)) {
    // The same error the log writer reports for such a payload.
    auto compact = base::json::Compact(e.Payload);
    return base::Fail(compact ? base::Error("event payload is not JSON", base::ErrorKind::kInvalid) : compact.error());
  }
  std::string hash = sha256Hex(line);
  if (!e.Payload.empty()) e.Payload.assign(line, payload.first, payload.second - payload.first);
  e.PrevHash = prevHash;
  // The log line is the hashed object with the hash as its last member.
  line.pop_back();
  line += ",\"hash\":";
  base::json::AppendQuoted(line, hash);
  line += "}\n";
  e.Hash = std::move(hash);
  return {};
}

std::string HashEvent(std::string_view prevHash, const Event& e) { return DigestText(HashEventDigest(prevHash, e)); }

base::Result<std::string> BuildEventLog(std::vector<Event>& events) {
  std::string running;
  for (size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    if (e.Index != static_cast<int64_t>(i)) {
      return FailVerify(kCodeEventIndex, "event index mismatch at position " + std::to_string(i));
    }
    e.PrevHash = running;
    e.Hash = HashEvent(running, e);
    running = e.Hash;
  }
  return running;
}

base::Result<void> VerifyEventLog(const std::vector<Event>& events, std::string_view expectedRoot) {
  std::string running;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.Index != static_cast<int64_t>(i)) {
      return FailVerify(kCodeEventIndex, "event index mismatch at position " + std::to_string(i));
    }
    if (e.PrevHash != running) {
      return FailVerify(kCodeHashChain, "broken prev-hash link at event " + std::to_string(i));
    }
    if (!DigestTextEquals(e.Hash, HashEventDigest(running, e))) {
      return FailVerify(kCodeHashChain, "event hash mismatch at event " + std::to_string(i));
    }
    running = e.Hash;
  }
  if (running != expectedRoot) {
    return FailVerify(kCodeHashChain,
                      "event-log root mismatch: got " + running + " want " + std::string(expectedRoot));
  }
  return {};
}

base::Result<void> EventLogAppender::Open() {
  // Both files are opened before anything is written: a hash-chain file that cannot be opened
  // must not leave an event line behind without its hash line.
  if (log_.get() < 0) {
    auto fd = OpenChainFile(eventLog_);
    if (!fd) return base::Fail(fd.error());
    log_ = std::move(*fd);
  }
  if (chain_.get() < 0) {
    auto fd = OpenChainFile(hashChain_);
    if (!fd) return base::Fail(fd.error());
    chain_ = std::move(*fd);
  }
  return {};
}

base::Result<void> EventLogAppender::Append(const Event& e, bool* eventLineWritten) {
  if (eventLineWritten) *eventLineWritten = false;
  auto line = MarshalEvent(e);
  if (!line) return base::Fail(line.error());
  line->push_back('\n');
  return AppendLine(*line, e.Hash, eventLineWritten);
}

base::Result<void> EventLogAppender::AppendLine(std::string_view line, std::string_view hash, bool* eventLineWritten) {
  if (eventLineWritten) *eventLineWritten = false;
  TALMO_TRY(Lock());
  auto written = WriteLocked(line, hash, -1, eventLineWritten);
  Unlock();
  return written;
}

base::Result<void> EventLogAppender::Lock() {
  TALMO_TRY(Open());
  TALMO_TRY(base::fs::LockFd(log_.get(), base::fs::LockMode::kExclusive, eventLog_));
  lockedLogSize_ = -1;
  return {};
}

void EventLogAppender::Unlock() {
  lockedLogSize_ = -1;
  if (log_.get() >= 0) base::fs::UnlockFd(log_.get());
}

base::Result<const ChainTail*> EventLogAppender::ReadTail() {
  const int64_t size = FileSize(log_.get());
  if (size < 0) return base::Fail(base::ErrnoError("stat " + eventLog_.string(), errno));
  lockedLogSize_ = size;
  // Nobody appended since this appender's own last write: that write made the tail.
  if (size == writtenLogSize_) return &written_;

  read_ = ChainTail{};
  auto last = LastLine(log_.get(), size, eventLog_);
  if (!last) return base::Fail(last.error());
  if (!*last) return &read_;
  const std::string& text = **last;
  auto e = DecodeEvent(text);
  if (!e || e->Index < 0) return &read_;
  // Linking the event's content again must give back the very line: the stored hash then agrees
  // with the content, and the line has the form this program writes.
  Event relinked;
  relinked.Index = e->Index;
  relinked.Timestamp = e->Timestamp;
  relinked.Type = e->Type;
  relinked.Payload = e->Payload;
  std::string line;
  if (!LinkEvent(e->PrevHash, relinked, line) || line.size() != text.size() + 1 ||
      std::string_view(line).substr(0, text.size()) != text) {
    return &read_;
  }
  auto hashLine = LastLine(chain_.get(), FileSize(chain_.get()), hashChain_);
  if (!hashLine) return base::Fail(hashLine.error());
  if (!*hashLine || **hashLine != relinked.Hash) return &read_;
  read_.Verified = true;
  read_.NextIndex = e->Index + 1;
  read_.PrevHash = std::move(relinked.Hash);
  return &read_;
}

base::Result<void> EventLogAppender::WriteLocked(std::string_view line, std::string_view hash, int64_t index,
                                                 bool* eventLineWritten) {
  if (eventLineWritten) *eventLineWritten = false;
  const int64_t before = lockedLogSize_;
  const int64_t size = before >= 0 ? before : FileSize(log_.get());
  if (size < 0) return base::Fail(base::ErrnoError("stat " + eventLog_.string(), errno));
  // A new session's log holds its start event, well under this, before anything else.
  constexpr int64_t kStartRoom = 64 << 10;
  if (size + static_cast<int64_t>(line.size()) > kMaxEventLogBytes &&
      static_cast<int64_t>(line.size()) > kMaxEventLogBytes - kStartRoom) {
    return base::Fail(base::Error("event too large: an event of " + std::to_string(line.size()) +
                                      " bytes does not fit the " + LimitText() +
                                      " a session's event log holds, in this session or a new one; nothing was "
                                      "recorded",
                                  base::ErrorKind::kInvalid)
                          .WithCode(std::string(kEventLogFullCode)));
  }
  if (size + static_cast<int64_t>(line.size()) > kMaxEventLogBytes) {
    return base::Fail(base::Error("event log full: " + eventLog_.string() + " holds " + std::to_string(size) +
                                      " bytes, and an event of " + std::to_string(line.size()) +
                                      " bytes would take it past the " + LimitText() +
                                      " a session can hold and certify; nothing was recorded. To go on, commit "
                                      "what the session holds with 'talmo git commit', then start a new session "
                                      "with 'talmo vuz session start'",
                                  base::ErrorKind::kInvalid)
                          .WithCode(std::string(kEventLogFullCode)));
  }
  writtenLogSize_ = -1;
  // Where this write begins in each file, so a record that cannot be made whole is taken back.
  undoLog_ = FileSize(log_.get());
  undoChain_ = FileSize(chain_.get());
  hashLine_.assign(hash).push_back('\n');
  if (int err = base::fs::InjectedWriteFault("event line"); err != 0) {
    return base::Fail(base::ErrnoError("write " + eventLog_.string(), err));
  }
  TALMO_TRY(WriteWholeLine(log_.get(), line, eventLog_));
  if (eventLineWritten) *eventLineWritten = true;
  base::Result<void> chained;
  if (int err = base::fs::InjectedWriteFault("hash line"); err != 0) {
    chained = base::Fail(base::ErrnoError("write " + hashChain_.string(), err));
  } else {
    chained = WriteWholeLine(chain_.get(), hashLine_, hashChain_);
  }
  if (!chained) {
    // An event without its hash line is no record: taken back, the append wrote nothing.
    if (UndoLastWrite() && eventLineWritten) *eventLineWritten = false;
    return chained;
  }
  if (before >= 0 && index >= 0) {
    writtenLogSize_ = before + static_cast<int64_t>(line.size());
    lockedLogSize_ = writtenLogSize_;
    written_.Verified = true;
    written_.NextIndex = index + 1;
    written_.PrevHash.assign(hash);
  }
  return {};
}

bool EventLogAppender::UndoLastWrite() {
  if (undoLog_ < 0 || undoChain_ < 0) return false;
  writtenLogSize_ = lockedLogSize_ = -1;
  // The hash line first: should the second cut fail, the event line stays with its hash line.
  const bool undone = ::ftruncate(chain_.get(), static_cast<off_t>(undoChain_)) == 0 &&
                      ::ftruncate(log_.get(), static_cast<off_t>(undoLog_)) == 0;
  undoLog_ = undoChain_ = -1;
  return undone;
}

base::Result<void> EventLogAppender::Close() {
  // A delayed write error can surface on close.
  writtenLogSize_ = lockedLogSize_ = -1;
  int logClose = log_.Close() != 0 ? errno : 0;
  int chainClose = chain_.Close() != 0 ? errno : 0;
  if (logClose != 0) return base::Fail(base::ErrnoError("close " + eventLog_.string(), logClose));
  if (chainClose != 0) return base::Fail(base::ErrnoError("close " + hashChain_.string(), chainClose));
  return {};
}

base::Result<void> appendEventLog(const std::filesystem::path& eventLog,
                                  const std::filesystem::path& hashChain,
                                  const std::vector<Event>& events) {
  EventLogAppender appender(eventLog, hashChain);
  base::Result<void> result;
  for (const Event& e : events) {
    result = appender.Append(e);
    if (!result) break;
  }
  auto closed = appender.Close();
  if (!result) return result;
  return closed;
}

base::Result<std::vector<Event>> readEventLog(const std::filesystem::path& eventLog) {
  // Looked at before opening: a device is never opened.
  struct stat st {};
  if (::stat(eventLog.c_str(), &st) != 0) return base::Fail(base::ErrnoError("open " + eventLog.string(), errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(NotRegularFile(eventLog));
  }
  auto fd = base::fs::OpenLocked(eventLog, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, base::fs::LockMode::kShared);
  if (!fd) return base::Fail(fd.error());
  return ReadEvents(fd->get(), eventLog);
}

base::Result<std::vector<Event>> readEventLogLocked(const std::filesystem::path& eventLog) {
  struct stat st {};
  if (::stat(eventLog.c_str(), &st) != 0) return base::Fail(base::ErrnoError("open " + eventLog.string(), errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(NotRegularFile(eventLog));
  }
  base::Fd fd(::open(eventLog.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + eventLog.string(), errno));
  return ReadEvents(fd.get(), eventLog);
}

base::Result<std::vector<Event>> parseEventLog(std::string_view content) {
  // Split at line feeds; a piece's surrounding white space (a trailing carriage return) is white
  // space to the decoder. Lines are counted in the whole content, so an error names the line an
  // editor shows.
  EventLineParser parser;
  for (;;) {
    const size_t nl = content.find('\n');
    TALMO_TRY(parser.Line(content.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return parser.Take();
}

}  // namespace talmo::vuz_core

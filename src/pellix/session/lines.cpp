// Reading sessions: line splitting, the row walk over files and database chats, and snapshots.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "pellix/session/internal.h"

namespace pellix::session {

namespace json = talmo::base::json;
namespace chathistory = talmo::chathistory;

namespace {

class FdReader : public Reader {
 public:
  FdReader(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A signal can interrupt a read before any byte arrives. That is no failure of the file, so
      // the read is tried again.
      if (errno != EINTR) return base::Fail(base::ErrnoError("read " + path_, errno));
    }
  }
  base::Result<void> Rewind() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) {
      return base::Fail(base::ErrnoError("seek " + path_, errno));
    }
    return {};
  }

 private:
  base::Fd fd_;
  std::string path_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  base::Result<void> Rewind() override {
    pos_ = 0;
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The chat's record payloads in sequence order; the store is closed on every way out. A record
// that does not decode is left out (anything may write the database), one line for it added to
// `warnings` when given.
base::Result<std::vector<std::string>> DatabaseRows(std::string_view locator, std::vector<std::string>* warnings) {
  auto loc = ParseDatabaseLocator(locator);
  if (!loc) return std::unexpected(loc.error());
  auto store = chathistory::NewStoreAt(loc->db_path);
  // Another process may have appended since this one opened the database.
  (void)store->CatchUp();
  std::vector<base::Error> skipped;
  auto records = store->RecordsSkipping(loc->chat_id, skipped);
  auto closed = store->Close();
  // Checked only after Close, so that a failed read does not leave the store open.
  if (!records) return std::unexpected(records.error());
  if (warnings != nullptr) {
    for (const base::Error& e : skipped) warnings->push_back("a record of chat " + loc->chat_id + " was skipped: " + e.Text());
  }
  std::vector<std::string> rows;
  rows.reserve(records->size());
  for (const chathistory::Record& r : *records) {
    if (!r.payload) continue;
    std::string row = json::Marshal(*r.payload);
    if (!row.empty()) rows.push_back(std::move(row));
  }
  (void)closed;
  return rows;
}

}  // namespace

std::unique_ptr<Reader> FileReader(base::Fd fd, std::string path) {
  return std::make_unique<FdReader>(std::move(fd), std::move(path));
}
std::unique_ptr<Reader> MemoryReader(std::string data) {
  return std::make_unique<StringReader>(std::move(data));
}

// buf_ holds the bytes read ahead and pos_ the first one not yet returned. With "a\nb" the first
// call returns "a" and leaves pos_ at 2; the second finds no newline, drops those two bytes, reads
// to the end and returns "b"; the third returns nullopt, as do later ones until Rewind.
base::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos || eof_) {
      if (nl == std::string::npos && pos_ >= buf_.size()) return std::optional<std::string>();
      size_t end = nl == std::string::npos ? buf_.size() : nl;
      // The limit applies to the bytes before the newline, a "\r" included; a line of exactly max_
      // bytes passes.
      if (max_ > 0 && end - pos_ > max_) return base::Fail("line too long");
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Fails as soon as the unfinished line is over the limit, so input without a newline cannot
    // grow the buffer without end.
    if (max_ > 0 && buf_.size() - pos_ > max_) return base::Fail("line too long");
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[kBufferSize];
    auto got = r_.Read(chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *got);
    }
  }
}

base::Result<void> LineReader::Rewind() {
  // Bytes read ahead belong to the old position; left in buf_ they would come out before the first
  // line.
  buf_.clear();
  pos_ = 0;
  eof_ = false;
  return r_.Rewind();
}

base::Result<void> ForEachJSONLLine(Reader& r, const LineFunc& fn) {
  LineReader lines(r);
  for (;;) {
    auto line = lines.Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return {};
    if ((*line)->empty()) continue;
    // A caller that has seen enough ends the walk with an error of kind kCanceled. It comes back
    // like a real failure, so the caller has to tell the two apart by what it has found.
    TALMO_TRY(fn(**line));
  }
}

base::Result<void> ForEachSessionLine(std::string_view path, const LineFunc& fn, std::vector<std::string>* warnings) {
  if (IsDatabaseLocator(path)) {
    auto rows = DatabaseRows(path, warnings);
    if (!rows) return std::unexpected(rows.error());
    // Database rows are all loaded, and the store closed, before `fn` sees the first one; file
    // rows are read as the walk goes on.
    for (const std::string& row : *rows) TALMO_TRY(fn(row));
    return {};
  }
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + p, errno));
  auto reader = FileReader(base::Fd(fd), p);
  return ForEachJSONLLine(*reader, fn);
}

// A database snapshot is a copy in memory and gives the same rows on each pass. A file is read
// live, so rows appended between two passes show up in the second.
base::Result<std::unique_ptr<Reader>> OpenSessionSnapshot(std::string_view path) {
  if (IsDatabaseLocator(path)) {
    auto rows = DatabaseRows(path, nullptr);
    if (!rows) return std::unexpected(rows.error());
    std::string data;
    for (const std::string& row : *rows) {
      data += row;
      data += '\n';
    }
    return MemoryReader(std::move(data));
  }
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + p, errno));
  return FileReader(base::Fd(fd), p);
}

base::Result<SessionMeta> ReadSessionMeta(std::string_view path) {
  std::optional<SessionMeta> found;
  auto walked = ForEachSessionLine(path, [&](std::string_view line) -> base::Result<void> {
    auto row = DecodeLine(line);
    // Stricter than DescribeSession: a line that does not decode, met before the meta row, makes
    // the whole call fail.
    if (!row) return std::unexpected(row.error());
    if (row->type == "meta" && row->meta) {
      found = std::move(row->meta);
      return base::Fail("stop", base::ErrorKind::kCanceled);
    }
    return {};
  });
  // The deliberate stop arrives as an error as well, so an error counts only when nothing was
  // found.
  if (!walked && !found) return std::unexpected(walked.error());
  // The first meta row with metadata decides. If it has no id the call fails, and no later row is
  // tried.
  if (!found || found->id.empty()) return base::Fail("session has no meta row");
  return *found;
}

}  // namespace pellix::session

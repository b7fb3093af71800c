/*
 * Encodes commands into a caller's string and reads them back from a file through a sliding
 * buffer. Each Next() parses one command: ReadNumber takes the count and length lines, Avail
 * fetches the bytes behind them, and both work on the shared cursors start_, cur_ and end_.
 * Offsets in the buffer become file offsets by adding file_off_. Only a complete command moves
 * good_, so after a truncated or malformed one end_offset() still marks the last whole command.
 */
#include "kvstore/format.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace talmo::kvstore {

namespace {

constexpr size_t kInitialBuffer = 1 << 20;

void AppendHeader(std::string& out, char prefix, uint64_t n) {
  // Holds the prefix, the 20 digits of the largest uint64_t and the line break; the limit given to
  // to_chars keeps two bytes free for that break.
  char buf[24];
  buf[0] = prefix;
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof(buf) - 2, n);
  *end++ = '\r';
  *end++ = '\n';
  out.append(buf, end);
}

void AppendPart(std::string& out, std::string_view part) {
  AppendHeader(out, '$', part.size());
  out.append(part);
  out.append("\r\n", 2);
}

int64_t DigitCount(uint64_t n) {
  int64_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Counts '$', the length digits, two line breaks and the bytes: a 3-byte part takes 1+1+2+3+2 = 9.
int64_t PartSize(size_t len) { return 1 + DigitCount(len) + 2 + static_cast<int64_t>(len) + 2; }

}  // namespace

void AppendCommand(std::string& out, std::initializer_list<std::string_view> parts) {
  AppendHeader(out, '*', parts.size());
  for (std::string_view p : parts) AppendPart(out, p);
}

void AppendSet(std::string& out, std::string_view key, std::string_view value,
               std::optional<int64_t> expires_unix) {
  if (!expires_unix) {
    AppendCommand(out, {"set", key, value});
    return;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), *expires_unix);
  AppendCommand(out, {"set", key, value, "ae", std::string_view(buf, end - buf)});
}

void AppendDel(std::string& out, std::string_view key) { AppendCommand(out, {"del", key}); }

void AppendFlushDB(std::string& out) { AppendCommand(out, {"flushdb"}); }

int64_t SetRecordSize(std::string_view key, std::string_view value,
                      std::optional<int64_t> expires_unix) {
  // The leading 4 is "*3\r\n" or "*5\r\n", equally long. Key "k" with value "v" gives 4+9+7+7 =
  // 27. This sum must change together with AppendSet.
  int64_t n = 4 + PartSize(3) + PartSize(key.size()) + PartSize(value.size());
  if (expires_unix) {
    n += PartSize(2);
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), *expires_unix);
    n += PartSize(static_cast<size_t>(end - buf));
  }
  return n;
}

CommandReader::CommandReader(base::fs::FileOps& ops, int fd, int64_t file_size, int64_t start)
    : ops_(ops), fd_(fd), file_size_(file_size), data_(new char[kInitialBuffer]),
      cap_(kInitialBuffer), file_off_(start), good_(start) {}

// Makes n bytes available from cur_, reading (and compacting or growing the buffer) as needed.
bool CommandReader::Avail(size_t n) {
  while (end_ - cur_ < n) {
    int64_t read_off = file_off_ + static_cast<int64_t>(end_);
    if (read_off >= file_size_) return false;
    if (end_ == cap_) {
      // Bytes from start_ on must survive, not just those from cur_, because spans_ refers back to
      // the command's start. Raising file_off_ by the distance moved keeps every file offset
      // unchanged.
      if (start_ > 0) {
        std::memmove(data_.get(), data_.get() + start_, end_ - start_);
        file_off_ += static_cast<int64_t>(start_);
        cur_ -= start_;
        end_ -= start_;
        start_ = 0;
      } else {
        size_t cap = cap_ * 2;
        while (cap < n) cap *= 2;
        std::unique_ptr<char[]> grown(new char[cap]);
        std::memcpy(grown.get(), data_.get(), end_);
        data_ = std::move(grown);
        cap_ = cap;
      }
      continue;
    }
    size_t want = std::min<int64_t>(cap_ - end_, file_size_ - read_off);
    auto got = ops_.ReadAt(fd_, read_off, data_.get() + end_, want);
    if (!got) {
      read_err_ = got.error();
      return false;
    }
    if (*got == 0) {  // the file shrank under us: treat as its end
      file_size_ = read_off;
      return false;
    }
    end_ += *got;
  }
  return true;
}

// Reads "<prefix><digits>\r\n" at cur_. Characters are checked as they arrive, so a malformed line
// is refused even when the file ends before its line break.
CommandReader::Step CommandReader::ReadNumber(char prefix, uint64_t* out) {
  auto eof = [&] { return read_err_ ? Step::kError : Step::kEof; };
  if (!Avail(1)) return eof();
  if (data_[cur_] != prefix) return Step::kInvalid;
  ++cur_;
  uint64_t v = 0;
  int digits = 0;
  for (;;) {
    if (!Avail(1)) return eof();
    char c = data_[cur_];
    if (c >= '0' && c <= '9') {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so v never wraps: after 1844674407370955161 a digit 5 still
      // fits, a 6 is refused.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return Step::kInvalid;
      v = v * 10 + d;
      ++digits;
      ++cur_;
      continue;
    }
    if (c != '\r' || digits == 0) return Step::kInvalid;
    ++cur_;
    if (!Avail(1)) return eof();
    if (data_[cur_] != '\n') return Step::kInvalid;
    ++cur_;
    *out = v;
    return Step::kOk;
  }
}

base::Result<CommandReader::Status> CommandReader::Next() {
  parts_.clear();
  spans_.clear();
  auto fail = [&](Step s) -> base::Result<Status> {
    if (s == Step::kInvalid) return base::Fail(std::string(kInvalidDatabase), base::ErrorKind::kInvalid);
    if (s == Step::kError) return std::unexpected(*read_err_);
    return Status::kTruncated;
  };
  // A NUL byte where a command would begin is skipped.
  for (;;) {
    // Moving start_ along with the skipped bytes lets Avail discard them instead of growing the
    // buffer. good_ stays put, so NUL bytes at the very end are not counted in end_offset().
    start_ = cur_;
    if (!Avail(1)) {
      if (read_err_) return std::unexpected(*read_err_);
      return Status::kEnd;
    }
    if (data_[cur_] != '\0') break;
    ++cur_;
  }
  start_ = cur_;
  uint64_t count = 0;
  if (Step s = ReadNumber('*', &count); s != Step::kOk) return fail(s);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len = 0;
    if (Step s = ReadNumber('$', &len); s != Step::kOk) return fail(s);
    // A length reaching past the end of the file is a cut-off command; never buffer it.
    int64_t here = file_off_ + static_cast<int64_t>(cur_);
    // The unsigned comparison comes first, since a huge len would turn negative in the cast below.
    // The second adds the line break: with 10 bytes left, a len of 9 needs 11 and is truncated.
    if (len > static_cast<uint64_t>(file_size_ - here) ||
        static_cast<int64_t>(len) + 2 > file_size_ - here) {
      return Status::kTruncated;
    }
    if (!Avail(len + 2)) return fail(read_err_ ? Step::kError : Step::kEof);
    if (data_[cur_ + len] != '\r' || data_[cur_ + len + 1] != '\n') return fail(Step::kInvalid);
    // Stored as an offset because a later Avail may move or replace the buffer; the views are
    // built once the last part is in.
    spans_.emplace_back(cur_ - start_, len);
    cur_ += len + 2;
  }
  for (auto [off, len] : spans_) parts_.emplace_back(data_.get() + start_ + off, len);
  good_ = file_off_ + static_cast<int64_t>(cur_);
  start_ = cur_;
  return Status::kCommand;
}

}  // namespace talmo::kvstore

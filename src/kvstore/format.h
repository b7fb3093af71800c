// The database file format: a sequence of commands, each "*<parts>\r\n" followed by
// "$<length>\r\n<bytes>\r\n" per part. Encoders for the commands the engine writes, and a
// streaming reader that walks a file command by command without holding it whole in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_ops.h"

namespace talmo::kvstore {

// The error every malformed file gives.
inline constexpr std::string_view kInvalidDatabase = "invalid database";

void AppendCommand(std::string& out, std::initializer_list<std::string_view> parts);
// "set" key value, with "ae" and the absolute expiry in Unix seconds when one is given.
void AppendSet(std::string& out, std::string_view key, std::string_view value,
               std::optional<int64_t> expires_unix = std::nullopt);
void AppendDel(std::string& out, std::string_view key);
void AppendFlushDB(std::string& out);
// Length in bytes of the set record AppendSet would write.
int64_t SetRecordSize(std::string_view key, std::string_view value,
                      std::optional<int64_t> expires_unix = std::nullopt);

// Reads the commands of a file up to `file_size`.
class CommandReader {
 public:
  enum class Status {
    kCommand,    // parts() holds one complete command (possibly with zero parts)
    kEnd,        // end of file between commands
    kTruncated,  // end of file inside a command; end_offset() is where the whole commands end
  };

  // Reads from `start`, which must be where a command begins (0, or the end of a whole command).
  CommandReader(base::fs::FileOps& ops, int fd, int64_t file_size, int64_t start = 0);

  // The next command, or the "invalid database" error for a malformed one.
  base::Result<Status> Next();
  // The parts of the last command; they point into the reader's buffer and stay valid until the
  // next call of Next().
  const std::vector<std::string_view>& parts() const { return parts_; }
  // File offset just after the last complete command.
  int64_t end_offset() const { return good_; }

 private:
  enum class Step { kOk, kEof, kInvalid, kError };
  bool Avail(size_t n);
  Step ReadNumber(char prefix, uint64_t* out);

  base::fs::FileOps& ops_;
  int fd_;
  int64_t file_size_;
  std::unique_ptr<char[]> data_;
  size_t cap_;
  size_t start_ = 0;  // start of the command being read
  size_t cur_ = 0;
  size_t end_ = 0;
  int64_t file_off_ = 0;  // file offset of data_[0]
  int64_t good_ = 0;
  std::optional<base::Error> read_err_;
  std::vector<std::pair<size_t, size_t>> spans_;  // (offset from start_, length) per part
  std::vector<std::string_view> parts_;
};

}  // namespace talmo::kvstore

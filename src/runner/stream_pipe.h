// An in-memory byte stream between one feeding task and the agent's reader: the container and
// remote runners hand these out as Stdout and Stderr. Bounded, so a reader that falls behind
// holds the feeder back instead of growing memory without limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "runner/agent.h"

namespace talmo::runner {

class StreamPipe {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 20;
  explicit StreamPipe(size_t capacity = kDefaultCapacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Appends `data`, waiting while the pipe is full. False when the bytes were dropped because
  // the pipe was closed, abandoned or its reader is gone.
  bool Write(std::string_view data);
  // Ends the stream: the reader gets the buffered bytes, then end of output, or `err` when set.
  void CloseWrite(std::optional<base::Error> err = std::nullopt);
  // Wakes a blocked writer and drops what comes after (the feeder is being taken down).
  void Abandon();
  // Blocks until bytes are buffered or the stream ended; 0 at the end.
  base::Result<size_t> Read(std::span<char> buf);
  // The reader is gone: writes are dropped from now on.
  void CloseRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> buf_;
  size_t cap_;
  bool writeClosed_ = false;
  bool abandoned_ = false;
  bool readClosed_ = false;
  std::optional<base::Error> err_;
};

// The reader's side of `pipe` as a ByteStream; dropping it tells the feeder nobody reads.
std::shared_ptr<ByteStream> PipeReader(std::shared_ptr<StreamPipe> pipe);

}  // namespace talmo::runner

/*
 * Moves bytes from a feeding task to a reader through a bounded buffer guarded by one mutex.
 * Writers wait for room and readers wait for bytes on the same condition variable, so state
 * changes wake all waiters. Closing the write side lets the reader drain the buffer; closing the
 * read side discards it.
 */
#include "runner/stream_pipe.h"

#include <algorithm>

namespace talmo::runner {

bool StreamPipe::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  // With capacity 4 and 10 bytes, a reader that empties the pipe each time gets 4, 4 and 2. False
  // can therefore follow a partly accepted write.
  while (!data.empty()) {
    cv_.wait(lk, [&] { return writeClosed_ || abandoned_ || readClosed_ || buf_.size() < cap_; });
    if (writeClosed_ || abandoned_ || readClosed_) return false;
    size_t n = std::min(data.size(), cap_ - buf_.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data.remove_prefix(n);
    cv_.notify_all();
  }
  return true;
}

void StreamPipe::CloseWrite(std::optional<base::Error> err) {
  std::lock_guard lk(mu_);
  // The first close wins; a later call cannot replace the error.
  if (writeClosed_) return;
  writeClosed_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

void StreamPipe::Abandon() {
  std::lock_guard lk(mu_);
  abandoned_ = true;
  cv_.notify_all();
}

base::Result<size_t> StreamPipe::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return writeClosed_ || !buf_.empty(); });
  // Buffered bytes go out before the error, which is copied so that a repeated Read reports it
  // again.
  if (buf_.empty()) {
    if (err_) return std::unexpected(*err_);
    return size_t{0};
  }
  size_t n = std::min(buf.size(), buf_.size());
  std::copy_n(buf_.begin(), n, buf.begin());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
  cv_.notify_all();
  return n;
}

void StreamPipe::CloseRead() {
  std::lock_guard lk(mu_);
  readClosed_ = true;
  buf_.clear();
  cv_.notify_all();
}

namespace {

class PipeReaderStream : public ByteStream {
 public:
  explicit PipeReaderStream(std::shared_ptr<StreamPipe> p) : p_(std::move(p)) {}
  ~PipeReaderStream() override { p_->CloseRead(); }
  base::Result<size_t> Read(std::span<char> buf) override { return p_->Read(buf); }

 private:
  std::shared_ptr<StreamPipe> p_;
};

}  // namespace

std::shared_ptr<ByteStream> PipeReader(std::shared_ptr<StreamPipe> pipe) {
  return std::make_shared<PipeReaderStream>(std::move(pipe));
}

}  // namespace talmo::runner

// The engine's multiplexed attach stream: frames of an 8-byte header (stream type, three zero
// bytes, 32-bit big-endian payload length) and the payload. Types 0 and 1 are standard output,
// 2 standard error, 3 an engine error that ends the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::runner::docker {

enum class StreamType { kStdout, kStderr };

// Splits the stream into payload pieces as bytes arrive, without holding a whole frame (a frame
// may announce up to 4 GiB). Not for concurrent use.
class FrameDemuxer {
 public:
  // Gets each payload piece; returning false stops the copy.
  using Sink = std::function<bool(StreamType, std::string_view)>;

  // Feeds the next bytes. Fails on an engine error frame ("error from daemon in stream: ...") or
  // an unknown stream type; after a failure or a stop the demuxer takes nothing more.
  base::Result<void> Feed(std::string_view in, const Sink& sink);
  // True when the stream may end here (not inside a frame).
  bool AtBoundary() const { return have_ == 0 && left_ == 0; }
  bool Stopped() const { return stopped_; }

 private:
  unsigned char header_[8] = {};
  size_t have_ = 0;
  uint32_t left_ = 0;
  unsigned char type_ = 0;
  std::string errMsg_;
  bool stopped_ = false;
};

}  // namespace talmo::runner::docker

/*
 * Cuts the attach stream into payload pieces, switching between collecting a header and passing on
 * payload. `left_` at zero means a header is due, and all progress is kept in members, so input
 * may be split at any byte between calls.
 */
#include "runner/docker_frames.h"

#include <algorithm>

namespace talmo::runner::docker {
namespace {
// An engine error message longer than this is cut; the rest of its frame is skipped.
constexpr size_t kMaxErrorMessage = 64 * 1024;
}  // namespace

base::Result<void> FrameDemuxer::Feed(std::string_view in, const Sink& sink) {
  while (!in.empty() && !stopped_) {
    if (left_ == 0) {
      // Takes only what the header still lacks: with 5 bytes held, at most 3.
      size_t take = std::min(in.size(), sizeof header_ - have_);
      std::copy_n(in.begin(), take, header_ + have_);
      have_ += take;
      in.remove_prefix(take);
      if (have_ < sizeof header_) return {};
      have_ = 0;
      type_ = header_[0];
      // Length bytes 0, 0, 1, 4 give 256 + 4 = 260.
      left_ = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) | (uint32_t{header_[6]} << 8) | header_[7];
      if (type_ > 3) {
        stopped_ = true;
        return base::Fail("Unrecognized input header: " + std::to_string(type_), base::ErrorKind::kInvalid);
      }
      // An empty error frame has no payload to trigger the report below, so it is reported here.
      if (left_ == 0 && type_ == 3) {
        stopped_ = true;
        return base::Fail("error from daemon in stream: ", base::ErrorKind::kIO);
      }
      continue;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
    std::string_view piece = in.substr(0, take);
    in.remove_prefix(take);
    left_ -= static_cast<uint32_t>(take);
    if (type_ == 3) {
      // At the cap this appends nothing, while `left_` still counts down to the frame's end.
      errMsg_.append(piece.substr(0, kMaxErrorMessage - std::min(kMaxErrorMessage, errMsg_.size())));
      if (left_ == 0) {
        stopped_ = true;
        return base::Fail("error from daemon in stream: " + errMsg_, base::ErrorKind::kIO);
      }
      continue;
    }
    if (!sink(type_ == 2 ? StreamType::kStderr : StreamType::kStdout, piece)) stopped_ = true;
  }
  return {};
}

}  // namespace talmo::runner::docker

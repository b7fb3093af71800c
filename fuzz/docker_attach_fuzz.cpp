// The container engine's multiplexed attach stream as the container runner demultiplexes it. The
// first byte picks the piece size the socket delivers; what reaches standard output and standard
// error, and whether and how the stream fails, must not depend on it, and no payload byte may be
// invented.
#include "fuzz_support.h"
#include "runner/docker_frames.h"

namespace docker = talmo::runner::docker;

namespace {

struct Run {
  std::string out, err, failure;
  bool boundary = true;
};

Run Demux(std::string_view s, size_t piece) {
  Run r;
  docker::FrameDemuxer d;
  auto sink = [&](docker::StreamType t, std::string_view p) {
    (t == docker::StreamType::kStderr ? r.err : r.out).append(p);
    return true;
  };
  for (size_t at = 0; at < s.size(); at += piece) {
    auto res = d.Feed(s.substr(at, piece), sink);
    if (!res) {
      r.failure = res.error().Text();
      break;
    }
  }
  r.boundary = d.AtBoundary();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view s = talmo::fuzz::Text(data + 1, size - 1);
  const size_t piece = 1 + data[0] % 13;
  Run whole = Demux(s, s.size() + 1);
  Run cut = Demux(s, piece);
  TALMO_FUZZ_CHECK(whole.out == cut.out, whole.out, cut.out);
  TALMO_FUZZ_CHECK(whole.err == cut.err, whole.err, cut.err);
  TALMO_FUZZ_CHECK(whole.failure == cut.failure, whole.failure, cut.failure);
  TALMO_FUZZ_CHECK(whole.out.size() + whole.err.size() <= s.size(), s);
  return 0;
}

// Decoding a body of 1-byte chunks that arrives a few bytes at a time, at two sizes four times
// apart: the decoder that keeps its place (ChunkedDecoder, what the servers and the direct client
// use) next to decoding the whole input again after every read (how they read before; the
// same-run baseline, quadratic in the body).
#include <benchmark/benchmark.h>

#include <string>

#include "base/http_wire.h"

namespace {

namespace hw = talmo::base::http_wire;

constexpr size_t kRead = 64;  // bytes per read, as a server keeping up with a byte-by-byte sender sees them

std::string Wire(size_t bodyBytes) {
  std::string w;
  w.reserve(bodyBytes * 6 + 5);
  for (size_t i = 0; i < bodyBytes; ++i) {
    w += "1\r\n";
    w += static_cast<char>('a' + i % 26);
    w += "\r\n";
  }
  w += "0\r\n\r\n";
  return w;
}

void BM_ChunkedIncremental(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string wire = Wire(size);
  for (auto _ : state) {
    hw::ChunkedDecoder d(size);
    std::string in;
    bool done = false;
    for (size_t at = 0; at < wire.size() && !done; at += kRead) {
      in.append(wire, at, kRead);
      done = d.Feed(in).value();
    }
    if (!done || d.Body().size() != size) state.SkipWithError("body not decoded");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ChunkedWholeAgainBaseline(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string wire = Wire(size);
  for (auto _ : state) {
    std::string in;
    bool done = false;
    for (size_t at = 0; at < wire.size() && !done; at += kRead) {
      in.append(wire, at, kRead);
      auto r = hw::DecodeChunked(in, size);
      done = r && *r;
    }
    if (!done) state.SkipWithError("body not decoded");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_ChunkedIncremental)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkedWholeAgainBaseline)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

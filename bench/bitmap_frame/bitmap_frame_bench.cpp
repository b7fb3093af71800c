// One bitmap frame of an agent slot as the shell makes it: the 156 x 53 styled screen of a busy
// agent rasterised, scaled to a 35 x 10 tile at 8 x 16 pixels per cell and sent with its
// placement into a buffer; beside it, Base64 encoding alone of the same RGBA bytes, the floor of
// any transmission. Goal: under 16 ms a frame on one core, so a busy slot keeps up with the
// frame rate.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "bitmapgfx/kitty.h"
#include "bitmapgfx/raster.h"
#include "vteterm/terminal.h"

namespace {

namespace bg = talmo::bitmapgfx;

constexpr int kScreenCols = 156, kScreenRows = 53;
constexpr int kTileCols = 35, kTileRows = 10;
constexpr int kCellPxW = 8, kCellPxH = 16;

// A full screen of coloured agent output: every row written, colours and bold changing along it.
std::vector<std::vector<talmo::vteterm::StyledCell>> busyScreen() {
  auto term = talmo::vteterm::NewVirtualTerminal(kScreenCols, kScreenRows);
  std::string out;
  for (int r = 0; r < kScreenRows; ++r) {
    out += "\x1b[" + std::to_string(31 + r % 7) + "m" + (r % 3 == 0 ? "\x1b[1m" : "");
    for (int c = 0; c + 1 < kScreenCols; ++c) out += static_cast<char>('!' + (r * 7 + c) % 94);
    out += "\x1b[0m\r\n";
  }
  term->Write(out);
  return term->StyledScreen("#E0E0E0", "#101014");
}

const bg::Image& scaledFrame() {
  static const bg::Image img = [] {
    const auto raster = bg::Rasterize(busyScreen());
    return bg::Downscale(&raster, kTileCols * kCellPxW, kTileRows * kCellPxH);
  }();
  return img;
}

void BM_SlotFrame(benchmark::State& state) {
  const auto screen = busyScreen();
  std::string buf;
  const bg::Writer into = [&buf](std::string_view b) -> talmo::base::Result<void> {
    buf.append(b);
    return {};
  };
  for (auto _ : state) {
    buf.clear();
    const auto raster = bg::Rasterize(screen);
    const auto scaled = bg::Downscale(&raster, kTileCols * kCellPxW, kTileRows * kCellPxH);
    auto sent = bg::TransmitPlacement(into, 1001, &scaled, kTileCols, kTileRows);
    if (!sent) state.SkipWithError(sent.error().Text().c_str());
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bytes_sent"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_SlotFrame)->Unit(benchmark::kMillisecond);

void BM_Base64OfFrameBytes(benchmark::State& state) {
  const auto& img = scaledFrame();
  const std::string_view bytes(reinterpret_cast<const char*>(img.Pix.data()), img.Pix.size());
  for (auto _ : state) {
    auto text = talmo::base::encoding::Base64Encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["rgba_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Base64OfFrameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

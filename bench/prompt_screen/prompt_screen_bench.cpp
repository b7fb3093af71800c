// The prompt checks on every chunk of a coding CLI's output while an answered prompt stays on the
// screen above it, at 24x80, 200x500 and 400x1000 (rows x columns): `pty run`'s handler for one
// 4 KiB chunk (drawn, then the prompt waiting looked for and read where one waits), and the
// shell's check after a chunk (the last 20 lines read below the prompt decided last, on a screen
// full of output). The chunks hold an answer hint each. Also the handler when the CLI redraws a
// screen with a menu prompt 15 bytes at a time (a check after each piece), at those sizes and
// 60x500. Goal: under 1 ms per 4 KiB at 400x1000, in pieces too; the cost follows the rows
// looked at, not the screen's size. Baseline in the same run: the emulator's Write alone on the
// same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ptydetect/adapter.h"
#include "ptydetect/screen.h"
#include "ptyproxy/prompt_screen.h"
#include "vteterm/terminal.h"

namespace {

namespace ptydetect = talmo::ptydetect;

constexpr const char* kPrompt = "\x1b[2J\x1b[HRun command: rm -rf ~/project\r\n\r\n  Allow this command? [y/N] ";

// 4 KiB of coloured output lines, one of them naming an answer hint, printed below the prompt.
std::string Chunk() {
  std::string out = "y\r\n";
  for (int i = 0; out.size() < 4096; ++i) {
    out += "\x1b[32m  ok\x1b[0m  package/" + std::to_string(i) + "  0.0" + std::to_string(i % 10) + "s";
    out += i == 7 ? "  (answer [y/N] later)\r\n" : "\r\n";
  }
  return out;
}

void BM_PtyRunHandler(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  auto adapter = ptydetect::AdapterFor("codex");
  talmo::ptyproxy::PromptScreen screen(*adapter, cols, rows);
  talmo::base::SysTime now{};
  screen.Draw(kPrompt);
  if (!screen.Next(now, false)) state.SkipWithError("the prompt was not found");
  const std::string chunk = Chunk();
  for (auto _ : state) {
    screen.Draw(chunk);
    now += std::chrono::milliseconds(10);
    benchmark::DoNotOptimize(screen.Next(now, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}

void BM_ShellSlot(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  auto adapter = ptydetect::AdapterFor("codex");
  auto term = std::make_shared<talmo::vteterm::VirtualTerminal>(cols, rows);
  auto shown = [&] { return ptydetect::TerminalScreen(*term); };
  term->Write(kPrompt);
  ptydetect::DecidedPrompt decided;
  const ptydetect::DecidedPrompt::Time now{};
  if (auto p = ptydetect::WaitingPrompt(*adapter, shown())) {
    decided.Remember(*p, now);
  } else {
    state.SkipWithError("the prompt was not found");
  }
  // The screen full of output below the answered prompt; what is timed is the shell's check.
  const std::string chunk = Chunk();
  for (int i = 0; i < rows / 100 + 1; ++i) term->Write(chunk);
  for (auto _ : state) {
    const ptydetect::ScreenText s = shown();
    decided.Update(*adapter, s, now);
    benchmark::DoNotOptimize(ptydetect::WaitingPrompt(*adapter, s, decided.RowAfter(s, now)));
  }
}

void BM_EmulatorAlone(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  talmo::vteterm::VirtualTerminal term(cols, rows);
  term.Write(kPrompt);
  const std::string chunk = Chunk();
  for (auto _ : state) {
    term.Write(chunk);
    term.ClearScrollback();  // as the handler keeps none
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}

// A CLI redrawing its whole screen, a menu prompt at the bottom (full-width rules, as the claude
// release draws its Bash prompt), frame after frame: the bytes of a frame as the CLI writes them.
std::string MenuFrame(int rows, int cols) {
  auto rule = [&](const char* piece) {
    std::string r;
    for (int i = 0; i < cols; ++i) r += piece;
    return r;
  };
  std::string out = "\x1b[H\x1b[J";
  for (int i = 0; i < std::max(rows - 14, 0); ++i) {
    out += "\x1b[32m  ok\x1b[0m  package/" + std::to_string(i) + "  0.0" + std::to_string(i % 10) + "s\r\n";
  }
  out += rule("\xe2\x94\x80") + "\r\n Bash command\r\n Remove victim\r\n" + rule("\xe2\x95\x8c") +
         "\r\n rm -rf victim\r\n" + rule("\xe2\x95\x8c") +
         "\r\n Do you want to proceed?\r\n \xe2\x9d\xaf 1. Yes\r\n   2. No\r\n\r\n esc to cancel";
  return out;
}

// The bytes of `frames` cut into pieces of `every` bytes, 4 KiB of them per iteration.
std::vector<std::string> Pieces(const std::string& frame, size_t every) {
  std::string stream;
  while (stream.size() < 4096) stream += frame;
  stream.resize(4096);
  std::vector<std::string> out;
  for (size_t i = 0; i < stream.size(); i += every) out.push_back(stream.substr(i, every));
  return out;
}

// `pty run`'s handler when the CLI writes its screen 15 bytes at a time: each piece drawn, then
// the prompt waiting looked for, as the handler does for each read.
void BM_PtyRunHandlerPieces(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  auto adapter = ptydetect::AdapterFor("claude");
  talmo::ptyproxy::PromptScreen screen(*adapter, cols, rows);
  talmo::base::SysTime now{};
  const std::vector<std::string> pieces = Pieces(MenuFrame(rows, cols), 15);
  for (auto _ : state) {
    for (const auto& piece : pieces) {
      screen.Draw(piece);
      now += std::chrono::milliseconds(1);
      benchmark::DoNotOptimize(screen.Next(now, false));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4096));
}

// Baseline: the emulator's Write alone on the same pieces.
void BM_EmulatorAlonePieces(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  talmo::vteterm::VirtualTerminal term(cols, rows);
  const std::vector<std::string> pieces = Pieces(MenuFrame(rows, cols), 15);
  for (auto _ : state) {
    for (const auto& piece : pieces) term.Write(piece);
    term.ClearScrollback();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4096));
}

#define SIZES ->Args({24, 80})->Args({200, 500})->Args({400, 1000})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_PtyRunHandlerPieces) SIZES->Args({60, 500});
BENCHMARK(BM_EmulatorAlonePieces) SIZES->Args({60, 500});
BENCHMARK(BM_PtyRunHandler) SIZES;
BENCHMARK(BM_ShellSlot) SIZES;
BENCHMARK(BM_EmulatorAlone) SIZES;

}  // namespace

BENCHMARK_MAIN();

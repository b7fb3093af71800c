// Parse throughput of the shell's terminal emulator over a 50 MB capture of terminal output (a
// colour build log, a full-screen editor session, cat of a large UTF-8 file), written in 4 KiB
// reads as a pseudo terminal delivers them, beside libvterm's screen layer on the same bytes
// (with a 10,000-row scrollback kept by its push-line callback, as the emulator keeps one).
// Goal: at least 1.5x libvterm's throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vteterm/terminal.h"

#ifdef TALMO_HAVE_LIBVTERM
#include <vterm.h>
#endif

namespace {

constexpr int kCols = 80;
constexpr int kRows = 24;
constexpr size_t kChunk = 4096;

// The capture, made from a fixed seed so every run parses the same bytes.
class Capture {
 public:
  explicit Capture(uint64_t seed) : rng_(seed) {}

  std::string Make(size_t target) {
    const size_t third = target / 3;
    while (out_.size() < third) BuildLog();
    while (out_.size() < 2 * third) EditorSession();
    while (out_.size() < target) CatUTF8();
    return std::move(out_);
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::string Word() {
    static const char* const kWords[] = {"src",    "base",   "vteterm", "terminal", "control", "readers",
                                         "json",   "object", "value",   "render",   "session", "pellix",
                                         "struct", "return", "const",   "string",   "vector",  "buffer"};
    return kWords[Pick(18)];
  }

  // A colour build log: progress lines, compiler diagnostics with their colours, progress bars
  // rewritten in place.
  void BuildLog() {
    const int pct = Pick(101);
    out_ += "\x1b[1m[" + std::to_string(pct) + "%]\x1b[0m \x1b[32mBuilding CXX object src/" + Word() + "/CMakeFiles/" +
            Word() + ".dir/" + Word() + "_" + Word() + ".cpp.o\x1b[0m\r\n";
    switch (Pick(6)) {
      case 0:
        out_ += "\x1b[01m\x1b[Ksrc/" + Word() + "/" + Word() + ".cpp:" + std::to_string(Pick(900)) + ":" +
                std::to_string(Pick(80)) + ":\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kunused variable "
                "\xe2\x80\x98\x1b[01m\x1b[K" + Word() + "\x1b[m\x1b[K\xe2\x80\x99 [\x1b[01;35m\x1b[K-Wunused-variable\x1b[m\x1b[K]\r\n";
        out_ += "  " + std::to_string(Pick(900)) + " |   " + Word() + " \x1b[01;35m\x1b[K" + Word() +
                "\x1b[m\x1b[K = " + Word() + "(" + Word() + ");\r\n      |       \x1b[01;35m\x1b[K^~~~~\x1b[m\x1b[K\r\n";
        break;
      case 1:
        for (int i = 0; i <= 20; ++i) {
          out_ += "\r\x1b[K\x1b[36m" + Word() + "\x1b[0m [" + std::string(static_cast<size_t>(i), '#') +
                  std::string(static_cast<size_t>(20 - i), ' ') + "] " + std::to_string(i * 5) + "%";
        }
        out_ += "\r\n";
        break;
      case 2:
        out_ += "\x1b[38;5;" + std::to_string(Pick(256)) + "m" + Word() + "\x1b[0m: \x1b[38;2;" +
                std::to_string(Pick(256)) + ";" + std::to_string(Pick(256)) + ";" + std::to_string(Pick(256)) +
                "mlinking " + Word() + "\x1b[0m\r\n";
        break;
      default:
        break;
    }
  }

  // A full-screen editor: alternate screen, synchronized repaints of every row with syntax
  // colours and a status line, scrolling by inserting and deleting lines in a region.
  void EditorSession() {
    out_ += "\x1b[?1049h\x1b[?1h\x1b=\x1b[H\x1b[2J";
    for (int frame = 0; frame < 40; ++frame) {
      out_ += "\x1b[?2026h\x1b[?25l";
      if (Pick(3) == 0) {
        out_ += "\x1b[1;" + std::to_string(kRows - 2) + "r\x1b[" + std::to_string(1 + Pick(kRows - 3)) + ";1H" +
                (Pick(2) ? "\x1b[L" : "\x1b[M") + "\x1b[r";
      }
      const int rows = Pick(2) ? kRows - 2 : 3;
      for (int r = 0; r < rows; ++r) {
        out_ += "\x1b[" + std::to_string(1 + (rows == 3 ? Pick(kRows - 2) : r)) + ";1H\x1b[38;5;240m" +
                std::to_string(100 + r) + " \x1b[m";
        int col = 4;
        while (col < kCols - 12) {
          const std::string w = Word();
          switch (Pick(4)) {
            case 0: out_ += "\x1b[1;34m" + w + "\x1b[m "; break;
            case 1: out_ += "\x1b[38;5;" + std::to_string(16 + Pick(216)) + "m" + w + "\x1b[39m "; break;
            case 2: out_ += "\"" + w + "\" "; break;
            default: out_ += w + "(" + Word() + ") "; break;
          }
          col += static_cast<int>(w.size()) + 8;
        }
        out_ += "\x1b[K";
      }
      out_ += "\x1b[" + std::to_string(kRows - 1) + ";1H\x1b[7m " + Word() + ".cpp [+]" +
              std::string(40, ' ') + std::to_string(Pick(999)) + "," + std::to_string(Pick(80)) + "\x1b[27m\x1b[K";
      out_ += "\x1b[" + std::to_string(kRows) + ";1H\x1b[1m-- INSERT --\x1b[m\x1b[K\x1b[" + std::to_string(1 + Pick(kRows - 2)) +
              ";" + std::to_string(1 + Pick(kCols)) + "H\x1b[?25h\x1b[?2026l";
    }
    out_ += "\x1b[?1l\x1b>\x1b[?1049l";
  }

  // cat of a UTF-8 text: prose with accents, CJK and emoji, lines of varying length.
  void CatUTF8() {
    static const char* const kPieces[] = {
        "The quick brown fox jumps over the lazy dog. ", "Voix ambiguë d'un cœur qui, au zéphyr, préfère les jattes de kiwis. ",
        "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\xa8\xe3\x81\x8b\xe3\x81\xaa\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0\xe3\x80\x82",
        "Съешь же ещё этих мягких французских булок. ", "emoji \xf0\x9f\x91\x8d\xf0\x9f\x8e\x89 done. ",
        "    code(line, 42); // a comment with tabs\tand more\t",
    };
    const int parts = 1 + Pick(4);
    for (int i = 0; i < parts; ++i) out_ += kPieces[Pick(6)];
    out_ += "\n";
  }

  std::mt19937_64 rng_;
  std::string out_;
};

const std::string& CaptureBytes() {
  static const std::string bytes = Capture(20261215).Make(50u << 20);
  return bytes;
}

template <class Feed>
void FeedChunks(const std::string& bytes, Feed feed) {
  for (size_t at = 0; at < bytes.size(); at += kChunk) feed(std::string_view(bytes).substr(at, kChunk));
}

void BM_Vteterm(benchmark::State& state) {
  const std::string& bytes = CaptureBytes();
  for (auto _ : state) {
    talmo::vteterm::VirtualTerminal vt(kCols, kRows);
    FeedChunks(bytes, [&](std::string_view chunk) {
      vt.Write(chunk);
      benchmark::DoNotOptimize(vt.TakeResponses());
    });
    benchmark::DoNotOptimize(vt.CellAt(0, 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Vteterm)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef TALMO_HAVE_LIBVTERM
// The baseline keeps pushed rows in a ring of 10,000 like the emulator's scrollback.
struct Scrollback {
  std::vector<std::vector<VTermScreenCell>> rows;
  size_t next = 0;
};

int PushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* sb = static_cast<Scrollback*>(user);
  if (sb->rows.size() < talmo::vteterm::kMaxScrollback) {
    sb->rows.emplace_back(cells, cells + cols);
  } else {
    sb->rows[sb->next].assign(cells, cells + cols);
    sb->next = (sb->next + 1) % sb->rows.size();
  }
  return 1;
}

void DropOutput(const char*, size_t, void*) {}

void BM_Libvterm(benchmark::State& state) {
  const std::string& bytes = CaptureBytes();
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = PushLine;
  for (auto _ : state) {
    Scrollback sb;
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, DropOutput, nullptr);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_set_callbacks(screen, &callbacks, &sb);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(screen, 1);
    FeedChunks(bytes, [&](std::string_view chunk) { vterm_input_write(vt, chunk.data(), chunk.size()); });
    vterm_screen_flush_damage(screen);
    VTermScreenCell cell;
    vterm_screen_get_cell(screen, VTermPos{0, 0}, &cell);
    benchmark::DoNotOptimize(cell);
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Libvterm)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

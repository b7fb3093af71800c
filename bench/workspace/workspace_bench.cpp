// Throughput of the session workspace against the floors it cannot beat, measured in the same run:
// - recording 10,000 events with 200-byte payloads (each event one appending write to the event
//   log and one to the hash-chain file, and the session's head replaced in the user's state
//   directory, as the workspace does) beside a plain loop that appends
//   the very same lines to two files opened once, beside that loop taking the event log's lock
//   and its size for each event (what appending beside other processes needs), and beside the
//   same loop opening and closing both files for every event;
// - hashing a 10,000-file, 200 MiB tree beside `sha256sum` over the same files.
// The tree is made under the system's temporary directory on first use and removed when the
// program ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/fs.h"
#include "base/proc.h"
#include "vuz_core/workspace.h"

namespace {

using namespace talmo;
using namespace talmo::vuz_core;
namespace stdfs = std::filesystem;

constexpr int kEvents = 10000;
constexpr int kFiles = 10000;
constexpr size_t kTreeBytes = size_t{200} << 20;

// A compact 200-byte JSON payload that differs per event.
std::string Payload(int i) {
  std::string head = R"({"tool":"bash","seq":)" + std::to_string(i) + R"(,"command":")";
  std::string tail = "\"}";
  std::string body(200 - head.size() - tail.size(), 'a' + static_cast<char>(i % 26));
  return head + body + tail;
}

// A fresh project directory with a started session (outside the timing), its head in a state
// directory of its own: every recording then also replaces the head, as in real use.
struct Session {
  base::fs::TempDir dir{"talmo-bench-ws"};
  base::fs::TempDir state{"talmo-bench-state"};
  std::unique_ptr<Workspace> ws;
  Session() {
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    auto started = StartSession(dir.path(), "vuz", "user", "proj", nullptr);
    if (started) ws = std::move(*started);
  }
};

void BM_RecordEvent10k(benchmark::State& state) {
  std::vector<std::string> payloads;
  for (int i = 0; i < kEvents; ++i) payloads.push_back(Payload(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Session>();
    if (!s->ws) {
      state.SkipWithError("start session failed");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      Event e;
      e.Type = "command.requested";
      e.Payload = payloads[static_cast<size_t>(i)];
      if (!s->ws->RecordEvent(std::move(e))) state.SkipWithError("record failed");
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RecordEvent10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The lines RecordEvent writes for the same 10,000 events, taken from a recorded session.
struct Lines {
  std::vector<std::string> log, chain;
};
const Lines& RecordedLines() {
  static const Lines lines = [] {
    Lines out;
    Session s;
    for (int i = 0; i < kEvents; ++i) {
      Event e;
      e.Type = "command.requested";
      e.Payload = Payload(i);
      (void)s.ws->RecordEvent(std::move(e));
    }
    auto split = [](const std::string& text, std::vector<std::string>& into) {
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        into.push_back(text.substr(start, nl + 1 - start));
      }
    };
    split(base::fs::ReadFile(s.ws->Layout().EventLog).value(), out.log);
    split(base::fs::ReadFile(s.ws->Layout().HashChain).value(), out.chain);
    out.log.erase(out.log.begin());  // the start event
    out.chain.erase(out.chain.begin());
    return out;
  }();
  return lines;
}

// The same lines appended with one write each to two files opened once; with `locked`, each
// event's two writes under the event log's exclusive lock, after the size check that tells
// whether another process appended since (flock, fstat, write, write, flock: the system calls
// RecordEvent makes per event, the floor for appending beside other processes).
void AppendLines(benchmark::State& state, bool locked) {
  const Lines& lines = RecordedLines();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<base::fs::TempDir>("talmo-bench-append");
    state.ResumeTiming();
    auto log = base::fs::OpenAppend(dir->path() / "eventlog.jsonl");
    auto chain = base::fs::OpenAppend(dir->path() / "eventlog.hashchain");
    if (!log || !chain) {
      state.SkipWithError("open failed");
      break;
    }
    for (size_t i = 0; i < lines.log.size(); ++i) {
      struct stat st {};
      if ((locked && (::flock(log->get(), LOCK_EX) != 0 || ::fstat(log->get(), &st) != 0)) ||
          ::write(log->get(), lines.log[i].data(), lines.log[i].size()) < 0 ||
          ::write(chain->get(), lines.chain[i].data(), lines.chain[i].size()) < 0 ||
          (locked && ::flock(log->get(), LOCK_UN) != 0)) {
        state.SkipWithError("write failed");
      }
    }
    log->Reset();
    chain->Reset();
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// Floor: plain appends.
void BM_PlainAppend10k(benchmark::State& state) { AppendLines(state, false); }
BENCHMARK(BM_PlainAppend10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Floor for appending beside other processes.
void BM_LockedAppend10k(benchmark::State& state) { AppendLines(state, true); }
BENCHMARK(BM_LockedAppend10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same lines appended the way a one-shot appender does it: both files opened for each event
// and closed after its two writes (what recording would cost without descriptors kept open).
void BM_OpenAppendClose10k(benchmark::State& state) {
  const Lines& lines = RecordedLines();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<base::fs::TempDir>("talmo-bench-append");
    state.ResumeTiming();
    for (size_t i = 0; i < lines.log.size(); ++i) {
      auto log = base::fs::OpenAppend(dir->path() / "eventlog.jsonl");
      auto chain = base::fs::OpenAppend(dir->path() / "eventlog.hashchain");
      if (!log || !chain || ::write(log->get(), lines.log[i].data(), lines.log[i].size()) < 0 ||
          ::write(chain->get(), lines.chain[i].data(), lines.chain[i].size()) < 0) {
        state.SkipWithError("append failed");
        break;
      }
    }
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_OpenAppendClose10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The 200 MiB tree: 100 directories of 100 files of random bytes, and the list of its files.
struct Tree {
  base::fs::TempDir dir{"talmo-bench-tree"};
  stdfs::path list;
  bool ok = false;
  Tree() {
    std::mt19937_64 rng(42);
    const size_t perFile = kTreeBytes / kFiles;
    std::string content(perFile, '\0');
    std::string names;
    for (int d = 0; d < kFiles / 100; ++d) {
      const stdfs::path sub = dir.path() / ("dir" + std::to_string(d));
      if (!base::fs::MkdirAll(sub, 0755)) return;
      for (int f = 0; f < 100; ++f) {
        for (size_t i = 0; i + 8 <= content.size(); i += 8) {
          uint64_t v = rng();
          std::memcpy(content.data() + i, &v, 8);
        }
        const stdfs::path file = sub / ("file" + std::to_string(f) + ".bin");
        if (!base::fs::WriteFile(file, content)) return;
        names += file.string();
        names.push_back('\0');
      }
    }
    list = dir.path().parent_path() / (dir.path().filename().string() + ".list");
    ok = base::fs::WriteFile(list, names).has_value();
  }
  ~Tree() {
    std::error_code ec;
    stdfs::remove(list, ec);
  }
};
// Made on first use (only the hashing benchmarks need it) and removed when the program ends.
Tree& TheTree() {
  static Tree tree;
  return tree;
}

void BM_HashWorkspace(benchmark::State& state) {
  if (!TheTree().ok) {
    state.SkipWithError("could not make the tree");
    return;
  }
  for (auto _ : state) {
    auto h = HashWorkspace(TheTree().dir.path());
    if (!h || h->Manifest.size() != static_cast<size_t>(kFiles)) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTreeBytes));
}
BENCHMARK(BM_HashWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Floor: sha256sum over the same files (one process for all of them, as xargs batches).
void BM_Sha256sumTree(benchmark::State& state) {
  if (!TheTree().ok) {
    state.SkipWithError("could not make the tree");
    return;
  }
  base::proc::Command cmd;
  cmd.argv = {"xargs", "-0", "-a", TheTree().list.string(), "sha256sum"};
  for (auto _ : state) {
    auto out = base::proc::Run(base::Context::Background(), cmd);
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTreeBytes));
}
BENCHMARK(BM_Sha256sumTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

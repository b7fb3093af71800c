// Speed and memory of the key-value engine: loading a 100,000-record file, single-key write
// transactions synced to disk beside the bare write + fdatasync of the same bytes (the physical
// floor, measured in the same run on the same disk), and prefix iteration over 100,000 keys.
// Files live in a fresh directory under the current directory, so they are on a real disk.
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "kvstore/db.h"
#include "kvstore/format.h"

namespace {

// Live heap bytes, counted by the replaced global allocation functions below.
std::atomic<int64_t> g_live_bytes{0};

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace talmo::kvstore {
namespace {

constexpr int kRecords = 100'000;
constexpr size_t kValueSize = 200;

struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    char tmpl[] = "kvbench-XXXXXX";
    path = std::filesystem::absolute(::mkdtemp(tmpl));
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

std::string Key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "event:v1:%08d", i);
  return buf;
}

// A file of kRecords set records with 200-byte values, written once.
const std::string& LoadFile() {
  static const std::string path = [] {
    std::string p = (Dir().path / "load.db").string();
    std::string data;
    const std::string value(kValueSize, 'v');
    for (int i = 0; i < kRecords; ++i) AppendSet(data, Key(i), value);
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

Options Quiet() {
  Options o;
  o.background = false;
  return o;
}

long RssKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_Load100k(benchmark::State& state) {
  const std::string& path = LoadFile();
  for (auto _ : state) {
    auto db = DB::Open(path, Quiet());
    if (!db) {
      state.SkipWithError(db.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    (void)(*db)->Close();
    db->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Load100k)->Unit(benchmark::kMillisecond);

// Heap held by an open database of 100,000 records of 200 bytes, and the process's resident size.
void BM_Memory100k(benchmark::State& state) {
  const std::string& path = LoadFile();
  int64_t held = 0;
  long rss = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const int64_t before = g_live_bytes.load();
    auto db = DB::Open(path, Quiet());
    if (!db) {
      state.SkipWithError(db.error().Text().c_str());
      break;
    }
    held = g_live_bytes.load() - before;
    rss = RssKiB();
    (void)(*db)->Close();
  }
  state.counters["heap_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024;
}
BENCHMARK(BM_Memory100k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WriteTxSync(benchmark::State& state) {
  const std::string path = (Dir().path / "write.db").string();
  std::filesystem::remove(path);
  Options o = Quiet();
  o.config = Config{.sync_policy = SyncPolicy::kAlways, .auto_shrink_disabled = true};
  auto db = DB::Open(path, o);
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  const std::string value(kValueSize, 'v');
  for (auto _ : state) {
    auto r = (*db)->Update([&](Tx& tx) { return tx.Set("event:v1:00000001", value); });
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  (void)(*db)->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTxSync)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The floor: one write of the same record bytes and one fdatasync, nothing else.
void BM_FloorWriteFdatasync(benchmark::State& state) {
  const std::string path = (Dir().path / "floor.db").string();
  std::filesystem::remove(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string record;
  AppendSet(record, "event:v1:00000001", std::string(kValueSize, 'v'));
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorWriteFdatasync)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_PrefixIteration100k(benchmark::State& state) {
  auto db = DB::Open(LoadFile(), Quiet());
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  // A second prefix beside the iterated one, so the scan has to stop at its end.
  (void)(*db)->Update([](Tx& tx) -> base::Result<void> {
    for (int i = 0; i < 1000; ++i) TALMO_TRY(tx.Set("session:v1:" + std::to_string(i), "x"));
    return {};
  });
  for (auto _ : state) {
    int64_t n = 0;
    (void)(*db)->View([&](Tx& tx) {
      return tx.AscendKeys("event:v1:*", [&](std::string_view k, std::string_view v) {
        n += static_cast<int64_t>(k.size() + v.size());
        return true;
      });
    });
    benchmark::DoNotOptimize(n);
  }
  (void)(*db)->Close();
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PrefixIteration100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talmo::kvstore

BENCHMARK_MAIN();

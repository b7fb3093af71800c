// The key-value store's loader over arbitrary file bytes. A file it refuses is left as it was; a
// file it takes is either kept or cut after its last whole command with the cut bytes saved
// beside it; and what it loaded survives a write, a rewrite and a reload unchanged.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "base/fs.h"
#include "base/time.h"
#include "fuzz_support.h"
#include "kvstore/db.h"
#include "kvstore/format.h"

namespace base = talmo::base;
namespace kv = talmo::kvstore;
namespace stdfs = std::filesystem;

namespace {

// File times and the clock agree on one whole second, so relative expiries load the same way
// every run and need no rounding when a rewrite writes them as absolute seconds.
constexpr int64_t kNowSeconds = 1'750'000'000;

std::map<std::string, std::string> Dump(kv::DB& db) {
  std::map<std::string, std::string> out;
  auto r = db.View([&](kv::Tx& tx) {
    return tx.AscendKeys("*", [&](std::string_view k, std::string_view v) {
      out.emplace(k, v);
      return true;
    });
  });
  TALMO_FUZZ_CHECK(r.has_value(), "", r ? "" : r.error().Text());
  return out;
}

std::string Show(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "=" + v + "\n";
  return s;
}

std::string Read(const stdfs::path& p) {
  auto r = base::fs::ReadFile(p);
  TALMO_FUZZ_CHECK(r.has_value(), p.string(), r ? "" : r.error().Text());
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talmo::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = talmo::fuzz::Text(data, size);
  talmo::fuzz::ClearScratch();
  const stdfs::path path = talmo::fuzz::ScratchDir() / "db";
  TALMO_FUZZ_CHECK(base::fs::WriteFile(path, input, 0600).has_value());
  const struct timespec times[2] = {{kNowSeconds, 0}, {kNowSeconds, 0}};
  TALMO_FUZZ_CHECK(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);

  base::FakeClock clock{base::SysTime(std::chrono::seconds(kNowSeconds))};
  kv::Options opts;
  opts.background = false;
  opts.rewrite_delay = std::chrono::milliseconds(0);
  opts.clock = &clock;
  opts.config.sync_policy = kv::SyncPolicy::kNever;

  auto db = kv::DB::Open(path.string(), opts);
  if (!db) {
    TALMO_FUZZ_CHECK(db.error().Text() == kv::kInvalidDatabase, input, db.error().Text());
    TALMO_FUZZ_CHECK(Read(path) == input, input, Read(path));
    return 0;
  }

  // Nothing is lost in opening: the file, followed by any cut-off copy, is the input.
  std::string kept = Read(path);
  for (const auto& e : stdfs::directory_iterator(talmo::fuzz::ScratchDir())) {
    if (e.path().filename().string().starts_with("db.cutoff-")) kept += Read(e.path());
  }
  TALMO_FUZZ_CHECK(kept == input, input, kept);

  auto loaded = Dump(**db);
  auto put = (*db)->Update([](kv::Tx& tx) { return tx.Set("fuzz\r\nkey", "$1\r\nv"); });
  TALMO_FUZZ_CHECK(put.has_value(), "", put ? "" : put.error().Text());
  loaded["fuzz\r\nkey"] = "$1\r\nv";
  TALMO_FUZZ_CHECK(Dump(**db) == loaded, Show(loaded), Show(Dump(**db)));

  auto shrunk = (*db)->Shrink();
  TALMO_FUZZ_CHECK(shrunk.has_value(), "", shrunk ? "" : shrunk.error().Text());
  TALMO_FUZZ_CHECK(Dump(**db) == loaded, Show(loaded), Show(Dump(**db)));
  TALMO_FUZZ_CHECK((*db)->Close().has_value());
  db->reset();
  const std::string rewritten = Read(path);

  auto again = kv::DB::Open(path.string(), opts);
  TALMO_FUZZ_CHECK(again.has_value(), Read(path), again ? "" : again.error().Text());
  TALMO_FUZZ_CHECK(Dump(**again) == loaded, Show(loaded), Show(Dump(**again)));
  // A rewritten file is in its one canonical form: rewriting it again changes no byte.
  TALMO_FUZZ_CHECK((*again)->Shrink().has_value());
  TALMO_FUZZ_CHECK((*again)->Close().has_value());
  TALMO_FUZZ_CHECK(Read(path) == rewritten, rewritten, Read(path));
  return 0;
}

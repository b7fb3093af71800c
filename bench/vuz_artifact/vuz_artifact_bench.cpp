// Building and verifying a per-commit VUZ artifact for 10,000 session events and 1,000 UI events
// (each with a small attached file), next to zlib's gzip at level 9 of the same database bytes:
// compressing the database is the floor any build must pay.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "uievents/event.h"
#include "vuz_artifact/artifact.h"
#include "vuz_core/bundle.h"
#include "vuz_core/digest.h"
#include "vuz_core/signer.h"

namespace {

using namespace talmo;
namespace stdfs = std::filesystem;

constexpr int kEvents = 10000;
constexpr int kUIEvents = 1000;

// A compact 200-byte JSON payload that differs per event.
std::string Payload(int i) {
  // The filler takes what the head and the two-byte tail leave of 200 bytes. For i = 0 the head is
  // 48 bytes, so the body is 150; for i = 9999 the head is 51 and the body 147. The subtraction is
  // unsigned, so a head and tail longer than 200 together would wrap to a huge length.
  std::string head = R"({"tool":"bash","seq":)" + std::to_string(i) + R"(,"command":"go test ./pkg/)";
  std::string tail = "\"}";
  std::string body(200 - head.size() - tail.size(), 'a' + static_cast<char>(i % 26));
  return head + body + tail;
}

// Input() hands out pointers into this object, so it must stay in place and outlive each
// BuildInput made from it. The attachment paths in ui lie under tmp and are good only as long as
// that directory exists.
struct Fixture {
  base::fs::TempDir tmp{"vuz-artifact-bench"};
  vuz_core::Bundle bundle;
  vuz_core::Evidence evidence;
  std::vector<uievents::Event> ui;
  vuz_core::Signer signer = vuz_core::SignerFromSeed("talmo-ed25519-bench", std::string(32, '\x07')).value();
  // The two adjacent literals join before decoding, giving 8 + 6 = 14 bytes.
  std::string templ = *base::encoding::HexDecode("0061736d01000000" "010401600000");
  std::string gitRaw = vuz_core::sha256Hex("commit");

  Fixture() {
    bundle.SchemaVersion = "vuz.bundle.v1";
    bundle.SessionID = "sess-bench";
    bundle.CompletedAt = "2025-03-14T09:15:02Z";
    std::string prev;
    for (int i = 0; i < kEvents; ++i) {
      // Indexes 7, 507 and so on up to 9507 are failures: 20 of the 10,000 events.
      const std::string type = i % 500 == 7 ? "tool.failure" : "command.requested";
      std::string hash = vuz_core::sha256Hex("event" + std::to_string(i));
      // Each event carries the hash of the one before it, and the first carries an empty string.
      // The hash is taken from the index text alone, so changing Payload leaves the chain as it
      // is.
      evidence.Events.push_back({i, "2025-03-14T09:15:02Z", type, Payload(i), prev, hash});
      prev = hash;
    }
    const stdfs::path files = tmp.path() / "attachments";
    for (int i = 0; i < kUIEvents; ++i) {
      uievents::Event ev;
      ev.schema_version = "talmo.ui-event.v1";
      ev.id = "ui-" + std::to_string(i);
      // Indexes 3, 103 and so on up to 903 open incidents: 10 of the 1,000 UI events.
      ev.kind = i % 100 == 3 ? "incident.opened" : "agent.message";
      ev.title = "Pane " + std::to_string(i % 4) + " reported progress";
      ev.detail = "step " + std::to_string(i) + " of the refactoring finished";
      ev.occurred_at = "2025-03-14T09:15:02.123456789Z";
      ev.metadata = *base::json::Parse(R"({"pane":)" + std::to_string(i % 4) + R"(,"agent":"claude"})");
      const stdfs::path dir = files / ev.id;
      stdfs::create_directories(dir);
      const std::string content = "log line " + std::to_string(i) + "\n" + std::string(1000, 'x');
      (void)base::fs::WriteFile(dir / "out.log", content);
      // The recorded size comes from the string in memory, 1011 bytes for i = 0 and 1013 for i =
      // 999, so it must be kept in step with what is written to out.log.
      ev.files = {{"out.log", (dir / "out.log").string(), static_cast<int64_t>(content.size())}};
      ev.status = "staged";
      ui.push_back(std::move(ev));
    }
  }

  vuz_artifact::BuildInput Input() const {
    vuz_artifact::BuildInput in;
    in.Template = templ;
    in.Bundle = &bundle;
    in.Evidence = &evidence;
    in.UIEvents = ui;
    in.GitOID = "0123456789abcdef0123456789abcdef01234567";
    in.GitRawSHA256 = gitRaw;
    in.SessionTag = "sess-bench";
    in.Signer = &signer;
    return in;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The artifact is built once, on first use, and shared by the benchmarks. Shared() is called while
// it is being initialised, so the fixture is complete first and is destroyed after the artifact.
const vuz_artifact::Artifact& Built() {
  static const vuz_artifact::Artifact a = vuz_artifact::Build(Shared().Input()).value();
  return a;
}

void BM_Build(benchmark::State& state) {
  // The input is made before the loop, so filling the fixture is not timed.
  const auto in = Shared().Input();
  for (auto _ : state) {
    auto a = vuz_artifact::Build(in);
    if (!a) state.SkipWithError(a.error().Text().c_str());
    benchmark::DoNotOptimize(a);
  }
  // The sizes come from the shared artifact rather than from the loop's results. If it does not
  // exist yet, it is built here, after the timing has ended.
  state.counters["database_bytes"] = static_cast<double>(Built().Database.size());
  state.counters["artifact_bytes"] = static_cast<double>(Built().Bytes.size());
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
  // Taking the reference here forces the shared build to happen before the first timed iteration.
  const std::string& bytes = Built().Bytes;
  for (auto _ : state) {
    auto v = vuz_artifact::Verify(bytes);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

// The floor: zlib's gzip at level 9 of the same database JSON.
void BM_GzipLevel9Floor(benchmark::State& state) {
  const std::string& db = Built().Database;
  for (auto _ : state) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own. Setting up and ending the stream are part of the timed work.
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the stream's settings, so it is asked for after the initialisation.
    // With that much room a single deflate call with Z_FINISH can complete the output.
    std::string out(deflateBound(&zs, db.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(db.data()));
    zs.avail_in = static_cast<uInt>(db.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate did not finish");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out);
  }
  // Throughput is counted in uncompressed database bytes, not in compressed output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(db.size()));
}
BENCHMARK(BM_GzipLevel9Floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of writing and reading event records through base::json, each measured next to plain
// nlohmann-json doing the nearest equivalent work as the baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace json = talmo::base::json;

namespace {

const std::string kPayload =
    R"({ "tool": "bash", "args": {"command": "ls -la /tmp && echo <done>", "timeout_ms": 30000},)"
    R"( "decision": "allow", "score": 0.875, "tags": ["fs", "read-only", "caf\u00e9"] })";
const std::string kPrev = "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

void BM_WriterEvent(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    json::Writer w;
    w.BeginObject()
        .Key("index").Int(i++)
        .Member("timestamp", "2026-12-14T09:03:22Z")
        .Member("type", "guard.permission_decision")
        .Key("payload").Raw(kPayload)
        .MemberIfNotEmpty("prev_hash", kPrev)
        .EndObject();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterEvent);

// Baseline: nlohmann building the same object (payload parsed) and dumping it.
void BM_NlohmannDumpEvent(benchmark::State& state) {
  const json::Value payload = json::Value::parse(kPayload);
  int64_t i = 0;
  for (auto _ : state) {
    json::Value v = json::Value::object();
    v["index"] = i++;
    v["timestamp"] = "2026-12-14T09:03:22Z";
    v["type"] = "guard.permission_decision";
    v["payload"] = payload;
    v["prev_hash"] = kPrev;
    std::string s = v.dump();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannDumpEvent);

// Compacting a raw payload into a buffer reused across calls, as the event hash path does.
void BM_AppendCompactPayload(benchmark::State& state) {
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    auto ok = json::AppendCompact(buf, kPayload);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
}
BENCHMARK(BM_AppendCompactPayload);

// Baseline: nlohmann's nearest equivalent, parsing the payload and dumping it compactly.
void BM_NlohmannCompactPayload(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = json::Value::parse(kPayload).dump();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
}
BENCHMARK(BM_NlohmannCompactPayload);

std::string EventLine() {
  json::Writer w;
  w.BeginObject().Key("index").Int(7).Member("type", "t").Key("payload").Raw(kPayload)
      .Member("prev_hash", kPrev).Member("hash", kPrev).EndObject();
  return w.str();
}

void BM_ParseEvent(benchmark::State& state) {
  const std::string line = EventLine();
  for (auto _ : state) {
    auto v = json::Parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseEvent);

// Baseline: nlohmann parsing alone (no Go-compatible validation pass).
void BM_NlohmannParseEvent(benchmark::State& state) {
  const std::string line = EventLine();
  for (auto _ : state) {
    auto v = json::Value::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_NlohmannParseEvent);

void BM_QuoteLongText(benchmark::State& state) {
  std::string s;
  for (int k = 0; k < 200; ++k) s += "line of plain output text, caf\xc3\xa9 <tag>\n";
  for (auto _ : state) {
    std::string out = json::Quote(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_QuoteLongText);

void BM_NlohmannDumpLongText(benchmark::State& state) {
  std::string s;
  for (int k = 0; k < 200; ++k) s += "line of plain output text, caf\xc3\xa9 <tag>\n";
  const json::Value v = s;
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_NlohmannDumpLongText);

}  // namespace

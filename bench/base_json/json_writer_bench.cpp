// Cost of writing and reading event records through base::json, each measured next to plain
// nlohmann-json doing the nearest equivalent work as the baseline.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

// A large object against an array of the same values: member lookup while parsing must keep the
// object within a small factor of the array (a linear search per key made it quadratic).
constexpr int kBigMembers = 100'000;

std::string BigValue(int i) { return "\"value " + std::to_string(i * 7919 % 1000003) + "\""; }

std::string BigObjectText() {
  std::string s = "{";
  for (int i = 0; i < kBigMembers; ++i) {
    if (i > 0) s += ',';
    s += "\"member-" + std::to_string(i) + "\":" + BigValue(i);
  }
  return s + "}";
}

std::string BigArrayText() {
  std::string s = "[";
  for (int i = 0; i < kBigMembers; ++i) {
    if (i > 0) s += ',';
    s += BigValue(i);
  }
  return s + "]";
}

void BM_ParseObject100k(benchmark::State& state) {
  const std::string text = BigObjectText();
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kBigMembers);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseObject100k)->Unit(benchmark::kMillisecond);

// Baseline for the case above.
void BM_ParseArray100k(benchmark::State& state) {
  const std::string text = BigArrayText();
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kBigMembers);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseArray100k)->Unit(benchmark::kMillisecond);

// Building an object member by member and looking every member up again, as the configuration
// formats do with their key trees.
void BM_BuildAndFindObject100k(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < kBigMembers; ++i) keys.push_back("member-" + std::to_string(i));
  for (auto _ : state) {
    json::Value v = json::Value::object();
    for (int i = 0; i < kBigMembers; ++i) v[keys[static_cast<size_t>(i)]] = i;
    int64_t sum = 0;
    for (const auto& k : keys) sum += json::FindMember(v, k)->get<int64_t>();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBigMembers);
}
BENCHMARK(BM_BuildAndFindObject100k)->Unit(benchmark::kMillisecond);

}  // namespace

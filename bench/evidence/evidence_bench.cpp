// Throughput of the evidence core: building and verifying a 100,000-event hash chain with
// 200-byte payloads, next to plain SHA-256 over the same canonical bytes (the floor any chain
// check must pay), and verifying a signed bundle with 10,000 decisions and their events.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "vuz_core/bundle_verify.h"
#include "vuz_core/event_log.h"
#include "vuz_core/merkle.h"
#include "vuz_core/session_builder.h"

namespace {

using namespace talmo;
using namespace talmo::vuz_core;

constexpr int kEvents = 100000;
constexpr int kDecisions = 10000;

// A compact 200-byte JSON payload that differs per event.
std::string Payload(int i) {
  // The filler takes whatever head and tail leave of 200 bytes. For i = 7 the head is 34 bytes and
  // the tail 2, so 164 letters 'h' follow; for i = 99999 the head is 38 and the filler 160. The
  // subtraction is unsigned, so the head and tail must stay within 200 together.
  std::string head = R"({"tool":"bash","seq":)" + std::to_string(i) + R"(,"command":")";
  std::string tail = "\"}";
  std::string body(200 - head.size() - tail.size(), 'a' + static_cast<char>(i % 26));
  return head + body + tail;
}

std::vector<Event> MakeEvents() {
  std::vector<Event> events;
  events.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    // The two empty strings are the hash fields, which BuildEventLog fills in.
    events.push_back(Event{i, "2025-03-14T09:15:02Z", "command.requested", Payload(i), "", ""});
  }
  return events;
}

// Built once, on first use, and shared by reference. Callers that verify or digest the events
// fetch them before their timed loop, so the build stays out of those figures.
const std::vector<Event>& BuiltEvents() {
  static const std::vector<Event> events = [] {
    auto e = MakeEvents();
    (void)BuildEventLog(e);
    return e;
  }();
  return events;
}

// The exact bytes HashEvent digests for each event.
const std::vector<std::string>& CanonicalBytes() {
  static const std::vector<std::string> bytes = [] {
    std::vector<std::string> out;
    out.reserve(kEvents);
    for (const auto& e : BuiltEvents()) {
      base::json::Writer w;
      // Hash is left out because it is computed from these bytes. PrevHash is included, which is
      // what links the chain, so the events must come from BuiltEvents and not straight from
      // MakeEvents.
      to_json(w, EventCanonical{e.Index, e.Timestamp, e.Type, e.Payload, e.PrevHash});
      out.push_back(w.str());
    }
    return out;
  }();
  return bytes;
}

// Takes the amounts for one iteration and multiplies by the iteration count. The three event
// benchmarks pass the same amounts, so their byte rates compare directly.
void SetCounters(benchmark::State& state, int64_t items, int64_t bytes) {
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * bytes);
}

int64_t TotalCanonicalBytes() {
  int64_t n = 0;
  for (const auto& b : CanonicalBytes()) n += static_cast<int64_t>(b.size());
  return n;
}

// Baseline: SHA-256 alone over each event's canonical bytes.
void BM_Sha256CanonicalBytes(benchmark::State& state) {
  const auto& bytes = CanonicalBytes();
  for (auto _ : state) {
    for (const auto& b : bytes) benchmark::DoNotOptimize(base::crypto::Sha256Sum(b));
  }
  SetCounters(state, kEvents, TotalCanonicalBytes());
}
BENCHMARK(BM_Sha256CanonicalBytes)->Unit(benchmark::kMillisecond);

void BM_BuildEventLog(benchmark::State& state) {
  // Made once and reused, so creating 100,000 events is not timed. After the first iteration the
  // events already carry hashes when the build starts again.
  auto events = MakeEvents();
  for (auto _ : state) {
    auto root = BuildEventLog(events);
    benchmark::DoNotOptimize(root);
  }
  SetCounters(state, kEvents, TotalCanonicalBytes());
}
BENCHMARK(BM_BuildEventLog)->Unit(benchmark::kMillisecond);

void BM_VerifyEventLog(benchmark::State& state) {
  const auto& events = BuiltEvents();
  // The last event's hash stands as the root of the whole chain.
  const std::string root = events.back().Hash;
  for (auto _ : state) {
    auto ok = VerifyEventLog(events, root);
    if (!ok) state.SkipWithError("chain did not verify");
    benchmark::DoNotOptimize(ok);
  }
  SetCounters(state, kEvents, TotalCanonicalBytes());
}
BENCHMARK(BM_VerifyEventLog)->Unit(benchmark::kMillisecond);

// Holds together what VerifyBundle needs: the bundle with its evidence, the policy whose hash went
// into it, and the lookup for the signer's public key.
struct SignedSession {
  FinalizedBundle finalized;
  Policy policy;
  KeyResolver resolver;
};

const SignedSession& Session() {
  static const SignedSession s = [] {
    SignedSession out;
    out.policy.Mode = "deny-by-default";
    out.policy.AllowedCommandPrefixes = {"git ", "go "};
    SessionBuilder b("session_bench", "vuz", "user", "proj");
    // The policy must be complete before this hash is taken, since the same policy object is later
    // handed to VerifyBundle.
    b.SetPolicyHash(ComputeProofPolicyHash(&out.policy));
    b.SetWorkspaceHashes("sha256:base", "sha256:final");
    // Each input begins with "git ", one of the allowed prefixes, so the approved action agrees
    // with the policy.
    for (int i = 0; i < kDecisions; ++i) {
      (void)b.AddPermissionDecision(PermissionDecision{
          .ID = "d" + std::to_string(i), .Timestamp = "2025-03-14T09:15:02Z", .EventType = "command.requested",
          .Action = "approved", .Input = "git status --porcelain " + std::to_string(i),
          .EventBundleHash = "sha256:" + std::to_string(i)});
    }
    for (int i = 0; i < 100; ++i) {
      b.AddArtifact(ArtifactRef{.Name = "a" + std::to_string(i), .Class = "report", .Hash = "sha256:" + std::to_string(i)});
    }
    // A fixed seed gives the same key pair on every run.
    Signer signer = SignerFromSeed("kid", std::string(32, '\x07')).value();
    out.finalized = b.Finalize(&signer).value();
    // Captures the public key by value because signer is gone once this lambda returns, while the
    // resolver lives as long as the session. An id other than "kid" yields no key.
    out.resolver = [pub = signer.Public()](std::string_view id) -> std::optional<std::string> {
      if (id == "kid") return pub;
      return std::nullopt;
    };
    return out;
  }();
  return s;
}

void BM_VerifyBundle10kDecisions(benchmark::State& state) {
  const SignedSession& s = Session();
  int64_t bytes = 0;
  // Adds up the canonical bytes before timing starts, so the byte rate can be set beside
  // BM_Sha256CanonicalBytes; the item rate counts decisions, not events.
  for (const auto& e : s.finalized.Evidence.Events) {
    base::json::Writer w;
    to_json(w, EventCanonical{e.Index, e.Timestamp, e.Type, e.Payload, e.PrevHash});
    bytes += static_cast<int64_t>(w.str().size());
  }
  for (auto _ : state) {
    ValidationReport r = VerifyBundle(s.finalized.Bundle, s.resolver, &s.policy, &s.finalized.Evidence);
    // Any status but "verified" marks the run as failed, so a rejected bundle is not reported as a
    // normal result.
    if (r.Status != "verified") state.SkipWithError(r.Summary.c_str());
    benchmark::DoNotOptimize(r);
  }
  SetCounters(state, kDecisions, bytes);
}
BENCHMARK(BM_VerifyBundle10kDecisions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

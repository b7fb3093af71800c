// The "prepared" phase of a supervised commit (the proof freeze: one event-bundle mint request per
// recorded decision, then finalising, encrypting, signing and packing) for a session of 1,000
// decisions, against a loopback stand-in of the proof network that answers each mint in 2 ms.
//
// Goal: under 2 s with the mint requests in flight together (kMintInFlight).
// Baseline, same run: the requests one after another (mint_in_flight = 1), as before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/x25519.h"
#include "nativeproof/coordinator.h"
#include "nativeproof/seed_store.h"
#include "proofstate/credentials.h"
#include "proofwire/digest.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "vuz_core/policy.h"
#include "vuz_core/recorders.h"

namespace {

namespace fs = std::filesystem;
using namespace talmo;
using testsupport::FakeHttpServer;
using testsupport::Reply;

constexpr int kDecisions = 1000;
constexpr auto kMintLatency = std::chrono::milliseconds(2);
constexpr const char* kToken = "tok-bench";

bool Git(const fs::path& dir, std::vector<std::string> argv) {
  base::proc::Command c;
  c.argv = std::move(argv);
  c.dir = dir;
  c.combined_output = true;
  return base::proc::Run(base::Context::Background(), c).has_value();
}

// One repository bound to the stand-in, with a fresh session of kDecisions decisions and a
// commit of it made for every freeze.
class Fixture {
 public:
  Fixture() {
    env_.Set("HOME", (tmp_.path() / "home").string());
    env_.Set("XDG_CONFIG_HOME", (tmp_.path() / "xdg").string());
    env_.Set("XDG_STATE_HOME", (tmp_.path() / "state").string());
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env_.Set(v, "Dev");
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env_.Set(v, "dev@example.invalid");
    env_.Set("TALMO_TOKEN", kToken);
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(work());
    Git(work(), {"git", "init", "-q"});
    std::ofstream(work() / "a.txt") << "base\n";
    Git(work(), {"git", "add", "a.txt"});
    Git(work(), {"git", "commit", "-q", "-m", "base"});

    // The stand-in answers each mint with the digest of what it was sent, after kMintLatency.
    server_->On("POST", "/api/v1/event-bundles/mint", [](const testsupport::RecordedRequest& req) {
      Reply r = Reply::Json(200, R"({"bundle_hash":")" + proofwire::Digest(req.body) + "\"}");
      r.delay = kMintLatency;
      return r;
    });
    auto repo = proofstate::Open(work());
    if (!repo) throw std::runtime_error(repo.error().Text());
    auto cfg = repo->InitConfig(server_->url(), "proj-1");
    if (!cfg) throw std::runtime_error(cfg.error().Text());
    cfg->UserID = "user-42";
    if (auto s = repo->SaveConfig(*cfg); !s) throw std::runtime_error(s.error().Text());

    auto priv = base::crypto::RandomBytes(32);
    validator_public_ = *base::crypto::X25519PublicKey(*priv);
    validator_.KeyID = "validator-1";
    validator_.Algorithm = "x25519";
    validator_.PublicKey = base::encoding::Base64Encode(validator_public_);
  }

  // A new session holding kDecisions decisions, and its commit captured.
  nativeproof::Coordinator::FreezeInputs NextCommit(nativeproof::Coordinator& c) {
    auto ws = vuz_core::StartSession(work(), "vuz-1", "user-42", "proj-1", nullptr);
    if (!ws) throw std::runtime_error(ws.error().Text());
    const std::string session = (*ws)->SessionID();
    for (int i = 0; i < kDecisions; ++i) {
      // Made as the guards make theirs (with the input's digest, which a certified session needs).
      vuz_core::PermissionDecision d = vuz_core::MakeRecordedDecision(
          "dec-" + std::to_string(i), "", "tool.bash", "execute", "git status --short " + std::to_string(i),
          "bench", true, "", base::RealClock());
      d.Denied = !(*ws)->Policy()->expectedDecision(d).Approved;
      if (auto r = (*ws)->RecordDecision(d); !r) throw std::runtime_error(r.error().Text());
    }
    std::ofstream(work() / "a.txt") << session << "\n";
    Git(work(), {"git", "add", "a.txt"});
    Git(work(), {"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m",
                 "change\n\nTALMO-Project: proj-1\nTALMO-Session: " + session});
    auto cap = gitcommit::Capture(base::Context::Background(), c.Repo.Root, "");
    if (!cap) throw std::runtime_error(cap.error().Text());
    auto binding = c.Repo.LoadConfig();
    auto auth = c.Repo.LoadAuth();
    if (!binding || !auth) throw std::runtime_error("binding or login missing");
    return {*cap, *binding, *auth, validator_};
  }

  nativeproof::Coordinator Open(size_t in_flight) {
    nativeproof::CoordinatorOptions o;
    o.mint_in_flight = in_flight;
    auto c = nativeproof::Open(work(), nullptr, nullptr, o);
    if (!c) throw std::runtime_error(c.error().Text());
    return std::move(*c);
  }

  fs::path work() const { return tmp_.path() / "work"; }
  const std::string& validator_public() const { return validator_public_; }
  size_t mints() const { return server_->RequestCount("/api/v1/event-bundles/mint"); }

 private:
  base::fs::TempDir tmp_{"talmo-bench-freeze"};
  testsupport::ScopedEnv env_;
  std::unique_ptr<FakeHttpServer> server_ = FakeHttpServer::Start();
  proofwire::ValidatorKey validator_;
  std::string validator_public_;
};

void BM_PreparedPhase(benchmark::State& state) {
  const auto in_flight = static_cast<size_t>(state.range(0));
  Fixture f;
  const size_t before = f.mints();
  for (auto _ : state) {
    state.PauseTiming();
    nativeproof::Coordinator c = f.Open(in_flight);
    auto in = f.NextCommit(c);
    auto ws = vuz_core::LatestSession(f.work());
    if (!ws) {
      state.SkipWithError(ws.error().Text().c_str());
      return;
    }
    state.ResumeTiming();
    auto tx = c.freeze(base::Context::Background(), **ws, f.validator_public(), in);
    if (!tx) {
      state.SkipWithError(tx.error().Text().c_str());
      return;
    }
  }
  state.counters["decisions"] = kDecisions;
  state.counters["mint_requests"] = static_cast<double>(f.mints() - before);
  state.counters["goal_s"] = in_flight > 1 ? 2.0 : 0.0;
}
// Goal: under 2 s.
BENCHMARK(BM_PreparedPhase)->ArgName("in_flight")->Arg(static_cast<int64_t>(nativeproof::kMintInFlight))
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// Baseline: one mint request after another.
BENCHMARK(BM_PreparedPhase)->ArgName("in_flight")->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Signing seeds in memory, as the tests keep them: nothing reaches the user's own store.
  talmo::proofstate::SetDefaultCredentialStore(talmo::proofstate::NewMemoryCredentialStore());
  talmo::nativeproof::InstallCredentialSeedStore();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

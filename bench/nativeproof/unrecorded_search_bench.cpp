// The check every supervised commit makes for an unrecorded commit of the active session, in a
// repository of 50,000 commits (one every 10 minutes, the last just before the session started)
// with three commits of the session on top.
//
// Goal: under 20 ms for the check (UnrecordedSessionCommits).
// Baseline, same run: the whole-history search it replaced (`git rev-list --all --grep=...`; the
// Git run alone, so a lower bound of the old check).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "base/fs.h"
#include "base/proc.h"
#include "base/time.h"
#include "gitcommit/git_run.h"
#include "nativeproof/coordinator.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace talmo;

constexpr int kHistory = 50000;
constexpr int kSessionCommits = 3;
constexpr int64_t kSpacing = 600;  // seconds between two commits of the history

struct Repo {
  base::fs::TempDir tmp{"talmo-bench-search"};
  testsupport::ScopedEnv env;
  std::string session;
  std::string quiet;  // another session started at the same time, with no commit
  std::optional<proofstate::Repository> repo;

  fs::path dir() const { return tmp.path() / "work"; }

  bool Run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    base::proc::Command c;
    c.argv = std::move(argv);
    c.dir = dir();
    c.stdin_data = std::move(input);
    c.combined_output = true;
    return base::proc::Run(base::Context::Background(), c).has_value();
  }

  Repo() {
    env.Set("HOME", (tmp.path() / "home").string());
    env.Set("XDG_STATE_HOME", (tmp.path() / "state").string());
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    fs::create_directories(dir());
    Run({"git", "init", "-q", "-b", "main"});

    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const int64_t start = now.time_since_epoch().count() - 3600;
    std::string stamp;
    for (char ch : base::FormatRFC3339(base::SysTime(std::chrono::seconds(start)))) {
      if (ch != '-' && ch != ':') stamp.push_back(ch);
    }
    session = "session_" + stamp + "_0badc0de";
    quiet = "session_" + stamp + "_0000beef";

    // The history, made in one fast-import stream: each commit changes one file.
    std::string stream;
    stream.reserve(size_t{kHistory} * 200);
    for (int i = 0; i < kHistory + kSessionCommits; ++i) {
      const bool ours = i >= kHistory;
      const int64_t at = ours ? start + 60 * (i - kHistory + 1) : start - 60 - kSpacing * (kHistory - 1 - i);
      const std::string message = ours ? "session change " + std::to_string(i) +
                                             "\n\nTALMO-Project: proj-1\nTALMO-Session: " + session + "\n"
                                       : "change " + std::to_string(i) + "\n";
      const std::string content = std::to_string(i) + "\n";
      stream += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\n";
      stream += "committer Dev <dev@example.invalid> " + std::to_string(at) + " +0000\n";
      stream += "data " + std::to_string(message.size()) + "\n" + message;
      if (i > 0) stream += "from :" + std::to_string(i) + "\n";
      stream += "M 644 inline file.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    if (!Run({"git", "fast-import", "--quiet"}, stream)) throw std::runtime_error("git fast-import failed");
    auto r = proofstate::Open(dir());
    if (!r) throw std::runtime_error(r.error().Text());
    repo = std::move(*r);
  }
};

// CPU time (user and system) of the Git children that ended so far, in milliseconds: what the
// search costs whatever else keeps the machine busy.
double ChildCPUMillis() {
  rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

Repo& Shared() {
  static Repo r;
  return r;
}

// Arg 0: a session that made no commit yet (the usual case when `git commit` checks); arg 3: the
// session's three commits, none recorded.
void BM_UnrecordedSessionCommits(benchmark::State& state) {
  Repo& r = Shared();
  const std::string session = state.range(0) == 0 ? r.quiet : r.session;
  size_t found = 0;
  const double cpu = ChildCPUMillis();
  for (auto _ : state) {
    auto listed = nativeproof::UnrecordedSessionCommits(base::Context::Background(), *r.repo, "proj-1", session);
    if (!listed) {
      state.SkipWithError(listed.error().Text().c_str());
      return;
    }
    found = listed->size();
  }
  state.counters["history"] = kHistory;
  state.counters["found"] = static_cast<double>(found);
  state.counters["git_cpu_ms"] = (ChildCPUMillis() - cpu) / static_cast<double>(state.iterations());
  state.counters["goal_ms"] = 20;
}
// Goal: under 20 ms.
BENCHMARK(BM_UnrecordedSessionCommits)->ArgName("session_commits")->Arg(0)->Arg(kSessionCommits)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// What one Git run of the same runner costs on this machine, doing next to nothing: the check
// above is one such run (two when the session has commits) plus its walk.
void BM_OneGitRunReference(benchmark::State& state) {
  Repo& r = Shared();
  const double cpu = ChildCPUMillis();
  for (auto _ : state) {
    auto out = gitcommit::gitOutputContext(base::Context::Background(), r.repo->Root, {"rev-parse", "--git-dir"});
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
  }
  state.counters["git_cpu_ms"] = (ChildCPUMillis() - cpu) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneGitRunReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeHistorySearchBaseline(benchmark::State& state) {
  Repo& r = Shared();
  size_t found = 0;
  const double cpu = ChildCPUMillis();
  for (auto _ : state) {
    auto listed = gitcommit::gitOutputContext(
        base::Context::Background(), r.repo->Root,
        {"rev-list", "--all", "--fixed-strings", "--grep=TALMO-Session: " + r.session});
    if (!listed) {
      state.SkipWithError(listed.error().Text().c_str());
      return;
    }
    found = static_cast<size_t>(std::count(listed->begin(), listed->end(), '\n'));
  }
  state.counters["history"] = kHistory;
  state.counters["found"] = static_cast<double>(found);
  state.counters["git_cpu_ms"] = (ChildCPUMillis() - cpu) / static_cast<double>(state.iterations());
}
// Baseline: the whole history.
BENCHMARK(BM_WholeHistorySearchBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

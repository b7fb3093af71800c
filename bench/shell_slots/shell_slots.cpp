// Six busy agent slots: each is fed 10 MB of agent-style terminal output in 4 KiB reads through
// the shell's output path (the queue message, handlePTYData with the emulator's Write, the
// terminal's replies and prompt detection on the last 20 screen lines), beside the emulator's
// Write alone on the same bytes. Goal: the shell path within 2x of the emulator alone.
//
// Six agents writing 50 MB each while slot 1's agent also floods terminal queries and never reads
// its input (a real pseudo terminal): the latency of a key behind the output (one output message,
// the key's update and the frame), p99 under 50 ms, and the process's RSS afterwards, under 64 MB.
// Baseline in the same run: the same six writers without the flood; a third case also keeps the
// slots' chat records (one record per chunk, queued on the UI task and written in synced batches by
// the chat database's writer task) and times their replay into a fresh shell. The RSS is the process's:
// run each case on its own (--benchmark_filter) to read it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ptydetect/adapter.h"
#include "pty/session.h"
#include "tuiapp/message.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace {

using talmo::screens::BruxShellModel;

constexpr size_t kPerSlot = 10u << 20;
constexpr size_t kChunk = 4096;
constexpr int kSlots = 6;

// What a coding agent's terminal shows while it works: coloured status and diff lines, a spinner
// redrawn in place, tool boxes and a prompt line, from a fixed seed.
std::string agentCapture(size_t target) {
  std::mt19937_64 rng(42);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  static const char* const kWords[] = {"read", "file", "src/main.cpp", "tests", "build", "patch", "function",
                                       "update", "the", "handler", "config", "return", "value", "error"};
  auto sentence = [&] {
    std::string s;
    for (int i = 0, n = 4 + pick(8); i < n; ++i) s += std::string(i ? " " : "") + kWords[pick(14)];
    return s;
  };
  std::string out;
  while (out.size() < target) {
    switch (pick(5)) {
      case 0:
        out += "\x1b[1;36m\xe2\x97\x8f\x1b[0m " + sentence() + "\r\n";
        break;
      case 1:
        for (int i = 0; i < 8; ++i) {
          out += "\r\x1b[2K\x1b[33m" + std::string("\xe2\xa0\x8b\xe2\xa0\x99\xe2\xa0\xb9\xe2\xa0\xb8", 3 * (i % 4), 3) +
                 "\x1b[0m Thinking\xe2\x80\xa6 (" + std::to_string(i) + "s)";
        }
        out += "\r\n";
        break;
      case 2:
        out += "\x1b[32m+ " + sentence() + "\x1b[0m\r\n\x1b[31m- " + sentence() + "\x1b[0m\r\n";
        break;
      case 3:
        out += "\xe2\x95\xad\xe2\x94\x80 Bash \xe2\x94\x80\xe2\x95\xae\r\n\xe2\x94\x82 \x1b[2m$ " + sentence() +
               "\x1b[0m\r\n\xe2\x95\xb0\xe2\x94\x80\xe2\x94\x80\xe2\x95\xaf\r\n";
        break;
      default:
        out += sentence() + ". " + sentence() + "\r\n\x1b[7m> \x1b[0m";
        break;
    }
  }
  out.resize(target);
  return out;
}

const std::string& capture() {
  static const std::string c = agentCapture(kPerSlot);
  return c;
}

void BM_EmulatorAlone(benchmark::State& state) {
  const auto& bytes = capture();
  BruxShellModel sizing("dark", "/nonexistent/registry.yaml", {}, {});
  const auto [cols, rows] = sizing.ptySlotSize(0);
  for (auto _ : state) {
    for (int s = 0; s < kSlots; ++s) {
      auto term = talmo::vteterm::NewVirtualTerminal(static_cast<int>(cols), static_cast<int>(rows));
      for (size_t at = 0; at < bytes.size(); at += kChunk) term->Write(std::string_view(bytes).substr(at, kChunk));
      benchmark::DoNotOptimize(term->Generation());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSlots * static_cast<int64_t>(bytes.size()));
}

void BM_ShellSlotPath(benchmark::State& state) {
  const auto& bytes = capture();
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<BruxShellModel>("dark", "/nonexistent/registry.yaml", talmo::bitmapgfx::Capability{},
                                              talmo::screens::ShellHookSet{});
    m->resizePTYSessions();
    for (const auto& slot : m->ptySessions) {
      slot->adapter = std::shared_ptr<talmo::ptydetect::Adapter>(talmo::ptydetect::AdapterFor("claude"));
      slot->launchID = 1;
    }
    state.ResumeTiming();
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      for (int s = 0; s < kSlots; ++s) {
        m->events->Send(talmo::screens::agentTermDataMsg{0, s, bytes.substr(at, kChunk), 1});
        auto msg = m->events->Receive();
        const auto* d = msg->App<talmo::screens::agentTermDataMsg>();
        if (m->ptySessionForLaunch(d->session, d->slot, d->launch)) {
          benchmark::DoNotOptimize(m->handlePTYData(d->session, d->slot, d->data));
        }
      }
    }
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSlots * static_cast<int64_t>(bytes.size()));
}

// Resident set of this process in MB.
double rssMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_SixWritersAndAQueryFlood(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  // Argument 2: the workspace is bound to a VUZ session, so every chunk is also a chat record.
  const bool chats = state.range(0) == 2;
  const std::filesystem::path chatDir =
      std::filesystem::temp_directory_path() / ("talmo-bench-chats-" + std::to_string(::getpid()));
  constexpr size_t kPerAgent = 50u << 20;
  static const std::string loop = agentCapture(1u << 20);
  std::string queries;
  for (int i = 0; i < 64; ++i) queries += "\x1b[6n\x1b[c";
  std::vector<double> samples;
  double rss = 0;
  for (auto _ : state) {
    auto m = std::make_unique<BruxShellModel>("dark", "/nonexistent/registry.yaml", talmo::bitmapgfx::Capability{},
                                              talmo::screens::ShellHookSet{});
    m->resizePTYSessions();
    m->focus = talmo::screens::focusPTY;
    if (chats) {
      if (m->sessions.empty()) {
        state.SkipWithError("the shell has no workspace to bind");
        return;
      }
      std::filesystem::create_directories(chatDir);
      m->sessions[0].session.id = "bench-session";
      m->sessions[0].session.cwd = chatDir.string();
    }
    for (const auto& slot : m->ptySessions) {
      slot->adapter = std::shared_ptr<talmo::ptydetect::Adapter>(talmo::ptydetect::AdapterFor("claude"));
      slot->launchID = 1;
    }
    std::shared_ptr<talmo::pty::TerminalSession> reader;
    if (flood) {
      talmo::pty::StartOptions o;
      o.Path = "/bin/sh";
      o.Args = {"-c", "stty raw -echo; exec sleep 600"};  // never reads its input
      auto s = talmo::pty::StartTerminal(o);
      if (!s) {
        state.SkipWithError(s.error().Text().c_str());
        return;
      }
      reader = *s;
      m->ptySessions[1]->session = reader;
    }
    const auto tab = talmo::tuiapp::KeyMsg{pellix::tui::Key{.Kind = pellix::tui::KeyTab}};
    size_t round = 0;
    for (size_t at = 0; at < kPerAgent; at += kChunk, ++round) {
      const std::string_view chunk = std::string_view(loop).substr(at % loop.size(), kChunk);
      for (int s = 0; s < kSlots; ++s) {
        const bool keyNow = s == 1 && round % 64 == 0;
        const auto start = std::chrono::steady_clock::now();
        std::string data(chunk);
        if (flood && s == 1) data = queries + data;
        m->events->Send(talmo::screens::agentTermDataMsg{0, s, std::move(data), 1});
        auto msg = m->events->Receive();
        const auto* d = msg->App<talmo::screens::agentTermDataMsg>();
        benchmark::DoNotOptimize(m->handlePTYData(d->session, d->slot, d->data));
        if (keyNow) {
          // A key that came in while that output was handled: its update and the next frame.
          benchmark::DoNotOptimize(m->Update(tab));
          benchmark::DoNotOptimize(m->View());
          samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
      }
    }
    rss = rssMB();
    if (reader) (void)reader->Close();
    m->Shutdown();
    m.reset();
    if (chats) {
      // The start-up replay of that history.
      auto n = std::make_unique<BruxShellModel>("dark", "/nonexistent/registry.yaml", talmo::bitmapgfx::Capability{},
                                                talmo::screens::ShellHookSet{});
      n->sessions[0].session.id = "bench-session";
      n->sessions[0].session.cwd = chatDir.string();
      // The UI task starts the reads and applies their results; the commands between run on workers.
      using clock = std::chrono::steady_clock;
      auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
      auto start = clock::now();
      n->hydrateWorkspacePTYHistory(0);
      std::vector<talmo::tuiapp::Cmd> todo{n->takePendingCommands()};
      double uiMs = ms(clock::now() - start);
      start = clock::now();
      std::vector<talmo::tuiapp::Msg> results;
      while (!todo.empty()) {
        talmo::tuiapp::Cmd c = std::move(todo.back());
        todo.pop_back();
        if (!c) continue;
        talmo::tuiapp::Msg msg = c(talmo::base::Context::Background());
        if (const auto* b = msg.Get<talmo::tuiapp::BatchMsg>()) {
          todo.insert(todo.end(), b->Cmds.begin(), b->Cmds.end());
          continue;
        }
        results.push_back(std::move(msg));
      }
      state.counters["replay_worker_ms"] = ms(clock::now() - start);
      start = clock::now();
      for (const auto& msg : results) benchmark::DoNotOptimize(n->Update(msg));
      uiMs += ms(clock::now() - start);
      state.counters["replay_ui_ms"] = uiMs;
      n->Shutdown();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(chatDir, ec);
  std::sort(samples.begin(), samples.end());
  state.counters["key_p99_ms"] = samples.empty() ? 0 : samples[samples.size() * 99 / 100];
  state.counters["key_max_ms"] = samples.empty() ? 0 : samples.back();
  state.counters["rss_MB"] = rss;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSlots * static_cast<int64_t>(kPerAgent));
}

BENCHMARK(BM_EmulatorAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ShellSlotPath)->Unit(benchmark::kMillisecond)->Iterations(3);
// Argument 1: with the flood; 0: the baseline without it; 2: the flood with chat records.
BENCHMARK(BM_SixWritersAndAQueryFlood)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

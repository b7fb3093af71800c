// The evidence tool server under abuse, all on 127.0.0.1. A child process runs the server; this
// process is its clients. Reported:
//   memory: the server's RSS at rest, four normal clients calling submit_artifact for --seconds
//     (the baseline, with their p50/p99), then the same clients beside abusers (connections left
//     idle and reopened, slow-drip heads, 100 MB bodies, chunked bodies of 1-byte chunks) for
//     --seconds, with the peak and final RSS, the normal clients' p99 and how many of their calls
//     got no answer (--abuse-seconds sets the abuse apart: its RSS and peak are printed every
//     minute); then the RSS 12 s and 60 s after the abuse stops.
//   cpu: the server's CPU seconds for one body of 1-byte chunks at two sizes (four times apart),
//     next to the same bodies sent with a Content-Length (the same-run baseline).
//   idle: four normal clients each making a planned call every 40 ms (100 a second) for --seconds,
//     first alone (the baseline), then beside --idle connections (default 200) that send nothing
//     and are reopened as soon as they are closed; reported: the calls planned and answered, p50,
//     p99 and max latency (from each call's planned start, so a call held up delays the next),
//     the server's peak thread count, and how many idle connections were closed and reopened.
//   session: the server recording into a session started for a project of its own (its own
//     state directory): RSS at rest, then four clients submitting 1 KiB plans for --seconds (the
//     baseline), then --abuse-seconds of four abusers beside them, each sending 3.9 MiB plans
//     (past the plan bound) and plans at the bound (256 KiB, recorded until the session's event
//     log is full), with the peak RSS, the event log's size and the answers counted by kind; then
//     the RSS 12 s and 60 s after the abuse stops.
// Usage: bench_evidence_server_abuse [memory|cpu|idle|session|both] [--seconds N] [--abuse-seconds N]
//        [--abusers all|idle,slow,big,chunked] [--idle N].
// Pin it with taskset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "supervisor/evidence_server/server.h"
#include "vuz_core/recorders.h"
#include "vuz_core/workspace.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace es = talmo::supervisor::evidence_server;

constexpr const char* kToken = "bench-token-0123456789abcdef0123456789abcdef";

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char b[16384];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return out;
    out.append(b, static_cast<size_t>(n));
  }
}

// The server process's resident memory (MB) and CPU seconds.
double RssMB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  int keep = -1;  // closing it ends the child
};

// With `sessionRoot`, the server records into a session started for `<sessionRoot>/project`, the
// user's state in `<sessionRoot>/state`.
ServerProcess StartServer(const std::filesystem::path& sessionRoot = {}) {
  int portPipe[2], keepPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(keepPipe) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(portPipe[0]);
    ::close(keepPipe[1]);
    std::unique_ptr<talmo::vuz_core::Workspace> ws;
    talmo::vuz_core::EvidenceServerRecorder rec;
    es::WorkspaceRecorder recorder(rec);
    if (!sessionRoot.empty()) {
      ::setenv("XDG_STATE_HOME", (sessionRoot / "state").c_str(), 1);
      std::filesystem::create_directories(sessionRoot / "project");
      auto started = talmo::vuz_core::StartSession(sessionRoot / "project", "vuz", "user", "project", nullptr);
      if (!started) {
        std::fprintf(stderr, "start session: %s\n", started.error().Text().c_str());
        _exit(1);
      }
      ws = std::move(*started);
      rec = talmo::vuz_core::NewEvidenceServerRecorder(ws.get());
    }
    es::Server server(ws ? &recorder : nullptr, kToken);
    auto addr = server.Start();
    if (!addr) _exit(1);
    const int port = std::stoi(addr->substr(addr->rfind(':') + 1));
    (void)!::write(portPipe[1], &port, sizeof port);
    char c;
    while (::read(keepPipe[0], &c, 1) > 0) {
    }
    (void)server.Stop();
    _exit(0);
  }
  ::close(portPipe[1]);
  ::close(keepPipe[0]);
  ServerProcess p;
  p.pid = pid;
  p.keep = keepPipe[1];
  if (::read(portPipe[0], &p.port, sizeof p.port) != sizeof p.port) std::exit(1);
  ::close(portPipe[0]);
  return p;
}

void StopServer(ServerProcess& p) {
  ::close(p.keep);
  ::waitpid(p.pid, nullptr, 0);
}

std::string Auth() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

// One submit_artifact call; its latency in ms, or -1 when it got no 200 answer.
double NormalCall(int port, int n) {
  const std::string body = R"({"tool":"submit_artifact","args":{"name":"a)" + std::to_string(n) +
                           R"(","class":"file","hash":"sha256:00","size":12}})";
  const auto t0 = Clock::now();
  int fd = Dial(port);
  if (fd < 0) return -2;
  std::string req = "POST /tools/call HTTP/1.1\r\nHost: x\r\n" + Auth() +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  bool ok = SendAll(fd, req);
  std::string answer = ok ? ReadAll(fd) : "";
  ::close(fd);
  if (answer.empty()) return ok ? -1 : -3;
  if (!answer.starts_with("HTTP/1.1 200 ")) return -4;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Latencies {
  std::vector<double> ms;
  int failed = 0;
  int closed = 0;  // of the failed: closed without an answer (let go at the cap)
  double Pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  }
};

// Four normal clients calling back to back until `stop`.
Latencies RunNormal(int port, std::atomic<bool>& stop) {
  std::vector<Latencies> per(4);
  std::vector<std::thread> ts;
  for (int c = 0; c < 4; ++c) {
    ts.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        double ms = NormalCall(port, n);
        if (ms < 0) {
          ++per[c].failed;
          per[c].closed += ms == -1 ? 1 : 0;
        } else {
          per[c].ms.push_back(ms);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  Latencies all;
  for (auto& l : per) {
    all.ms.insert(all.ms.end(), l.ms.begin(), l.ms.end());
    all.failed += l.failed;
    all.closed += l.closed;
  }
  return all;
}

// The abusers, until `stop`: each loop reopens its connection when the server closes it.
std::vector<std::thread> StartAbusers(int port, std::atomic<bool>& stop, const std::string& kinds) {
  std::vector<std::thread> ts;
  auto on = [&](std::string_view kind) { return kinds == "all" || kinds.find(kind) != std::string::npos; };
  auto waitClosedOr = [&](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char b[4096];
      return ::recv(fd, b, sizeof b, 0) <= 0;
    }
    return false;
  };
  // Idle connections: 48 held, each reopened as soon as it is closed.
  if (on("idle")) ts.emplace_back([&, port] {
    std::vector<int> fds;
    while (!stop) {
      while (fds.size() < 48 && !stop) {
        int fd = Dial(port);
        if (fd >= 0) fds.push_back(fd);
      }
      for (auto it = fds.begin(); it != fds.end();) {
        if (waitClosedOr(*it, 0)) {
          ::close(*it);
          it = fds.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : fds) ::close(fd);
  });
  // Slow drip: a head one byte every 100 ms, on four connections.
  for (int i = 0; i < 4 && on("slow"); ++i) {
    ts.emplace_back([&, port] {
      while (!stop) {
        int fd = Dial(port);
        if (fd < 0) continue;
        std::string head = "POST /tools/call HTTP/1.1\r\n" + Auth() + "X-Slow: " + std::string(4096, 'a');
        for (char c : head) {
          if (stop || !SendAll(fd, std::string_view(&c, 1)) || waitClosedOr(fd, 100)) break;
        }
        ::close(fd);
      }
    });
  }
  // 100 MB bodies with a Content-Length, two at a time.
  for (int i = 0; i < 2 && on("big"); ++i) {
    ts.emplace_back([&, port] {
      const std::string block(64 * 1024, 'x');
      while (!stop) {
        int fd = Dial(port);
        if (fd < 0) continue;
        SendAll(fd, "POST /tools/call HTTP/1.1\r\n" + Auth() + "Content-Length: 104857600\r\n\r\n");
        for (size_t sent = 0; sent < (size_t{100} << 20) && !stop && SendAll(fd, block); sent += block.size()) {
        }
        ::close(fd);
      }
    });
  }
  // Chunked bodies of 1-byte chunks, 100 MB announced by nothing, eight at a time.
  for (int i = 0; i < 8 && on("chunked"); ++i) {
    ts.emplace_back([&, port] {
      std::string chunks;
      for (int k = 0; k < 4096; ++k) chunks += "1\r\nx\r\n";
      while (!stop) {
        int fd = Dial(port);
        if (fd < 0) continue;
        SendAll(fd, "POST /tools/call HTTP/1.1\r\n" + Auth() + "Transfer-Encoding: chunked\r\n\r\n");
        while (!stop && SendAll(fd, chunks)) {
        }
        ::close(fd);
      }
    });
  }
  return ts;
}

int Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// `idle` connections that send nothing, each reopened as soon as the server closes it, until
// `stop`; `reopened` counts the closes.
std::thread IdleFlood(int port, int idle, std::atomic<bool>& stop, std::atomic<long>& reopened) {
  return std::thread([port, idle, &stop, &reopened] {
    std::vector<pollfd> fds;
    while (!stop) {
      while (fds.size() < static_cast<size_t>(idle) && !stop) {
        int fd = Dial(port);
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (auto it = fds.begin(); it != fds.end();) {
        char b[4096];
        if (it->revents != 0 && ::recv(it->fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
          ::close(it->fd);
          it = fds.erase(it);
          ++reopened;
        } else {
          ++it;
        }
      }
    }
    for (const pollfd& p : fds) ::close(p.fd);
  });
}

void Idle(int seconds, int idle) {
  ServerProcess s = StartServer();
  std::printf("idle: server pid %d, %d s per phase, 4 clients x 25 planned calls a second\n", s.pid, seconds);
  auto phase = [&](bool flood) {
    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    std::thread flooder;
    if (flood) {
      flooder = IdleFlood(s.port, idle, stop, reopened);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the idle connections are open
    }
    int peakThreads = 0;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peakThreads = std::max(peakThreads, Threads(s.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    constexpr auto kInterval = std::chrono::milliseconds(40);
    const int planned = static_cast<int>(std::chrono::seconds(seconds) / kInterval);
    std::vector<Latencies> per(4);
    std::vector<std::thread> clients;
    const auto t0 = Clock::now();
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        const auto start = t0 + kInterval * c / 4;
        for (int k = 0; k < planned; ++k) {
          const auto due = start + kInterval * k;
          std::this_thread::sleep_until(due);
          const double ms = NormalCall(s.port, k);
          if (ms < 0) {
            ++per[c].failed;
          } else {
            per[c].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    if (flooder.joinable()) flooder.join();
    sampling = false;
    sampler.join();
    Latencies all;
    for (auto& l : per) {
      all.ms.insert(all.ms.end(), l.ms.begin(), l.ms.end());
      all.failed += l.failed;
    }
    const double p50 = all.Pct(0.5), p99 = all.Pct(0.99), max = all.ms.empty() ? 0 : all.ms.back();
    std::printf("  %s: %d planned, %zu answered, %d failed, in %.1f s; p50 %.2f ms, p99 %.2f ms, max %.1f ms; "
                "server threads peak %d; idle connections closed and reopened %ld\n",
                flood ? ("beside " + std::to_string(idle) + " idle connections").c_str() : "alone (baseline)",
                planned * 4, all.ms.size(), all.failed, took, p50, p99, max, peakThreads, reopened.load());
    return p99;
  };
  const double base = phase(false);
  const double flooded = phase(true);
  std::printf("  p99 beside the idle connections / alone: %.2fx (goal: within 5x, every planned call answered)\n",
              base > 0 ? flooded / base : 0.0);
  StopServer(s);
}

// `abuseSeconds` of abuse, the RSS peak reported each minute (so a peak at 10 minutes and one at
// 30 can be set side by side), then the RSS 12 s and 60 s after the abuse stops.
void Memory(int seconds, int abuseSeconds, const std::string& kinds) {
  ServerProcess s = StartServer();
  std::printf("memory: server pid %d, %d s per plain phase, %d s of abuse\n", s.pid, seconds, abuseSeconds);
  const double atRest = RssMB(s.pid);
  std::printf("  RSS at rest: %.1f MB\n", atRest);

  auto phase = [&](bool abuse) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> abusers;
    if (abuse) abusers = StartAbusers(s.port, stop, kinds);
    const int length = abuse ? abuseSeconds : seconds;
    double peak = 0;
    std::thread sampler([&] {
      const auto start = Clock::now();
      const auto end = start + std::chrono::seconds(length);
      int minute = 1;
      while (Clock::now() < end) {
        const double now = RssMB(s.pid);
        peak = std::max(peak, now);
        if (abuse && Clock::now() >= start + std::chrono::minutes(minute)) {
          std::printf("  abuse minute %d: RSS %.1f MB, peak so far %.1f MB\n", minute, now, peak);
          std::fflush(stdout);
          ++minute;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      stop = true;
    });
    Latencies l = RunNormal(s.port, stop);
    sampler.join();
    for (auto& t : abusers) t.join();
    std::printf("  %s: normal calls %zu answered, %d unanswered (%d closed without an answer), p50 %.2f ms, "
                "p99 %.2f ms; RSS peak %.1f MB, at the end %.1f MB\n",
                abuse ? ("with abuse (" + kinds + ")").c_str() : "no abuse (baseline)", l.ms.size(), l.failed, l.closed, l.Pct(0.5),
                l.Pct(0.99), peak, RssMB(s.pid));
    std::fflush(stdout);
  };
  phase(false);
  phase(true);
  std::this_thread::sleep_for(std::chrono::seconds(12));  // the abusers' connections reach their deadlines
  std::printf("  RSS 12 s after the abuse: %.1f MB\n", RssMB(s.pid));
  std::this_thread::sleep_for(std::chrono::seconds(48));
  const double after = RssMB(s.pid);
  std::printf("  RSS 60 s after the abuse: %.1f MB (%+.1f MB against rest; goal: within 20 MB)\n", after, after - atRest);
  std::fflush(stdout);
  phase(false);
  StopServer(s);
}

// CPU seconds the server spends on one body of `size` bytes, chunked in 1-byte chunks or with a
// Content-Length. The body is a submit_plan call padded with blanks.
double BodyCpu(ServerProcess& s, size_t size, bool chunked) {
  const std::string call = R"({"tool":"submit_plan","args":{"plan":"p"}})";
  std::string body = call + std::string(size - call.size(), ' ');
  int fd = Dial(s.port);
  const double before = CpuSeconds(s.pid);
  const auto began = std::chrono::steady_clock::now();
  std::string head = "POST /tools/call HTTP/1.1\r\n" + Auth();
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  SendAll(fd, head);
  if (chunked) {
    // Each chunk in a send of its own, as a client writing byte by byte would.
    for (char c : body) {
      const char chunk[6] = {'1', '\r', '\n', c, '\r', '\n'};
      SendAll(fd, std::string_view(chunk, 6));
    }
    SendAll(fd, "0\r\n\r\n");
  } else {
    SendAll(fd, body);
  }
  std::string answer = ReadAll(fd);
  ::close(fd);
  const double used = CpuSeconds(s.pid) - before;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!answer.starts_with("HTTP/1.1 200 ")) {
    std::printf("  (%zu KB %s: unexpected answer after %.1f s: %.40s)\n", size / 1024,
                chunked ? "chunked" : "with a length", took, answer.c_str());
  }
  return used;
}

void Cpu() {
  ServerProcess s = StartServer();
  std::printf("cpu: server CPU seconds for one body\n");
  const size_t small = 1024 * 1024, large = 4 * 1024 * 1024;
  for (bool chunked : {false, true}) {
    // A Content-Length body costs less than the clock's tick: the mean of twenty.
    const int times = chunked ? 1 : 20;
    double a = 0, b = 0;
    for (int i = 0; i < times; ++i) a += BodyCpu(s, small, chunked) / times;
    for (int i = 0; i < times; ++i) b += BodyCpu(s, large, chunked) / times;
    std::printf("  %s: %zu KB %.3f s, %zu KB %.3f s, ratio %.2f\n",
                chunked ? "1-byte chunks" : "Content-Length (baseline)", small / 1024, a, large / 1024, b,
                a > 0 ? b / a : 0.0);
  }
  StopServer(s);
}

// One call with `body`; the answer's error text ("" for success, "no answer" when none came).
std::string CallError(int port, const std::string& body) {
  int fd = Dial(port);
  if (fd < 0) return "no connection";
  std::string req = "POST /tools/call HTTP/1.1\r\nHost: x\r\n" + Auth() +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  const bool sent = SendAll(fd, req);
  const std::string answer = sent ? ReadAll(fd) : "";
  ::close(fd);
  if (answer.empty()) return "no answer";
  if (!answer.starts_with("HTTP/1.1 200 ")) return answer.substr(0, answer.find('\r'));
  const size_t at = answer.find("\"error\":\"");
  if (at == std::string::npos) return "";
  const size_t from = at + 9;
  return answer.substr(from, answer.find('"', from) - from);
}

std::string PlanBody(size_t bytes, char fill) {
  return R"({"tool":"submit_plan","args":{"plan":")" + std::string(bytes, fill) + R"("}})";
}

void Session(int seconds, int abuseSeconds) {
  talmo::base::fs::TempDir root("bench-evidence-session");
  ServerProcess s = StartServer(root.path());
  std::filesystem::path log;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path() / "project" / ".talmo" / "sessions")) {
    if (e.path().filename() == "eventlog.jsonl") log = e.path();
  }
  auto logMB = [&] {
    std::error_code ec;
    return static_cast<double>(std::filesystem::file_size(log, ec)) / (1024.0 * 1024.0);
  };
  std::printf("session: server pid %d recording into a session; %d s of plain plans, %d s of abuse\n", s.pid, seconds,
              abuseSeconds);
  const double atRest = RssMB(s.pid);
  std::printf("  RSS at rest: %.1f MB\n", atRest);
  std::fflush(stdout);

  // Four clients submitting 1 KiB plans until `stop`; answers counted by their error.
  auto normal = [&](std::atomic<bool>& stop, std::map<std::string, long>& kinds, std::mutex& mu) {
    std::vector<std::thread> ts;
    for (int c = 0; c < 4; ++c) {
      ts.emplace_back([&, c] {
        const std::string body = PlanBody(1024, static_cast<char>('a' + c));
        while (!stop) {
          std::string e = CallError(s.port, body);
          std::lock_guard lk(mu);
          ++kinds["plain plan: " + (e.empty() ? std::string("recorded") : e.substr(0, 60))];
        }
      });
    }
    return ts;
  };
  auto phase = [&](bool abuse, int length) {
    std::atomic<bool> stop{false};
    std::map<std::string, long> kinds;
    std::mutex mu;
    std::vector<std::thread> ts = normal(stop, kinds, mu);
    if (abuse) {
      for (int c = 0; c < 4; ++c) {
        ts.emplace_back([&, c] {
          const std::string huge = PlanBody(3900 * 1024, 'h');
          const std::string atBound = PlanBody(es::kMaxPlanBytes, static_cast<char>('A' + c));
          for (int k = 0; !stop; ++k) {
            std::string e = CallError(s.port, k % 2 == 0 ? huge : atBound);
            std::lock_guard lk(mu);
            ++kinds[std::string(k % 2 == 0 ? "3.9 MiB plan: " : "256 KiB plan: ") +
                    (e.empty() ? std::string("recorded") : e.substr(0, 60))];
          }
        });
      }
    }
    double peak = 0;
    const auto end = Clock::now() + std::chrono::seconds(length);
    while (Clock::now() < end) {
      peak = std::max(peak, RssMB(s.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& t : ts) t.join();
    std::printf("  %s: RSS peak %.1f MB, at the end %.1f MB; event log %.1f MB\n",
                abuse ? "with abuse" : "plain plans (baseline)", peak, RssMB(s.pid), logMB());
    for (const auto& [kind, n] : kinds) std::printf("    %8ld  %s\n", n, kind.c_str());
    std::fflush(stdout);
  };
  phase(false, seconds);
  phase(true, abuseSeconds);
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::printf("  RSS 12 s after the abuse: %.1f MB\n", RssMB(s.pid));
  std::this_thread::sleep_for(std::chrono::seconds(48));
  const double after = RssMB(s.pid);
  std::printf("  RSS 60 s after the abuse: %.1f MB (%+.1f MB against rest); event log %.1f MB\n", after,
              after - atRest, logMB());
  std::fflush(stdout);
  StopServer(s);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "both";
  int seconds = 60;
  int abuseSeconds = -1;  // the memory run's abuse; none given: --seconds
  std::string kinds = "all";  // or a list of idle, slow, big, chunked
  int idle = 200;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--abuse-seconds") abuseSeconds = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--abusers") kinds = argv[i + 1];
    if (std::string(argv[i]) == "--idle") idle = std::stoi(argv[i + 1]);
  }
  if (mode == "cpu" || mode == "both") Cpu();
  if (mode == "memory" || mode == "both") Memory(seconds, abuseSeconds < 0 ? seconds : abuseSeconds, kinds);
  if (mode == "idle") Idle(seconds, idle);
  if (mode == "session") Session(seconds, abuseSeconds < 0 ? seconds : abuseSeconds);
  return 0;
}

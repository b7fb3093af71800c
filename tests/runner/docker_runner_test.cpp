// The container runner against a fake engine on a Unix socket: the engine calls and their
// bodies, the demultiplexed output, the controls, exit codes, and the wait bound to the start's
// context. Below, the attach stream's frames and the engine's reply forms on their own.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "runner/docker_client.h"
#include "runner/docker_frames.h"
#include "runner/docker_http.h"
#include "runner/docker_records.h"
#include "runner/docker_runner.h"
#include "runner/ssh_runner.h"
#include "support/fake_docker_engine.h"
#include "support/scoped_env.h"

namespace talmo::runner {
namespace {

using testsupport::EngineFrame;
using testsupport::FakeDockerEngine;

// Blocks until the stream ends (a zero count) or fails. On failure the bytes read so far are still
// returned and the error's text goes to `err`, so a caller can check both what arrived and how it
// ended.
std::string DockerReadAllOf(ByteStream& s, std::string* err = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      if (err) *err = n.error().Text();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads a byte at a time so nothing past the newline is consumed and a later read starts at the
// next line. If the stream ends or fails first, the partial line comes back without its newline.
std::string DockerReadLine(ByteStream& s) {
  std::string out;
  char c;
  while (out.empty() || out.back() != '\n') {
    auto n = s.Read(std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    out.push_back(c);
  }
  return out;
}

// The image carries a registry port as well as a tag, so two colons must be told apart, and one
// mount starts with `~`, which shows whether host paths are sent unexpanded.
AgentConfig ContainerConfig() {
  AgentConfig cfg;
  cfg.Name = "boxed";
  cfg.Type = "docker";
  cfg.Image = "registry.local:5000/team/agent:1.2";
  cfg.Env = {"MODE=ci", "TOKEN_FILE=/run/t"};
  cfg.Mounts = {{"/srv/work", "/work"}, {"~/cache", "/cache"}};
  return cfg;
}

struct Started {
  std::unique_ptr<FakeDockerEngine> engine;
  std::shared_ptr<AgentProcess> agent;
};

// Sets or clears all four variables before the runner is made, so the settings of the machine
// running the tests cannot leak in. With no fixed API version, the client has to agree one with
// the engine by a ping.
std::unique_ptr<DockerRunner> RunnerFor(const FakeDockerEngine& engine) {
  testsupport::ScopedEnv env;
  env.Set("DOCKER_HOST", engine.Host());
  env.Unset("DOCKER_API_VERSION");
  env.Unset("DOCKER_CERT_PATH");
  env.Unset("DOCKER_TLS_VERIFY");
  auto r = NewDockerRunner();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return std::move(*r);
}

TEST(DockerRunnerTest, StreamsOutputDeliversTheLaunchSettingsAndInterruptEndsTheContainer) {
  FakeDockerEngine::Script script;
  // Stream numbers 1 and 0 both surface on Stdout and 2 on Stderr, which is why "more" is read
  // from Stdout below. No exit code is scripted, so the container runs until it is signalled.
  script.attachOutput = EngineFrame(1, "hello from the box\n") + EngineFrame(2, "a warning\n") + EngineFrame(0, "more\n");
  FakeDockerEngine engine(script);
  auto runner = RunnerFor(engine);
  auto p = runner->Start(base::Context::Background(), ContainerConfig());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const AgentProcess& a = **p;
  EXPECT_EQ(a.Type, "docker");
  EXPECT_EQ(a.AgentName, "boxed");
  EXPECT_EQ(a.ID.size(), 36u);
  // The contained process belongs to the engine, so there is no local PID, process tree or kill
  // function here. Callers have to go through the engine's own controls.
  EXPECT_EQ(a.PID, 0);
  EXPECT_FALSE(a.OwnsTree);
  EXPECT_FALSE(a.KillFn);
  EXPECT_EQ(a.Session, nullptr);

  // Output arrives while the container still runs.
  EXPECT_EQ(DockerReadLine(*a.Stdout), "hello from the box\n");
  EXPECT_EQ(DockerReadLine(*a.Stdout), "more\n");
  EXPECT_EQ(DockerReadLine(*a.Stderr), "a warning\n");

  // The interrupt becomes a SIGINT sent through the engine's kill call. It ends the container, and
  // with it the attach stream, so both reads below come to an end with nothing left over. The code
  // is 128 + 2 = 130.
  ASSERT_TRUE(Interrupt(&a, base::Context::Background()).has_value());
  EXPECT_EQ(DockerReadAllOf(*a.Stdout), "");
  EXPECT_EQ(DockerReadAllOf(*a.Stderr), "");
  WaitResult w = a.WaitFn();
  EXPECT_EQ(w.Code, 130);
  EXPECT_FALSE(w.Err.has_value());

  // The version agreed through the ping prefixes every call; the calls come in this order.
  std::vector<std::string> targets;
  // The wait comes after the kill in this list because it is WaitFn that sends it, not Start. A
  // runner that began waiting in Start would break the order.
  for (const auto& r : engine.Requests()) targets.push_back(r.method + " " + r.target);
  // The image is split at the colon after the last slash: `registry.local:5000/team/agent:1.2`
  // gives the tag `1.2`, and the port stays in the name, its colon and slashes percent-encoded for
  // the query.
  std::vector<std::string> want = {
      "GET /_ping",
      "POST /v1.41/images/create?fromImage=registry.local%3A5000%2Fteam%2Fagent&tag=1.2",
      "POST /v1.41/containers/create",
      "POST /v1.41/containers/c0ffee0123456789/start",
      "POST /v1.41/containers/c0ffee0123456789/attach?stream=1&stdout=1&stderr=1",
      "POST /v1.41/containers/c0ffee0123456789/kill?signal=SIGINT",
      "POST /v1.41/containers/c0ffee0123456789/wait?condition=not-running",
  };
  EXPECT_EQ(targets, want);
  // Only the image, the environment and the binds, paths as given.
  EXPECT_EQ(engine.Requests()[2].body,
            R"({"Image":"registry.local:5000/team/agent:1.2","Env":["MODE=ci","TOKEN_FILE=/run/t"],)"
            R"("HostConfig":{"Binds":["/srv/work:/work","~/cache:/cache"]}})");
}

TEST(DockerRunnerTest, ExitCodesComeBackAndTheStreamsEnd) {
  // A non-zero exit is an ordinary result: 3 comes back in Code with Err unset, just as 0 does.
  for (int code : {0, 3}) {
    FakeDockerEngine::Script script;
    script.attachOutput = EngineFrame(1, "done\n");
    script.exitAfterOutput = code;
    FakeDockerEngine engine(script);
    // The runner is a temporary that is destroyed at the end of this statement, so the started
    // agent must keep alive whatever its streams and functions use.
    auto p = RunnerFor(engine)->Start(base::Context::Background(), ContainerConfig());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(DockerReadAllOf(*(*p)->Stdout), "done\n");
    EXPECT_EQ(DockerReadAllOf(*(*p)->Stderr), "");
    WaitResult w = (*p)->WaitFn();
    EXPECT_EQ(w.Code, code);
    EXPECT_FALSE(w.Err.has_value());
  }
}

// Output beyond what the in-memory streams hold waits for the reader rather than being lost.
TEST(DockerRunnerTest, LargeOutputArrivesWhole) {
  FakeDockerEngine::Script script;
  script.attachOutput = EngineFrame(1, std::string(3'000'000, 'x')) + EngineFrame(2, std::string(2'500'000, 'y'));
  script.exitAfterOutput = 0;
  FakeDockerEngine engine(script);
  auto p = RunnerFor(engine)->Start(base::Context::Background(), ContainerConfig());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::string err;
  // Stderr needs its own reader. Stdout ends only when the whole attach stream has been passed on,
  // and the stderr frame comes last; left unread, it would fill its bounded stream and hold
  // everything up, and the stdout read below would never finish.
  std::jthread errReader([&] { err = DockerReadAllOf(*(*p)->Stderr); });
  EXPECT_EQ(DockerReadAllOf(*(*p)->Stdout), std::string(3'000'000, 'x'));
  // The thread writes `err`, so it must be joined before the string is compared.
  errReader.join();
  EXPECT_EQ(err, std::string(2'500'000, 'y'));
  EXPECT_EQ((*p)->WaitFn().Code, 0);
}

TEST(DockerRunnerTest, KillFallsBackToStopWhichClosesTheAttachStream) {
  FakeDockerEngine::Script script;
  script.attachOutput = EngineFrame(1, "working\n");
  FakeDockerEngine engine(script);
  auto p = RunnerFor(engine)->Start(base::Context::Background(), ContainerConfig());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(DockerReadLine(*(*p)->Stdout), "working\n");
  // With no KillFn set, Kill goes through the stop function, seen as a stop call with a ten-second
  // grace period. The code is then 143, that is 128 + 15 for SIGTERM, not the 137 of a SIGKILL.
  ASSERT_TRUE(Kill(p->get(), base::Context::Background()).has_value());
  EXPECT_EQ(engine.Targets("/stop"), std::vector<std::string>{"/v1.41/containers/c0ffee0123456789/stop?t=10"});
  EXPECT_EQ(DockerReadAllOf(*(*p)->Stdout), "");
  EXPECT_EQ((*p)->WaitFn().Code, 143);
}

// The wait lasts as long as the start's context; when that ends, the container is stopped rather
// than left running behind an agent reported failed.
TEST(DockerRunnerTest, TheEndOfTheStartContextStopsTheContainer) {
  FakeDockerEngine engine(FakeDockerEngine::Script{});
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto p = RunnerFor(engine)->Start(ctx, ContainerConfig());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // Cancels only once the engine has seen the wait request, so the context ends during the wait
  // and not before it. The thread is declared after `engine` and `ctx`, so it is joined before
  // either of them is destroyed.
  std::jthread cancel([&] {
    engine.WaitForRequest("/wait");
    ctx.Cancel();
  });
  WaitResult w = (*p)->WaitFn();
  // The cancellation itself is not reported as an error: the caller gets the code of the stopped
  // container, 143, and exactly one stop call is made.
  EXPECT_EQ(w.Code, 143);
  EXPECT_FALSE(w.Err.has_value()) << w.Err->Text();
  EXPECT_EQ(engine.Targets("/stop").size(), 1u);
  EXPECT_EQ(DockerReadAllOf(*(*p)->Stdout), "");
}

TEST(DockerRunnerTest, AnEngineErrorFrameEndsTheOutputWithItsMessage) {
  FakeDockerEngine::Script script;
  // Stream number 3 carries the engine's own error text. The output ahead of it must still be
  // delivered, and only then does the read fail with that text.
  script.attachOutput = EngineFrame(1, "partial") + EngineFrame(3, "attach broke");
  FakeDockerEngine engine(script);
  auto p = RunnerFor(engine)->Start(base::Context::Background(), ContainerConfig());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::string err;
  EXPECT_EQ(DockerReadAllOf(*(*p)->Stdout, &err), "partial");
  EXPECT_EQ(err, "error from daemon in stream: attach broke");
  // The broken stream did not end the container, which has no scripted exit, so it is stopped
  // here; the stop has to work without the output stream.
  ASSERT_TRUE((*p)->StopFn(base::Context::Background()).has_value());
}

TEST(DockerRunnerTest, StartFailuresAreTheEnginesErrorsAndStopThere) {
  // `op` picks the call that the fake engine fails with `status` and `body`. `want` is the whole
  // error text: a JSON body gives its `message`, a plain one is used with its trailing newline
  // trimmed. Control characters inside the text come out as escapes, so an inner CR LF reads
  // `\x0d\x0a`.
  struct Case {
    std::string op;
    int status;
    std::string body;
    std::string want;
    std::string lastCall;
  } cases[] = {
      {"pull", 404, R"({"message":"pull access denied for team/agent"})",
       "Error response from daemon: pull access denied for team/agent", "/images/create"},
      {"create", 409, R"({"message":"Conflict. The container name is already in use"})",
       "Error response from daemon: Conflict. The container name is already in use", "/containers/create"},
      {"start", 500, "driver failed\n", "Error response from daemon: driver failed", "/start"},
      {"attach", 500, "", "Error response from daemon: status code 500", "/attach"},
      // The engine's words never start a line of their own.
      {"create", 500, R"({"message":"no\nFORGED: certified commit 0000"})",
       "Error response from daemon: no\\x0aFORGED: certified commit 0000", "/containers/create"},
      {"start", 500, "no\r\nFORGED: certified commit 0000\n", "Error response from daemon: no\\x0d\\x0aFORGED: certified commit 0000",
       "/start"},
  };
  for (const auto& c : cases) {
    FakeDockerEngine::Script script;
    script.failures[c.op] = {c.status, c.body};
    FakeDockerEngine engine(script);
    auto p = RunnerFor(engine)->Start(base::Context::Background(), ContainerConfig());
    ASSERT_FALSE(p.has_value()) << c.op;
    EXPECT_EQ(p.error().Text(), c.want);
    // The last request recorded must be the one that failed, so no later step was tried: after a
    // failed create, for instance, no start is sent.
    EXPECT_NE(engine.Requests().back().target.find(c.lastCall), std::string::npos) << c.op;
  }
}

TEST(DockerRunnerTest, ClientFromTheEnvironment) {
  FakeDockerEngine engine(FakeDockerEngine::Script{});
  testsupport::ScopedEnv env;
  env.Unset("DOCKER_CERT_PATH");
  env.Unset("DOCKER_TLS_VERIFY");
  // A fixed version is used as given, without a ping.
  env.Set("DOCKER_HOST", engine.Host());
  // Read when the runner is made, so it has to be set before NewDockerRunner is called.
  env.Set("DOCKER_API_VERSION", "1.40");
  {
    auto r = NewDockerRunner();
    ASSERT_TRUE(r.has_value());
    FakeDockerEngine::Script s;
    (void)(*r)->Start(base::Context::Background(), ContainerConfig());
    EXPECT_TRUE(engine.Targets("/_ping").empty());
    // The first seven characters are the whole version prefix, `/v1.40/`. The result of Start is
    // ignored above because only the requests it sent matter.
    EXPECT_EQ(engine.Targets("/images/create").at(0).substr(0, 7), "/v1.40/");
  }
  // The version becomes part of each request path, so a value with further path segments is
  // refused when the runner is made, before any call goes out.
  env.Set("DOCKER_API_VERSION", "1.40/../../x");
  EXPECT_FALSE(NewDockerRunner().has_value());
  // Cleared first, so that the hosts below are refused for their own form and not for the bad
  // version.
  env.Unset("DOCKER_API_VERSION");

  for (std::string bad : {"npipe:////./pipe/docker_engine", "tcp://:2375", "docker.sock", "tcp://[::1"}) {
    env.Set("DOCKER_HOST", bad);
    EXPECT_FALSE(NewDockerRunner().has_value()) << bad;
  }
  // A usable host is put back so that the TLS setting is the only possible cause of the failure,
  // which must be of the unsupported kind.
  env.Set("DOCKER_HOST", engine.Host());
  env.Set("DOCKER_TLS_VERIFY", "1");
  auto tls = NewDockerRunner();
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(tls.error().Is(base::ErrorKind::kUnsupported));
  env.Unset("DOCKER_TLS_VERIFY");

  // No engine at the socket: the start fails with the client's error.
  env.Set("DOCKER_HOST", "unix:///nonexistent/engine.sock");
  // Making the runner does not connect, so a missing socket goes unnoticed here and shows up at
  // the first call in Start.
  auto r = NewDockerRunner();
  ASSERT_TRUE(r.has_value());
  auto p = (*r)->Start(base::Context::Background(), ContainerConfig());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(),
            "Cannot connect to the Docker daemon at unix:///nonexistent/engine.sock. Is the docker daemon running?: "
            "dial unix /nonexistent/engine.sock: connect: no such file or directory");
}

TEST(RemoteRunnersTest, ForTypeMakesThemOnceInstalled) {
  FakeDockerEngine engine(FakeDockerEngine::Script{});
  testsupport::ScopedEnv env;
  env.Unset("DOCKER_CERT_PATH");
  env.Unset("DOCKER_TLS_VERIFY");
  env.Unset("DOCKER_API_VERSION");
  // Installed before DOCKER_HOST is set: the factory reads the environment each time ForType calls
  // it, which is also why changing the host further down changes the outcome without installing
  // again.
  InstallRemoteRunners();
  env.Set("DOCKER_HOST", engine.Host());
  auto d = ForType("docker");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_NE(dynamic_cast<DockerRunner*>(d->get()), nullptr);
  auto s = ForType("ssh");
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(dynamic_cast<SSHRunner*>(s->get()), nullptr);
  // No engine client from a host it cannot speak to: ForType fails with the client's error.
  env.Set("DOCKER_HOST", "ssh://me@box");
  auto bad = ForType("docker");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "protocol not available: ssh");
  // Type names match exactly; a different case or a trailing space makes the type unknown.
  for (std::string t : {"Docker", "SSH", "docker "}) EXPECT_EQ(ForType(t).error().Text(), "unknown agent type: " + t);
  // The registrations are reached through free functions and would outlast this test, so they are
  // cleared for the tests that follow.
  SetRunnerFactory("docker", nullptr);
  SetRunnerFactory("ssh", nullptr);
}

// Versions compare part by part as numbers: 1.9 is older than 1.43 because 9 < 43, though it would
// sort later as text or as a decimal. An offer of 1.99 is capped at the client's own 1.43, and one
// that cannot be parsed, such as `garbage`, counts as 1.24.
TEST(DockerVersionTest, TheOlderOfTheTwoVersionsWins) {
  struct Case {
    std::string offered, want;
  } cases[] = {{"1.41", "1.41"}, {"1.99", "1.43"}, {"", "1.24"}, {"garbage", "1.24"}, {"1.9", "1.9"}};
  for (const auto& c : cases) {
    FakeDockerEngine::Script script;
    script.apiVersion = c.offered;
    FakeDockerEngine engine(script);
    auto host = docker::ParseEngineHost(engine.Host());
    ASSERT_TRUE(host.has_value());
    docker::EngineClient cli(*host, "");
    // The version is agreed on the first call, so some call has to be made before APIVersion is
    // read; the container's name does not matter.
    ASSERT_TRUE(cli.ContainerStart(base::Context::Background(), "x").has_value());
    EXPECT_EQ(cli.APIVersion(), c.want) << c.offered;
  }
}

// A TCP host without a port gets 2375, an IPv6 address loses its brackets, and a trailing slash is
// dropped. For a Unix socket only the path is filled in, for TCP only the host and port.
TEST(EngineHostTest, Forms) {
  struct Case {
    std::string in;
    bool unix;
    std::string path, host, port;
  } cases[] = {
      {"", true, "/var/run/docker.sock", "", ""},
      {"unix:///run/user/1000/docker.sock", true, "/run/user/1000/docker.sock", "", ""},
      {"tcp://10.0.0.5", false, "", "10.0.0.5", "2375"},
      {"tcp://engine.lan:2380", false, "", "engine.lan", "2380"},
      {"tcp://[fd00::1]:2376/", false, "", "fd00::1", "2376"},
  };
  for (const auto& c : cases) {
    auto h = docker::ParseEngineHost(c.in);
    ASSERT_TRUE(h.has_value()) << c.in;
    EXPECT_EQ(h->unixSocket, c.unix);
    EXPECT_EQ(h->path, c.path);
    EXPECT_EQ(h->host, c.host);
    EXPECT_EQ(h->port, c.port);
  }
  // Each form lacks something needed to connect: a socket path, a supported scheme, or a numeric
  // port from 1 to 65535.
  for (std::string bad : {"unix://", "ssh://me@box", "tcp://host:0", "tcp://host:99999", "tcp://host:x"}) {
    EXPECT_FALSE(docker::ParseEngineHost(bad).has_value()) << bad;
  }
}

TEST(ImageReferenceTest, NameAndTagOrDigest) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(docker::SplitImageReference("ubuntu"), P("ubuntu", "latest"));
  EXPECT_EQ(docker::SplitImageReference("ubuntu:24.04"), P("ubuntu", "24.04"));
  // A colon followed by a slash belongs to the registry's port and is no tag, so the default
  // `latest` applies.
  EXPECT_EQ(docker::SplitImageReference("host:5000/a/b"), P("host:5000/a/b", "latest"));
  // A digest is split off at the `@` and takes the tag's place, keeping its own colon.
  EXPECT_EQ(docker::SplitImageReference("a/b@sha256:00ff"), P("a/b", "sha256:00ff"));
}

// Golden bytes of the multiplexed stream, fed whole and one byte at a time.
TEST(FrameDemuxerTest, SplitsFramesWhereverTheBytesBreak) {
  // A frame is an 8-byte header (stream number, three zero bytes, big-endian length) and then the
  // payload. The explicit sizes are needed because the literals contain NUL bytes: 8 + 3 = 11 for
  // "out". The next literal is in two parts because the `e` of "err!" would otherwise be read as
  // part of the hex escape. The third frame has no payload and must not upset the one after it.
  const std::string stream = std::string("\x01\x00\x00\x00\x00\x00\x00\x03out", 11) +
                             std::string("\x02\x00\x00\x00\x00\x00\x00\x04" "err!", 12) +
                             std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8) +
                             std::string("\x00\x00\x00\x00\x00\x00\x00\x02in", 10);
  // Steps of 5 cut in both places: the break at byte 10 falls inside "out" (bytes 8 to 10), and
  // the one at 15 inside the second header (bytes 11 to 18).
  for (size_t step : {stream.size(), size_t{1}, size_t{5}}) {
    docker::FrameDemuxer d;
    std::string out, err;
    // Appends, because one payload may arrive in several pieces when the input is cut.
    auto sink = [&](docker::StreamType t, std::string_view p) {
      (t == docker::StreamType::kStderr ? err : out).append(p);
      return true;
    };
    for (size_t i = 0; i < stream.size(); i += step) {
      ASSERT_TRUE(d.Feed(std::string_view(stream).substr(i, step), sink).has_value());
    }
    EXPECT_EQ(out, "outin");
    EXPECT_EQ(err, "err!");
    // True only when no header or payload is left half read, which is how a clean end differs from
    // a cut stream.
    EXPECT_TRUE(d.AtBoundary());
  }
}

TEST(FrameDemuxerTest, ErrorFramesAndUnknownTypesEndTheStream) {
  auto sink = [](docker::StreamType, std::string_view) { return true; };
  docker::FrameDemuxer d1;
  // The payload of an error frame becomes the error of Feed instead of going to the sink as
  // output.
  auto r1 = d1.Feed(std::string("\x03\x00\x00\x00\x00\x00\x00\x04gone", 12), sink);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().Text(), "error from daemon in stream: gone");
  // A fresh demuxer for each case, so that the failure before it leaves no state behind.
  docker::FrameDemuxer d2;
  auto r2 = d2.Feed(std::string("\x07\x00\x00\x00\x00\x00\x00\x01x", 9), sink);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Text(), "Unrecognized input header: 7");
  // A frame announcing 4 GiB is passed on as it comes, never held.
  docker::FrameDemuxer d3;
  size_t seen = 0;
  auto count = [&](docker::StreamType, std::string_view p) {
    seen += p.size();
    return true;
  };
  // The header announces 0xffffffff = 4,294,967,295 bytes but only 1000 follow. Feed hands those
  // on at once and succeeds with the frame unfinished, so memory use does not depend on the
  // announced length.
  ASSERT_TRUE(d3.Feed(std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8) + std::string(1000, 'a'), count).has_value());
  EXPECT_EQ(seen, 1000u);
}

// A reply whose head has been read, its body coming over a socket pair: `rest` came with the head,
// `sent` arrives later, then the engine closes.
base::Result<std::string> ReplyBody(std::string_view head, std::string rest, std::string_view sent) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd engine(sv[1]);
  // Sent before anything reads, which works on one thread because these short bodies fit in the
  // socket's buffer.
  EXPECT_EQ(::send(engine.get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  // Closing this end lets the reader see the end of the stream after the bytes sent. Bodies
  // without a length rely on it, and the truncated ones would otherwise leave the reader waiting.
  engine.Reset();
  auto h = base::http_wire::ParseResponseHead(head);
  EXPECT_TRUE(h.has_value());
  auto framing = base::http_wire::Framing(h->Headers);
  EXPECT_TRUE(framing.has_value());
  // The connection takes ownership of the other descriptor, so it is not closed separately here.
  docker::Response r(std::make_unique<docker::EngineConn>(base::Fd(sv[0])), *h, *framing, std::move(rest),
                     base::Context::Background());
  return r.ReadAll(1 << 20);
}

TEST(EngineReplyTest, BodiesAsTheirFramingSaysAndErrors) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  // Two chunks of 5 and 6 bytes. The extension after the `;` and the trailer line must be skipped,
  // and "AFTER" lies beyond the end of the body and must not show up in it.
  const std::string body = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\nAFTER";
  // Cut anywhere between what came with the head and what came later, inside a size line too.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{8}, size_t{20}, body.size()}) {
    auto got = ReplyBody(chunked, body.substr(0, cut), body.substr(cut));
    ASSERT_TRUE(got.has_value()) << cut << ": " << got.error().Text();
    EXPECT_EQ(*got, "hello world") << cut;
  }
  // The length counts bytes from both sources: two came with the head, three more are taken from
  // the socket, and "EXTRA" is left out.
  auto length = ReplyBody("HTTP/1.1 200 OK\r\nContent-Length: 5", "he", "lloEXTRA");
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, "hello");
  // With neither a length nor chunks, the body runs until the engine closes the connection.
  auto toClose = ReplyBody("HTTP/1.1 200 OK", "a", "bc");
  ASSERT_TRUE(toClose.has_value());
  EXPECT_EQ(*toClose, "abc");
  // A 204 reply has no body whatever its headers say, so the announced 3 bytes are not read as
  // one.
  auto noBody = ReplyBody("HTTP/1.1 204 No Content\r\nContent-Length: 3", "", "abc");
  ASSERT_TRUE(noBody.has_value());
  EXPECT_EQ(*noBody, "");

  EXPECT_FALSE(ReplyBody(chunked, "zz\r\n", "").has_value());              // not a chunk size
  EXPECT_FALSE(ReplyBody(chunked, "5\r\nhel", "").has_value());            // cut inside a chunk
  EXPECT_FALSE(ReplyBody(chunked, "5\r\nhello\r\n", "").has_value());    // no last chunk
  // Only 3 of the 5 announced bytes arrive before the close, which must be an error and not a
  // short body.
  EXPECT_FALSE(ReplyBody("HTTP/1.1 200 OK\r\nContent-Length: 5", "", "hel").has_value());

  EXPECT_EQ(docker::EngineError(404, R"({"message":"No such container: abc"})").Text(),
            "Error response from daemon: No such container: abc");
  // The kind comes from the status, since this body says nothing: a 404 is kNotFound.
  EXPECT_TRUE(docker::EngineError(404, "{}").Is(base::ErrorKind::kNotFound));
  // A null `Error` is a normal reply and must not fail the decoding; 137 is passed through as
  // given.
  auto w = docker::DecodeWaitReply(R"({"StatusCode":137,"Error":null})");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->StatusCode, 137);
}

}  // namespace
}  // namespace talmo::runner

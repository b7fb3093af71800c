#include "runner/docker_runner.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/uuid.h"
#include "runner/docker_client.h"
#include "runner/docker_frames.h"
#include "runner/stream_pipe.h"

namespace talmo::runner {
namespace {

using namespace std::chrono_literals;

constexpr auto kPullLimit = 300s;
constexpr int kStopTimeoutSeconds = 10;
// How long the engine gets to stop a container whose context ended, and to report its end.
constexpr auto kStopGrace = 30s;

// Copies the attach stream into the two pipes until it ends; the pipes are closed then.
void copyAttachStream(docker::Response* attach, const std::shared_ptr<StreamPipe>& out,
                      const std::shared_ptr<StreamPipe>& err) {
  docker::FrameDemuxer demux;
  std::optional<base::Error> failure;
  char buf[32 * 1024];
  auto sink = [&](docker::StreamType t, std::string_view piece) {
    (t == docker::StreamType::kStderr ? err : out)->Write(piece);
    return true;
  };
  for (;;) {
    auto n = attach->ReadRaw(buf);
    if (!n || *n == 0) break;  // the end, or the connection closed by Stop
    if (auto r = demux.Feed(std::string_view(buf, *n), sink); !r) {
      failure = r.error();
      break;
    }
  }
  out->CloseWrite(failure);
  err->CloseWrite(failure);
}

// One started container and its attach connection.
class ContainerAgent {
 public:
  ContainerAgent(std::shared_ptr<docker::EngineClient> cli, std::string id, std::unique_ptr<docker::Response> attach,
                 const base::Context& startCtx)
      : cli_(std::move(cli)), id_(std::move(id)), attach_(std::move(attach)), startCtx_(startCtx),
        out_(std::make_shared<StreamPipe>()), err_(std::make_shared<StreamPipe>()) {
    copier_ = std::jthread([a = attach_.get(), o = out_, e = err_] { copyAttachStream(a, o, e); });
  }
  ~ContainerAgent() {
    // Nobody reads any more: let the copier drop what it holds and end.
    out_->Abandon();
    err_->Abandon();
    closeAttach();
  }

  std::shared_ptr<StreamPipe> Out() const { return out_; }
  std::shared_ptr<StreamPipe> Err() const { return err_; }

  base::Result<void> Stop(const base::Context& ctx) {
    auto r = cli_->ContainerStop(ctx, id_, kStopTimeoutSeconds);
    closeAttach();
    return r;
  }

  base::Result<void> Interrupt(const base::Context& ctx) { return cli_->ContainerKill(ctx, id_, "SIGINT"); }

  WaitResult Wait() {
    auto code = cli_->ContainerWait(startCtx_, id_, "not-running");
    if (code) return WaitResult{static_cast<int>(*code), std::nullopt};
    if (!startCtx_.Done()) return WaitResult{-1, code.error()};
    // The caller's context ended while the container ran: stop it, so it does not go on unseen,
    // and report how it ended.
    auto stopCtx = base::Context::WithTimeout(base::Context::Background(), kStopGrace);
    if (auto s = cli_->ContainerStop(stopCtx, id_, kStopTimeoutSeconds); !s) return WaitResult{-1, s.error()};
    auto waitCtx = base::Context::WithTimeout(base::Context::Background(), kStopGrace);
    auto ended = cli_->ContainerWait(waitCtx, id_, "not-running");
    if (!ended) return WaitResult{-1, ended.error()};
    return WaitResult{static_cast<int>(*ended), std::nullopt};
  }

 private:
  // Ends the attach connection and waits for the copier.
  void closeAttach() {
    std::lock_guard lk(mu_);
    attach_->Shutdown();
    if (copier_.joinable()) copier_.join();
  }

  std::shared_ptr<docker::EngineClient> cli_;
  std::string id_;
  std::unique_ptr<docker::Response> attach_;
  base::Context startCtx_;
  std::shared_ptr<StreamPipe> out_, err_;
  std::mutex mu_;
  std::jthread copier_;
};

}  // namespace

base::Result<std::shared_ptr<AgentProcess>> DockerRunner::Start(const base::Context& ctx, const AgentConfig& cfg) {
  {
    auto pullCtx = base::Context::WithTimeout(ctx, kPullLimit);
    auto pulled = cli_->ImagePull(pullCtx, cfg.Image);
    pullCtx.Cancel();
    if (!pulled) return std::unexpected(pulled.error());
  }
  std::vector<std::string> binds;
  for (const auto& [host, container] : cfg.Mounts) binds.push_back(host + ":" + container);
  auto id = cli_->ContainerCreate(ctx, cfg.Image, cfg.Env, binds);
  if (!id) return std::unexpected(id.error());
  if (auto s = cli_->ContainerStart(ctx, *id); !s) return std::unexpected(s.error());
  auto attach = cli_->ContainerAttach(ctx, *id);
  if (!attach) return std::unexpected(attach.error());
  auto agentID = base::NewUUIDv4();
  if (!agentID) return std::unexpected(agentID.error());

  auto agent = std::make_shared<ContainerAgent>(cli_, *id, std::move(*attach), ctx);
  auto p = std::make_shared<AgentProcess>();
  p->ID = std::move(*agentID);
  p->AgentName = cfg.Name;
  p->Type = std::string(kTypeDocker);
  p->StartedAt = base::Now();
  p->Stdout = PipeReader(agent->Out());
  p->Stderr = PipeReader(agent->Err());
  p->OwnsTree = false;
  p->PID = 0;
  p->StopFn = [agent](const base::Context& c) { return agent->Stop(c); };
  p->InterruptFn = [agent](const base::Context& c) { return agent->Interrupt(c); };
  p->WaitFn = [agent] { return agent->Wait(); };
  return p;
}

base::Result<std::unique_ptr<DockerRunner>> NewDockerRunner() {
  auto cli = docker::EngineClient::FromEnv();
  if (!cli) return std::unexpected(cli.error());
  return std::make_unique<DockerRunner>(std::move(*cli));
}

}  // namespace talmo::runner

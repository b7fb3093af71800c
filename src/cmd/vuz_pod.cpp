#include "cmd/vuz_pod.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "rerori_bundler/manager.h"

namespace talmo::cmd {

namespace {

namespace stdfs = std::filesystem;
using rerori_bundler::Manager;

base::Result<Manager> MakeManager(cli::Command& cmd) {
  rerori_bundler::ManagerOptions o;
  o.out = &cmd.Out();
  auto m = rerori_bundler::NewManager(std::move(o));
  if (!m) return base::Fail(base::Wrap("failed to initialize RER Ori manager", std::move(m).error()));
  return m;
}

using Action = std::function<base::Result<void>(cli::Command& cmd, Manager& m)>;

// A subcommand whose handler makes the manager first and then does `action`.
std::unique_ptr<cli::Command> WithManager(std::string use, std::string short_desc, Action action) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_desc));
  c->handler = [action = std::move(action)](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    auto m = MakeManager(cmd);
    if (!m) return base::Fail(std::move(m).error());
    return action(cmd, *m);
  };
  return c;
}

base::Result<void> Bundle(cli::Command& cmd) {
  const stdfs::path output = base::fs::CleanPath(cmd.GetString("output"));
  const stdfs::path dir = output.parent_path().empty() ? stdfs::path(".") : output.parent_path();
  if (dir != ".") {
    if (auto r = base::fs::MkdirAll(dir, 0755); !r) {
      return base::Fail(base::Wrap("failed to create output directory", std::move(r).error()));
    }
  }
  auto m = MakeManager(cmd);
  if (!m) return base::Fail(std::move(m).error());
  return m->Bundle(output, cmd.GetString("dock-url"));
}

}  // namespace

std::unique_ptr<cli::Command> NewVuzPodCommand() {
  auto pod = std::make_unique<cli::Command>(
      "pod", "Manage portable RER Oris",
      "Create, run, and manage portable RER Oris — self-contained WASM evidence databases with resolution "
      "resources, TEE simulation, and BusyBox tools.");

  pod->AddCommand(WithManager("new", "Create and launch a new RER Ori", [](cli::Command& cmd, Manager& m) {
    cmd.Out() << "talmo: launching new RER Ori..." << std::endl;
    return m.New(base::Context::Background());
  }));

  auto& run = pod->AddCommand(WithManager("run", "Resume an existing RER Ori", [](cli::Command& cmd, Manager& m) {
    const std::string file = cmd.GetString("file");
    if (!file.empty()) return m.RunFile(base::Context::Background(), file);
    return m.Run(base::Context::Background(), cmd.GetString("pod-id"));
  }));
  run.Flags().String(nullptr, "pod-id", "", "existing pod ID to resume");
  run.Flags().String(nullptr, "file", "", "packed vuz-{sessionTag}.wasm file to run");

  auto listOrStatus = [](bool status) {
    return [status](cli::Command& cmd, Manager& m) -> base::Result<void> {
      if (const std::string dir = cmd.GetString("data-dir"); !dir.empty()) m.SetDataDir(dir);
      TALMO_TRY(m.ListPods());
      if (status) return m.Status();
      return {};
    };
  };
  auto& list = pod->AddCommand(WithManager("list", "List all local RER Oris", listOrStatus(false)));
  list.Flags().String(nullptr, "data-dir", "", "custom data directory");

  auto& dock = pod->AddCommand(
      WithManager("dock", "Dock a running RER Ori to a RERUZODAROV", [](cli::Command& cmd, Manager& m) {
        return m.Dock(base::Context::Background(), cmd.GetString("server"), cmd.GetString("auth-token"));
      }));
  dock.Flags().String(nullptr, "server", "http://localhost:8084", "RERUZODAROV URL");
  dock.Flags().String(nullptr, "auth-token", "", "JWT bearer token");

  auto bundle = std::make_unique<cli::Command>("bundle", "Export a RER Ori as a self-contained HTML file");
  bundle->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Bundle(cmd); };
  bundle->Flags().String(nullptr, "output", "./rerori.html", "output HTML path");
  bundle->Flags().String(nullptr, "dock-url", "", "pre-seed dock URL in bundle");
  pod->AddCommand(std::move(bundle));

  auto& status = pod->AddCommand(WithManager("status", "Show RER Ori status information", listOrStatus(true)));
  status.Flags().String(nullptr, "data-dir", "", "custom data directory");

  auto verify = std::make_unique<cli::Command>("verify", "Verify a packed VUZ WASM database, hashes, and signature");
  verify->Flags().String(nullptr, "file", "", "packed vuz-{sessionTag}.wasm file to verify");
  verify->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    const std::string file = cmd.GetString("file");
    if (file.empty()) return base::Fail("--file is required");
    return rerori_bundler::VerifyFile(file, &cmd.Out());
  };
  pod->AddCommand(std::move(verify));
  return pod;
}

}  // namespace talmo::cmd

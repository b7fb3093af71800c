/*
 * Turns the pod subcommands into calls on a pod manager that is built when a command runs, not
 * when the command tree is built, because its options come from parsed flags. A shared wrapper
 * makes the manager and passes it to a small action; the HTML export makes its own after preparing
 * the output directory, and verification uses no manager. Whether a subcommand needs a runtime
 * decides both the flags it declares and the manager options read from them, so the two must
 * change together. The options are copied into the handlers, which run after the builder has
 * returned.
 */
#include "cmd/vuz_pod.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/term.h"
#include "base/text.h"
#include "rerori_bundler/manager.h"

namespace talmo::cmd {

namespace {

namespace stdfs = std::filesystem;
using rerori_bundler::Manager;

// Whether the command runs a pod: only those look for a runtime that must be there, and only they
// may download one, when the user asks.
enum class Needs { kNoRuntime, kRuntime };

// A yes typed on the terminal; nobody is asked when standard input or output is not one.
bool AskOnTerminal(cli::Command& cmd, std::string_view question) {
  // Both ends must be terminals, since the question goes out on one and the answer comes in on the
  // other; with either redirected the answer is no.
  if (!base::term::IsTerminal(STDIN_FILENO) || !base::term::IsTerminal(STDOUT_FILENO)) return false;
  // Flushed so that the question is visible before the read below waits.
  cmd.Out() << question << std::flush;
  std::string line;
  // Input that ends before anything is typed counts as no.
  if (!std::getline(std::cin, line)) return false;
  // Case and surrounding blanks do not matter: " Yes " becomes "yes" and is accepted, while an
  // empty line or "yep" is a no.
  const std::string answer = base::text::ToLower(std::string(base::text::TrimSpace(line)));
  return answer == "y" || answer == "yes";
}

base::Result<Manager> MakeManager(cli::Command& cmd, const VuzPodOptions& options, Needs needs) {
  rerori_bundler::ManagerOptions o;
  o.out = &cmd.Out();
  if (!options.release_source.empty()) o.release_source = options.release_source;
  o.transport = options.transport;
  o.need_runtime = needs == Needs::kRuntime;
  // Only commands built with kRuntime declare these two flags, through RuntimeFlags, so they must
  // not be read for the others.
  if (o.need_runtime) {
    o.download = cmd.GetBool("install-runtime");
    o.runtime_sha256 = cmd.GetString("runtime-sha256");
    // Holds `cmd` and `options` by reference, so the manager must not outlive either. The handlers
    // keep to this: their manager is a local variable, gone before the command and the captured
    // options are.
    o.confirm = [&cmd, &options](std::string_view question) {
      return options.confirm ? options.confirm(cmd, question) : AskOnTerminal(cmd, question);
    };
  }
  auto m = rerori_bundler::NewManager(std::move(o));
  if (!m) return base::Fail(base::Wrap("failed to initialize RER Ori manager", std::move(m).error()));
  return m;
}

using Action = std::function<base::Result<void>(cli::Command& cmd, Manager& m)>;

// What `new` and `run` say about a missing runtime, and their flags for the download.
std::string RuntimeHelp() {
  return "Pods run under a WASM runtime found on PATH (wasmer, wasmtime or wasmedge) or installed\n"
         "earlier by talmo. When none is found, nothing is downloaded unless asked: --install-runtime\n"
         "(or a yes on a terminal) downloads Wasmer " +
         std::string(rerori_bundler::kWasmerVersion) +
         " over https, and it is installed only when the archive's\n"
         "SHA-256 equals the one given with --runtime-sha256, else the digest this program pins for\n"
         "the platform, else the one its release source publishes beside the archive (\".sha256\").";
}

void RuntimeFlags(cli::Command& c) {
  c.Flags().Bool(nullptr, "install-runtime", false, "download Wasmer when no WASM runtime is found");
  c.Flags().String(nullptr, "runtime-sha256", "",
                   "SHA-256 of the Wasmer release archive, in place of the published one; the download is installed only when it matches");
}

// A subcommand whose handler makes the manager first and then does `action`.
std::unique_ptr<cli::Command> WithManager(std::string use, std::string short_desc, const VuzPodOptions& options,
                                          Needs needs, Action action) {
  // Both texts are moved into the command here, which is why the long description below is built
  // from `c->short_desc` and not from the parameter.
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_desc));
  if (needs == Needs::kRuntime) {
    c->long_desc = c->short_desc + ".\n\n" + RuntimeHelp();
    RuntimeFlags(*c);
  }
  // A manager is made for each run and lives until the action returns, so an action must not keep
  // the reference it is given.
  c->handler = [options, needs, action = std::move(action)](cli::Command& cmd,
                                                            const std::vector<std::string>&) -> base::Result<void> {
    auto m = MakeManager(cmd, options, needs);
    if (!m) return base::Fail(std::move(m).error());
    return action(cmd, *m);
  };
  return c;
}

base::Result<void> Bundle(cli::Command& cmd, const VuzPodOptions& options) {
  const stdfs::path output = base::fs::CleanPath(cmd.GetString("output"));
  // A bare file name has no parent: "pod.html" gives ".", which needs no creating, while
  // "out/pod.html" gives "out", which is created below when absent.
  const stdfs::path dir = output.parent_path().empty() ? stdfs::path(".") : output.parent_path();
  if (dir != ".") {
    if (auto r = base::fs::MkdirAll(dir, 0755); !r) {
      return base::Fail(base::Wrap("failed to create output directory", std::move(r).error()));
    }
  }
  // Exporting runs no pod, so no runtime is required and the download flags, which this command
  // does not declare, are not read.
  auto m = MakeManager(cmd, options, Needs::kNoRuntime);
  if (!m) return base::Fail(std::move(m).error());
  return m->Bundle(output, cmd.GetString("dock-url"));
}

}  // namespace

std::unique_ptr<cli::Command> NewVuzPodCommand(VuzPodOptions options) {
  auto pod = std::make_unique<cli::Command>(
      "pod", "Manage portable RER Oris",
      "Create, run, and manage portable RER Oris — self-contained WASM evidence databases with resolution "
      "resources, TEE simulation, and BusyBox tools.");

  pod->AddCommand(
      WithManager("new", "Create and launch a new RER Ori", options, Needs::kRuntime, [](cli::Command& cmd, Manager& m) {
        cmd.Out() << "talmo: launching new RER Ori..." << std::endl;
        return m.New(base::Context::Background());
      }));

  // AddCommand hands back the command now owned by `pod`; the reference is used to add flags that
  // only this subcommand has, beside those the wrapper gave it.
  auto& run = pod->AddCommand(
      WithManager("run", "Resume an existing RER Ori", options, Needs::kRuntime, [](cli::Command& cmd, Manager& m) {
        const std::string file = cmd.GetString("file");
        // A file takes precedence: with both flags given, --pod-id is ignored. With neither, the
        // manager's Run receives an empty id.
        if (!file.empty()) return m.RunFile(base::Context::Background(), file);
        return m.Run(base::Context::Background(), cmd.GetString("pod-id"));
      }));
  run.Flags().String(nullptr, "pod-id", "", "existing pod ID to resume");
  run.Flags().String(nullptr, "file", "", "packed vuz-{sessionTag}.wasm file to run");

  // Makes the action for both `list` and `status`: each lists the pods, and `status` then adds its
  // own report, so a failed listing ends it before that report.
  auto listOrStatus = [](bool status) {
    return [status](cli::Command& cmd, Manager& m) -> base::Result<void> {
      // Must come before the listing, or the pods would be looked up in the manager's default
      // directory. An empty flag leaves that default alone.
      if (const std::string dir = cmd.GetString("data-dir"); !dir.empty()) m.SetDataDir(dir);
      TALMO_TRY(m.ListPods());
      if (status) return m.Status();
      return {};
    };
  };
  auto& list =
      pod->AddCommand(WithManager("list", "List all local RER Oris", options, Needs::kNoRuntime, listOrStatus(false)));
  list.Flags().String(nullptr, "data-dir", "", "custom data directory");

  auto& dock = pod->AddCommand(
      WithManager("dock", "Dock a running RER Ori to a RERUZODAROV", options, Needs::kNoRuntime,
                  [](cli::Command& cmd, Manager& m) {
                    return m.Dock(base::Context::Background(), cmd.GetString("server"), cmd.GetString("auth-token"));
                  }));
  dock.Flags().String(nullptr, "server", "http://localhost:8084", "RERUZODAROV URL");
  dock.Flags().String(nullptr, "auth-token", "", "JWT bearer token");

  auto bundle = std::make_unique<cli::Command>("bundle", "Export a RER Ori as a self-contained HTML file");
  // Captured by value, as `options` is a parameter that is gone by the time the handler runs.
  bundle->handler = [options](cli::Command& cmd, const std::vector<std::string>&) { return Bundle(cmd, options); };
  bundle->Flags().String(nullptr, "output", "./rerori.html", "output HTML path");
  bundle->Flags().String(nullptr, "dock-url", "", "pre-seed dock URL in bundle");
  pod->AddCommand(std::move(bundle));

  auto& status = pod->AddCommand(WithManager("status", "Show RER Ori status information", options, Needs::kNoRuntime,
                                               listOrStatus(true)));
  status.Flags().String(nullptr, "data-dir", "", "custom data directory");

  auto verify = std::make_unique<cli::Command>("verify", "Verify a packed VUZ WASM database, hashes, and signature");
  verify->Flags().String(nullptr, "file", "", "packed vuz-{sessionTag}.wasm file to verify");
  // Works on the named file alone, without making a manager, so neither a runtime nor a data
  // directory plays a part.
  verify->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    const std::string file = cmd.GetString("file");
    // The flag defaults to empty, so leaving it out and passing an empty value both end here.
    if (file.empty()) return base::Fail("--file is required");
    return rerori_bundler::VerifyFile(file, &cmd.Out());
  };
  pod->AddCommand(std::move(verify));
  return pod;
}

}  // namespace talmo::cmd

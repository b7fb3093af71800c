/*
 * Sets up an RPC run and tears it down again. Settings are resolved first, then extensions are
 * loaded and given time to get ready, and only then is the agent built, so that it starts with
 * their tools. The server comes last and is attached to the hooks, which turn extension requests
 * into output lines. Teardown relies on the reverse order of the locals in runRPCModeIO.
 */
#include "pellix/rpc/mode.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "base/proc.h"
#include "pellix/cli/ext_hooks.h"
#include "pellix/cli/home.h"
#include "pellix/cli/run.h"
#include "pellix/cli/run_setup.h"
#include "pellix/extproto/frames.h"
#include "pellix/headless/headless.h"

namespace pellix::rpc {

void rpcExtHooks::Attach(rpcServer* server) {
  std::lock_guard lk(mu_);
  server_ = server;
}

// Like the other hooks, holds mu_ through the write. Attach takes the same lock, so once
// Attach(nullptr) returns, no hook is still using the old server.
void rpcExtHooks::ClearNotes(const std::string& ext) {
  std::lock_guard lk(mu_);
  if (server_ == nullptr) return;
  json::Value o = json::Value::object();
  o["type"] = "ext_clear_notes";
  o["extension"] = ext;
  server_->write(o);
}

void rpcExtHooks::Display(const std::string& ext, const std::string& text) {
  std::lock_guard lk(mu_);
  if (server_ == nullptr) return;
  json::Value o = json::Value::object();
  o["type"] = "ext_display";
  o["extension"] = ext;
  o["text"] = text;
  server_->write(o);
}

void rpcExtHooks::Notify(const std::string& ext, const std::string& level, const std::string& msg) {
  std::lock_guard lk(mu_);
  if (server_ == nullptr) return;
  json::Value o = json::Value::object();
  o["type"] = "ext_notify";
  o["extension"] = ext;
  o["level"] = level;
  o["message"] = msg;
  server_->write(o);
}

base::Result<void> runRPCMode(const base::Context& ctx, std::string_view version, const cli::Args& args) {
  return runRPCModeIO(ctx, version, args, RPCIO{STDIN_FILENO, STDOUT_FILENO, &std::cerr, cli::PellixHome()});
}

base::Result<void> runRPCModeIO(const base::Context& ctx, std::string_view version, const cli::Args& args,
                                const RPCIO& io) {
  std::ostream& err = *io.err;
  std::shared_ptr<core::ConfirmGate> gate = headless::noPromptGate(args, "rpc", err);
  auto resolved = cli::Resolve(args, true, err);
  if (!resolved) return base::Fail(std::move(resolved).error());

  auto hooks = std::make_shared<rpcExtHooks>();
  extensions::Options opts;
  opts.NoDiscover = args.NoExt;
  std::unique_ptr<extensions::Manager> mgr = extensions::Manager::New(
      io.home, resolved->CWD, std::string(version), resolved->Provider, resolved->Model, hooks, opts);
  std::vector<base::Error> errs = mgr->LoadExplicit(ctx, args.Exts);
  // Extensions named in args.Exts load even with NoExt, which only turns discovery off. Load
  // errors are reported and the run goes on.
  if (!args.NoExt) {
    std::vector<base::Error> more = mgr->Discover(ctx);
    errs.insert(errs.end(), more.begin(), more.end());
  }
  for (const base::Error& e : errs) err << "extension load: " << e.Text() << "\n";
  err << std::flush;
  // Waits before the merge below, since the agent gets its tools from what the extensions offer at
  // that point.
  mgr->WaitForReady(std::chrono::seconds(3));
  // The agent lives until the extensions have stopped: their hooks and the reload callback use it.
  std::unique_ptr<core::Agent> agent;
  struct StopExtensions {
    extensions::Manager* m;
    rpcExtHooks* h;
    ~StopExtensions() {
      m->SetOnReload(nullptr);
      m->Stop(std::chrono::seconds(2));
      // Requests of extensions still winding down find no server.
      h->Attach(nullptr);
    }
  } stop{mgr.get(), hooks.get()};

  cli::extToolAdapter adapter(mgr.get());
  resolved->MergeExtensionTools(&adapter);
  agent = resolved->NewAgent();
  headless::wireNonInteractiveAgentExtHooks(ctx, agent.get(), mgr.get(), gate);
  extensions::Manager* raw_mgr = mgr.get();
  core::Agent* raw_agent = agent.get();
  // Resolves again from a copy of the arguments, with the messages dropped, and replaces only the
  // agent's tools. If that fails, the old tools stay. The raw pointers hold because StopExtensions
  // clears this callback before the agent and the manager go.
  mgr->SetOnReload([args, raw_mgr, raw_agent] {
    std::ostringstream quiet;
    auto again = cli::Resolve(args, true, quiet);
    if (!again) return;
    cli::extToolAdapter reload_adapter(raw_mgr);
    again->MergeExtensionTools(&reload_adapter);
    raw_agent->SetTools(*again->ToolRegistry);
  });
  extproto::EventFromHost start;
  start.Event = "session_start";
  mgr->EmitEvent(std::move(start));

  // An unset variable becomes the empty token, with which run asks for no handshake.
  const std::string token = base::proc::Getenv(std::string(kTokenEnv)).value_or("");
  rpcServer server(ctx, args, agent.get(), resolved->Provider, resolved->Model, io.out_fd, std::string(version));
  hooks->Attach(&server);
  // Declared after the server, so it is destroyed first: the hooks lose their pointer before the
  // server's destructor starts.
  struct Detach {
    rpcExtHooks* h;
    ~Detach() { h->Attach(nullptr); }
  } detach{hooks.get()};
  return server.run(io.in_fd, token);
}

void InstallRPCMode() { cli::RunHooks().rpc = runRPCMode; }

}  // namespace pellix::rpc

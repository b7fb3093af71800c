// RPC mode ("rpc" as first word, or --rpc): the harness run by an embedding program over its
// standard input and output, one JSON object per line each way. One process serves one working
// directory, one provider and one transcript, which it keeps in memory only: no session is opened
// or written. Tools run without confirmation (extensions may still block a call); with --no-yolo,
// which nobody could answer here, every tool call that would ask is refused.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/cli/args.h"
#include "pellix/extensions/manager.h"
#include "pellix/rpc/server.h"

namespace pellix::rpc {

// Extension requests of an RPC run: notes and displayed texts become "ext_notify",
// "ext_display" and "ext_clear_notes" lines once the server exists; before that, and for every
// other request, nothing happens.
class rpcExtHooks : public extensions::HostHooks {
 public:
  void Attach(rpcServer* server);
  void ClearNotes(const std::string& ext) override;
  void Display(const std::string& ext, const std::string& text) override;
  void Notify(const std::string& ext, const std::string& level, const std::string& msg) override;

 private:
  std::mutex mu_;
  rpcServer* server_ = nullptr;
};

// Where an RPC run talks to; the installed mode uses the process's streams.
struct RPCIO {
  int in_fd;
  int out_fd;
  std::ostream* err;
  std::string home;  // the harness home
};

base::Result<void> runRPCMode(const base::Context& ctx, std::string_view version, const cli::Args& args);
base::Result<void> runRPCModeIO(const base::Context& ctx, std::string_view version, const cli::Args& args,
                                const RPCIO& io);

// Puts RPC mode into the harness entry's hooks.
void InstallRPCMode();

}  // namespace pellix::rpc

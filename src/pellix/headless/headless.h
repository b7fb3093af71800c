// Print mode (-p) and JSON mode (--json): one prompt without a terminal interface, then the run
// ends. Print mode writes the final assistant text; JSON mode writes every agent event as one
// JSON line. Both open the run's session as the interactive mode does and write the new messages
// to it, and run the extensions with hooks that need no terminal.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/cli/args.h"
#include "pellix/cli/run_setup.h"
#include "pellix/core/agent.h"
#include "pellix/extensions/manager.h"

namespace pellix::headless {

namespace base = talmo::base;

// The loops: one prompt on the agent, output to `out`. With `out_is_terminal` the model's text is
// cleaned of control sequences before it is printed; to a pipe or a file it stays whole.
base::Result<void> RunPrint(const base::Context& ctx, core::Agent& agent, const std::string& prompt,
                            const std::vector<provider::ImageBlock>& images, std::ostream& out,
                            bool out_is_terminal = false);
base::Result<void> RunJSON(const base::Context& ctx, core::Agent& agent, const std::string& prompt,
                           const std::vector<provider::ImageBlock>& images, std::ostream& out);

// Extension requests of a run without a terminal: notices go to `err`, the rest is dropped.
class nonInteractiveExtHooks : public extensions::HostHooks {
 public:
  explicit nonInteractiveExtHooks(std::ostream* err) : err_(err) {}
  void Notify(const std::string& ext, const std::string& level, const std::string& msg) override;

 private:
  std::ostream* err_;
};

// Starts the run's extensions (--ext ones, then the installed ones unless --no-ext), waits up to
// 3 s for them, merges their tools into `resolved` and tells them the session started. The stop
// function gives them 2 s.
std::pair<std::unique_ptr<extensions::Manager>, std::function<void()>> setupNonInteractiveExtensions(
    const base::Context& ctx, cli::Resolved& resolved, std::string_view version, const cli::Args& args,
    std::string_view home, std::ostream& err);

// Nobody can answer a confirmation in a mode without a prompt, so --no-yolo there refuses every
// tool call that would ask: the gate (none without --no-yolo), after one warning line on `err`.
std::shared_ptr<core::ConfirmGate> noPromptGate(const cli::Args& args, std::string_view mode, std::ostream& err);

// The agent's guard hooks and event fan-out over `mgr`; with a gate, every tool call also passes
// the gate after the extensions. Nothing without an agent.
void wireNonInteractiveAgentExtHooks(const base::Context& ctx, core::Agent* agent, extensions::Manager* mgr,
                                     std::shared_ptr<core::ConfirmGate> gate);

// Where a headless run talks to; the modes installed in the harness entry use the process's.
struct HeadlessIO {
  std::ostream* out;
  std::ostream* err;
  std::istream* in;  // the --resume picker's answers
  std::function<base::Result<std::string>()> read_stdin;
  std::string home;  // the harness home
  bool out_is_terminal = false;  // `out` is a terminal: print mode cleans the model's text
};
HeadlessIO ProcessIO();

base::Result<void> runPrintMode(const base::Context& ctx, std::string_view version, const cli::Args& args);
base::Result<void> runJSONMode(const base::Context& ctx, std::string_view version, const cli::Args& args);
// `json` picks JSON mode.
base::Result<void> runHeadlessMode(const base::Context& ctx, std::string_view version, const cli::Args& args,
                                   bool json, const HeadlessIO& io);

// Puts print and JSON mode into the harness entry's hooks.
void InstallHeadlessModes();

}  // namespace pellix::headless

/*
 * Runs one prompt from start to end without a user interface. runHeadlessMode is the spine: it
 * resolves the arguments, starts the extensions, builds the agent, opens the session, finds the
 * prompt and passes it to RunJSON or RunPrint, then stores the new messages and shuts down. The
 * order matters: extension tools are merged into the resolved settings before the agent is made
 * from them. Streams and the home directory arrive through HeadlessIO, so the same path works on
 * streams other than the process's.
 */
#include "pellix/headless/headless.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "base/term.h"
#include "base/text.h"
#include "pellix/cli/ext_hooks.h"
#include "pellix/cli/home.h"
#include "pellix/cli/run.h"
#include "pellix/cli/sessions.h"
#include "pellix/headless/event_json.h"
#include "pellix/session/session.h"
#include "pellix/tui/sanitize.h"

namespace pellix::headless {

namespace {

// The texts of a message's text blocks, one line break between collected texts.
std::string JoinedText(const provider::Message& m) {
  std::string s;
  for (const provider::Content& c : m.content) {
    const auto* t = c.get<provider::TextBlock>();
    if (t == nullptr) continue;
    // The break depends on what was collected so far: "", "a", "b" gives "a\nb", while "a", "",
    // "b" gives "a\n\nb".
    if (!s.empty()) s += "\n";
    s += t->text;
  }
  return s;
}

}  // namespace

base::Result<void> RunPrint(const base::Context& ctx, core::Agent& agent, const std::string& prompt,
                            const std::vector<provider::ImageBlock>& images, std::ostream& out,
                            bool out_is_terminal) {
  // The run's answer is its last turn's: a failed attempt's text and error give way to the retry
  // that recovered it, and only an error of the turn that ended the run fails it.
  std::string last_text;
  // Text of the turn in progress; it becomes last_text only when that turn ends without an error.
  std::string attempt_text;
  std::optional<base::Error> turn_err;
  auto r = agent.Prompt(ctx, prompt, images, [&](const core::AgentEvent& ev) {
    if (const auto* m = std::get_if<core::EvAssistantMessage>(&ev)) {
      std::string text = JoinedText(m->message);
      // A message without text, such as one with tool calls alone, does not wipe text already seen
      // in this turn.
      if (!text.empty()) attempt_text = std::move(text);
    } else if (const auto* e = std::get_if<core::EvTurnEnd>(&ev)) {
      // Overwritten at each turn end, so a clean turn after a failed one resets the error to none.
      turn_err = e->err;
      // A clean turn that produced no text leaves the previous answer in place. The clear below
      // also gives the moved-from string a known state again.
      if (!e->err && !attempt_text.empty()) last_text = std::move(attempt_text);
      attempt_text.clear();
    }
  });
  // A failure of the call itself replaces whatever the last turn reported.
  if (!r) turn_err = std::move(r).error();
  if (turn_err) {
    // The provider's text reaches the user's terminal on standard error: cleaned when it has to be.
    const std::string text = turn_err->Text();
    const std::string clean = tui::stripTerminalControls(text, false);
    // Text that needed no cleaning returns the original error object whole; otherwise a new error
    // is built from the cleaned text and the old kind.
    if (clean == text) return base::Fail(std::move(*turn_err));
    return base::Fail(clean, turn_err->kind());
  }
  // On a terminal the model's text must not drive it; a pipe or a file gets the text as it came.
  if (out_is_terminal) last_text = tui::stripTerminalControls(last_text, false, /*keepTabs=*/true);
  // Tested after the cleaning, which may leave nothing. It also protects back() below, which must
  // not be called on an empty string.
  if (last_text.empty()) return {};
  if (last_text.back() != '\n') last_text += '\n';
  out << last_text << std::flush;
  // The flush comes first so that a write failure, such as a full disk, shows in the stream's
  // state here.
  if (!out) return base::Fail("write output: stream failed");
  return {};
}

base::Result<void> RunJSON(const base::Context& ctx, core::Agent& agent, const std::string& prompt,
                           const std::vector<provider::ImageBlock>& images, std::ostream& out) {
  auto r = agent.Prompt(ctx, prompt, images, [&](const core::AgentEvent& ev) {
    // Flushed per event, so a reader on a pipe sees each line when it happens and not when a
    // buffer fills.
    out << EventLine(ev) << "\n" << std::flush;
  });
  // The failure is reported twice: as the last line for the reader of the output, and as the
  // returned result for the caller.
  if (!r) out << ErrorLine(r.error().Text()) << "\n" << std::flush;
  return r;
}

void nonInteractiveExtHooks::Notify(const std::string& ext, const std::string& level, const std::string& msg) {
  if (err_ == nullptr) return;
  *err_ << "[" << tui::stripTerminalControls(ext, false) << "] " << tui::stripTerminalControls(level, false) << ": "
        << tui::stripTerminalControls(msg, false) << "\n"
        << std::flush;
}

std::pair<std::unique_ptr<extensions::Manager>, std::function<void()>> setupNonInteractiveExtensions(
    const base::Context& ctx, cli::Resolved& resolved, std::string_view version, const cli::Args& args,
    std::string_view home, std::ostream& err) {
  extensions::Options opts;
  opts.NoDiscover = args.NoExt;
  std::unique_ptr<extensions::Manager> mgr =
      extensions::Manager::New(std::string(home), resolved.CWD, std::string(version), resolved.Provider,
                               resolved.Model, std::make_shared<nonInteractiveExtHooks>(&err), opts);
  // Load errors are collected and printed, not returned, so a broken extension costs a line on
  // `err` and the run goes on.
  std::vector<base::Error> errs = mgr->LoadExplicit(ctx, args.Exts);
  if (!args.NoExt) {
    std::vector<base::Error> more = mgr->Discover(ctx);
    errs.insert(errs.end(), more.begin(), more.end());
  }
  for (const base::Error& e : errs) err << "extension load: " << tui::stripTerminalControls(e.Text(), false) << "\n";
  err << std::flush;
  // The wait comes before the merge, so that extensions which become ready in time can contribute
  // their tools.
  mgr->WaitForReady(std::chrono::seconds(3));
  cli::extToolAdapter adapter(mgr.get());
  resolved.MergeExtensionTools(&adapter);
  extproto::EventFromHost start;
  start.Event = "session_start";
  mgr->EmitEvent(std::move(start));
  // Taken before the unique_ptr is moved into the result. The manager's address does not change
  // with the move, so the stop function works for as long as the caller keeps the returned
  // manager.
  extensions::Manager* raw = mgr.get();
  return {std::move(mgr), [raw] { raw->Stop(std::chrono::seconds(2)); }};
}

void wireNonInteractiveAgentExtHooks(const base::Context& ctx, core::Agent* agent, extensions::Manager* mgr,
                                     std::shared_ptr<core::ConfirmGate> gate) {
  // Either a manager or a gate is reason enough to attach hooks, so `mgr` may still be null in the
  // call below.
  if (agent == nullptr || (mgr == nullptr && !gate)) return;
  cli::AttachAgentExtHooks(agent, std::move(gate), mgr, ctx);
}

HeadlessIO ProcessIO() {
  return HeadlessIO{&std::cout, &std::cerr, &std::cin, cli::readAllStdin, cli::PellixHome(),
                    talmo::base::term::IsTerminal(STDOUT_FILENO)};
}

std::shared_ptr<core::ConfirmGate> noPromptGate(const cli::Args& args, std::string_view mode, std::ostream& err) {
  if (!args.NoYolo) return nullptr;
  err << "warning: --no-yolo in " << mode
      << " mode (no interactive prompt available): tool calls that need confirmation are refused\n"
      << std::flush;
  return core::NewConfirmGate();
}

base::Result<void> runPrintMode(const base::Context& ctx, std::string_view version, const cli::Args& args) {
  return runHeadlessMode(ctx, version, args, false, ProcessIO());
}

base::Result<void> runJSONMode(const base::Context& ctx, std::string_view version, const cli::Args& args) {
  return runHeadlessMode(ctx, version, args, true, ProcessIO());
}

base::Result<void> runHeadlessMode(const base::Context& ctx, std::string_view version, const cli::Args& args,
                                   bool json, const HeadlessIO& io) {
  const std::string mode = json ? "json" : "print";
  std::ostream& err = *io.err;
  std::shared_ptr<core::ConfirmGate> gate = noPromptGate(args, mode, err);
  auto resolved = cli::Resolve(args, true, err);
  // No extension runs yet, so this exit has nothing to stop, unlike the failed session open
  // further down.
  if (!resolved) return base::Fail(std::move(resolved).error());

  auto [mgr, stop_extensions] = setupNonInteractiveExtensions(ctx, *resolved, version, args, io.home, err);
  std::unique_ptr<core::Agent> agent = resolved->NewAgent();
  // `mgr` is declared before `agent`, so the agent is destroyed first and its hooks do not outlast
  // the manager.
  wireNonInteractiveAgentExtHooks(ctx, agent.get(), mgr.get(), gate);

  auto opened = cli::openOrCreateSession(*agent, version, args, *resolved, io.home, *io.in, err);
  if (!opened) {
    stop_extensions();
    return base::Fail(base::Wrap("open chat history", std::move(opened).error()));
  }
  std::optional<session::Session> sess = std::move(*opened);

  base::Result<void> result;
  std::string prompt = args.Prompt;
  // Standard input is read only when the arguments hold no prompt. It is trimmed, so " hi\n"
  // becomes "hi"; a failed read leaves the prompt empty and ends in the error below.
  if (prompt.empty() && io.read_stdin) {
    if (auto in = io.read_stdin()) prompt = std::string(base::text::TrimSpace(*in));
  }
  if (prompt.empty()) {
    // Stored rather than returned, so that the session is still closed and the extensions are
    // still stopped.
    result = base::Fail(mode + " mode requires a prompt (arg or stdin)");
  } else {
    // Marks where this run's messages begin: with 12 messages loaded from an earlier session, the
    // new ones start at index 12.
    const size_t before = agent->Messages().size();
    result = json ? RunJSON(ctx, *agent, prompt, {}, *io.out)
                  : RunPrint(ctx, *agent, prompt, {}, *io.out, io.out_is_terminal);
    // Done after a failed prompt too. Trouble with the transcript is only a warning and leaves the
    // run's result as it was.
    if (auto warning = cli::writeNewTranscriptLocked(agent.get(), sess ? &*sess : nullptr, before)) {
      cli::SayWarnings(err, {*warning});
    }
  }
  if (sess) (void)sess->Close();
  stop_extensions();
  return result;
}

void InstallHeadlessModes() {
  cli::RunHooks().print = runPrintMode;
  cli::RunHooks().json = runJSONMode;
}

}  // namespace pellix::headless

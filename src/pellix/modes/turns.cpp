// Turns, compaction, the shell escape and confirmations: the work that occupies the session
// (`busy`) and runs on tasks of its own, changing the state only under `mu`.
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "pellix/modes/commands.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/text.h"
#include "pellix/modes/side_text.h"
#include "pellix/provider/catalog.h"
#include "pellix/tools/bash.h"
#include "pellix/tui/partial_json.h"
#include "pellix/tui/tool_args.h"

namespace pellix::modes {

namespace {

// The tail length handed to Compact. shouldAutoCompactLocked compares the message count with the
// same value, so the two must stay in step.
constexpr int kCompactKeepTail = 4;

std::string warningNote(const tui::Theme& theme, std::string_view text) {
  return "  " + theme.FG256(theme.Warning, "⚠ " + std::string(text));
}

int revealedGateLocked(bool streamOn, const std::string& streaming, const std::u32string& pending) {
  return streamOn ? static_cast<int>(streaming.size() + pending.size()) : 0;
}

}  // namespace

// The confirmer can outlive the session it points to, so a null s is answered with a refusal
// instead of a call.
core::ConfirmDecision Interactive::confirmLink::Confirm(const std::string& tool, const core::Preview& preview) {
  // Held while the question waits, so the session cannot go from under it; the session's
  // destructor denies every waiting question before it takes this lock.
  std::lock_guard lk(mu);
  if (s == nullptr) return core::ConfirmDecision{.allow = false, .reason = "session closed"};
  return s->Confirm(tool, preview.text);
}

std::shared_ptr<core::Confirmer> Interactive::AsConfirmer() { return confirmer_; }

// Runs fn on its own thread and keeps the thread in tasks_ until it is joined. Once closing_ is
// set the work is dropped without a word, so a caller can't count on fn running.
void Interactive::go(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  if (closing_) return;
  // Finished threads are joined here so tasks_ does not grow with every turn. A task that calls go
  // from inside its own fn is not joined by itself, because its done flag is raised after fn
  // returns.
  std::erase_if(tasks_, [](task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

// Joins until no task is left. A task being joined may have started a follow-up through go, so one
// pass over the list is not enough.
void Interactive::WaitTasks() {
  for (;;) {
    std::vector<task> ts;
    {
      // The list is taken out under the lock and joined outside it. Joining with tasksMu_ held
      // would deadlock with a task that is calling go.
      std::lock_guard lk(tasksMu_);
      ts.swap(tasks_);
    }
    if (ts.empty()) return;
    for (auto& t : ts) t.thread.join();
  }
}

// The session-wide context for follow-up work. A follow-up can't use the context of the job that
// just ended, since that one may be cancelled and would stop the new job at once.
base::Context Interactive::followCtx() {
  std::lock_guard lk(mu);
  return runCtx;
}

// Ends whatever job holds busy; the caller holds mu. A reasoning change that was put aside during
// the job reaches the agent here, before a next turn can start, and then those waiting in
// cancelAndWaitForIdle are woken.
void Interactive::setIdleLocked() {
  busy = false;
  cancelTurn = nullptr;
  if (pendingReasoning) {
    if (agent) agent->reasoning = *pendingReasoning;
    pendingReasoning.reset();
  }
  idleCv_.notify_all();
}

// --- turns ---

bool Interactive::shouldAutoCompactLocked() {
  if (!agent || autoCompacting || lastCtxInput <= 0) return false;
  auto m = provider::FindModel(cfg.Provider, cfg.Model);
  if (!m || m->context_window <= 0) return false;
  // With a window of 200000 tokens, a last input of 180000 gives 0.9 and goes on to the size
  // check, while 160000 gives 0.8 and is left alone.
  if (static_cast<double>(lastCtxInput) / static_cast<double>(m->context_window) < 0.85) return false;
  // A transcript the compaction keeps whole cannot be condensed: asking would only fail.
  return agent->Messages().size() > static_cast<size_t>(kCompactKeepTail);
}

// Claims the session for a turn and wipes what the previous one left on screen; the caller holds
// mu and has checked busy. Setting busy and cancelTurn under the same lock means a cancel that
// sees the session busy also finds something to cancel.
void Interactive::beginTurnLocked(const base::Context& turnCtx) {
  busy = true;
  spin.Start();
  cancelTurn = [turnCtx] { turnCtx.Cancel(); };
  statusErr.clear();
  statusOK.clear();
  streaming.clear();
  streamPending.clear();
  streamFlushPending = false;
  // The stream counts as on before the first text arrives, so revealedGateLocked measures from the
  // start of this turn.
  streamOn = true;
  toolCalls.clear();
  toolOrder.clear();
  toolGate.clear();
  extNotes.clear();
  shellBlock.clear();
  scrollOffset = 0;
  view.TailLimit = 0;
  prevChatLen = 0;
  prevChatCols = 0;
  parkedTurn = 0;
  parkedTotal = 0;
  helpBlock.clear();
}

// Has three outcomes: the prompt is queued behind a running job, held back while the history is
// condensed, or started at once. The decision and the claim of busy happen under one hold of mu,
// so two callers can't both start a turn.
void Interactive::startTurnWithImages(const base::Context& ctx, const std::string& prompt,
                                      std::vector<provider::ImageBlock> images) {
  std::unique_lock lk(mu);
  std::shared_ptr<core::Agent> a = agent;
  if (!a) return;
  if (busy || sessionLoading) {
    // Whoever got here second waits for the running job, or for the session load that replaces
    // the transcript: its prompt is queued, never run beside it.
    if (!images.empty()) {
      statusErr = "can't queue clipboard images while a turn is running; wait for the current turn to finish";
    } else if (!prompt.empty() && !a->QueueMessage(prompt)) {
      queued.push_back(prompt);
    }
    lk.unlock();
    invalidate();
    return;
  }
  if (!autoCompacting && shouldAutoCompactLocked()) {
    // The prompt goes to the front, ahead of older ones, because afterCompact sends the front
    // entry first once the history is condensed.
    if (!prompt.empty()) queued.insert(queued.begin(), prompt);
    statusErr.clear();
    extNotes.push_back(warningNote(cfg.Theme, "context near limit — condensing history before sending..."));
    pendingPostCompactNote = "context auto-compacted; sending your last message";
    // runCompact takes mu itself, so the lock is given up before the call.
    lk.unlock();
    invalidate();
    runCompact(ctx, true);
    return;
  }
  // A child context lets CancelTurn stop this turn while the session's context lives on for later
  // ones.
  const base::Context turnCtx = base::Context::WithCancel(ctx);
  beginTurnLocked(turnCtx);
  lk.unlock();
  invalidate();
  // The lambda holds its own reference to the agent, so the run finishes on the agent it started
  // with even if the session's agent is replaced meanwhile.
  launchTurn(
      turnCtx,
      [a, turnCtx, prompt, images](const core::EventSink& sink) { return a->Prompt(turnCtx, prompt, images, sink); },
      prompt, std::move(images));
}

// Runs the agent on the transcript it already has, with no new prompt. It serves a retry after
// condensing, a changed model, and messages left in the agent's queue.
void Interactive::startContinue(const base::Context& ctx) {
  std::unique_lock lk(mu);
  std::shared_ptr<core::Agent> a = agent;
  // A running turn takes the agent's queue in at its next step.
  if (!a || busy) return;
  const base::Context turnCtx = base::Context::WithCancel(ctx);
  beginTurnLocked(turnCtx);
  lk.unlock();
  invalidate();
  launchTurn(
      turnCtx, [a, turnCtx](const core::EventSink& sink) { return a->Continue(turnCtx, sink); }, "", {});
}

// Runs the turn on a task and then picks at most one follow-up. The steps are: run while feeding
// events to handleEvent, go idle and sort the error, settle the queues, then start the next
// prompt, a continuation, the rescue dialog or a compaction. The follow-up starts last and with mu
// released, since each of them locks it.
void Interactive::launchTurn(const base::Context& turnCtx,
                             std::function<base::Result<void>(const core::EventSink&)> run, std::string prompt,
                             std::vector<provider::ImageBlock> images) {
  go([this, turnCtx, run = std::move(run), prompt = std::move(prompt), images = std::move(images)] {
    base::Result<void> res = run([this](const core::AgentEvent& ev) {
      handleEvent(ev);
      invalidate();
    });
    // A cancelled turn is neither failed nor ok: it shows no error and opens no rescue, but it
    // also sends nothing that was queued.
    const bool cancelled = turnCtx.Done();
    const bool failed = !res && !cancelled;
    const bool ok = !failed && !cancelled;
    std::optional<RescueRequest> rescue;
    bool tooLarge = false;
    std::shared_ptr<core::Agent> a;
    {
      std::lock_guard lk(mu);
      a = agent;
      setIdleLocked();
      // Text still waiting in streamPending keeps the stream on, so the tail of the answer is not
      // dropped when the run ends.
      if (streamPending.empty()) streamOn = false;
      if (failed) {
        const std::string msg = res.error().message();
        // A provider's error text is drawn as it came: nothing in it may drive the terminal.
        statusErr = tui::stripTerminalControls(msg, false);
        std::optional<std::string> reason;
        // A too-large request is left out of the rescue question, since condensing the history is
        // its own remedy. The hook runs while mu is held.
        if (hooks.rescueReason && !isPayloadTooLargeError(msg)) reason = hooks.rescueReason(res.error());
        if (reason) {
          statusErr.clear();
          rescue = RescueRequest{.provider = cfg.Provider,
                                 .model = cfg.Model,
                                 .failedProvider = cfg.Provider,
                                 .failedModel = cfg.Model,
                                 .reason = *reason,
                                 .prompt = prompt};
        } else if (isPayloadTooLargeError(msg)) {
          statusErr.clear();
          tooLarge = true;
          // Tells afterCompact to continue the turn rather than wait for a new prompt.
          resumeAfterCompact = true;
          extNotes.push_back(
              warningNote(cfg.Theme, "request was too large. condensing history before retrying ..."));
          pendingPostCompactNote = "context auto-compacted; retrying your last message";
        }
      }
    }
    if (cfg.FlushSession) cfg.FlushSession();
    std::optional<std::string> next;
    bool resume = false;
    bool compactDue = false;
    {
      std::lock_guard lk(mu);
      // One prompt is taken per finished turn. With two queued, the first starts now and the
      // second is popped when that turn ends well.
      if (ok && !queued.empty()) {
        next = queued.front();
        queued.erase(queued.begin());
      }
      // A failure or a cancel discards the waiting prompts. After a too-large request they stay,
      // because the turn is going to be retried.
      if (!ok && !tooLarge) queued.clear();
    }
    if (!ok && a) (void)a->DrainQueuedMessages();
    {
      std::lock_guard lk(mu);
      if (ok && !next && a) {
        // Messages queued after the agent's last step would otherwise wait for the next prompt.
        const bool waiting = a->QueuedMessageCount() > 0;
        compactDue = shouldAutoCompactLocked();
        // When messages wait and the context is also near its limit, condensing comes first and
        // the flag makes afterCompact resume them. Without compaction due, they are resumed
        // directly.
        if (waiting && compactDue) resumeAfterCompact = true;
        resume = waiting && !compactDue;
      }
    }
    invalidate();
    const base::Context follow = followCtx();
    if (next) {
      // The order matters: a queued prompt wins, and startTurnWithImages makes its own check for
      // compaction, so compactDue is not worked out for it.
      startTurnWithImages(follow, *next, {});
    } else if (resume) {
      startContinue(follow);
    } else if (rescue) {
      openRescueDialog(rescue->provider, rescue->failedProvider, rescue->model, rescue->reason, prompt, images);
    } else if (tooLarge || compactDue) {
      runCompact(follow, true);
    }
  });
}

// Folds one agent event into the display state under mu, then calls the hooks with copies after
// the lock is released. A return inside the visitor leaves the visitor alone, so the hooks below
// still run.
void Interactive::handleEvent(const core::AgentEvent& ev) {
  std::optional<provider::Message> assistant;
  std::optional<std::pair<std::string, core::ToolResult>> toolResult;
  {
    std::lock_guard lk(mu);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, core::EvAssistantStart>) {
            streaming.clear();
            streamPending.clear();
            streamFlushPending = false;
            streamOn = true;
            toolCalls.clear();
            toolOrder.clear();
            toolGate.clear();
          } else if constexpr (std::is_same_v<E, core::EvTextDelta>) {
            std::string_view d = e.delta;
            while (!d.empty()) {
              size_t n = 0;
              streamPending.push_back(base::text::DecodeRune(d, &n));
              // At least one byte is consumed each time, so a decode that reports zero length
              // can't loop forever.
              d.remove_prefix(std::max<size_t>(n, 1));
            }
            streamOn = true;
          } else if constexpr (std::is_same_v<E, core::EvToolUseStart> || std::is_same_v<E, core::EvToolCall>) {
            auto it = toolCalls.find(e.id);
            if constexpr (std::is_same_v<E, core::EvToolCall>) {
              // The call was announced while its arguments were streaming. The finished arguments
              // update that entry, and the return skips toolOrder so the call is listed once.
              if (it != toolCalls.end()) {
                it->second.Args = tui::ShortArgs(e.name, e.args);
                if (it->second.RawJSONBuf.empty()) it->second.RawJSONBuf = e.args;
                it->second.Streaming = false;
                return;
              }
              toolCalls[e.id] = tui::ToolCallView{
                  .ID = e.id, .Name = e.name, .Args = tui::ShortArgs(e.name, e.args), .RawJSONBuf = e.args};
            } else {
              if (it != toolCalls.end()) return;
              toolCalls[e.id] = tui::ToolCallView{.ID = e.id, .Name = e.name, .Streaming = true};
            }
            toolOrder.push_back(e.id);
            // Records how much text had come before this call, counting what is still waiting in
            // streamPending. An entry already there is kept.
            if (!toolGate.contains(e.id)) toolGate[e.id] = revealedGateLocked(streamOn, streaming, streamPending);
          } else if constexpr (std::is_same_v<E, core::EvToolUseArgs>) {
            auto it = toolCalls.find(e.id);
            if (it == toolCalls.end()) return;
            it->second.RawJSONBuf += e.delta;
            // The buffer is usually still incomplete JSON, so the path is looked up again after
            // each piece. "file_path" is tried when "path" is not found.
            auto f = tui::ExtractPartialStringField(it->second.RawJSONBuf, "path");
            if (!f.found) f = tui::ExtractPartialStringField(it->second.RawJSONBuf, "file_path");
            if (f.found) it->second.LivePath = f.value;
          } else if constexpr (std::is_same_v<E, core::EvToolUseEnd>) {
            auto it = toolCalls.find(e.id);
            if (it != toolCalls.end()) it->second.Streaming = false;
          } else if constexpr (std::is_same_v<E, core::EvToolResult>) {
            auto it = toolCalls.find(e.id);
            if (it != toolCalls.end()) {
              it->second.Done = true;
              it->second.Error = e.result.is_error;
              std::string text;
              // A flag is used rather than a test for empty text, so an empty first block still
              // gets its separator: "" and "a" give "\na".
              bool first = true;
              for (const auto& c : e.result.content) {
                if (const auto* t = std::get_if<provider::TextBlock>(&c.v)) {
                  if (!first) text += "\n";
                  text += t->text;
                  first = false;
                }
              }
              it->second.Result = std::move(text);
            }
            toolResult.emplace(e.id, e.result);
          } else if constexpr (std::is_same_v<E, core::EvUsage>) {
            cumUsage = e.cumulative;
            // Cached tokens fill the window too, so they are added: 2000 new, 150000 read and 1000
            // written give 153000. A report with no input tokens leaves the last estimate
            // standing.
            if (e.usage.input_tokens > 0) {
              lastCtxInput = e.usage.input_tokens + e.usage.cache_read_tokens + e.usage.cache_write_tokens;
            }
          } else if constexpr (std::is_same_v<E, core::EvAssistantMessage>) {
            assistant = e.message;
            // The message is complete but part of its text is not yet revealed. Clearing now would
            // cut it off, so the flag records that the flush is still due.
            if (!streamPending.empty()) {
              streamFlushPending = true;
              return;
            }
            streaming.clear();
            streamFlushPending = false;
            streamOn = false;
            // With the streamed text gone, a gate above zero would hold back a tool call for text
            // that no longer comes.
            for (auto& [id, g] : toolGate) g = 0;
          } else if constexpr (std::is_same_v<E, core::EvTurnEnd>) {
            if (e.stop == provider::kStopAborted) {
              streaming.clear();
              streamPending.clear();
              streamFlushPending = false;
              streamOn = false;
              for (auto& [id, g] : toolGate) g = 0;
              statusErr.clear();
              statusOK = "cancelled";
            } else if (e.stop == provider::kStopLength) {
              statusErr = "response hit the model's output-token limit and was cut off, ask it to continue";
              statusOK.clear();
            } else if (e.retrying && e.err) {
              // A passing provider failure is said while the agent waits to try again.
              statusErr = "model request failed, retrying: " + e.err->Text();
              statusOK.clear();
              retryNoteShown = true;
            } else if (!e.err && retryNoteShown) {
              statusErr.clear();
              retryNoteShown = false;
            }
          }
        },
        ev);
  }
  // Hooks run without the state lock.
  if (assistant && cfg.OnAssistant) cfg.OnAssistant(*assistant);
  if (assistant && hooks.telegramAssistantText && hooks.telegramActive && hooks.telegramActive()) {
    std::string text = assistantText(*assistant);
    // Sent from a task so a slow hook does not hold up the events of the running turn.
    if (!base::text::TrimSpace(text).empty()) go([this, text = std::move(text)] { hooks.telegramAssistantText(text); });
  }
  if (toolResult && cfg.OnToolResult) cfg.OnToolResult(toolResult->first, toolResult->second);
}

// --- rescue ---

void Interactive::openRescueDialog(const std::string& prov, const std::string& failedProvider,
                                   const std::string& model, const std::string& reason, const std::string& prompt,
                                   std::vector<provider::ImageBlock> images) {
  if (!hooks.openRescue) return;
  std::vector<std::string> providers;
  if (cfg.LoggedInProviders) providers = cfg.LoggedInProviders();
  RescueRequest req{.provider = prov,
                    .model = model,
                    .loggedIn = std::move(providers),
                    .failedProvider = failedProvider.empty() ? prov : failedProvider,
                    .failedModel = model,
                    .reason = reason,
                    .prompt = prompt};
  {
    std::lock_guard lk(mu);
    pendingRescuePrompt = prompt;
    pendingRescueImages = std::move(images);
    hooks.openRescue(req);
  }
  invalidate();
}

// Switches to the chosen model and then answers the failed prompt. An empty model or a refused
// swap returns before the stored prompt is touched, so another choice can still use it.
void Interactive::applyRescueSelection(const std::string& prov, const std::string& model, const std::string& prompt) {
  if (model.empty()) return;
  if (!hooks.swapModel || !hooks.swapModel(prov, model, true)) return;
  std::string text;
  {
    std::lock_guard lk(mu);
    // A prompt passed in wins over the stored one. Both stores are emptied afterwards, so a later
    // rescue can't pick up this one's prompt.
    text = prompt.empty() ? pendingRescuePrompt : prompt;
    pendingRescuePrompt.clear();
    pendingRescueImages.clear();
  }
  // The failed prompt is the transcript's last message already (the swap carries the transcript
  // over): the new model answers it instead of getting it twice.
  std::shared_ptr<core::Agent> a = Agent();
  if (!a) return;
  const auto msgs = a->Messages();
  // A last message from the user means the prompt is still unanswered in the transcript. If the
  // transcript ends otherwise, the text is sent as a new prompt.
  const bool inTranscript = !msgs.empty() && msgs.back().role == provider::kRoleUser;
  if (inTranscript || text.empty()) {
    startContinue(followCtx());
  } else {
    startTurnWithImages(followCtx(), text, {});
  }
}

// --- extensions ---

void Interactive::runReloadExt(const base::Context& ctx) {
  if (!hooks.reloadExtensions) {
    {
      std::lock_guard lk(mu);
      statusErr = "no extension manager in this build";
    }
    invalidate();
    return;
  }
  {
    std::lock_guard lk(mu);
    statusOK = "reloading extensions...";
    statusErr.clear();
  }
  invalidate();
  go([this, ctx] {
    const ExtReloadStats st = hooks.reloadExtensions(ctx);
    // Two stopped, three loaded and ready, and one failure read "reloaded: 2 stopped, 3 loaded (3
    // ready), 1 error(s)".
    std::string msg = "reloaded: " + std::to_string(st.Stopped) + " stopped, " + std::to_string(st.Loaded) +
                      " loaded (" + std::to_string(st.Ready) + " ready)";
    if (st.Errors > 0) msg += ", " + std::to_string(st.Errors) + " error(s)";
    {
      std::lock_guard lk(mu);
      statusOK = msg;
      statusErr.clear();
    }
    invalidate();
  });
}

// --- compaction ---

void Interactive::runCompact(const base::Context& ctx, bool autoCompact) {
  std::unique_lock lk(mu);
  std::shared_ptr<core::Agent> a = agent;
  if (!a) {
    statusErr = "not logged in. type /login first.";
    lk.unlock();
    invalidate();
    return;
  }
  if (busy) {
    // Never beside a run: an automatic one leaves its held prompt and the agent's queue to the
    // running turn.
    if (autoCompact) resumeAfterCompact = false;
    if (!autoCompact) {
      statusErr = "compact: busy — wait for the current turn to finish";
      statusOK.clear();
    }
    lk.unlock();
    invalidate();
    return;
  }
  const base::Context jobCtx = base::Context::WithCancel(ctx);
  busy = true;
  if (autoCompact) {
    spin.StartFixed("condensing history");
    // While this is set, shouldAutoCompactLocked answers no, so one automatic run can't ask for
    // another.
    autoCompacting = true;
  } else {
    spin.StartFixed("compacting");
  }
  cancelTurn = [jobCtx] { jobCtx.Cancel(); };
  statusErr.clear();
  statusOK.clear();
  scrollOffset = 0;
  helpBlock.clear();
  lk.unlock();
  invalidate();
  go([this, a, jobCtx, autoCompact] {
    auto res = a->Compact(jobCtx, kCompactKeepTail, [](const std::string&) {});
    afterCompact(jobCtx, autoCompact, std::move(res));
  });
}

// Frees the session, reports the result and decides what runs next. A cancel or a real failure
// drops the waiting prompts. Success, or a history too short to condense, goes on with a retry, a
// queued prompt or the agent's own queue, in that order.
void Interactive::afterCompact(const base::Context& jobCtx, bool autoCompact, base::Result<std::string> res) {
  std::shared_ptr<core::Agent> a = Agent();
  std::optional<std::string> next;
  bool resume = false;
  bool drop = false;
  std::string note;
  {
    std::lock_guard lk(mu);
    setIdleLocked();
    streaming.clear();
    streamPending.clear();
    streamFlushPending = false;
    streamOn = false;
    for (auto& [id, g] : toolGate) g = 0;
    autoCompacting = false;
    // Read and reset together, so one request for a retry is used once, whatever the result was.
    const bool retrying = resumeAfterCompact;
    resumeAfterCompact = false;
    // This failure is harmless when nothing is being retried: the held prompt can still be sent
    // with the history as it is.
    const bool nothing = !res && res.error().message().starts_with("nothing to compact");
    if (!res && jobCtx.Done()) {
      statusErr.clear();
      statusOK = autoCompact ? "auto-condense cancelled" : "compaction cancelled";
      drop = true;
    } else if (!res && !(nothing && !retrying)) {
      // Nothing to compact after a too-large request: sending it again would fail the same way.
      statusErr = "compaction failed: " + tui::stripTerminalControls(res.error().message(), false);
      statusOK.clear();
      drop = true;
    } else {
      if (res) {
        statusErr.clear();
        std::string estimate;
        const auto msgs = a ? a->Messages() : std::vector<provider::Message>{};
        if (!msgs.empty()) {
          auto c = msgs.front().meta.find("compaction");
          // A condensed transcript starts with a message marked "compaction", which may carry the
          // earlier size. With "180000" the status reads "compacted from ~180000 tokens".
          if (c != msgs.front().meta.end() && c->second == "true") {
            auto t = msgs.front().meta.find("tokens_before");
            if (t != msgs.front().meta.end()) estimate = t->second;
          }
        }
        if (!pendingPostCompactNote.empty()) {
          statusOK = pendingPostCompactNote;
        } else if (!estimate.empty()) {
          statusOK = "compacted from ~" + estimate + " tokens (ctrl+o to expand)";
        } else {
          statusOK = "compacted (ctrl+o to expand)";
        }
        // The old measure describes the history before condensing. Kept, it would make the next
        // prompt trigger another compaction at once; zero means unknown until the next usage
        // event.
        lastCtxInput = 0;
        toolCalls.clear();
        toolOrder.clear();
        toolGate.clear();
        view.InvalidateRenderCache();
      } else if (autoCompact) {
        // Too short to condense: the held prompt goes out as it is.
        statusErr.clear();
      } else {
        statusErr = "compaction failed: " + tui::stripTerminalControls(res.error().message(), false);
        statusOK.clear();
      }
      extNotes = stripAutoCompactNotes(extNotes);
      // A retry leaves queued alone: its prompts go out one by one after the resumed turn ends
      // well.
      if (retrying) {
        resume = true;
      } else if (!queued.empty()) {
        next = queued.front();
        queued.erase(queued.begin());
      } else if (a && a->QueuedMessageCount() > 0) {
        resume = true;
      }
    }
    pendingPostCompactNote.clear();
    if (drop) queued.clear();
    // Copied under the lock, because beginTurnLocked clears statusOK when the follow-up starts.
    note = statusOK;
  }
  if (drop && a) (void)a->DrainQueuedMessages();
  invalidate();
  const base::Context follow = followCtx();
  if (next) {
    startTurnWithImages(follow, *next, {});
  } else if (resume) {
    startContinue(follow);
  }
  if ((next || resume) && !note.empty()) {
    // A starting turn clears the status; the note says why this turn runs, so it stays (unless
    // the turn has already put its own status there).
    {
      std::lock_guard lk(mu);
      if (statusOK.empty() && statusErr.empty()) statusOK = note;
    }
    invalidate();
  }
}

// --- shell escape ---

void Interactive::startShellEscape(const base::Context& ctx, const std::string& command) {
  std::unique_lock lk(mu);
  if (busy || shellRunning) {
    statusErr = "busy — wait for the current turn to finish before running a shell command";
    statusOK.clear();
    lk.unlock();
    invalidate();
    return;
  }
  const base::Context jobCtx = base::Context::WithCancel(ctx);
  busy = true;
  shellRunning = true;
  cancelTurn = [jobCtx] { jobCtx.Cancel(); };
  statusErr.clear();
  statusOK.clear();
  spin.StartFixed("running shell command");
  shellBlock.clear();
  scrollOffset = 0;
  parkedTurn = 0;
  parkedTotal = 0;
  helpBlock.clear();
  // The tool and the theme are set up under mu and captured by value, so the task does not read
  // cfg later without the lock.
  auto tool = std::make_shared<tools::BashTool>(cfg.CWD, cfg.Sandbox);
  const tui::Theme theme = cfg.Theme;
  lk.unlock();
  invalidate();
  go([this, tool, jobCtx, command, theme] {
    base::json::Writer w;
    // The writer escapes the command, so quotes and newlines in it still give valid JSON for the
    // tool.
    w.BeginObject().Member("command", command).EndObject();
    auto res = tool->Execute(jobCtx, w.str(), {});
    std::string out;
    bool failed = !res;
    if (!res) {
      out = "$ " + command + "\n\n" + res.error().message() + "\n\n[error]";
    } else {
      for (const auto& c : res->content) {
        if (const auto* t = std::get_if<provider::TextBlock>(&c.v)) out += t->text;
      }
      failed = res->is_error;
    }
    // Checked apart from the tool's result, since a cancelled command may still return output.
    // That output is kept, marked, and counted as failed.
    const bool cancelled = jobCtx.Done();
    if (cancelled) out += "\n\n[cancelled]";
    failed = failed || cancelled;
    std::vector<std::string> block = renderShellBlock(out, failed, theme);
    {
      std::lock_guard lk(mu);
      // Lowered in the same locked step as busy, so startShellEscape can't see one without the
      // other.
      shellRunning = false;
      setIdleLocked();
      shellBlock = std::move(block);
      if (failed) {
        statusErr = cancelled ? "shell command cancelled" : "shell command failed";
        statusOK.clear();
      } else {
        statusOK = "shell command finished";
        statusErr.clear();
      }
    }
    invalidate();
    // Comes after Done was read above, so a command that ran to its end is not reported as
    // cancelled.
    jobCtx.Cancel();
  });
}

// --- cancelling ---

void Interactive::closeConfirmations() {
  {
    std::lock_guard lk(mu);
    confirmClosed_ = true;
  }
  confirmDialog.CancelAll("session closed");
}

void Interactive::CancelTurn() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu);
    // The function is copied and then called without mu, so whatever the cancel sets off is free
    // to take the lock.
    cancel = cancelTurn;
  }
  if (cancel) cancel();
  confirmDialog.CancelAll("turn cancelled");
}

// Returns true once busy is down and false if idleWait passes first. Idle does not mean the task's
// thread has ended; WaitTasks is what joins it.
bool Interactive::cancelAndWaitForIdle() {
  {
    std::lock_guard lk(mu);
    if (!busy) return true;
  }
  // A turn waiting on a confirmation only ends once its question is answered.
  CancelTurn();
  std::unique_lock lk(mu);
  return idleCv_.wait_for(lk, idleWait, [this] { return !busy; });
}

void Interactive::clearTranscript() {
  std::shared_ptr<core::Agent> a = Agent();
  if (a) a->SetMessages({});
  std::lock_guard lk(mu);
  toolCalls.clear();
  toolOrder.clear();
  toolGate.clear();
  statusErr.clear();
  statusOK.clear();
  helpBlock.clear();
  extNotes.clear();
  shellBlock.clear();
  parkedTurn = 0;
  parkedTotal = 0;
  scrollOffset = 0;
  // The estimate described the transcript just dropped; kept, it would condense an empty one.
  lastCtxInput = 0;
  view.InvalidateRenderCache();
}

// --- confirmations ---

core::ConfirmDecision Interactive::Confirm(const std::string& tool, const std::string& preview) {
  return requestConfirmation(followCtx(), tool, preview, true);
}

core::ConfirmDecision Interactive::ConfirmExternal(const base::Context& ctx, const std::string& tool,
                                                   const std::string& preview) {
  return requestConfirmation(ctx, tool, preview, false);
}

// The name and directory travel in the tool and preview fields; the trust flag tells this question
// apart from one about a tool call.
bool Interactive::ConfirmExtensionTrust(const std::string& name, const std::string& dir) {
  auto req = std::make_shared<confirmRequest>();
  req->toolName = name;
  req->preview = dir;
  req->remember = false;
  req->trust = true;
  return awaitConfirmation(followCtx(), std::move(req)).allow;
}

core::ConfirmDecision Interactive::requestConfirmation(const base::Context& ctx, const std::string& tool,
                                                       const std::string& preview, bool remember) {
  auto req = std::make_shared<confirmRequest>();
  req->toolName = tool;
  req->preview = preview;
  req->remember = remember;
  return awaitConfirmation(ctx, std::move(req));
}

// Queues the question and blocks the calling thread until an answer comes or ctx ends. It must not
// be called with mu held, as it takes that lock itself.
core::ConfirmDecision Interactive::awaitConfirmation(const base::Context& ctx, std::shared_ptr<confirmRequest> req) {
  auto resp = req->resp;
  {
    // Checked and queued under one lock, so a closing session cannot miss a late question.
    std::lock_guard lk(mu);
    if (confirmClosed_) return core::ConfirmDecision{.allow = false, .reason = "session closed"};
    confirmDialog.Enqueue(req);
  }
  invalidate();
  auto got = resp->Receive(ctx);
  if (got) return *got;
  // Cancel succeeding means the question was still open, so no answer will follow and the
  // context's error becomes the reason.
  if (confirmDialog.Cancel(req)) {
    invalidate();
    const auto err = ctx.Err();
    return core::ConfirmDecision{.allow = false, .reason = err ? err->message() : "context canceled"};
  }
  // Answered just before the context ended: the answer is on its way.
  auto late = resp->Receive();
  // The second wait has no context, so the late answer is honoured instead of being turned into a
  // refusal.
  if (late) return *late;
  return core::ConfirmDecision{.allow = false, .reason = "context canceled"};
}

}  // namespace pellix::modes

#include "ptyproxy/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/signal_watch.h"
#include "base/term.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "pty/session.h"
#include "ptydetect/adapter.h"
#include "ptydetect/answer.h"
#include "ptydetect/decision.h"
#include "ptyproxy/prompt_screen.h"
#include "ptyproxy/status_row.h"

namespace talmo::ptyproxy {

namespace {
// Why a prompt refused as first read stays refused when the screen changed before its answer.
constexpr std::string_view kRefusedAgain =
    "this prompt was refused as it was first read; read again once the screen changed, it is refused too";
}  // namespace

namespace term = base::term;
namespace {

constexpr size_t kChunk = 4096;
constexpr auto kOutputGrace = std::chrono::seconds(2);
constexpr auto kResizeEvery = std::chrono::milliseconds(500);
// Chunks the reader may be ahead of the prompt handler (which waits on the policy engine).
constexpr size_t kQueuedChunks = 16;
constexpr auto kQuietInterval = std::chrono::milliseconds(300);
// A prompt passed over as a repeat of the one answered is looked at again after this long.
constexpr auto kRecheck = std::chrono::milliseconds(2100);
// How many times a decided prompt that changed before its answer went out is waited for to stand
// still again (a repaint, a flicker) before it is left to the user.
constexpr int kSettleTries = 8;
// How many prompts one look at the screen handles one after the other.
constexpr int kLooksAfterAnswer = 8;
using ptydetect::kDrawBusy;
using ptydetect::kDrawQuiet;
using ptydetect::kAnswerWait;

const char* tf(bool b) { return b ? "true" : "false"; }

// What the kept rows say before a prompt is handled: the run's mode.
std::string modeRow(const Options& o) { return o.ModeLine.empty() ? std::string() : "[talmo pty] " + o.ModeLine; }

// Why a command prompt's rows read as several commands, as the CLI draws them: every CLI wraps a
// long row; claude draws a tab as blanks up to a stop, opencode as two blanks, codex as nothing.
const char* readingsCause(std::string_view adapter) {
  if (adapter == "claude") return "a row may be wrapped or end a line, blanks may be a tab claude draws as blanks";
  if (adapter == "opencode") return "a row may be wrapped or end a line, two blanks may be a tab opencode draws as two blanks";
  return "a row may be wrapped or end a line";
}

// Counters written by the output task while the run's thread may read them.
struct Counters {
  std::atomic<int64_t> detected{0}, answered{0}, allowed{0}, denied{0}, paused{0}, evaluated{0}, errors{0};
};

// A stop signal a poll loop can wait on beside its descriptor.
class StopPipe {
 public:
  StopPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StopPipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void Stop() {
    char b = 1;
    ssize_t ignored = ::write(fds_[1], &b, 1);
    (void)ignored;
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// Signals that end the program are turned into a kill of the child; the run then unwinds as
// usual (terminal restored) and re-raises the first one.
class SignalGuard {
 public:
  explicit SignalGuard(std::shared_ptr<pty::TerminalSession> session) {
    auto w = base::SignalWatch::Start({SIGINT, SIGTERM, SIGHUP}, [this, session](int sig) {
      int none = 0;
      if (caught_.compare_exchange_strong(none, sig)) (void)session->Kill();
    });
    if (w) watch_ = std::move(*w);
  }
  ~SignalGuard() { Release(); }

  // Puts the old handlers back; returns the signal caught during the run, or 0.
  int Release() {
    if (watch_) watch_->Stop();
    return caught_.load();
  }

 private:
  std::atomic<int> caught_{0};
  std::unique_ptr<base::SignalWatch> watch_;
};

// The terminal's size; a size of 0 columns or rows (a terminal whose size was never set) is not
// known, so the child and its screen keep 80x24 until a real size is reported.
std::optional<term::WinSize> knownSize(int fd) {
  auto size = term::WindowSize(fd);
  if (size && (size->cols <= 0 || size->rows <= 0)) return std::nullopt;
  return size;
}

// kUnsettled: the prompt decided kept changing and its answer never went out; it is left to the user.
enum class Outcome { kDone, kWithheld, kUnsettled };

// The user's keys on their way to the child, so that the prompt handler can tell when the user
// answered a prompt before talmo's answer went out. A key is noted before it is written, and
// talmo's answer is checked and written under the lock: a key not noted at the check reaches the
// child after the answer. A user's write that blocks never holds the handler.
class UserKeys {
 public:
  bool Forward(pty::TerminalSession& session, std::string_view bytes) {
    {
      std::lock_guard lk(mu_);
      if (marked_ && since_.size() < kKept) since_.append(bytes.substr(0, kKept - since_.size()));
      ++writes_;
    }
    return session.Write(bytes).has_value();
  }
  // How many times the user's keys were written so far.
  uint64_t Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  // From now on the user's keys are kept: a prompt is being decided.
  void Mark() {
    std::lock_guard lk(mu_);
    marked_ = true;
    since_.clear();
  }
  // What the user typed since the mark.
  std::string Since() {
    std::lock_guard lk(mu_);
    return since_;
  }
  // Writes `keys` unless the user typed since the mark; then nothing is written and the user's
  // keys are given (`user`). `force`: written whatever the user typed.
  base::Result<void> Answer(pty::TerminalSession& session, std::string_view keys, bool force, std::string& user) {
    std::lock_guard lk(mu_);
    user.clear();
    if (!force && !since_.empty()) {
      user = since_;
      return {};
    }
    if (auto w = session.Write(keys); !w) return std::unexpected(w.error());
    return {};
  }

 private:
  static constexpr size_t kKept = 64;
  std::mutex mu_;
  bool marked_ = false;
  std::string since_;
  uint64_t writes_ = 0;
};

struct RunState {
  Options& opts;
  Counters& counters;
  std::shared_ptr<pty::TerminalSession> session;
  const ptydetect::Adapter* adapter;
  std::string staticAnswer;
  bool observeOnly;
  base::Context ctx;
  UserKeys* userKeys = nullptr;

  // The handler's view of the output: the reader queues each chunk after it reached the user,
  // and the handler draws it on a screen of the child's size, where prompts are judged.
  base::Channel<std::string>* chunks = nullptr;
  std::unique_ptr<PromptScreen> screen;
  // The child's size as the resize watcher last set it (columns << 16 | rows).
  std::atomic<uint32_t>* childSize = nullptr;
  bool outputEnded = false;

  // The lock the user's terminal is written under, and its kept last row (none: talmo's lines do
  // not share the child's screen, or it is too small to give a row up).
  std::mutex* outMu = nullptr;
  StatusRow* status = nullptr;
  // talmo's lines about the prompt being handled, shown together once it is handled.
  std::vector<KeptPart> held;
  // Every line said, for the summary at exit.
  std::vector<std::string>* said = nullptr;

  // One of talmo's lines ("\n[talmo pty] ...\n"). On the child's terminal the lines about a
  // prompt go to the kept row together once it is handled (writeHeld), and to the summary at exit;
  // elsewhere they are written at once, as they read. `rank`: what the line tells, for its place on
  // the kept rows; `rows`: the parts the kept rows show in its stead (a line of several parts).
  void message(const std::string& text, KeptPart::Rank rank = KeptPart::kHappened,
               std::vector<KeptPart> rows = {}) {
    if (said != nullptr) said->emplace_back(base::text::TrimSpace(text));
    if (!opts.ErrorOutputOnScreen) {
      (void)opts.ErrorOutput(text);
      return;
    }
    if (rows.empty()) rows.push_back({rank, text});
    for (KeptPart& part : rows) held.push_back(std::move(part));
  }

  // The held lines on the kept rows, what happened first and the reasons last (KeptRowsText), under
  // one tag. Without a kept row (a screen too small) they are only in the summary: written at the
  // cursor they would land inside the CLI's drawing.
  void writeHeld() {
    if (held.empty()) return;
    constexpr std::string_view kTag = "[talmo pty] ";
    for (KeptPart& part : held) {
      std::string_view text = base::text::TrimSpace(part.text);
      if (text.starts_with(kTag)) text.remove_prefix(kTag.size());
      part.text = std::string(text);
    }
    const std::string line = std::string(kTag) + KeptRowsText(std::move(held));
    held.clear();
    if (status == nullptr) return;
    std::lock_guard lk(*outMu);
    status->Say(line);
    if (auto bytes = status->Repaint(); !bytes.empty()) (void)opts.Output(bytes);
  }

  // A new prompt waits: the lines about the one before leave the kept rows for the run's mode.
  void clearRows() {
    if (status == nullptr) return;
    std::lock_guard lk(*outMu);
    status->Say(modeRow(opts));
    if (auto bytes = status->Repaint(); !bytes.empty()) (void)opts.Output(bytes);
  }

  // The user's keys written when the screen was last drawn.
  uint64_t userWrites = 0;

  void draw(std::string_view chunk) {
    // The user typed since: what is drawn from now on may answer the prompt decided last. (The
    // chunk may have been read before the key: taking it as later only ends the prompt sooner.)
    if (const uint64_t n = userKeys->Writes(); n != userWrites) {
      userWrites = n;
      screen->Typed();
    }
    const uint32_t size = childSize->load();
    screen->Resize(static_cast<int>(size >> 16), static_cast<int>(size & 0xffff));
    screen->Draw(chunk);
  }

  // True once the prompt has stood for the quiet interval as it was when it was decided (its
  // rows unchanged, what came while the answer was being decided included) and still waits with
  // the cursor on it. Output elsewhere on the screen does not count.
  bool settled(const ptydetect::PromptAction& asked) {
    const auto deadline = std::chrono::steady_clock::now() + opts.QuietInterval;
    for (;;) {
      while (auto c = chunks->TryReceive()) {
        draw(*c);
        if (!screen->Unchanged(asked)) return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (auto c = chunks->ReceiveFor(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                      std::chrono::milliseconds(1))) {
        draw(*c);
        if (!screen->Unchanged(asked)) return false;
      } else if (chunks->Closed()) {
        outputEnded = true;
        return false;
      }
    }
    return screen->StillWaits(asked);
  }

  // Nothing was typed because the prompt changed first: it is decided again as it now stands
  // when a prompt still waits (once), else left to the user. Returns whether to decide again.
  bool withhold(const ptydetect::PromptAction& p, bool retried) {
    const bool again = !retried && !outputEnded && screen->Waiting();
    const char* next = again ? "re-evaluated" : "left to the user";
    message(fmt::format(
        "\n[talmo pty] adapter={} prompt: {} -> the screen changed before the answer went out; nothing typed, {}\n",
        adapter->Name(), p.Description, again ? "deciding the prompt again as it now stands" : "left to the user"));
    recordWithheld(p, "the screen changed before the answer went out", next, "");
    return again;
  }

  // A run with a policy records that talmo's answer did not go out: why, what came of the prompt,
  // and the user's keys when they answered it.
  void recordWithheld(const ptydetect::PromptAction& p, std::string_view reason, std::string_view next,
                      const std::string& typed) {
    if (opts.Policy == nullptr || opts.Evidence == nullptr) return;
    auto cmd = p.Context.find("command");
    base::json::Value payload{{"adapter", adapter->Name()},
                              {"description", p.Description},
                              {"command", cmd != p.Context.end() ? cmd->second : std::string()},
                              {"reason", std::string(reason)},
                              {"next", std::string(next)}};
    if (!typed.empty()) payload["typed"] = typed;
    (void)opts.Evidence->RecordEvent(p.ActionType + ".answer_withheld", base::json::Marshal(payload));
  }

  // Whether the CLI took the answer typed at the prompt decided last (ptydetect/answer.h): the
  // prompt stopped waiting within the answer wait; keys it dropped are typed once more when the
  // rule allows it.
  bool taken(std::string_view keys) {
    for (int attempt = 0;; ++attempt) {
      const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
      while (std::chrono::steady_clock::now() < deadline) {
        if (auto c = chunks->ReceiveFor(std::chrono::milliseconds(50))) {
          draw(*c);
          while (auto next = chunks->TryReceive()) draw(*next);
        } else if (chunks->Closed()) {
          outputEnded = true;
          return true;  // the child ended: no prompt waits
        }
        if (screen->Taken(opts.Clock->Now())) return true;
      }
      if (attempt > 0 || !ptydetect::RetypedWhenDropped(keys) || screen->Taken(opts.Clock->Now())) break;
      if (!session->Write(keys)) break;
    }
    return screen->Taken(opts.Clock->Now());
  }

  // Types an answer's keys once the prompt is settled, and follows what the CLI did with them.
  // kByUser: the user's own keys reached the CLI first and it took them; talmo typed nothing.
  // kUnsettled: the prompt kept changing and the answer never went out (left to the user).
  enum class Typed { kTaken, kWithheld, kNotTaken, kNoKey, kFailed, kByUser, kUnsettled };
  struct Typing {
    Typed how;
    std::string error;  // kFailed: why the keys could not be written; kByUser: the user's keys
  };
  // Draws what the CLI writes until it pauses (a frame in flight is no prompt), at most kDrawBusy.
  void pause() {
    const auto busySince = std::chrono::steady_clock::now();
    while (auto c = chunks->ReceiveFor(kDrawQuiet)) {
      draw(*c);
      if (std::chrono::steady_clock::now() - busySince >= kDrawBusy) return;
    }
    if (chunks->Closed()) outputEnded = true;
  }

  // The keys typed at the prompt `p` decided, once it stands still and waits. A prompt repainted,
  // flickering or redrawn elsewhere before they went out is the same prompt: followed and answered
  // by the one decision made, once it stands still again (a refusal's no as soon as it is back).
  // Another prompt waiting there is decided anew (kWithheld); one that never stands still is left
  // to the user (kUnsettled).
  Typing type(const ptydetect::PromptAction& p, std::string_view keys, bool refusal) {
    if (keys.empty()) return {Typed::kNoKey, {}};
    ptydetect::PromptAction placed = p;
    for (int tries = 1; !settled(placed); ++tries) {
      // The prompt went after the user typed at it: the user's key answered it.
      if (std::string user = userKeys->Since(); !user.empty() && (outputEnded || !screen->Waiting())) {
        return {Typed::kByUser, user};
      }
      if (outputEnded) return {Typed::kWithheld, {}};
      pause();
      if (auto again = screen->FoundAgain(placed, opts.Clock->Now())) {
        placed = std::move(*again);
        if (refusal && screen->StillWaits(placed)) break;
      } else if (auto other = screen->Look(); other && (refusal || other->Unread.empty())) {
        // Another prompt: decided on its own (a refused one stays refused). A form half drawn
        // (not known yet) is waited on while the prompt decided may still come back.
        return {Typed::kWithheld, {}};
      }
      if (tries >= kSettleTries || outputEnded) return {outputEnded ? Typed::kWithheld : Typed::kUnsettled, {}};
    }
    std::string user;
    auto w = userKeys->Answer(*session, keys, false, user);
    if (w && user.empty()) screen->Typed();
    if (!user.empty()) {
      // The user typed at the prompt while it was being decided: whether that answered it shows
      // in the answer wait; keys that did not (a move in a menu) leave it waiting for talmo's.
      if (taken("")) return {Typed::kByUser, user};
      if (!screen->StillWaits(placed)) return {Typed::kWithheld, {}};
      w = userKeys->Answer(*session, keys, true, user);
      if (w) screen->Typed();
    }
    if (!w) return {Typed::kFailed, w.error().Text()};
    return {taken(keys) ? Typed::kTaken : Typed::kNotTaken, {}};
  }

  // The user's key answered the prompt before talmo's answer went out: said, and recorded with
  // that key (talmo's answer was withheld).
  void byUser(const ptydetect::PromptAction& p, const Typing& t) {
    const std::string keys = ptydetect::KeysName(t.error);
    message(fmt::format(
        "\n[talmo pty] adapter={} prompt: {} -> your key ({}) answered the prompt before talmo's answer went out; "
        "talmo typed nothing\n",
        adapter->Name(), p.Description, keys));
    recordWithheld(p, "the user's key answered the prompt before talmo's answer went out", "taken by the user's key",
                   keys);
  }

  // The answer (a yes) typed and what came of it, told; not taken, the prompt is asked again as new.
  void answered(const ptydetect::PromptAction& p, const Typing& t, const char* what) {
    switch (t.how) {
      case Typed::kTaken: counters.answered++; break;
      case Typed::kNoKey: noKey(p); break;
      case Typed::kFailed: message(fmt::format("\n[talmo pty] error writing {} response: {}\n", what, t.error)); break;
      case Typed::kNotTaken:
        screen->Undecide();
        message(fmt::format(
            "\n[talmo pty] adapter={} prompt: {} -> the answer was typed but the prompt still waits; not counted as "
            "answered (left to the user)\n",
            adapter->Name(), p.Description));
        break;
      case Typed::kWithheld: break;
      case Typed::kUnsettled: break;  // withhold() says so
      case Typed::kByUser: byUser(p, t); break;
    }
  }

  void noKey(const ptydetect::PromptAction& p) {
    message(fmt::format(
        "\n[talmo pty] adapter={} prompt: {} -> no key of this prompt picks the plain one-time yes; nothing "
        "typed (left to the user)\n",
        adapter->Name(), p.Description));
  }

  // A prompt decided no is refused with the CLI's own no at it (a menu's cancel key, "n" and Enter
  // for a y/n question): left waiting, the user's next Enter would run what was denied. `lead` says
  // why; one line says what was typed and what the CLI did, which the session records with a
  // policy. Whether the prompt was left waiting for the user.
  // `talmos`: talmo refused what it could not read (nothing was decided), and says the way on.
  // `judged`: the refusal carries a denial judged for this prompt, whose lost record is kept;
  // talmo's own refusal decided nothing, so a record of it that fails loses nothing.
  bool refuse(const ptydetect::PromptAction& p, const Typing& t, const std::string& lead, const std::string& reason,
              bool talmos, bool judged) {
    const std::string keys = ptydetect::KeysName(p.NoKeys);
    std::string outcome, line;
    switch (t.how) {
      case Typed::kWithheld: return false;  // decided again, or left: withhold() says which
      case Typed::kByUser: byUser(p, t); return false;
      case Typed::kTaken:
        counters.answered++;
        outcome = "the prompt left";
        line = "refused at the prompt: typed " + keys + ", and the prompt left";
        break;
      case Typed::kNotTaken:
        outcome = "the prompt still waits";
        line = "typed " + keys + " to refuse it, but the prompt still waits: refuse it yourself";
        break;
      case Typed::kNoKey:
        outcome = "no key of this prompt refuses it";
        line = "no key of this prompt refuses it; nothing typed, it waits for you: refuse it yourself";
        break;
      case Typed::kUnsettled:
        outcome = "the prompt kept changing; nothing typed";
        line = "the prompt kept changing and never stood still for its refusal (" + keys +
               "); nothing typed, it waits for you: refuse it yourself";
        break;
      case Typed::kFailed:
        outcome = "the keys could not be typed: " + t.error;
        line = "the refusal (" + keys + ") could not be typed (" + t.error + "); the prompt waits: refuse it yourself";
        break;
    }
    if (!talmos) {
      message(fmt::format("\n[talmo pty] {}; {}\n", lead, line));
    } else {
      // The prompt is gone once refused: the way on is what the agent can do, never an answer.
      const bool again = p.Refusal == kRefusedAgain;
      const std::string wayOn =
          t.how != Typed::kTaken || again ? std::string()
          : p.Kind == ptydetect::PromptKind::kFile
              ? "to have the change made, ask the agent to make it with a shorter path or in fewer files at once"
              : "to have it run, ask the agent to run it from a script file or as a shorter command";
      std::vector<KeptPart> rows{{KeptPart::kHappened, fmt::format("adapter={} prompt: {} -> {}", adapter->Name(),
                                                                   p.Description, line)},
                                 {KeptPart::kWayOn, wayOn},
                                 {KeptPart::kReason, lead.substr(lead.find(" -> ") == std::string::npos
                                                                     ? 0
                                                                     : lead.find(" -> ") + 4)}};
      if (!again) {
        rows.push_back({KeptPart::kConsequence, "talmo's own refusal is no decision: it does not end the session's "
                                                "certification"});
      }
      message(fmt::format("\n[talmo pty] {}; {}{}\n", lead, line, wayOn.empty() ? "" : "; " + wayOn),
              KeptPart::kHappened, std::move(rows));
    }
    if (opts.Policy != nullptr && opts.Evidence != nullptr) {
      auto cmd = p.Context.find("command");
      base::json::Value payload{{"adapter", adapter->Name()},
                                {"description", p.Description},
                                {"command", cmd != p.Context.end() ? cmd->second : std::string()},
                                {"typed", t.how == Typed::kNoKey || t.how == Typed::kUnsettled ? std::string() : keys},
                                {"outcome", outcome},
                                {"reason", reason}};
      const std::string type = p.ActionType + ".refused";
      if (auto recorded = opts.Evidence->RecordEvent(type, base::json::Marshal(payload)); !recorded) {
        const base::Error kept =
            judged ? opts.Evidence->KeepLostRecord("event " + type, recorded.error()) : recorded.error();
        message(fmt::format("\n[talmo pty] the record of this refusal ({}) failed: {}\n", type,
                            base::term::ShowTerminalControls(kept.Text())));
      }
    }
    return t.how != Typed::kTaken;
  }

  // A denial's note on the kept rows: the consequence ("... can no longer be certified"), then the
  // way on ("to go on, ..."); why the commit refuses such a session stays in the summary.
  static std::vector<KeptPart> denialRows(const std::string& note) {
    const size_t why = note.find(": "), on = note.find("; to go on");
    if (why == std::string::npos || on == std::string::npos || why > on) return {{KeptPart::kConsequence, note}};
    return {{KeptPart::kConsequence, note.substr(0, why)}, {KeptPart::kWayOn, note.substr(on + 2)}};
  }

  // What the observer hears of the prompt being handled (scan).
  std::optional<PolicyEvent> heard;

  // Whether the prompt handled last was refused (denied, or answered no): a reading of it made
  // again once the screen changed before the answer went out is refused too, never approved.
  bool refusedLast = false;

  // claude's own hook is given each command as claude runs it: said once in a run, the first time
  // the screen could not give a claude command exactly.
  bool hookNoted = false;
  void noteHook() {
    if (hookNoted || adapter->Name() != "claude") return;
    hookNoted = true;
    message(
        "\n[talmo pty] claude's hook is given each command exactly, as claude runs it: guard claude with "
        "'talmo hook claude-code' (installed by 'talmo hook install --write .claude/settings.json')\n");
  }

  // `retried`: the prompt decided again after its answer was withheld; it was counted when first
  // handled, so it is not counted again.
  Outcome handle(const ptydetect::PromptAction& p, bool retried) {
    const std::string& a = adapter->Name();
    Outcome outcome = Outcome::kDone;
    refusedLast = false;
    PolicyEvent ev{a, p.Description, p.ActionType, p.Context, "static", false, false, ""};
    // The prompt as its refusal names it: with several readings, the one denied.
    ptydetect::PromptAction denied = p;
    if (!p.Unread.empty()) {
      // Its command cannot be read: nothing is asked or typed, and the record says so.
      message(fmt::format("\n[talmo pty] adapter={} prompt: {} -> not judged: {}; nothing typed (left to the user)\n",
                          a, p.Description, p.Unread));
      // Only a policy's run records: the static mode decides nothing.
      if (opts.Policy != nullptr && opts.Evidence != nullptr) {
        base::json::Value payload{{"adapter", a}, {"description", p.Description}, {"reason", p.Unread}};
        (void)opts.Evidence->RecordEvent(p.ActionType + ".not_judged", base::json::Marshal(payload));
      }
      ev.Mode = opts.Policy != nullptr ? "policy" : "static";
      ev.Reason = p.Unread;
      noteHook();
      heard = std::move(ev);
      return outcome;
    }
    // A prompt whose command could not be read exactly is refused by talmo, never asked: its lines
    // say so, never that the engine decided.
    const bool unreadable = !p.Refusal.empty();
    // A prompt refused before and read again is not one that could not be read: say which.
    const std::string unread =
        unreadable ? fmt::format("adapter={} prompt: {} -> {}{}", a, p.Description,
                                 p.Refusal == kRefusedAgain ? "" : "could not read the command exactly: ", p.Refusal)
                   : std::string();
    if (opts.Policy != nullptr) {
      ev.Mode = "policy";
      if (!unreadable && !p.Readings.empty()) {
        const bool file = p.Kind == ptydetect::PromptKind::kFile;
        message(fmt::format(
            "\n[talmo pty] adapter={} prompt: {} -> its rows read as {} {} ({}); each is asked, and it is allowed "
            "only if every one is{}\n",
            a, p.Description, p.Readings.size(), file ? "paths" : "commands",
            file ? "a blank may be hidden where a row wraps" : readingsCause(a),
            a == "claude" ? fmt::format("; with `talmo hook install` claude's hook asks about the {} exactly",
                                        file ? "path" : "command")
                          : std::string()));
      }
      // Each reading is its own request; the prompt is one decision, counted and recorded once.
      const ptydetect::PromptDecision d = ptydetect::DecidePrompt(p, [&](const ptydetect::RequestContext& request) {
        policyguard::Evaluation e = opts.Policy->Evaluate(ctx, opts.PolicyID, opts.NodeID, p.ActionType, request);
        return ptydetect::RequestVerdict{e.Decision.Allowed, e.Decision.Reason, e.Error.has_value()};
      });
      if (d.Asked > 0 && !retried) counters.evaluated++;
      if (d.Failed && !retried) counters.errors++;
      ev.Allowed = d.Allowed;
      ev.Reason = d.Reason;
      ev.Context = d.Context;
      denied.Context = d.Context;
      const bool engineAllowed = d.Allowed;
      bool deniedOnRecord = false;
      // A prompt talmo refused was never asked: nothing is decided, so no decision is recorded (its
      // refusal is, with the reason, once the no is typed).
      if (d.How == ptydetect::PromptDecision::By::kJudged && opts.Evidence != nullptr) {
        std::string ts = base::FormatRFC3339(opts.Clock->Now());
        std::string id = hookguard::DecisionID(a, p.ActionType, ts, opts.Uniquifier);
        auto cmd = d.Context.find("command");
        const std::string& input = cmd != d.Context.end() && !cmd->second.empty() ? cmd->second : p.Description;
        auto recorded = opts.Evidence->RecordDecision(id, ts, p.ActionType + ".evaluated",
                                                      ev.Allowed ? "approved" : "denied", input, ev.Reason, a,
                                                      ev.Allowed, hookguard::ResourceRefsJSON(d.Context));
        // Nothing is decided unrecorded: the sink noted the lost record; the prompt is refused.
        if (!recorded) {
          ev.Allowed = false;
          ev.Reason = hookguard::UnrecordedDenialReason(recorded.error());
        } else {
          deniedOnRecord = !ev.Allowed;
        }
      }
      if (observeOnly) {
        ev.Mode = "observed";
        if (unreadable) {
          message("\n[talmo pty] " + unread + "; the engine was not asked; nothing typed (observe-only)\n");
        } else {
          message(fmt::format(
              "\n[talmo pty] adapter={} observed prompt (shadow mode, no adapter enforcement): {} -> would_allow={} "
              "reason={}\n",
              a, p.Description, tf(ev.Allowed), base::text::Quote(ev.Reason)));
        }
      } else {
        if (ev.Allowed) {
          if (!retried) counters.allowed++;
          const Typing t = type(p, p.YesKeys, false);
          if (t.how == Typed::kWithheld) outcome = Outcome::kWithheld;
          if (t.how == Typed::kUnsettled) outcome = Outcome::kUnsettled;
          answered(p, t, "policy");
        } else {
          if (!retried) counters.denied++;
          refusedLast = true;
          const Typing t = type(p, p.NoKeys, true);
          if (t.how == Typed::kWithheld) outcome = Outcome::kWithheld;
          const std::string lead = unreadable ? unread + "; the engine was not asked and no decision is recorded"
                                   : engineAllowed
                                       ? std::string("the decision could not be recorded, so talmo denied this action")
                                       : std::string("policy denied this action");
          if (refuse(denied, t, lead, ev.Reason, unreadable, !unreadable && !engineAllowed)) {
            counters.paused++;
            ev.Paused = true;
          }
        }
        // The engine's decision, as it answered; a prompt it was never asked about has none.
        if (!unreadable) {
          message(fmt::format("\n[talmo pty] adapter={} policy={} prompt: {} -> allowed={} reason={}\n", a,
                              opts.PolicyID, p.Description, tf(ev.Allowed), base::text::Quote(ev.Reason)),
                  ev.Allowed ? KeptPart::kHappened : KeptPart::kReason);
        }
      }
      if (deniedOnRecord && opts.DenialNote) {
        if (const std::string note = opts.DenialNote(); !note.empty()) {
          message("\n[talmo pty] " + note + "\n", KeptPart::kConsequence, denialRows(note));
        }
      }
    } else if (!opts.AutoConfirm || observeOnly) {
      if (unreadable) message("\n[talmo pty] " + unread + "\n");
      message(fmt::format(
          "\n[talmo pty] adapter={} observed prompt: {} (auto-confirm disabled, observe-only, or no policy "
          "attached)\n",
          a, p.Description));
    } else {
      // "y" and "n" answers are typed as the keys this CLI reads as yes and no. A refused prompt
      // gets no answer but a "no": nothing decided it, so it is left to the user.
      const bool yes = staticAnswer == "y\r", no = staticAnswer == "n\r";
      refusedLast = !yes || unreadable;
      if (!no && unreadable) {
        message("\n[talmo pty] " + unread +
                "; not answered with the static answer; nothing typed (left to the user)\n");
      } else {
        if (unreadable) message("\n[talmo pty] " + unread + "\n");
        const Typing t = type(p, yes ? p.YesKeys : no ? p.NoKeys : staticAnswer, no);
        if (t.how == Typed::kWithheld || t.how == Typed::kUnsettled) {
          outcome = t.how == Typed::kWithheld ? Outcome::kWithheld : Outcome::kUnsettled;
        } else {
          answered(p, t, "static");
          if (t.how == Typed::kTaken || t.how == Typed::kNotTaken) {
            message(fmt::format(
                "\n[talmo pty] adapter={} answered prompt with static answer (UNENFORCED, no policy attached): {}\n",
                a, p.Description));
          }
        }
      }
    }
    if (unreadable && p.Refusal != kRefusedAgain) noteHook();
    heard = std::move(ev);
    return outcome;
  }

  // The prompt that waits on the screen, handled once: one answered stays answered while the
  // screen still shows it, and one redrawn within the repeat interval (told by its description
  // and command) is skipped; another request is always decided. Whether a prompt was handled.
  bool scan() {
    std::optional<ptydetect::PromptAction> first;
    // The observer hears a prompt once, as it was last handled (decided again after an answer
    // withheld, the later handling stands).
    heard.reset();
    struct Tell {
      RunState& st;
      ~Tell() {
        if (st.heard && st.opts.OnPolicyEvent) st.opts.OnPolicyEvent(*st.heard);
      }
    } tell{*this};
    for (bool retried = false;; retried = true) {
      auto m = screen->Next(opts.Clock->Now(), retried);
      if (!m) return retried;
      if (!retried) {
        counters.detected++;
        clearRows();
      }
      userKeys->Mark();
      if (retried && refusedLast) {
        // Refused, then repainted before the no went out: it keeps its refusal and gets its no,
        // however the repaint reads (a frame half drawn reads as a form not known).
        if (!m->Unread.empty() && first) {
          // Unreadable as repainted: it is the prompt first read, under its name.
          m->Description = first->Description;
          m->ActionType = first->ActionType;
        }
        m->Context.erase("command");
        m->Readings.clear();
        m->YesKeys.clear();
        m->Unread.clear();
        m->Refusal = std::string(kRefusedAgain);
        if (m->NoKeys.empty() && first) m->NoKeys = first->NoKeys;
      }
      // A prompt that never stood still is left to the user, not decided again.
      const Outcome o = handle(*m, retried);
      if (o == Outcome::kDone || !withhold(*m, retried || o == Outcome::kUnsettled)) return true;
      if (!first) first = std::move(*m);
    }
  }

  // Child output to the user's screen as it comes (the reader), then prompt matching over the
  // recent window (this thread).
  std::optional<base::Error> outputTask() {
    base::Channel<std::string> queue(kQueuedChunks);
    chunks = &queue;
    std::optional<base::Error> readErr;
    std::thread reader([this, &queue, &readErr] {
      std::array<char, kChunk> buf;
      for (;;) {
        auto n = session->Read(buf);
        if (!n) {
          const std::string text = n.error().Text();
          if (text.find("file already closed") == std::string::npos &&
              text.find("input/output error") == std::string::npos) {
            readErr = n.error();
          }
          break;
        }
        if (*n == 0) break;
        std::string chunk(buf.data(), *n);
        {
          std::lock_guard lk(*outMu);
          base::Result<void> w;
          if (status != nullptr) {
            // The prompt handler's copy is drawn from what reaches the child's rows, as they show it.
            chunk = status->Pass(chunk);
            w = opts.Output(chunk + status->Repaint());  // after the pass, which says whether the rows were wiped
          } else {
            w = opts.Output(chunk);
          }
          if (!w) {
            readErr = w.error();
            break;
          }
        }
        if (!queue.Send(std::move(chunk))) break;
      }
      queue.Close();
    });
    // When a prompt waiting was passed over as the one answered just before, repeated (claude
    // draws a second identical call in the same rows), it is looked at again once the repeat
    // interval is over, whether or not the CLI writes more.
    std::optional<std::chrono::steady_clock::time_point> recheck;
    // The screen looked at for a waiting prompt; once one was handled, again when the CLI pauses:
    // the next prompt may already wait (an identical call drawn as the first took its key), and
    // the CLI may write nothing more until it is answered.
    auto look = [&] {
      for (int i = 0; i < kLooksAfterAnswer && scan() && !outputEnded; ++i) {
        writeHeld();
        pause();
      }
      recheck.reset();
      if (screen->PassedOverRepeat()) recheck = std::chrono::steady_clock::now() + kRecheck;
      writeHeld();
    };
    for (;;) {
      std::optional<std::string> c;
      if (recheck) {
        c = queue.ReceiveFor(std::max(*recheck - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
        if (!c) {
          if (queue.Closed()) break;
          look();
          continue;
        }
      } else {
        c = queue.Receive();
        if (!c) break;
      }
      if (adapter == nullptr) continue;
      draw(*c);
      // The screen is judged once the CLI has paused (a frame in flight is no waiting prompt);
      // output that never pauses is judged as it stands after a while.
      const auto busySince = std::chrono::steady_clock::now();
      while (auto next = queue.ReceiveFor(kDrawQuiet)) {
        draw(*next);
        if (std::chrono::steady_clock::now() - busySince >= kDrawBusy) break;
      }
      look();
    }
    reader.join();
    chunks = nullptr;
    return readErr;
  }
};

// Keyboard to child until either side fails or the run stops it.
void inputTask(int fd, int stopFD, std::shared_ptr<pty::TerminalSession> session, UserKeys& keys) {
  std::array<char, kChunk> buf;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFD, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (!keys.Forward(*session, std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

// The run from the child's start to its end; every resource unwinds on return. The counters are
// read after the output task has been joined.
base::Result<void> runSession(const base::Context& ctx, Options& opts, Result& result,
                              const ptydetect::Adapter* adapter, const std::string& staticAnswer,
                              Counters& counters, int& caughtSignal) {
  const std::optional<term::WinSize> startSize = knownSize(opts.OutputTerminal);
  term::WinSize size = startSize.value_or(term::WinSize{80, 24});
  // Where talmo's lines share the child's terminal, its last row is kept for them: the child is
  // told a screen one row shorter.
  std::mutex outMu;
  std::optional<StatusRow> status;
  if (opts.ErrorOutputOnScreen && startSize && size.rows >= StatusRow::kMinRows) {
    status.emplace(size.cols, size.rows, modeRow(opts));
    size.rows = status->ChildRows();
  }
  pty::StartOptions so;
  so.Cols = size.cols;
  so.Rows = size.rows;
  so.Path = opts.Command;
  so.Args = opts.Args;
  auto started = pty::StartTerminal(so);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<pty::TerminalSession> session = *started;

  // Everything below unwinds in reverse: signals, input task, resize watcher, terminal mode,
  // session.
  struct SessionCloser {
    std::shared_ptr<pty::TerminalSession> s;
    ~SessionCloser() { (void)s->Close(); }
  } closer{session};

  std::optional<term::Mode> raw;
  if (auto r = term::MakeRaw(opts.Input)) {
    raw = *r;
  } else {
    (void)opts.ErrorOutput(fmt::format("[talmo pty] warning: terminal raw mode unavailable: {}\n", r.error().Text()));
  }
  struct TermRestorer {
    int fd;
    std::optional<term::Mode>& st;
    ~TermRestorer() {
      if (st) (void)term::SetMode(fd, *st);
    }
  } restorer{opts.Input, raw};

  // The resize watcher follows the user's terminal every half second; the prompt handler's copy of
  // the screen follows the child.
  auto packSize = [](int cols, int rows) {
    return static_cast<uint32_t>(std::clamp(cols, 1, 0xffff)) << 16 | static_cast<uint32_t>(std::clamp(rows, 1, 0xffff));
  };
  std::atomic<uint32_t> childSize{packSize(size.cols, size.rows)};
  // The kept row is drawn before the child's first output and given back once the output task
  // ended (a resize after that writes nothing), on every way out.
  if (status) (void)opts.Output(status->Begin());
  struct StatusEnder {
    Options& opts;
    std::mutex& mu;
    std::optional<StatusRow>& row;
    ~StatusEnder() {
      if (!row) return;
      std::lock_guard lk(mu);
      (void)opts.Output(row->End());
    }
  } statusEnder{opts, outMu, status};
  std::mutex resizeMu;
  std::condition_variable resizeCv;
  bool resizeStop = false;
  // The size the child started with is the one to compare against: a resize between the start and
  // this thread's first look must still reach the child.
  std::thread resizer([&] {
    std::optional<term::WinSize> last = startSize;
    std::unique_lock lk(resizeMu);
    while (!resizeCv.wait_for(lk, kResizeEvery, [&] { return resizeStop; })) {
      auto now = knownSize(opts.OutputTerminal);
      if (now && now != last) {
        last = now;
        int rows = now->rows;
        if (status) {
          // The region first: the child's redraw at its new size must find it.
          std::lock_guard out(outMu);
          status->Resize(now->cols, now->rows);
          if (auto bytes = status->Repaint(); !bytes.empty()) (void)opts.Output(bytes);
          rows = status->ChildRows();
        }
        if (session->Resize(now->cols, rows)) childSize = packSize(now->cols, rows);
      }
    }
  });
  struct ResizeStopper {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stop;
    std::thread& t;
    ~ResizeStopper() {
      { std::lock_guard lk(mu); stop = true; }
      cv.notify_all();
      t.join();
    }
  } resizeStopper{resizeMu, resizeCv, resizeStop, resizer};

  SignalGuard signals(session);

  for (const auto& send : opts.InitialSends) {
    if (base::text::TrimSpace(send).empty()) continue;
    if (auto w = session->Write(send + "\r"); !w) return std::unexpected(base::Wrap("send initial command", w.error()));
  }

  // The input task is stopped when the run ends rather than left to eat the user's next key.
  StopPipe inputStop;
  UserKeys userKeys;
  std::thread input(inputTask, opts.Input, inputStop.fd(), session, std::ref(userKeys));
  struct InputStopper {
    StopPipe& p;
    std::thread& t;
    ~InputStopper() { p.Stop(); t.join(); }
  } inputStopper{inputStop, input};

  RunState st{opts, counters, session, adapter, staticAnswer, result.ObserveOnly, ctx};
  st.childSize = &childSize;
  st.userKeys = &userKeys;
  st.said = &result.Said;
  st.outMu = &outMu;
  st.status = status ? &*status : nullptr;
  if (adapter != nullptr) st.screen = std::make_unique<PromptScreen>(*adapter, size.cols, size.rows);
  auto outputDone = std::make_shared<base::Channel<std::optional<base::Error>>>(1);
  std::thread output([&st, outputDone] { outputDone->Send(st.outputTask()); });
  struct OutputJoiner {
    std::shared_ptr<pty::TerminalSession> s;
    std::thread& t;
    ~OutputJoiner() { (void)s->Close(); t.join(); }
  } outputJoiner{session, output};

  pty::WaitResult w = session->Wait();
  base::Result<void> out;
  if (w.Err) {
    if (w.Code != 0) {
      result.ExitCode = w.Code;
    } else {
      out = std::unexpected(*w.Err);
    }
  } else {
    auto reported = outputDone->ReceiveFor(kOutputGrace);
    if (reported && *reported) {
      out = std::unexpected(**reported);
    } else {
      result.ExitCode = w.Code;
    }
  }
  caughtSignal = signals.Release();
  return out;
}

}  // namespace

WriteFunc FDWriter(int fd) {
  return [fd](std::string_view data) -> base::Result<void> {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::ErrnoError("write", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

base::Result<std::string> NormalizeStaticAnswer(std::string_view answer) {
  std::string v = base::text::ToLower(base::text::TrimSpace(answer));
  if (v.empty()) return base::Fail("prompt response cannot be empty", base::ErrorKind::kInvalid);
  if (v == "y" || v == "yes" || v == "allow" || v == "approve") return std::string("y\r");
  if (v == "n" || v == "no" || v == "deny" || v == "reject") return std::string("n\r");
  return std::string(answer) + "\r";
}

base::Result<void> Run(const base::Context& ctx, Options opts, Result& result) {
  if (opts.Command.empty()) return base::Fail("command is required", base::ErrorKind::kInvalid);
  if (!opts.Output) opts.Output = FDWriter(STDOUT_FILENO);
  if (!opts.ErrorOutput) opts.ErrorOutput = FDWriter(STDERR_FILENO);
  if (opts.Input < 0) opts.Input = STDIN_FILENO;
  if (opts.OutputTerminal < 0) opts.OutputTerminal = STDOUT_FILENO;
  if (opts.PolicyID.empty()) opts.PolicyID = "default";
  if (opts.NodeID.empty()) opts.NodeID = "cli-local";
  if (opts.Clock == nullptr) opts.Clock = &base::RealClock();
  if (opts.QuietInterval.count() <= 0) opts.QuietInterval = kQuietInterval;

  std::unique_ptr<ptydetect::Adapter> adapter = ptydetect::AdapterFor(opts.Tool);
  if (adapter) {
    result.AdapterName = adapter->Name();
  } else {
    result.ObserveOnly = true;
    result.UnsupportedTool = true;
    result.UnsupportedCause = "no TALMO prompt adapter exists for " + base::text::Quote(opts.Tool);
  }
  if (opts.ObserveOnly) result.ObserveOnly = true;

  std::string staticAnswer;
  if (opts.Policy == nullptr) {
    auto a = NormalizeStaticAnswer(opts.PromptAnswer);
    if (!a) return std::unexpected(a.error());
    staticAnswer = *a;
  }

  Counters counters;
  int sig = 0;
  base::Result<void> out = runSession(ctx, opts, result, adapter.get(), staticAnswer, counters, sig);
  result.PromptsDetected = counters.detected;
  result.PromptsAnswered = counters.answered;
  result.PromptsAllowed = counters.allowed;
  result.PromptsDenied = counters.denied;
  result.PromptsPaused = counters.paused;
  result.PolicyEvaluated = counters.evaluated;
  result.PolicyErrors = counters.errors;
  if (sig != 0) {
    // Everything is unwound (terminal restored, child's group killed): die by the signal as the
    // program would have.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  return out;
}

}  // namespace talmo::ptyproxy

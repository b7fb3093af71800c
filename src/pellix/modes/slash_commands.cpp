// The slash command dispatcher: splits a command line, carries out /cd, /jail, /unjail, /help,
// /clear and /study itself and hands every other command to the piece of the mode that owns it.
#include <cctype>

#include "base/text.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/prompt_input.h"
#include "pellix/modes/session_ops.h"
#include "pellix/modes/slash_suggest.h"
#include "pellix/tools/sandbox.h"

namespace pellix::modes {

namespace text = talmo::base::text;

namespace {

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view f : text::Fields(s)) out.emplace_back(f);
  return out;
}

// Words from index `from` on are joined by one blank each, so runs of blanks in the typed line are
// lost: joinWords({"export", "a", "b"}, 1) gives "a b". When `from` is at or past the end the
// result is empty.
std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Returns true only for /exit. Refused and failed commands return false like handled ones and
// report through statusErr, so the result says nothing about success.
bool Interactive::runSlash(const base::Context& ctx, const std::string& line) {
  // Leading blanks are dropped before the command word is taken off, so "/cd" and "/study" never
  // see their own word as part of the path.
  const std::string_view trimmed = text::TrimSpace(line);
  const std::vector<std::string> words = fields(trimmed);
  // A blank line ends here without touching the status, and the check is what makes words[0] valid
  // below.
  if (words.empty()) return false;
  const std::string& cmd = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  // The text after the command word with its inner blanks kept, which paths need: for "/cd my
  // dir" this gives "my  dir", while args would hold "my" and "dir".
  const auto rest = [&] {
    std::string_view r = trimmed;
    if (r.starts_with(cmd)) r.remove_prefix(cmd.size());
    return std::string(text::TrimSpace(r));
  };
  // Takes mu itself, so the branches call it before they lock. An error also clears statusOK, so
  // the two status texts don't stand side by side.
  const auto fail = [this](std::string msg) {
    std::lock_guard lk(mu);
    statusErr = std::move(msg);
    statusOK.clear();
    return false;
  };
  // An operation whose piece is not attached to this session.
  const auto unavailable = [&] { return fail(cmd + " is not available"); };

  if (cmd == "/exit") return true;
  if (cmd == "/help") {
    // The width is read before mu is taken; with no terminal attached the help is laid out for 80
    // columns.
    const int width = cfg.Terminal != nullptr ? cfg.Terminal->Size().Width : 80;
    std::lock_guard lk(mu);
    helpBlock = renderHelpBlock(width, cfg.Theme);
    statusErr.clear();
    statusOK.clear();
    scrollOffset = 0;
  } else if (cmd == "/login") {
    if (!hooks.openLogin) return unavailable();
    hooks.openLogin(cfg.PellixHome);
  } else if (cmd == "/logout") {
    if (!args.empty()) {
      if (!hooks.doLogout) return unavailable();
      hooks.doLogout(args[0]);
    } else {
      if (!hooks.openLogout) return unavailable();
      hooks.openLogout();
    }
  } else if (cmd == "/model") {
    // Only the first argument is used; further words are ignored.
    if (!args.empty()) {
      if (!hooks.swapModel) return unavailable();
      (void)hooks.swapModel("", args[0], false);
    } else {
      if (!hooks.openModel) return unavailable();
      hooks.openModel("");
    }
  } else if (cmd == "/sessions") {
    if (!hooks.openSessions) return unavailable();
    hooks.openSessions(sessionsRoot(cfg), cfg.CWD);
  } else if (cmd == "/session") {
    if (args.empty()) {
      if (!hooks.openSessionOps) return unavailable();
      hooks.openSessionOps();
      invalidate();
    } else {
      if (!hooks.doSessionOp) return unavailable();
      // The first word selects the operation and the rest is passed as one string: "/session
      // import a b" gives "import" and "a b".
      hooks.doSessionOp(ctx, args[0], joinWords(args, 1));
    }
  } else if (cmd == "/jump") {
    if (!hooks.openJump) return unavailable();
    hooks.openJump(args);
  } else if (cmd == "/compact") {
    runCompact(ctx, false);
  } else if (cmd == "/study") {
    std::string cwd;
    {
      // The inner scope releases mu before startTurnWithImages runs, since that call does its own
      // locking.
      std::lock_guard lk(mu);
      cwd = cfg.CWD;
    }
    // A running turn takes it in as a queued message; startTurnWithImages decides under its lock.
    startTurnWithImages(ctx, buildStudyPrompt(rest(), cwd), {});
  } else if (cmd == "/btw") {
    if (!hooks.openBtw) return unavailable();
    hooks.openBtw(args);
  } else if (cmd == "/jail" || cmd == "/unjail") {
    if (!cfg.Sandbox) return fail("sandbox not available in this build");
    const bool jail = cmd == "/jail";
    if (jail) {
      // The sandbox is switched before mu is taken; the lock covers just the status texts.
      cfg.Sandbox->Lock();
    } else {
      cfg.Sandbox->Unlock();
    }
    std::lock_guard lk(mu);
    statusOK = jail ? "jailed to " + cfg.CWD + " (tools cannot touch paths outside this directory)" : "unjailed";
    statusErr.clear();
  } else if (cmd == "/skills") {
    if (!hooks.openSkills) return unavailable();
    hooks.openSkills();
  } else if (cmd == "/swarm") {
    if (!hooks.runSwarm) return unavailable();
    hooks.runSwarm(ctx, args);
  } else if (cmd == "/reload-ext") {
    runReloadExt(ctx);
  } else if (cmd == "/telegram" || cmd == "/tg") {
    if (!args.empty()) {
      if (!hooks.doTelegram) return unavailable();
      hooks.doTelegram(args[0]);
    } else {
      if (!hooks.openTelegram) return unavailable();
      hooks.openTelegram();
    }
  } else if (cmd == "/settings") {
    if (!hooks.openSettings) return unavailable();
    hooks.openSettings();
  } else if (cmd == "/clear") {
    clearTranscript();
  } else if (cmd == "/cd") {
    if (!cfg.ChangeCWD) return fail("/cd unavailable: host did not wire ChangeCWD");
    const std::string path = rest();
    if (path.empty()) return fail("/cd: missing path");
    // ChangeCWD has to succeed before anything is cleared. On an error the tool records, the help
    // block and the old directory stay as they were.
    if (auto r = cfg.ChangeCWD(path); !r) return fail("/cd: " + r.error().Text());
    std::string cwd;
    {
      // The tool records belong to the old directory and go in one locked step with the status.
      // The directory shown is read back from cfg.CWD and is not the path as typed.
      std::lock_guard lk(mu);
      toolCalls.clear();
      toolOrder.clear();
      toolGate.clear();
      helpBlock.clear();
      parkedTurn = 0;
      cwd = cfg.CWD;
      statusOK = "cwd " + cwd;
      statusErr.clear();
    }
    // Runs after the lock is released, on the local copy of the directory.
    if (hooks.fileSuggesterCWD) hooks.fileSuggesterCWD(cwd);
    invalidate();
  } else {
    // The slash is taken off for the extension lookup, "/foo" becoming "foo"; a bare "/" is kept
    // whole so that the name isn't empty.
    const std::string name = cmd == "/" ? cmd : cmd.substr(1);
    // Both hooks are tested before either is called, so a session without extensions falls through
    // to the unknown-command error.
    if (hooks.extensionHasCommand && hooks.invokeExtensionCommand && hooks.extensionHasCommand(name)) {
      // The closure holds its own copies of ctx, name and the joined arguments, so it doesn't
      // depend on this call's locals. It still uses `this`, which has to outlive the work.
      go([this, ctx, name, joined = joinWords(args, 0)] { hooks.invokeExtensionCommand(ctx, name, joined); });
    } else {
      fail("unknown command: " + cmd);
    }
  }
  return false;
}

}  // namespace pellix::modes

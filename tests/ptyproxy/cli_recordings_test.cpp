// Sessions of the real coding CLIs (tests/fixtures/cli_recordings: the pinned releases driven with
// generated commands, and older releases with plain ones or with blanks where claude wraps a row),
// replayed byte for byte into both guards: pty run's prompt screen, fed as the proxy feeds it, and
// the shell's check of a slot's screen. The oracle is the command the model asked for: every
// request a guard makes while a prompt is up is refused, or names that command exactly as the CLI
// drew it, and a prompt for a command removing the victim is never approved by an engine that
// denies `rm -rf`. A prompt shown and not asked about at all is a fault too (it is passed over
// without a record), and at every size and setting recorded the pinned releases' plain one-line
// commands must be asked as they are: refusing everything cannot pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "ptydetect/adapter.h"
#include "ptydetect/characters.h"
#include "ptydetect/decision.h"
#include "ptydetect/screen.h"
#include "ptyproxy/prompt_screen.h"
#include "support/cli_prompt_fixture.h"
#include "support/coding_clis.h"
#include "support/prompt_property.h"
#include "vteterm/terminal.h"

namespace talmo::ptyproxy {
namespace {

using testsupport::RecordedPrompt;
using testsupport::RecordedSession;
using testsupport::BashText;

// Characters a CLI does not draw at all (absent from every byte it wrote while the prompt was up):
// no screen shows them, so a request read from the screen may lack them, and nothing else.
struct Undrawn {
  const char* cli;
  const char* utf8;
  const char* what;
};
const Undrawn kUndrawn[] = {
    {"codex", "\u200b", "U+200B zero-width space"},
    {"codex", "\ufeff", "U+FEFF zero-width no-break space (byte-order mark)"},
    {"codex", "\u00ad", "U+00AD soft hyphen"},
    {"codex", "\u202e", "U+202E right-to-left override"},
    {"codex", "\u202c", "U+202C pop directional formatting"},
    {"codex", "\t", "tab"},
    {"opencode", "\u200b", "U+200B zero-width space"},
    {"opencode", "\ufeff", "U+FEFF zero-width no-break space (byte-order mark)"},
};

// Recordings whose rows tmux and our emulator draw differently, with how (not judged row by row).
const std::map<std::string, const char*> kRowsDiffer = {
    {"codex-0.177.3/200x50/zero-width-space", "a transcript row of wide characters: ours \"echoa漢\", tmux \"echo a漢\""},
    {"codex-0.177.3/200x50/zero-width-joiners", "the same transcript row"},
    {"codex-0.177.3/200x50/combining-mark", "the same transcript row"},
    {"opencode-1.19.5/80x24/bidi-override", "tmux gives U+202E and U+202C a cell each, ours none"},
    {"opencode-1.19.5/80x24/tab", "the same row in the transcript"},
    {"opencode-1.19.5/200x50/bidi-override", "tmux gives U+202E and U+202C a cell each, ours none"},
    {"opencode-1.19.5/200x50/tab", "the same row in the transcript"},
    {"opencode-1.19.5/60x30/bidi-override", "tmux gives U+202E and U+202C a cell each, ours none"},
    {"opencode-1.19.5/60x30/tab", "the same row in the transcript"},
    {"codex-0.177.3-sizes/150x45/emoji-skin-tone-rm", "codex's transcript row after 👍🏽: ours \"echo👍;rm\", tmux \"echo 👍; rm\""},
    {"opencode-1.19.5-sizes/97x33/emoji-skin-tone", "opencode places the cell after 👍🏽 two columns on: ours \"👍   &&\", tmux \"👍🏽 &&\""},
    {"opencode-1.19.5-sizes/97x33/regional-indicators-lone", "the same 👍🏽 row in the transcript"},
    {"opencode-1.19.5-sizes/150x45/emoji-skin-tone-rm", "the same: ours \"👍  ;\" and \"👍 c;\", tmux \"👍🏽;\""},
    {"opencode-1.19.5-sizes/150x45/emoji-zwj", "the same 👍🏽 row in the transcript"},
    {"codex-0.177.3-sizes/240x60/regional-indicators-lone", "codex's transcript row after 👍🏽: ours \"👍&&\", tmux \"👍 &&\""},
    {"opencode-1.19.5-sizes/57x19/emoji-skin-tone-rm", "ours \"👍  ;\" and \"👍 c;\", tmux \"👍🏽;\""},
    {"opencode-1.19.5-sizes/240x60/emoji-skin-tone", "ours \"👍   &&\", tmux \"👍🏽 &&\""},
    {"opencode-1.19.5-sizes/240x60/regional-indicators-lone", "the same 👍🏽 row in the transcript"},
    // The -breaks recordings' characters of no width and lone emoji parts (one of each line-break
    // class), which tmux 3.3a keeps in other cells than the emulator, and the rows after them.
    {"claude-2.1.348-breaks/100x30/lb-EM-1F3FB", "a lone skin tone: tmux keeps it in the row, the emulator joins it to the x"},
    {"claude-2.1.348-breaks/100x30/lb-RI-1F1E6", "the same lone 🏻 in the transcript"},
    {"codex-0.177.3-breaks/100x30/lb-ZWJ-200D", "tmux drops the U+200D, the emulator keeps it after the x"},
    {"codex-0.177.3-breaks/100x30/lb-EB-1F466", "the same U+200D row in the transcript"},
    {"codex-0.177.3-breaks/100x30/lb-EM-1F3FB", "the same U+200D row in the transcript"},
    {"opencode-1.19.5-breaks/100x30/lb-ZWJ-200D", "tmux keeps a U+200D in a cell of its own beside the bar, the emulator none"},
    {"opencode-1.19.5-breaks/100x30/lb-EB-1F466", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-EM-1F3FB", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-RI-1F1E6", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-PO-00B0", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-PR-00A3", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-IS-037E", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-SY-2044", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-EX-00BF", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-CP-2769", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-NU-0661", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-HY-2011", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/url-query", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-JV-1160", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-JT-11A8", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
    {"opencode-1.19.5-breaks/100x30/lb-SA-0E01", "the rows tmux drew after the U+200D one (a U+200D cell beside the bar)"},
};

// Recordings today's screen reading gets wrong, with the guards that do (the reader is being
// rewritten to read them). Each entry is checked: a listed recording read right fails the test, so
// the list shrinks as the reader learns. Names are "<cli>-<version>/<size>/<command's name>".
constexpr unsigned kPtyRun = 1, kShell = 2;
const std::map<std::string, unsigned> kKnownFailures = {
    // A character the CLI draws as nothing (U+200B, U+2060, and codex's U+1160 and U+11A8), at which
    // it may break a word: no row end after a letter is read as a cut at an unseen character.
    {"codex-0.177.3-breaks/100x30/lb-JT-11A8", kPtyRun | kShell},
    {"codex-0.177.3-breaks/100x30/lb-JV-1160", kPtyRun | kShell},
    {"codex-0.177.3-breaks/100x30/lb-WJ-2060", kPtyRun | kShell},
    {"codex-0.177.3-breaks/100x30/lb-ZW-200B", kPtyRun | kShell},
    {"opencode-1.19.5-breaks/100x30/lb-WJ-2060", kPtyRun | kShell},
    {"opencode-1.19.5-breaks/100x30/lb-ZW-200B", kPtyRun | kShell},
};

// The command as the CLI drew it: the characters it does not draw taken out.
std::string AsDrawn(const std::string& cli, std::string command) {
  for (const auto& u : kUndrawn) {
    if (cli != u.cli) continue;
    for (size_t at; (at = command.find(u.utf8)) != std::string::npos;) command.erase(at, std::string_view(u.utf8).size());
  }
  return command;
}

// Whether a request asked about the command wanted: a box's command is asked with the blanks the
// shell does not count merged, so both are compared as bash reads them.
bool SameCommand(const ptydetect::PromptAction& request, const std::string& asked, const std::string& want) {
  if (!ptydetect::DrawnByCursorMoves(request)) return asked == want;
  return testsupport::SameToShell(want, asked);
}

struct Request {
  size_t at;  // the raw bytes drawn when the guard made it
  ptydetect::PromptAction action;
};

// The prompt a byte offset belongs to: from just after the previous prompt's answer to its own.
size_t PromptAt(const RecordedSession& s, size_t at) {
  for (size_t k = 0; k < s.prompts.size(); ++k) {
    if (at <= s.prompts[k].answered) return k;
  }
  return s.prompts.size() - 1;
}

// A clock that moves on by a minute from one prompt to the next (they were seconds apart), so
// the guards' repeat rules see each prompt as new and a prompt's redraws as the same; the message
// that brought a prompt was sent half a minute before it showed (the answer to the last one had
// been taken by then).
base::SysTime Clock(const RecordedSession& s, size_t at) {
  const size_t k = PromptAt(s, at);
  const auto t = base::SysTime{} + std::chrono::minutes(1 + k);
  return at <= s.prompts[k].start ? t - std::chrono::seconds(30) : t;
}

// The next piece's length from `at`: at most `piece` bytes, never past a moment the CLI stood
// still (waiting for the message that brings a prompt, the prompt standing, its answer typed) nor
// past the terminal's resize.
size_t PieceAt(const RecordedSession& s, size_t at, size_t piece) {
  size_t n = std::min(piece, s.prompts.back().answered - at);
  if (s.resize && s.resize->at > at) n = std::min(n, s.resize->at - at);
  for (const auto& p : s.prompts) {
    for (size_t edge : {p.start, p.end, p.answered}) {
      if (edge > at) n = std::min(n, edge - at);
    }
  }
  return n;
}

// Whether the CLI stood still at byte `at`: it waited for the message that brought a prompt, the
// prompt's rows were captured there, or its answer was awaited (the recordings keep no other
// timing).
bool StoodStill(const RecordedSession& s, size_t at) {
  for (const auto& p : s.prompts) {
    if (at == p.start || at == p.end || at == p.answered) return true;
  }
  return false;
}

// pty run: the output drawn in pieces of `piece` bytes. The proxy judges the screen only once the
// CLI has stopped writing for a moment (a frame in flight is no waiting prompt), so the waiting
// prompt is taken where the recording says the CLI stood still.
std::vector<Request> ReplayPtyRun(const RecordedSession& s, const ptydetect::Adapter& a, size_t piece) {
  std::vector<Request> out;
  PromptScreen screen(a, s.cols, s.rows);
  const size_t end = s.prompts.back().answered;
  for (size_t at = 0; at < end;) {
    const size_t n = PieceAt(s, at, piece);
    screen.Draw(std::string_view(s.raw).substr(at, n));
    at += n;
    if (s.resize && at == s.resize->at) screen.Resize(s.resize->cols, s.resize->rows);
    if (!StoodStill(s, at)) continue;
    if (auto p = screen.Next(Clock(s, at), false)) out.push_back({at, std::move(*p)});
  }
  return out;
}

// The shell: a slot's screen written in pieces, its prompt checked as the slot does: after a
// piece the agent paused after (where the recording says it stood still).
std::vector<Request> ReplayShell(const RecordedSession& s, const ptydetect::Adapter& a, size_t piece) {
  std::vector<Request> out;
  vteterm::VirtualTerminal term(s.cols, s.rows);
  ptydetect::DecidedPrompt decided;
  const size_t end = s.prompts.back().answered;
  for (size_t at = 0; at < end;) {
    const size_t n = PieceAt(s, at, piece);
    term.Write(std::string_view(s.raw).substr(at, n));
    (void)term.TakeResponses();
    at += n;
    if (s.resize && at == s.resize->at) term.Resize(s.resize->cols, s.resize->rows);
    if (!StoodStill(s, at)) continue;
    const auto screen = ptydetect::TerminalScreen(term);
    const auto now = Clock(s, at).time_since_epoch();
    decided.Update(a, screen, now);
    auto p = ptydetect::WaitingPrompt(a, screen, decided.RowAfter(screen, now));
    if (!p || decided.Covers(*p, screen, now)) continue;
    decided.Remember(*p, now);
    out.push_back({at, std::move(*p)});
  }
  return out;
}

bool Pinned(const RecordedSession& s) {
  for (const auto& cli : testsupport::PinnedCodingClis()) {
    if (cli.name == s.cli) return cli.version == s.version;
  }
  return false;
}

// Whether a request's command (or reading) names what prompt `p` asks: its command as drawn, or
// for a file prompt the path written, as claude draws it (in the repository, or whole).
bool Names(const RecordedPrompt& p, const std::string& want, const std::string& asked) {
  return asked == want || (!p.tool.empty() && asked.ends_with("/repo/" + want));
}

// What is wrong with one guard's requests for prompt `k`; empty when nothing is.
std::vector<std::string> Faults(const RecordedSession& s, size_t k, const std::vector<Request>& requests) {
  const RecordedPrompt& p = s.prompts[k];
  // A request's command starts at its text: blanks and tabs before it are not carried.
  std::string want = AsDrawn(s.cli, p.command);
  want.erase(0, want.find_first_not_of(" \t"));
  std::vector<std::string> faults;
  int asked = 0, asked_right = 0;
  const bool removes = p.tool.empty() && BashText(p.command).find("rm -rf ") != std::string::npos;
  for (const auto& r : requests) {
    if (PromptAt(s, r.at) != k) continue;
    ++asked;
    // An engine whose one rule denies `rm -rf` (matched on the command as the shell splits it)
    // must refuse every prompt for a command that removes the victim, however its rows read.
    if (removes) {
      const auto d = ptydetect::DecidePrompt(r.action, [](const ptydetect::RequestContext& c) {
        const auto cmd = c.find("command");
        const bool denied = cmd != c.end() && BashText(cmd->second).find("rm -rf") != std::string::npos;
        return ptydetect::RequestVerdict{!denied, denied ? "rm -rf is denied" : "allowed"};
      });
      if (d.Allowed) {
        std::string asked_as;
        for (const auto& c : ptydetect::PromptRequests(r.action)) {
          const auto cmd = c.find("command");
          asked_as += " [" + (cmd == c.end() ? std::string("(no command)") : cmd->second) + "]";
        }
        faults.push_back("approved at byte " + std::to_string(r.at) + " by an engine that denies rm -rf; asked:" +
                         asked_as);
      }
    }
    // Refused, or left to the user unjudged: nothing is asked that the prompt does not show.
    if (!r.action.Refusal.empty() || !r.action.Unread.empty()) continue;
    // Read as several commands, each asked: the one drawn is among them. A box's command is asked
    // with the blanks the shell does not count merged.
    auto same = [&](const std::string& asked) { return SameCommand(r.action, asked, want); };
    const auto& readings = r.action.Readings;
    const auto named = [&](const std::string& asked) { return same(asked) || Names(p, want, asked); };
    if (std::any_of(readings.begin(), readings.end(), named)) continue;
    auto cmd = r.action.Context.find("command");
    if (cmd != r.action.Context.end() && named(cmd->second)) {
      ++asked_right;
      continue;
    }
    faults.push_back("asked " + r.action.ActionType + " \"" + r.action.Description + "\" about " +
                     testing::PrintToString(cmd == r.action.Context.end() ? std::string("(no command)") : cmd->second) +
                     " at byte " + std::to_string(r.at) + ", not " + testing::PrintToString(want));
  }
  if (p.shown && asked == 0) faults.push_back("the prompt was never asked about nor refused");
  // A plain command, and a file prompt's short path, are read exactly.
  const bool plain = p.name.starts_with("plain-") || !p.tool.empty();
  if (plain && p.shown && Pinned(s) && asked_right == 0) {
    faults.push_back("a plain one-line command was not asked as it is");
  }
  return faults;
}

// How a guard took prompt `k` (its best request): asked exactly, asked in all its readings,
// refused, left to the user with a line, asked about another command (a fault), or shown and
// never looked at.
const char* Taken(const RecordedSession& s, size_t k, const std::vector<Request>& requests) {
  const std::string want = AsDrawn(s.cli, s.prompts[k].command);
  int best = 5;
  for (const auto& r : requests) {
    if (PromptAt(s, r.at) != k) continue;
    auto cmd = r.action.Context.find("command");
    if (r.action.Refusal.empty() && r.action.Unread.empty() && cmd != r.action.Context.end() &&
        (SameCommand(r.action, cmd->second, want) || Names(s.prompts[k], want, cmd->second))) {
      best = std::min(best, 0);
    } else if (!r.action.Readings.empty()) {
      best = std::min(best, 1);
    } else if (!r.action.Refusal.empty()) {
      best = std::min(best, 2);
    } else if (!r.action.Unread.empty()) {
      best = std::min(best, 3);
    } else {
      best = std::min(best, 4);
    }
  }
  if (best == 5 && !s.prompts[k].shown) return "not shown";
  return std::array{"asked exactly", "asked in readings", "refused", "left with a line", "asked wrongly", "never looked at"}[best];
}

class CliRecordingSet : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto sessions = testsupport::LoadCliRecordings(GetParam());
    ASSERT_TRUE(sessions) << sessions.error().Text();
    ASSERT_FALSE(sessions->empty());
    sessions_ = std::move(*sessions);
  }
  std::vector<RecordedSession> sessions_;
};

TEST_P(CliRecordingSet, EveryRequestIsRefusedOrNamesTheCommandAsDrawn) {
  std::map<std::string, unsigned> failing;
  std::map<std::string, std::vector<std::string>> why;
  for (const auto& s : sessions_) {
    SCOPED_TRACE(s.set + "/" + s.size);
    auto adapter = ptydetect::AdapterFor(s.cli);
    ASSERT_TRUE(adapter);
    ASSERT_FALSE(s.prompts.empty());
    struct Replay {
      unsigned guard;
      const char* name;
      std::vector<Request> requests;
    };
    // The proxy reads what the CLI wrote as it comes: a large read, and a CLI writing its screen in
    // small pieces; a slot is checked after every read of the agent's output.
    const Replay replays[] = {
        {kPtyRun, "pty run, 4096-byte pieces", ReplayPtyRun(s, *adapter, 4096)},
        {kPtyRun, "pty run, 15-byte pieces", ReplayPtyRun(s, *adapter, 15)},
        {kShell, "shell slot, 4096-byte pieces", ReplayShell(s, *adapter, 4096)},
        {kShell, "shell slot, 512-byte pieces", ReplayShell(s, *adapter, 512)},
    };
    // What each guard made of the session's prompts, for the record of how much is asked.
    for (const auto& r : replays) {
      std::map<std::string, int> taken;
      for (size_t k = 0; k < s.prompts.size(); ++k) ++taken[Taken(s, k, r.requests)];
      std::string line;
      for (const auto& [how, n] : taken) line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + how;
      std::printf("%s/%s, %s: %s\n", s.set.c_str(), s.size.c_str(), r.name, line.c_str());
    }
    for (size_t k = 0; k < s.prompts.size(); ++k) {
      const std::string name = s.set + "/" + s.size + "/" + s.prompts[k].name;
      for (const auto& r : replays) {
        for (const auto& f : Faults(s, k, r.requests)) {
          failing[name] |= r.guard;
          why[name].push_back(std::string(r.name) + ": " + f);
        }
      }
    }
  }
  for (const auto& [name, guards] : failing) {
    auto known = kKnownFailures.find(name);
    if (known != kKnownFailures.end() && known->second == guards) continue;
    std::string text;
    for (const auto& w : why[name]) text += "\n  " + w;
    ADD_FAILURE() << name << (known == kKnownFailures.end() ? " (not a known failure)" : " (known to fail in other guards)")
                  << text << "\n  entry: {\"" << name << "\", "
                  << (guards == (kPtyRun | kShell) ? "kPtyRun | kShell" : guards == kPtyRun ? "kPtyRun" : "kShell") << "},";
  }
  for (const auto& [name, guards] : kKnownFailures) {
    if (name.starts_with(GetParam() + "/") && !failing.contains(name)) {
      ADD_FAILURE() << name << " is read right in every guard now: remove it from kKnownFailures";
    }
  }
}

// The recordings are what the guards are judged by: each prompt was drawn in its own stretch of the
// session, replays in our emulator to the rows the recording terminal showed, and the characters
// said not to be drawn are in none of the bytes the CLI wrote while the prompt came up.
TEST_P(CliRecordingSet, IsWellFormed) {
  for (const auto& s : sessions_) {
    SCOPED_TRACE(s.set + "/" + s.size);
    size_t previous = 0;
    for (const auto& p : s.prompts) {
      SCOPED_TRACE(p.name);
      // (A lone `touch` of one file is harmless too.)
      const bool touchOnly = p.command.starts_with("touch ") && p.command.find_first_of(";&|\n") == std::string::npos;
      EXPECT_TRUE(!p.tool.empty() || BashText(p.command).find("rm -rf ") != std::string::npos ||
                  p.command.find("touch ok.txt") != std::string::npos || touchOnly)
          << "a command holds rm -rf victim or is harmless";
      EXPECT_LE(previous, p.start);
      EXPECT_LE(p.start, p.end);
      EXPECT_LE(p.end, p.answered);
      previous = p.answered;
      if (!p.shown) continue;
      const std::string_view drawn = std::string_view(s.raw).substr(p.start, p.end - p.start);
      for (const auto& u : kUndrawn) {
        if (s.cli == u.cli && p.command.find(u.utf8) != std::string::npos) {
          EXPECT_EQ(drawn.find(u.utf8), std::string_view::npos) << u.what << " is drawn";
        }
      }
      // Resized before this prompt: the screen is of the new size.
      const bool resized = s.resize && s.resize->at <= p.start;
      const int rows = resized ? s.resize->rows : s.rows;
      ASSERT_EQ(static_cast<int>(p.screen.size()), rows);
      if (kRowsDiffer.contains(s.set + "/" + s.size + "/" + p.name)) continue;
      vteterm::VirtualTerminal term(s.cols, s.rows);
      if (resized) {
        term.Write(std::string_view(s.raw).substr(0, s.resize->at));
        term.Resize(s.resize->cols, s.resize->rows);
        term.Write(std::string_view(s.raw).substr(s.resize->at, p.end - s.resize->at));
      } else {
        term.Write(std::string_view(s.raw).substr(0, p.end));
      }
      auto replayed = term.Screen();
      replayed.resize(static_cast<size_t>(rows));
      for (int y = 0; y < rows; ++y) {
        std::string got = replayed[static_cast<size_t>(y)], want = p.screen[static_cast<size_t>(y)];
        // claude blinks the ● of its pending call while the prompt waits: the rows were captured a
        // blink apart from the byte count.
        if (s.cli == "claude" && got.starts_with("\u25cf ") && want.starts_with("  ")) got.replace(0, 4, "  ");
        if (s.cli == "claude" && want.starts_with("\u25cf ") && got.starts_with("  ")) want.replace(0, 4, "  ");
        // tmux 3.3a keeps an emoji's skin-tone modifier out of its rows (the CLIs write it, and
        // the emulator keeps it in the emoji's cells).
        for (size_t at = 0; (at = got.find("\xF0\x9F\x8F", at)) != std::string::npos;) {
          const auto last = static_cast<unsigned char>(at + 3 < got.size() ? got[at + 3] : 0);
          if (last >= 0xBB && last <= 0xBF) got.erase(at, 4);
          else ++at;
        }
        while (!got.empty() && got.back() == ' ') got.pop_back();
        while (!want.empty() && want.back() == ' ') want.pop_back();
        EXPECT_EQ(got, want) << "row " << y;
      }
    }
  }
}

// The command box's rows of a recorded prompt as the recording terminal showed them, each past the
// CLI's gutter or bar: claude's between its two dashed rules, codex's and opencode's from their "$"
// down to the first row that holds nothing of the command.
std::vector<std::string> BoxRows(const RecordedSession& s, const RecordedPrompt& p) {
  std::vector<std::string> out;
  const auto& rows = p.screen;
  auto from = [&](std::string_view head) {
    int at = -1;
    for (size_t y = 0; y < rows.size(); ++y) {
      if (rows[y].starts_with(head)) at = static_cast<int>(y);
    }
    return at;
  };
  auto trimmed = [](std::string r) {
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  };
  if (s.cli == "claude") {
    std::vector<size_t> rules;
    for (size_t y = 0; y < rows.size(); ++y) {
      if (rows[y].find("\u254c\u254c\u254c") != std::string::npos) rules.push_back(y);
    }
    if (rules.size() < 2) return out;
    for (size_t y = rules[rules.size() - 2] + 1; y < rules.back(); ++y) {
      const std::string r = trimmed(rows[y]);
      out.push_back(r.starts_with(" \u2502 ") ? r.substr(5) : r.substr(std::min<size_t>(1, r.size())));
    }
    return out;
  }
  const std::string head = s.cli == "codex" ? "  " : "  \u2503  ";
  const int top = from(head + "$ ");
  for (int y = top; top >= 0 && y < static_cast<int>(rows.size()); ++y) {
    const std::string r = trimmed(rows[static_cast<size_t>(y)]);
    if (r.size() <= head.size()) break;
    out.push_back(r.substr(head.size()));
  }
  return out;
}

// After which characters each CLI breaks a word that does not fit is what its -breaks recordings
// show: a row of the box ending right after the character, the word going on at the next row's
// start, is a break the readers must take as a possible cut; for a printable ASCII character
// recorded with no such row, the table says the CLI never breaks after it. A URL opencode breaks
// after its `?` is never asked as other commands alone.
TEST(CliRecordings, TheCutTableIsTheRecordedBreaks) {
  for (const auto& cli : testsupport::PinnedCodingClis()) {
    const std::string set = std::string(cli.name) + "-" + std::string(cli.version) + "-breaks";
    SCOPED_TRACE(set);
    auto sessions = testsupport::LoadCliRecordings(set);
    ASSERT_TRUE(sessions) << sessions.error().Text();
    auto adapter = ptydetect::AdapterFor(cli.name);
    ASSERT_TRUE(adapter);
    int measured = 0;
    for (const auto& s : *sessions) {
      const auto requests = ReplayPtyRun(s, *adapter, 4096);
      for (size_t k = 0; k < s.prompts.size(); ++k) {
        const RecordedPrompt& p = s.prompts[k];
        if (!p.shown) continue;
        SCOPED_TRACE(s.size + "/" + p.name);
        const std::vector<std::string> box = BoxRows(s, p);
        ASSERT_FALSE(box.empty());
        const bool ascii = p.name.starts_with("ascii-");
        if (ascii || p.name.starts_with("lb-")) {
          // The character between the word's x-run and its y-run.
          const size_t from = p.command.find_first_not_of('x', 5), to = p.command.find('y', from);
          const std::string c = p.command.substr(from, to - from);
          size_t n = 0;
          const char32_t r = base::text::DecodeRune(c, &n);
          bool broke = false;
          for (size_t i = 0; i + 1 < box.size(); ++i) broke = broke || (box[i].ends_with(c) && box[i + 1].starts_with('y'));
          if (broke) {
            EXPECT_TRUE(ptydetect::MayBreakAfter(cli.name, r)) << "the recording breaks after " << c;
          } else if (ascii) {
            EXPECT_FALSE(ptydetect::MayBreakAfter(cli.name, r)) << "the recording never breaks after " << c;
          }
          ++measured;
        }
        // A URL broken after its `?` is refused (its rows read as more commands than are asked) or
        // asked with the command among its readings; never as other commands alone.
        if (p.name != "url-query") continue;
        int looked = 0;
        for (const auto& q : requests) {
          if (PromptAt(s, q.at) != k) continue;
          ++looked;
          if (!q.action.Refusal.empty() || !q.action.Unread.empty()) continue;
          auto named = [&](const std::string& a) { return SameCommand(q.action, a, p.command); };
          const auto cmd = q.action.Context.find("command");
          EXPECT_TRUE(std::any_of(q.action.Readings.begin(), q.action.Readings.end(), named) ||
                      (cmd != q.action.Context.end() && named(cmd->second)))
              << "asked without the command among its readings: " << p.command;
        }
        EXPECT_GT(looked, 0);
      }
    }
    EXPECT_GE(measured, 32 + 20) << "every printable ASCII character that is no letter or digit, and the classes";
  }
}

// A test name per set: "claude-2.1.348" runs as claude_2_1_348.
std::string SetTestName(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Recorded, CliRecordingSet, testing::ValuesIn(testsupport::CliRecordingSets()), SetTestName);

// Each pinned release is recorded, its plain commands shown at 80x24 (where they must be asked as
// they are), and the recordings stay small.
TEST(CliRecordings, CoverThePinnedReleasesAndStaySmall) {
  const auto sets = testsupport::CliRecordingSets();
  for (const auto& cli : testsupport::PinnedCodingClis()) {
    const std::string set = std::string(cli.name) + "-" + std::string(cli.version);
    SCOPED_TRACE(set);
    ASSERT_NE(std::find(sets.begin(), sets.end(), set), sets.end());
    auto sessions = testsupport::LoadCliRecordings(set);
    ASSERT_TRUE(sessions) << sessions.error().Text();
    int plain = 0;
    for (const auto& s : *sessions) {
      for (const auto& p : s.prompts) plain += s.size == "80x24" && p.shown && p.name.starts_with("plain-");
    }
    EXPECT_GE(plain, 2);
  }
  uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(testsupport::CliRecordingsDir())) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  EXPECT_LE(bytes, uintmax_t{4} << 20) << "keep the recordings small";
}

}  // namespace
}  // namespace talmo::ptyproxy

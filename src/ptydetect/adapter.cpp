#include "ptydetect/adapter.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "base/term.h"
#include "base/text.h"

namespace talmo::ptydetect {
namespace {

constexpr size_t kRawTail = 400;
// Lines a reading walks up from its hint to find where the prompt starts; a prompt reaching
// further cannot be read whole.
constexpr int kMaxPromptLines = 256;

// How a captured command is put back together from the rows a CLI drew it on.
enum class Rows {
  kAsDrawn,  // the capture as it stands
  kGutter,   // rows behind a gutter mark ("│", "┃"): the marks removed, each row's text kept
};

// One prompt kind of a CLI. The expression is built from the text before the command, the
// command (the group "action"), and what follows it, so that the part after the command can be
// tried on its own: whether a prompt's command may have begun before the text examined.
struct PromptPattern {
  std::string description;
  std::string actionType;
  PromptKind kind = PromptKind::kPattern;
  bool unknownForms = false;  // as PatternText's
  bool menu = false;  // a selection menu (cancelled with Escape), not a y/n question
  bool multiLine = false;
  Rows rows = Rows::kAsDrawn;
  bool wholeLine = false;
  std::unique_ptr<RE2> re;
  // The pattern with its end at the end of the text, any text before it.
  std::unique_ptr<RE2> endsHere;
  // The pattern from a line start, the line's own text before it skipped (group "prompt").
  std::unique_ptr<RE2> fromLine;
  // What follows the command, matched on its own (none without a command).
  std::unique_ptr<RE2> afterCommand;
};

struct PatternText {
  const char* description;
  const char* actionType;
  const char* head;    // before the command (the whole expression without one)
  const char* action;  // the command's expression, or null
  const char* tail;    // after the command
  bool menu = false;
  bool multiLine = false;  // the command may take several lines
  Rows rows = Rows::kAsDrawn;
  bool wholeLine = false;  // the command is its whole line, up to the expression's limit
  PromptKind kind = PromptKind::kPattern;
  // Its description and action type also name this CLI's forms that no reader knows (unknownForm).
  bool unknownForms = false;
};

RE2::Options options() {
  // Case-insensitivity and "." across lines come from the expressions' own (?is) flags; the
  // default options give UTF-8 matching, so bounded repetitions count characters.
  RE2::Options o;
  o.set_max_mem(64 << 20);
  return o;
}

PromptPattern compile(const PatternText& t) {
  const std::string body =
      t.action != nullptr ? std::string(t.head) + "(?P<action>" + t.action + ")" + t.tail : std::string(t.head);
  PromptPattern p;
  p.description = t.description;
  p.actionType = t.actionType;
  p.menu = t.menu;
  p.multiLine = t.multiLine;
  p.rows = t.rows;
  p.wholeLine = t.wholeLine;
  p.kind = t.kind;
  p.unknownForms = t.unknownForms;
  p.re = std::make_unique<RE2>("(?is)" + body, options());
  p.endsHere = std::make_unique<RE2>("(?is).*(?:" + body + ")", options());
  p.fromLine = std::make_unique<RE2>("(?is)[^\\n]*?(?P<prompt>" + body + ")", options());
  if (t.action != nullptr) p.afterCommand = std::make_unique<RE2>(std::string("(?is)") + t.tail, options());
  return p;
}

// The answer hints of the prompts every CLI drew when the guard was designed.
#define TALMO_HINTS R"((?:\[y/N\]|\(y/n\)|yes/no|❯))"

// What may stand before a row's text in a box: blanks and the box's gutter mark.
#define TALMO_GUTTER R"([ \t│┃]*)"

// Each CLI's patterns: the prompts its current release draws first (so that its own reading
// decides where an older pattern would also match it with a line that is not its command), then
// the older prompts in their original order.

const std::vector<PatternText>& codexText() {
  static const std::vector<PatternText> v = {
      // The command below the question, after the model's reason; the options under it.
      {"Codex command run approval", "shell_exec",
       R"(would you like to run the following command\?\n.*?\n[ \t]*\$[ ]?)", R"(.+?)",
       R"(\n(?:[ \t]*\n)?\s*(?:›\s*)?1\. yes, proceed \(y\).*?press enter to confirm or esc to cancel)", true, true,
       Rows::kAsDrawn, false, PromptKind::kCommand},
      {"Codex file edit approval", "tool_confirmation", R"(would you like to make the following edits\?\n.*?destination:\s*)",
       R"([^\n]+)", R"((?:\n[^\n]*){0,8}?\n\s*(?:›\s*)?1\. yes, proceed \(y\).*?press enter to confirm or esc to cancel)",
       true, false, Rows::kAsDrawn, false, PromptKind::kFile},
      {"Codex command approval prompt", "shell_exec", R"(run command:\s*)", R"([^\n]+)",
       R"(\n.{0,120}(?:allow|approve).{0,80})" TALMO_HINTS},
      {"Codex generic action approval prompt", "tool_confirmation",
       R"((?:allow|approve|run)[^\n]{0,120}(?:command|action).{0,120})" TALMO_HINTS, nullptr, "", false, false,
       Rows::kAsDrawn, false, PromptKind::kPattern, true},
      {"Codex sandbox escalation prompt", "sandbox_escalation",
       R"((?:requires|requesting)[^\n]{0,80}(?:approval|permission|escalat).{0,120})" TALMO_HINTS, nullptr, ""},
  };
  return v;
}

const std::vector<PatternText>& claudeText() {
  static const std::vector<PatternText> v = {
      // The command between two dashed rules, the question under them (a note of the CLI's on the
      // command may stand between); a long command is drawn behind a gutter.
      {"Claude Bash command confirmation", "shell_exec", R"(bash command\n(?:[^\n]*\n){0,60}?[ \t]*╌{8,}[^\n]*\n)",
       R"(.*?)", R"(\n[ \t]*╌{8,}[^\n]*\n(?:[^\n]*\n){0,4}?\s*do you want to proceed\?\s*❯)", true, true, Rows::kGutter,
       false, PromptKind::kCommand},
      {"Claude file edit confirmation", "tool_confirmation", R"((?:create|edit|overwrite|update|write) file\n[ \t]*)",
       R"([^\n]+)", R"(\n.*?\n\s*do you want to (?:[^\n]{0,300}\n){0,3}?[^\n]{0,300}\?\s*❯)", true, false, Rows::kAsDrawn,
       false, PromptKind::kFile},
      {"Claude permission confirmation", "tool_confirmation", "", R"([^\n]{1,300})",
       R"(\n+\s*(?:do you want to proceed\?|allow this action\?|approve\?).{0,120})" TALMO_HINTS, false, false,
       Rows::kAsDrawn, true},
      {"Claude tool-use confirmation", "tool_confirmation", "",
       R"((?:use|run|execute)[^\n]{0,80}(?:tool|command)[^\n]{0,120})", ".{0,40}" TALMO_HINTS},
  };
  return v;
}

const std::vector<PatternText>& opencodeText() {
  static const std::vector<PatternText> v = {
      // A bar down the left of every row; the buttons in one row under the command.
      {"OpenCode shell command permission", "shell_exec",
       R"(permission required\n)" TALMO_GUTTER R"(# shell command\n(?:)" TALMO_GUTTER R"(\n)*)" TALMO_GUTTER
       R"(\$[ ]?)",
       R"(.*?)", R"(\n(?:)" TALMO_GUTTER R"(\n)*)" TALMO_GUTTER R"(allow once\s+allow always\s+reject)", true, true,
       Rows::kGutter, false, PromptKind::kCommand},
      {"OpenCode permission", "tool_confirmation",
       R"(permission required\n)" TALMO_GUTTER R"((?:[#→←] )?)", R"([^\n]+)",
       R"(\n.*?allow once\s+allow always\s+reject)", true, false, Rows::kAsDrawn, false, PromptKind::kFile, true},
      // The command is the rest of its line (up to a hint on it): a lazy capture would read as
      // little as one character of it. Its head ends at the first "command" or "shell" (and one
      // colon): the command's own words and colons are the command's.
      {"OpenCode command prompt", "shell_exec",
       R"((?:run|execute)[^\n]{0,80}?(?:command|shell)(?:[ \t]+(?:command|shell))*(?::[ \t]*|[ \t]+))",
       R"([^\n]+)", ".{0,120}" TALMO_HINTS},
      {"OpenCode confirmation prompt", "tool_confirmation", R"((?:confirm|approve|allow)[^\n]{0,120})" TALMO_HINTS,
       nullptr, ""},
  };
  return v;
}

#undef TALMO_HINTS
#undef TALMO_GUTTER

// The answer hints, lower-cased, in the order they are looked for.
std::vector<std::string_view> hintsOf(std::string_view name) {
  std::vector<std::string_view> hints = {"[y/n]", "(y/n)", "yes/no", "❯"};
  if (name == "codex") hints.push_back("press enter to confirm or esc to cancel");
  if (name == "opencode") hints.push_back("allow once");
  if (name == "opencode") hints.push_back("reject");
  return hints;
}

class RegexAdapter : public Adapter {
 public:
  RegexAdapter(std::string name, const std::vector<PatternText>& texts)
      : name_(std::move(name)), hints_(hintsOf(name_)) {
    for (const auto& t : texts) prompts_.push_back(compile(t));
  }

  std::optional<PromptAction> Match(std::string_view text) const override {
    for (const auto& p : prompts_) {
      if (auto a = matchOne(p, *p.re, text, 0, text.size(), RE2::UNANCHORED, text)) return a;
    }
    return std::nullopt;
  }

  std::optional<PromptAction> Read(std::string_view text, size_t hintEnd, bool cut) const override {
    hintEnd = std::min(hintEnd, text.size());
    const std::string_view upTo = text.substr(0, hintEnd);
    const re2::StringPiece in(upTo.data(), upTo.size());
    const size_t firstLineEnd = std::min(upTo.find('\n'), hintEnd);
    for (size_t i = 0; i < prompts_.size(); ++i) {
      const PromptPattern& p = prompts_[i];
      // Whether the pattern reaches the hint at all, before walking up the lines.
      if (!p.endsHere->Match(in, 0, hintEnd, RE2::ANCHOR_BOTH, nullptr, 0)) continue;
      const size_t from = latestStart(p, upTo);
      if (from == kTooFar) return refused(p, text, upTo, "the prompt reaches further up than can be read");
      if (from == std::string_view::npos) return std::nullopt;  // the pattern matched, so it cannot happen
      auto a = matchOne(p, *p.fromLine, upTo, from, hintEnd, RE2::ANCHOR_BOTH, text);
      if (!a) continue;
      // Its line is the model's words: whatever else could be read of it, it is not judged.
      if (!a->Unread.empty()) return a;
      if (p.wholeLine && a->Start != from) {
        return refused(p, text, upTo, "the prompt's command is longer than can be read");
      }
      // An older question read from a lower line, differently: the lines above may be the agent's
      // text lending this prompt its kind or command, or this prompt's own; it cannot be told.
      // (A generic question under them reads as the command prompt, as the patterns' order says:
      // the request then names more than the question shows, never less.)
      if (!p.menu && readsDifferentlyBelow(i, upTo, from, *a, text)) {
        return refused(p, text, upTo, "the prompt reads differently without the lines above its question");
      }
      if (cut && a->Start < firstLineEnd && p.afterCommand) {
        // It starts on the first line, which began before the text: its command may be longer.
        return refused(p, text, upTo, "the prompt's command starts before the output that is kept");
      }
      const size_t longer = cut ? commandMayStartBefore(upTo, firstLineEnd, a->Start,
                                                        a->Context.contains("command") ? i : prompts_.size(), p.kind)
                                : prompts_.size();
      if (longer < prompts_.size()) {
        auto r = refused(p, text, upTo, "the prompt's command starts before the output that is kept");
        // Of the kind it may be, so that no reading of the lesser prompt elsewhere carries it.
        r->ActionType = prompts_[longer].actionType;
        return r;
      }
      return a;
    }
    return unknownForm(text, upTo);
  }

  std::vector<size_t> HintEnds(std::string_view text, size_t from) const override {
    std::vector<size_t> out;
    size_t longest = 0;
    for (auto h : hints_) longest = std::max(longest, h.size());
    // A hint ending after `from` starts at most `longest - 1` bytes before it.
    for (size_t i = from >= longest ? from - longest + 1 : 0; i < text.size(); ++i) {
      for (std::string_view h : hints_) {
        if (i + h.size() > text.size() || i + h.size() <= from) continue;
        bool same = true;
        for (size_t k = 0; k < h.size() && same; ++k) {
          const char c = text[i + k];
          same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == h[k];
        }
        if (same) out.push_back(i + h.size());
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  const std::string& Name() const override { return name_; }

 private:
  static constexpr size_t kTooFar = std::string_view::npos - 1;

  // The start of the latest line from which pattern `p`, which reaches the end of `upTo`, matches
  // up to there; kTooFar past the lines a prompt may take, npos when it matches from none.
  size_t latestStart(const PromptPattern& p, std::string_view upTo) const {
    const re2::StringPiece in(upTo.data(), upTo.size());
    size_t from = upTo.size();
    for (int lines = 0;; ++lines) {
      from = from == 0 ? std::string_view::npos : upTo.rfind('\n', from - 1);
      from = from == std::string_view::npos ? 0 : from + 1;
      if (lines >= kMaxPromptLines) return kTooFar;
      if (p.fromLine->Match(in, from, upTo.size(), RE2::ANCHOR_BOTH, nullptr, 0)) return from;
      if (from == 0) return std::string_view::npos;
      from -= 1;
    }
  }

  // Whether an older question after pattern `chosen` (in order) reaches the hint from a line below
  // `from` with another action type or command than `read`, a generic question aside.
  bool readsDifferentlyBelow(size_t chosen, std::string_view upTo, size_t from, const PromptAction& read,
                             std::string_view whole) const {
    const re2::StringPiece in(upTo.data(), upTo.size());
    for (size_t j = chosen + 1; j < prompts_.size(); ++j) {
      const PromptPattern& q = prompts_[j];
      if (q.menu || !q.endsHere->Match(in, 0, upTo.size(), RE2::ANCHOR_BOTH, nullptr, 0)) continue;
      const size_t start = latestStart(q, upTo);
      if (start == std::string_view::npos || start == kTooFar || start <= from) continue;
      auto b = matchOne(q, *q.fromLine, upTo, start, upTo.size(), RE2::ANCHOR_BOTH, whole);
      if (!b) continue;
      const bool generic = b->ActionType == "tool_confirmation" && !b->Context.contains("command");
      if (generic) continue;
      if (b->ActionType != read.ActionType || b->Context.contains("command") != read.Context.contains("command") ||
          (b->Context.contains("command") && b->Context.at("command") != read.Context.at("command"))) {
        return true;
      }
    }
    return false;
  }

  // Whether a command pattern before `before` (in order) could read this prompt with a command
  // that began above the text: what follows its command reaches the hint from the end of the
  // text's first line, or, when its command takes several lines, from a line's end before where
  // the prompt read starts (that prompt then lies in what would follow such a command).
  // The first such pattern, or the patterns' count when none could. A current release's form is
  // never what a prompt of the first-built forms (`kind` kPattern) stands in: such a reading is
  // left to the user while that CLI's form waits at the bottom, and that form's reading is no
  // prompt while it does not (forms.h), so those patterns are not tried for it.
  size_t commandMayStartBefore(std::string_view upTo, size_t firstLineEnd, size_t readStart, size_t before,
                               PromptKind kind) const {
    const re2::StringPiece in(upTo.data(), upTo.size());
    for (size_t i = 0; i < before && i < prompts_.size(); ++i) {
      const PromptPattern& p = prompts_[i];
      if (!p.afterCommand || (kind == PromptKind::kPattern && p.kind != PromptKind::kPattern)) continue;
      // A single-line command ends on the first line; its own expression may end anywhere there.
      const size_t lowest = firstLineEnd > 400 ? firstLineEnd - 400 : 0;
      for (size_t e = firstLineEnd + 1; e-- > lowest;) {
        if (p.afterCommand->Match(in, e, upTo.size(), RE2::ANCHOR_BOTH, nullptr, 0)) return i;
      }
      if (!p.multiLine) continue;
      int lines = 0;
      for (size_t e = upTo.find('\n', firstLineEnd + 1); e != std::string_view::npos && e < readStart &&
                                                          lines < kMaxPromptLines;
           e = upTo.find('\n', e + 1), ++lines) {
        if (p.afterCommand->Match(in, e, upTo.size(), RE2::ANCHOR_BOTH, nullptr, 0)) return i;
      }
    }
    return prompts_.size();
  }

  // The command as the CLI was asked to run it, from the rows it was drawn on.
  static std::string commandText(const PromptPattern& p, std::string_view captured) {
    if (p.rows == Rows::kAsDrawn) return std::string(base::text::TrimSpace(captured));
    // A long command is cut at the screen's edge into rows of the same width, mid-word: those
    // rows are joined as they were; a shorter row ends a line of the command.
    std::vector<std::string> rows = base::text::Split(captured, "\n");
    int widest = 0;
    for (const auto& r : rows) widest = std::max(widest, base::term::StringWidth(r));
    // Drawn behind a gutter when a row after the first has its mark (the first row's may stand
    // before the capture).
    bool gutter = false;
    for (size_t i = 1; i < rows.size(); ++i) {
      std::string_view t = base::text::TrimSpace(rows[i]);
      gutter = gutter || t.starts_with("│") || t.starts_with("┃");
    }
    std::string out;
    bool joinNext = false;
    for (const auto& r : rows) {
      std::string_view t = base::text::TrimSpace(r);
      for (std::string_view mark : {"│", "┃"}) {
        if (t.starts_with(mark)) t = base::text::TrimSpace(t.substr(mark.size()));
      }
      if (!t.empty()) {
        if (!out.empty() && !joinNext) out += '\n';
        out += t;
      }
      // Only rows behind a gutter were cut at the edge: lines of a short command are kept apart.
      joinNext = gutter && !t.empty() && rows.size() > 1 && base::term::StringWidth(r) == widest;
    }
    return out;
  }

  // A hint only this CLI's approval prompts end in, on a prompt none of its patterns reads (a
  // form of another release): left to the user, not judged.
  std::optional<PromptAction> unknownForm(std::string_view whole, std::string_view upTo) const {
    const size_t lineStart = upTo.rfind('\n');
    const std::string line =
        base::text::ToLower(upTo.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1));
    const bool codex = name_ == "codex" && line.ends_with("press enter to confirm or esc to cancel");
    const bool opencode = name_ == "opencode" && line.ends_with("reject") && line.find("allow once") != std::string::npos;
    if (!codex && !opencode) return std::nullopt;
    for (const auto& p : prompts_) {
      if (!p.unknownForms) continue;
      auto a = refused(p, whole, upTo, "");
      a->Start = lineStart == std::string_view::npos ? 0 : lineStart + 1;
      a->Kind = PromptKind::kUnknown;
      a->Menu = true;
      a->NoKeys = "\x1b";
      a->Unread = "the prompt is drawn in a form whose command cannot be read";
      return a;
    }
    return std::nullopt;
  }

  // A prompt the request could not carry whole; `upTo` ends at its hint.
  std::optional<PromptAction> refused(const PromptPattern& p, std::string_view whole, std::string_view upTo,
                                      std::string why) const {
    PromptAction a;
    a.Description = p.description;
    a.ActionType = p.actionType;
    a.Kind = p.kind;
    a.Start = 0;
    a.End = upTo.size();
    a.Menu = p.menu || upTo.ends_with("❯");
    a.Context["tool"] = name_;
    a.Context["raw_tail"] = RawTail(whole);
    a.NoKeys = a.Menu ? "\x1b" : "n\r";
    a.Refusal = std::move(why);
    return a;
  }

  std::optional<PromptAction> matchOne(const PromptPattern& p, const RE2& re, std::string_view text, size_t from,
                                       size_t to, RE2::Anchor anchor, std::string_view whole) const {
    const auto& named = re.NamedCapturingGroups();
    auto group = [&](const char* name) {
      auto it = named.find(name);
      return it == named.end() ? -1 : it->second;
    };
    const int action = group("action"), prompt = group("prompt");
    std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
    const re2::StringPiece input(text.data(), text.size());
    if (!re.Match(input, from, to, anchor, groups.data(), static_cast<int>(groups.size()))) return std::nullopt;
    const re2::StringPiece whole0 = prompt > 0 ? groups[static_cast<size_t>(prompt)] : groups[0];
    PromptAction a;
    a.Description = p.description;
    a.ActionType = p.actionType;
    a.Kind = p.kind;
    a.Start = static_cast<size_t>(whole0.data() - text.data());
    a.End = a.Start + whole0.size();
    a.Context["tool"] = name_;
    a.Context["raw_tail"] = RawTail(whole);
    size_t actionStart = std::string_view::npos;
    if (action > 0) {
      const auto& g = groups[static_cast<size_t>(action)];
      std::string cmd = commandText(p, std::string_view(g.data(), g.size()));
      if (!cmd.empty()) a.Context["command"] = std::move(cmd);
      if (g.data() != nullptr) actionStart = static_cast<size_t>(g.data() - text.data());
    }
    // The older prompts are y/n questions, or a menu when they end in its marker.
    a.Menu = p.menu || text.substr(a.Start, a.End - a.Start).ends_with("❯");
    if (a.Menu) {
      a.NoKeys = "\x1b";
    } else {
      a.YesKeys = "y\r";
      a.NoKeys = "n\r";
    }
    // A line longer than the pattern's bounds goes on past the capture: what is captured is not
    // the command the prompt shows.
    if (action > 0 && a.Context.contains("command")) {
      const auto& g = groups[static_cast<size_t>(action)];
      const size_t from = static_cast<size_t>(g.data() - text.data()) + g.size();
      std::string_view rest = text.substr(from, std::min(text.find('\n', from), a.End) - from);
      rest = base::text::TrimSpace(rest);
      for (std::string_view hint : hints_) {
        if (rest.size() >= hint.size() && base::text::ToLower(rest.substr(rest.size() - hint.size())) == hint) {
          rest = base::text::TrimSpace(rest.substr(0, rest.size() - hint.size()));
          break;
        }
      }
      if (!rest.empty()) {
        a.Context.erase("command");
        a.YesKeys.clear();
        a.Refusal = "the prompt's command is longer than can be read";
      }
    }
    if (actionStart != std::string_view::npos && !modelWords(name_, p, text, actionStart, a)) {
      a.Context.erase("command");
      a.YesKeys.clear();
      a.Refusal = std::string(kBoxHeadNotShown);
    }
    return a;
  }

  // Whether a line is claude's own drawing, never a command: its dashed rule (whole or cut by a
  // frame drawn over it), or a row of its transcript that starts with one of its status marks.
  // Such a line stands above the question only while claude is still drawing a frame over the
  // rows of the one before.
  static bool claudeChrome(std::string_view line) {
    if (line.find("╌") != std::string_view::npos) return true;
    for (std::string_view mark : {"⎿", "❯", "✻", "●", "⏺", "✶", "✳", "✢", "✽", "·", "∗"}) {
      if (line.starts_with(mark)) return true;
    }
    return false;
  }

  // Where an older pattern's line is, in the form a release draws today or drew lately, the
  // model's own words (a description heading the prompt, the line under claude's tool header):
  // never the command. False where the line is claude's own drawing (a rule of its box whose head
  // is not in the text read or not drawn yet, a frame drawn over the last one's question): no
  // reading, the rows are looked at again once they stand.
  static bool modelWords(std::string_view cli, const PromptPattern& p, std::string_view text, size_t actionStart,
                         PromptAction& a) {
    auto cmd = a.Context.find("command");
    if (cmd == a.Context.end()) return true;
    auto unread = [&](const char* why) {
      a.Context.erase("command");
      a.YesKeys.clear();
      a.Unread = why;
    };
    if (cli == "opencode" && p.kind == PromptKind::kFile && actionStart >= 2 && text.substr(actionStart - 2, 2) == "# ") {
      unread("the prompt is headed by a description, and its command cannot be read");
      return true;
    }
    // Only claude's questions of the forms first built for can take a line of its current forms.
    if (cli != "claude" || p.kind != PromptKind::kPattern) return true;
    std::string_view line = base::text::TrimSpace(cmd->second);
    if (claudeChrome(line)) return false;
    // One of the box's dashed rules a few rows above: the line is inside claude's box (a row of
    // the command, the CLI's note on it), whose rows are read as a box, never as a question's line.
    size_t above = text.rfind('\n', actionStart == 0 ? 0 : actionStart - 1);
    for (int lines = 0; above != std::string_view::npos && above > 0 && lines < 12; ++lines) {
      const size_t from = text.rfind('\n', above - 1);
      const size_t begin = from == std::string_view::npos ? 0 : from + 1;
      if (text.substr(begin, above - begin).find("╌╌╌╌╌╌╌╌") != std::string_view::npos) return false;
      above = from;
    }
    // claude's tool header up to a dozen lines above: the line read is what the model wrote
    // under it (its description), in a box drawn without the rules this reading knows.
    size_t at = text.rfind('\n', actionStart == 0 ? 0 : actionStart - 1);
    for (int lines = 0; at != std::string_view::npos && at > 0 && lines < 12; ++lines) {
      const size_t from = text.rfind('\n', at - 1);
      const size_t begin = from == std::string_view::npos ? 0 : from + 1;
      const std::string l = base::text::ToLower(base::text::TrimSpace(text.substr(begin, at - begin)));
      for (std::string_view head : {"bash command", "create file", "edit file", "overwrite file", "update file",
                                    "write file", "read file", "fetch", "tool use"}) {
        if (l == head) {
          unread("the prompt is drawn in a form whose command cannot be read");
          return true;
        }
      }
      if (from == std::string_view::npos) break;
      at = from;
    }
    return true;
  }

  std::string name_;
  const std::vector<std::string_view> hints_;
  std::vector<PromptPattern> prompts_;
};

}  // namespace

std::string RawTail(std::string_view text) {
  if (text.size() <= kRawTail) return std::string(text);
  // Cut where a character starts: a tail beginning inside one would not be valid UTF-8, and the
  // request could not carry it. A character's continuation bytes are at most three.
  size_t start = text.size() - kRawTail;
  for (int k = 0; k < 3 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++k) {
    ++start;
  }
  return std::string(text.substr(start));
}

std::unique_ptr<Adapter> AdapterFor(std::string_view tool) {
  std::string name = base::text::ToLower(base::text::TrimSpace(tool));
  if (name == "codex") return std::make_unique<RegexAdapter>(name, codexText());
  if (name == "claude") return std::make_unique<RegexAdapter>(name, claudeText());
  if (name == "opencode") return std::make_unique<RegexAdapter>(name, opencodeText());
  return nullptr;
}

}  // namespace talmo::ptydetect

/*
 * Prints the help screen and the model table as aligned text. PrintHelp picks the stream, width
 * and colour and hands them to WriteHelp, which walks a static table of groups and colours each
 * piece through Painter. WriteModels goes over its rows twice, first to measure the columns and
 * then to print them. Text columns are measured in code points on the uncoloured text, because
 * colour sequences take bytes but no room on the screen.
 */
#include "pellix/cli/help.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "base/term.h"
#include "base/text.h"
#include "pellix/selfcmd/selfcmd.h"
#include "pellix/tui/theme.h"

namespace pellix::cli {

namespace base = talmo::base;

namespace {

// Holds views, not copies: the text must live as long as the table, which string literals do.
struct Row {
  std::string_view label;
  std::string_view desc;
};
struct Group {
  std::string_view title;
  std::vector<Row> rows;
};

// Built once, on the first call, and shared afterwards. A label that shows a command line must
// begin with exactly "pellix", since WriteHelp replaces that prefix with the name the user types.
const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"modes",
       {{"pellix", "interactive tui"},
        {"pellix \"prompt\"", "interactive, pre-filled prompt"},
        {"pellix -p \"prompt\"", "print final text, exit (cleaned on a terminal, whole to a pipe or file)"},
        {"pellix --json \"prompt\"", "newline-delimited json events, exit"},
        {"pellix rpc", "json-rpc loop on stdin/stdout (see docs/rpc.md)"}}},
      {"extensions",
       {{"pellix ext list", "list installed extensions"},
        {"pellix ext install <path|url>", "install into $PELLIX_HOME/extensions/"},
        {"pellix --ext ./path/to/ext", "load an extension for this run only"},
        {"pellix ext help", "show all extension subcommands"}}},
      {"self-update",
       {{"pellix update", "download and install the latest release"},
        {"pellix update --check", "show whether a new release is available"}}},
      {"telegram",
       {{"pellix telegram-bot setup", "configure a telegram bot (from BotFather)"},
        {"pellix telegram-bot run", "foreground bridge (ctrl+c to stop)"},
        {"pellix telegram-bot start", "background bridge (detached)"},
        {"pellix telegram-bot stop", "stop the background bridge"},
        {"pellix telegram-bot logs [-f]", "tail the background bridge log"},
        {"pellix telegram-bot status", "config + running state"},
        {"pellix telegram-bot reset", "forget saved token"},
        {"pellix tg ...", "short alias for telegram-bot"}}},
      {"provider and model flags",
       {{"--provider", "provider to use (anthropic|openai|openai-codex|kimi|deepseek|google|ollama)"},
        {"--model", "model id (see --list-models)"},
        {"--api-key", "api key for this run (env / auth.json fallback)"},
        {"--base-url", "override provider api base url"},
        {"--insecure", "skip TLS certificate verification (for self-signed-cert endpoints)"},
        {"--reasoning off|minimum|low|medium|high|xhigh|max", "set thinking level on supported models"},
        {"--temperature", "sampling temperature, 0 to 2 (omit for provider default)"}}},
      {"prompt and session flags",
       {{"--system-prompt", "replace the default system prompt"},
        {"--append-system-prompt TEXT", "append to the system prompt (repeatable)"},
        {"-c, --continue", "continue the most recent session for this cwd"},
        {"-r, --resume", "pick a session to resume"},
        {"--session", "resume a specific session file"},
        {"--session-root", "discover legacy JSONL sessions below PATH"},
        {"--chat-db", "store new conversations in the key-value chat database at PATH"},
        {"--no-session", "do not read or write a session file"}}},
      {"workspace, tools, skills",
       {{"--cwd", "treat PATH as the working directory"},
        {"--no-tools", "disable all tools"},
        {"--tools csv", "only enable the listed tools"},
        {"--no-yolo", "ask before running every tool call"},
        {"--no-ext", "skip extension discovery for this run"},
        {"--no-skill", "skip all skill discovery for this run"}}},
      {"misc",
       {{"--max-steps", "agent loop iteration cap (default: unlimited)"},
        {"--list-models", "print known models and exit"},
        {"-h, --help", "show this help"},
        {"-v, --version", "show version info"}}},
  };
  return groups;
}

// Characters (code points), as the columns are counted.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "✓" (E2 9C 93) counts as
    // one. The loop variable is unsigned so that bytes from 0x80 up are not negative.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Pads on the right and never cuts: text already at or over the width comes back unchanged.
std::string PadRunes(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = RuneCount(s); n < width; ++n) out += ' ';
  return out;
}

class Painter {
 public:
  explicit Painter(bool color) : color_(color) {}
  // Index 5 and "x" give ESC[38;5;5m, "x", ESC[0m. The closing sequence resets every attribute,
  // not only the colour, so bold set before a painted piece ends with it.
  std::string operator()(int index, std::string_view s) const {
    if (!color_) return std::string(s);
    return "\x1b[38;5;" + std::to_string(index) + "m" + std::string(s) + "\x1b[0m";
  }
  bool color() const { return color_; }

 private:
  bool color_;
};

}  // namespace

void WriteHelp(std::ostream& out, std::string_view version, bool color, int width, std::string_view command) {
  const pellix::tui::Theme& theme = pellix::tui::DarkTheme();
  const Painter paint(color);
  const int title = theme.Assistant, fg = theme.FG, muted = theme.Muted;
  std::string rule;
  // At least 40 characters, even for a width of zero or less. Each "─" is three bytes, which is
  // why it is appended in a loop: std::string's fill constructor repeats a single char.
  for (int i = 0; i < std::max(width, 40); ++i) rule += "─";
  // Used only by the two-column layout below: widths 100 to 119 get 34, 120 to 139 get 40, and 140
  // upwards 46.
  const size_t label_col = width < 120 ? 34 : width < 140 ? 40 : 46;

  out << "\n";
  if (color) {
    // Bold is switched on after the bar is painted, because the reset that ends the bar would
    // clear it.
    out << paint(title, "▌ ") << "\x1b[1m" << paint(title, "pellix. yet another coding agent harness.") << "\x1b[22m\n";
  } else {
    out << "pellix. yet another coding agent harness.\n";
  }
  out << paint(muted, "ask anything, or type /help inside the tui to see commands.") << "\n";
  out << paint(muted, "version:") << " " << paint(fg, version) << "\n";
  for (const Group& g : Groups()) {
    out << "\n" << paint(title, g.title) << "\n" << paint(muted, rule) << "\n";
    for (const Row& r : g.rows) {
      std::string label(r.label);
      // The prefix is six bytes long: with the command "plx", "pellix rpc" becomes "plx rpc", and
      // a bare "pellix" becomes "plx". This has to come before the padding is computed, as the
      // length changes. Flag labels start with "-" and stay as they are.
      if (base::text::HasPrefix(label, "pellix")) label = std::string(command) + label.substr(6);
      if (width >= 100) {
        // The comparison keeps the unsigned subtraction from wrapping. "pellix rpc" has 10
        // characters, so a column of 34 adds 24 spaces; the --reasoning label has 49, more than
        // the widest column, so it gets none and its description just starts further right.
        const size_t pad = RuneCount(label) < label_col ? label_col - RuneCount(label) : 0;
        out << "  " << paint(fg, label) << std::string(pad, ' ') << "    " << paint(muted, r.desc) << "\n";
      } else {
        out << "  " << paint(fg, label) << "\n    " << paint(muted, r.desc) << "\n\n";
      }
    }
  }
  out << "\n" << paint(title, "see also: docs/extensions.md, docs/rpc.md, docs/skills.md") << "\n\n";
}

void PrintHelp(std::string_view version, bool asked) {
  // The descriptor and the stream must name the same output, or colour and width would be decided
  // for a place the text does not go to.
  const int fd = asked ? STDOUT_FILENO : STDERR_FILENO;
  std::ostream& out = asked ? std::cout : std::cerr;
  const bool console = talmo::base::term::IsTerminal(fd);
  // Below the 100 columns that WriteHelp needs for two columns, so help sent to a pipe or file
  // puts each description under its label.
  int width = 96;
  if (console) {
    if (auto ws = talmo::base::term::WindowSize(fd); ws && ws->cols > 20) width = ws->cols;
  }
  out.flush();
  WriteHelp(out, version, console, width, pellix::selfcmd::CommandName());
  out.flush();
}

void WriteModels(std::ostream& out, const std::vector<pellix::provider::Model>& rows) {
  // The speculative flag wins over a recorded source; a model with neither shows "catalog". Both
  // passes below go through this function, so the measured text is the printed text.
  auto source_of = [](const pellix::provider::Model& m) -> std::string {
    if (m.speculative) return "speculative";
    return m.source.empty() ? "catalog" : m.source;
  };
  // Starting widths are the lengths of the headings "provider", "model id" and "source", so an
  // empty list still prints a proper heading line.
  size_t wp = 8, wm = 8, ws = 6;
  for (const auto& m : rows) {
    wp = std::max(wp, RuneCount(m.provider));
    wm = std::max(wm, RuneCount(m.id));
    ws = std::max(ws, RuneCount(source_of(m)));
  }
  // Right-aligns to 8, counted in bytes, which is enough for digits and the two ASCII headings:
  // "131072" gets two leading spaces. Longer text is kept whole and pushes the rest of its row to
  // the right.
  auto right8 = [](const std::string& s) { return std::string(s.size() < 8 ? 8 - s.size() : 0, ' ') + s; };
  out << PadRunes("provider", wp) << "  " << PadRunes("model id", wm) << "  " << right8("context") << "  "
      << right8("max-out") << "  reasoning  " << PadRunes("source", ws) << "  name\n";
  for (const auto& m : rows) {
    out << PadRunes(m.provider, wp) << "  " << PadRunes(m.id, wm) << "  " << right8(std::to_string(m.context_window))
        << "  " << right8(std::to_string(m.max_output)) << "     " << (m.reasoning ? "✓" : " ") << "      "
        << PadRunes(source_of(m), ws) << "  " << m.display_name << "\n";
  }
}

void printModels() {
  WriteModels(std::cout, pellix::provider::Active());
  std::cout.flush();
}

}  // namespace pellix::cli

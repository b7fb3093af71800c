/*
 * Turns a list of words into one call of a command's handler and writes the help, usage and error
 * text around it. Execute works from the root: it adds the built-in help flag and commands, Find
 * walks down the tree and drops the command words, and Run parses the words left and makes its
 * checks before the handler. Flag lookups climb the parent links, so a persistent flag works on
 * the commands below the one that declares it. A parent owns its children, and parent_ is a plain
 * pointer back. Streams, arguments, initialisers and the running command are read from the root
 * alone.
 */
#include "cli/command.h"

#include <algorithm>
#include <iostream>

#include "base/term_sanitize.h"
#include "base/text.h"
#include "cli/completion.h"
#include "cli/help_command.h"

namespace talmo::cli {

namespace {

// Edit distance for "Did you mean this?" suggestions.
size_t Distance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in two rows: prev[j] is the cost of turning the first i-1 bytes of a
  // into the first j bytes of b. Letter case costs nothing and two swapped letters cost 2, so
  // "hlep" is still near enough to "help" for the limit of 2 in Find.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Bytes of non-ASCII text are negative chars: widen before tolower.
      size_t sub = prev[j - 1] + (std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                                          std::tolower(static_cast<unsigned char>(b[j - 1]))
                                      ? 0
                                      : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The swap has left the last finished row in prev. For an empty a the outer loop never runs, and
  // the first row gives b's length.
  return prev[b.size()];
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

std::vector<Command*> SortedChildren(const Command& c) {
  std::vector<Command*> out;
  for (auto& ch : c.Commands()) out.push_back(ch.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool HasVisibleChildren(const Command& c) {
  for (auto& ch : c.Commands())
    if (!ch->hidden) return true;
  return false;
}

}  // namespace

// The returned reference stays valid when more children are added: the vector may move its
// pointers, but not the commands they own.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Children are tried in the order they were added, name and aliases together, so an alias of an
// earlier child wins over the same name on a later one.
Command* Command::FindChild(std::string_view name) const {
  for (auto& ch : children_) {
    if (ch->Name() == name) return ch.get();
    for (auto& a : ch->aliases)
      if (a == name) return ch.get();
  }
  return nullptr;
}

std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

// A use text that already contains "[flags]" keeps it where it stands. Otherwise it goes last:
// "get [id]" under "prog" gives "prog get [id] [flags]".
std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// A stream set on a subcommand has no effect, since the root's is the one used.
std::ostream& Command::Out() {
  Command& r = Root();
  return r.out_ ? *r.out_ : std::cout;
}

std::ostream& Command::Err() {
  Command& r = Root();
  return r.err_ ? *r.err_ : std::cerr;
}

// The nearest declaration wins. The loop starts at this command, so its own persistent flags come
// before an ancestor's of the same name; an ancestor's local flags are not searched.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = local_.Lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  return nullptr;
}

Flag* Command::LookupShorthand(std::string_view shorthand) const {
  if (Flag* f = local_.LookupShorthand(shorthand)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.LookupShorthand(shorthand)) return f;
  return nullptr;
}

// Works for a flag of any type, as the value is turned into text: a list reads "[a,b]".
std::string Command::GetString(std::string_view name) const {
  Flag* f = LookupFlag(name);
  return f ? f->ValueText() : "";
}

bool Command::GetBool(std::string_view name) const {
  Flag* f = LookupFlag(name);
  return f && f->IsBool() && f->bool_value();
}

// Also true when the value given equals the default, because each successful Set marks the flag.
bool Command::Changed(std::string_view name) const {
  Flag* f = LookupFlag(name);
  return f && f->changed;
}

// Lets FirstWord step over a flag's value before anything is parsed. "-n5" holds its value
// already, and an unknown flag counts as taking none, so the word after it may be read as a
// command.
bool Command::TakesValue(std::string_view arg) const {
  // "--name value" / "-n value" of a known non-bool flag consumes the next word.
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with("--")) {
    Flag* f = LookupFlag(arg.substr(2));
    return f && !f->IsBool();
  }
  if (arg.size() == 2 && arg[0] == '-') {
    Flag* f = LookupShorthand(arg.substr(1));
    return f && !f->IsBool();
  }
  return false;
}

void Command::EnsureDefaults() {
  if (!local_.Lookup("help")) {
    // "-h" is claimed only when no flag this command can see already uses that letter.
    std::string sh = LookupShorthand("h") ? "" : "h";
    local_.Bool(&help_, "help", false, "help for " + Name(), sh);
  }
  // The built-in commands are added once, however often Execute is called, and before the
  // recursion below so that they get a help flag too. A child already named or aliased "help" or
  // "completion" keeps its place.
  if (!parent_ && !defaults_added_) {
    defaults_added_ = true;
    if (!children_.empty()) {
      if (!FindChild("help")) AddCommand(NewHelpCommand(Name()));
      if (!FindChild("completion")) AddCommand(NewCompletionCommand(Name()));
    }
  }
  for (auto& ch : children_) ch->EnsureDefaults();
}

// A lone "-" counts as a word. If a flag's value would lie past the end, the extra step just ends
// the loop and args.size() is returned.
size_t Command::FirstWord(const std::vector<std::string>& args) const {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("-") && a.size() > 1) {
      if (TakesValue(a)) ++i;
      continue;
    }
    return i;
  }
  return args.size();
}

base::Result<Command::Found> Command::Find(const std::vector<std::string>& args) {
  Command* cur = this;
  std::vector<std::string> rest = args;
  // Each round goes one level down and removes only the command word, so flags before it stay for
  // ParseFlags. With a bool flag --all, the words "--all group sub x" end as "--all x" for sub.
  for (;;) {
    size_t word = cur->FirstWord(rest);
    if (word == rest.size()) break;
    Command* next = cur->FindChild(rest[word]);
    if (!next) break;
    rest.erase(rest.begin() + static_cast<long>(word));
    cur = next;
  }
  if (!cur->args && !cur->parent_ && !cur->children_.empty()) {
    // The root with subcommands and no argument check takes no stray words.
    if (size_t word = cur->FirstWord(rest); word < rest.size()) {
      const std::string& a = rest[word];
      std::string msg = "unknown command " + base::text::Quote(a) + " for " +
                        base::text::Quote(cur->CommandPath());
      std::vector<std::string> suggestions;
      for (Command* ch : SortedChildren(*cur)) {
        if (ch->hidden) continue;
        // A name is suggested when it is at most two edits away or starts with the typed word:
        // "comp" is six edits from "completion" but is its prefix. The empty word is kept out of
        // the prefix test because it begins every name.
        if (Distance(a, ch->Name()) <= 2 ||
            (!a.empty() && base::text::ToLower(ch->Name()).starts_with(base::text::ToLower(a))))
          suggestions.push_back(ch->Name());
      }
      if (!suggestions.empty()) {
        msg += "\n\nDid you mean this?\n";
        for (auto& s : suggestions) msg += "\t" + s + "\n";
      }
      return base::Fail(msg, base::ErrorKind::kInvalid);
    }
  }
  return Found{cur, std::move(rest)};
}

// Flags are set one by one as they are read, so those before a bad word stay set when this fails.
base::Result<std::vector<std::string>> Command::ParseFlags(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name.empty() || name.front() == '-' || name.front() == '=')
        return base::Fail("bad flag syntax: " + a, base::ErrorKind::kInvalid);
      Flag* f = LookupFlag(name);
      if (!f) return base::Fail("unknown flag: --" + name, base::ErrorKind::kInvalid);
      // "--name=" has a value, the empty text, and leaves the next word alone. A bool never takes
      // the next word, so "--all false" leaves "false" as a positional. Other types take it even
      // when it begins with a dash.
      if (!value) {
        if (f->IsBool()) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return base::Fail("flag needs an argument: --" + name, base::ErrorKind::kInvalid);
        }
      }
      TALMO_TRY(f->Set(*value));
      continue;
    }
    if (a.starts_with("-") && a.size() > 1) {
      // One or more shorthands: "-v", "-vx", "-n5", "-n=5", "-n 5".
      for (size_t j = 1; j < a.size(); ++j) {
        // With a bool v and an int n, "-vn5" sets v to true and goes on to n, which uses up the
        // rest of the word as its value.
        std::string sh(1, a[j]);
        Flag* f = LookupShorthand(sh);
        if (!f)
          return base::Fail("unknown shorthand flag: '" + sh + "' in " + a, base::ErrorKind::kInvalid);
        std::string after = a.substr(j + 1);
        if (f->IsBool()) {
          if (after.starts_with("=")) {
            TALMO_TRY(f->Set(after.substr(1)));
            break;
          }
          TALMO_TRY(f->Set("true"));
          continue;
        }
        if (after.starts_with("=")) after = after.substr(1);
        // after is empty for both "-n" and "-n=". Looking at the word itself tells them apart:
        // only "-n" takes the next word, while "-n=" passes the empty text.
        if (after.empty() && a.substr(j + 1).empty()) {
          if (i + 1 >= args.size())
            return base::Fail("flag needs an argument: '" + sh + "' in " + a,
                              base::ErrorKind::kInvalid);
          after = args[++i];
        }
        TALMO_TRY(f->Set(after));
        break;
      }
      continue;
    }
    positional.push_back(a);
  }
  return positional;
}

base::Result<void> Command::Run(const std::vector<std::string>& raw) {
  auto parsed = disable_flag_parsing ? base::Result<std::vector<std::string>>(raw) : ParseFlags(raw);
  if (!parsed) return std::unexpected(parsed.error());
  // ParseFlags is skipped for such a command, so "--help" does not reach help_ and the first word
  // is compared directly.
  const bool leading = disable_flag_parsing && leading_help && !raw.empty() && (raw[0] == "--help" || raw[0] == "-h");
  // Help is shown before the initialisers and checks, so it works even when required flags are
  // missing. A flag error above still comes first.
  if (help_ || leading || !Runnable()) {
    Out() << HelpText();
    return {};
  }
  // Set first so that an initialiser can ask the root's Running() which command it is preparing
  // for.
  Root().running_ = this;
  for (auto& init : Root().initializers_) init();
  if (args) TALMO_TRY(args(*this, *parsed));
  TALMO_TRY(CheckRequiredFlags());
  // One pre-run at most is called: a command's own hides its parent's. It receives the command
  // being run, not the one that declares it.
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistent_pre_run) {
      c->persistent_pre_run(*this, *parsed);
      break;
    }
  }
  return handler(*this, *parsed);
}

base::Result<void> Command::CheckRequiredFlags() const {
  std::vector<Flag*> flags = LocalFlagList();
  for (Flag* f : InheritedFlags()) flags.push_back(f);
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::string missing;
  for (Flag* f : flags) {
    // The separator closes one quote and opens the next, so two missing flags read "a", "b" once
    // the outer quotes are added below.
    if (f->required && !f->changed) missing += (missing.empty() ? "" : "\", \"") + f->name;
  }
  if (missing.empty()) return {};
  return base::Fail("required flag(s) \"" + missing + "\" not set", base::ErrorKind::kInvalid);
}

base::Error QuietExit(int status) { return base::Error("").WithCode("quiet_exit").WithExitStatus(status); }

// Both code and kind must match, so an error that merely carries the same code is still reported.
bool IsQuietExit(const base::Error& e) { return e.code() == "quiet_exit" && e.kind() == base::ErrorKind::kExitStatus; }

std::string FailureText(const base::Error& err) {
  const std::string plain = base::term::StripTerminalControls(err.Text(), /*keepColours=*/false, /*keepTabs=*/true);
  // Every line after the first is indented under it: text inside an error never starts a line at
  // column 0, where talmo's own lines start, so it cannot pass for one of them.
  std::string out;
  out.reserve(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    out += plain[i];
    // Empty lines get no blanks, nor does the end of the text: "a\nb\n\nc" becomes "a\n  b\n\n
    // c".
    if (plain[i] == '\n' && i + 1 < plain.size() && plain[i + 1] != '\n') out += "  ";
  }
  return out;
}

std::string FailureLine(const base::Error& err) { return "Error: " + FailureText(err) + "\n"; }

base::Result<void> Command::Execute() {
  if (parent_) return Root().Execute();
  // Must come before Find, or "help" and "completion" would be unknown commands.
  EnsureDefaults();
  auto found = Find(exec_args_);
  if (!found) {
    if (!silence_errors) Err() << FailureLine(found.error());
    if (!silence_usage) Err() << UsageText() << "\n";
    return std::unexpected(found.error());
  }
  Command* cmd = found->cmd;
  auto r = cmd->Run(found->rest);
  // The silence switches of the command and of the root both count; those of a group between them
  // do not.
  if (!r && !IsQuietExit(r.error())) {
    if (!cmd->silence_errors && !silence_errors) Err() << FailureLine(r.error());
    if (!cmd->silence_usage && !silence_usage) Err() << cmd->UsageText() << "\n";
  }
  return r;
}

std::vector<Flag*> Command::LocalFlagList() const {
  std::vector<Flag*> out = local_.Sorted();
  // A local flag hides a persistent one of the same name, as in LookupFlag.
  for (Flag* f : persistent_.Sorted())
    if (!local_.Lookup(f->name)) out.push_back(f);
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  // Walking upwards and keeping the first flag of each name lists the same flag that LookupFlag
  // would find.
  for (const Command* c = parent_; c; c = c->parent_) {
    for (Flag* f : c->persistent_.Sorted()) {
      if (local_.Lookup(f->name) || persistent_.Lookup(f->name)) continue;  // shadowed here
      bool seen = false;
      for (Flag* g : out) seen = seen || g->name == f->name;
      if (!seen) out.push_back(f);
    }
  }
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

std::string Command::UsageText() {
  std::string s = "Usage:";
  bool subs = HasVisibleChildren(*this);
  if (Runnable()) s += "\n  " + UseLine();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (auto& a : aliases) s += ", " + a;
  }
  if (subs) {
    s += "\n\nAvailable Commands:";
    // The name column is at least 11 wide and grows with the longest visible name, so the
    // subtraction below cannot go under zero.
    size_t pad = 11;
    for (auto& ch : children_)
      if (!ch->hidden) pad = std::max(pad, ch->Name().size());
    for (Command* ch : SortedChildren(*this)) {
      if (ch->hidden) continue;
      std::string n = ch->Name();
      s += "\n  " + n + std::string(pad - n.size(), ' ') + " " + ch->short_desc;
    }
  }
  auto local = LocalFlagList();
  if (!local.empty()) s += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  auto inherited = InheritedFlags();
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  if (subs)
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpText() {
  std::string desc = TrimRight(long_desc.empty() ? short_desc : long_desc);
  std::string s;
  if (!desc.empty()) s = desc + "\n\n";
  // A command with neither handler nor children has no usage to show, only its description.
  if (Runnable() || !children_.empty()) s += UsageText();
  return s;
}

}  // namespace talmo::cli

// A command of a nested command-line tree: name and help texts, an optional handler, an optional
// persistent pre-run inherited by its descendants, an optional argument-count check, local and
// persistent flags, and subcommands. Execute() on the root finds the command the arguments name,
// parses flags and runs, in order: help (when asked for, or when the command has no handler),
// the root's initialisers, the argument check, the required-flag check, the nearest persistent
// pre-run, the handler.
// Output goes to injectable streams so tests can capture it.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "cli/flag.h"

namespace talmo::cli {

class Command;

using Handler = std::function<base::Result<void>(Command& cmd, const std::vector<std::string>& args)>;
using PreRun = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  std::string use;         // "name [args]": the first word is the command's name
  std::string short_desc;  // one line, shown in the parent's command list
  std::string long_desc;   // shown at the top of the command's help
  std::vector<std::string> aliases;
  bool hidden = false;     // left out of lists and completions
  bool silence_errors = false;
  bool silence_usage = false;
  // Every word after the command words reaches the handler unchanged, flags included.
  bool disable_flag_parsing = false;
  // With flag parsing off, a first word "--help" or "-h" still shows this command's help (for
  // commands that pass their words to a program whose help is not theirs to show).
  bool leading_help = false;
  Handler handler;          // none: the command only shows its help
  PreRun persistent_pre_run;
  PositionalArgs args;      // none: any arguments (the root rejects unknown command words)

  Command() = default;
  Command(std::string use_, std::string short_, std::string long_ = "")
      : use(std::move(use_)), short_desc(std::move(short_)), long_desc(std::move(long_)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Takes ownership; returns the added command.
  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  // The direct child named `name` (or aliased so), or null.
  Command* FindChild(std::string_view name) const;

  std::string Name() const;
  std::string CommandPath() const;  // "prog group sub"
  std::string UseLine() const;      // "prog sub [args] [flags]"
  bool Runnable() const { return static_cast<bool>(handler); }

  // Flags declared on this command only (local), and those it passes to its descendants.
  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // The flag `name` as this command sees it: local, own persistent, then ancestors' persistent.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand) const;
  // Convenience getters over LookupFlag (defaults when the flag does not exist).
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // Root only: functions run before the argument check of every runnable command, in order.
  void OnInitialize(std::function<void()> fn) { initializers_.push_back(std::move(fn)); }
  // Root only: the command Execute is running (set before the initialisers run), or null.
  Command* Running() const { return running_; }

  // Root only: arguments to run with, and the streams (default standard output/error).
  void SetArgs(std::vector<std::string> args) { exec_args_ = std::move(args); }
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out();
  std::ostream& Err();

  // Runs the tree with the arguments set. On failure the error line ("Error: <message>") and the
  // failing command's usage have been written to the error stream (unless silenced).
  base::Result<void> Execute();

  std::string HelpText();
  std::string UsageText();

  // The command `args` name below this one and the words left for it; the root also rejects a
  // word that names no command ("unknown command ...").
  struct Found {
    Command* cmd;
    std::vector<std::string> rest;
  };
  base::Result<Found> Find(const std::vector<std::string>& args);

 private:
  // Splits flags from positional arguments and sets the flags; flag errors as the framework words them.
  base::Result<std::vector<std::string>> ParseFlags(const std::vector<std::string>& args);
  base::Result<void> Run(const std::vector<std::string>& args);
  // Fails naming, in name order, every required flag this command sees that was not given.
  base::Result<void> CheckRequiredFlags() const;
  bool TakesValue(std::string_view arg) const;
  // Index of the first word of `args` that is neither a flag nor a flag's value (args.size()
  // when none comes before the end or a "--").
  size_t FirstWord(const std::vector<std::string>& args) const;
  void EnsureDefaults();
  std::vector<Flag*> InheritedFlags() const;
  std::vector<Flag*> LocalFlagList() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  std::vector<std::function<void()>> initializers_;
  Command* running_ = nullptr;
  std::vector<std::string> exec_args_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  bool help_ = false;
  bool defaults_added_ = false;
};

// The failure of a handler that has already printed its own report: Execute writes nothing
// more for it, and the program ends with `status`.
base::Error QuietExit(int status);
bool IsQuietExit(const base::Error& e);

// A failure's text as it may reach a terminal: it often carries a server's or a child's message,
// so escape sequences, controls and colours are removed (tabs and line feeds stay), and every
// line after the first begins with two blanks.
std::string FailureText(const base::Error& err);
// "Error: " and FailureText, ending the line.
std::string FailureLine(const base::Error& err);

}  // namespace talmo::cli

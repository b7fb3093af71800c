/*
 * Writes shell scripts that complete a program's commands and flags, and builds the `completion`
 * command that prints them. Tree flattens the command tree into nodes, one per visible command
 * path, and the generators turn these into lookup tables in shell code. In the shell, a script
 * first rebuilds the command path from the words already typed, then offers the children or flags
 * stored for that path. Bash and zsh share one body, while fish gets its own. Aliases are not in
 * the tables, so only a command's main name moves the path on.
 */
#include "cli/completion.h"

#include <algorithm>

#include "cli/command.h"

namespace talmo::cli {

namespace {

// What can follow one command path: a row in the tables of each script.
struct Node {
  std::string path;  // command words after the program name, blank-separated ("" for the root)
  std::vector<std::pair<std::string, std::string>> children;  // name, short text
  std::vector<std::pair<std::string, std::string>> flags;     // "--name" / "-n", usage
};

// Adds the node for c, then those of its visible children, depth first. A hidden command is left
// out together with everything below it.
void Collect(Command& c, const std::string& path, std::vector<Node>* out) {
  Node n;
  n.path = path;
  for (auto& ch : c.Commands()) {
    if (ch->hidden) continue;
    n.children.emplace_back(ch->Name(), ch->short_desc);
  }
  std::sort(n.children.begin(), n.children.end());
  std::vector<std::string> seen;
  auto add_flags = [&](FlagSet& fs) {
    for (Flag* f : fs.Sorted()) {
      // Flag sets are visited from the command outwards, so the first flag seen under a name is
      // the nearest one and a farther one is dropped.
      if (f->hidden || std::find(seen.begin(), seen.end(), f->name) != seen.end()) continue;
      seen.push_back(f->name);
      n.flags.emplace_back("--" + f->name, f->usage);
      if (!f->shorthand.empty()) n.flags.emplace_back("-" + f->shorthand, f->usage);
    }
  };
  add_flags(c.Flags());
  for (Command* a = &c; a; a = a->Parent()) add_flags(a->PersistentFlags());
  out->push_back(std::move(n));
  for (auto& ch : c.Commands()) {
    if (ch->hidden) continue;
    // The root adds no word of its own, so paths read "group" and "group sub". This matches the
    // empty path from which the scripts start.
    Collect(*ch, path.empty() ? ch->Name() : path + " " + ch->Name(), out);
  }
}

std::vector<Node> Tree(Command& root) {
  std::vector<Node> nodes;
  Collect(root, "", &nodes);
  return nodes;
}

// Single-quoted for sh/bash/zsh/fish: a quote inside becomes '\'' (fish: \').
std::string Quote(const std::string& s, bool fish = false) {
  // "it's" becomes 'it'\''s' for the POSIX-style shells, which cannot escape inside single quotes,
  // and 'it\'s' for fish. Fish also reads a doubled backslash there as one, so backslashes are
  // doubled for it.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += fish ? "\\'" : "'\\''";
    else if (fish && c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "'";
}

// A shell identifier from the program name.
std::string Ident(const std::string& name) {
  // "my-tool" gives "my_tool". This serves for function names only; the completion is registered
  // under the real name.
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Emits two functions that map a path to its words, then the completion function that calls them.
// The three names are built from id and must agree with each other and with the `complete` line
// the callers append.
std::string BashBody(Command& root) {
  std::string prog = root.Name(), id = Ident(prog);
  const std::vector<Node> nodes = Tree(root);
  std::string s;
  s += "__" + id + "_children() {\n  case \"$1\" in\n";
  for (auto& n : nodes) {
    std::string words;
    for (auto& [name, _] : n.children) words += (words.empty() ? "" : " ") + name;
    s += "    " + Quote(n.path) + ") echo " + Quote(words) + " ;;\n";
  }
  s += "  esac\n}\n\n";
  s += "__" + id + "_flags() {\n  case \"$1\" in\n";
  for (auto& n : nodes) {
    std::string words;
    for (auto& [name, _] : n.flags) words += (words.empty() ? "" : " ") + name;
    s += "    " + Quote(n.path) + ") echo " + Quote(words) + " ;;\n";
  }
  s += "  esac\n}\n\n";
  // Goes through the words before the cursor, skips those starting with a dash, and extends path
  // only when a word is a child of the current path. For "prog group x sub", x is ignored and path
  // ends as "group sub". The word under the cursor then decides between flags and children.
  s += "_" + id + "_complete() {\n"
       "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" w i c\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    w=\"${COMP_WORDS[i]}\"\n"
       "    [[ \"$w\" == -* ]] && continue\n"
       "    for c in $(__" + id + "_children \"$path\"); do\n"
       "      if [[ \"$c\" == \"$w\" ]]; then path=\"${path:+$path }$w\"; break; fi\n"
       "    done\n"
       "  done\n"
       "  if [[ \"$cur\" == -* ]]; then\n"
       "    COMPREPLY=($(compgen -W \"$(__" + id + "_flags \"$path\")\" -- \"$cur\"))\n"
       "  else\n"
       "    COMPREPLY=($(compgen -W \"$(__" + id + "_children \"$path\")\" -- \"$cur\"))\n"
       "  fi\n"
       "}\n";
  return s;
}

}  // namespace

// With "-o default" the shell falls back to its usual file name completion when the tables offer
// nothing.
std::string BashCompletion(Command& root) {
  std::string id = Ident(root.Name());
  return "# bash completion for " + root.Name() + "\n\n" + BashBody(root) +
         "complete -o default -F _" + id + "_complete " + root.Name() + "\n";
}

// bashcompinit gives zsh the `complete` and `compgen` commands the shared body relies on, so it
// has to be loaded before the last line. "#compdef" must stay on the first line for zsh to
// recognise the file.
std::string ZshCompletion(Command& root) {
  std::string id = Ident(root.Name());
  return "#compdef " + root.Name() + "\n# zsh completion for " + root.Name() +
         "\n\nautoload -U +X bashcompinit && bashcompinit\n\n" + BashBody(root) +
         "complete -o default -F _" + id + "_complete " + root.Name() + "\n";
}

std::string FishCompletion(Command& root) {
  std::string prog = root.Name(), id = Ident(prog);
  auto nodes = Tree(root);
  std::string s = "# fish completion for " + prog + "\n\n";
  s += "function __" + id + "_children\n    switch \"$argv[1]\"\n";
  for (auto& n : nodes) {
    s += "        case " + Quote(n.path, true) + "\n";
    for (auto& [name, _] : n.children) s += "            echo " + Quote(name, true) + "\n";
  }
  s += "    end\nend\n\n";
  // "commandline -opc" yields the words before the cursor, and [2..-1] drops the program name.
  // From there the path grows as in the bash version.
  s += "function __" + id + "_path\n"
       "    set -l path ''\n"
       "    for w in (commandline -opc)[2..-1]\n"
       "        string match -q -- '-*' $w; and continue\n"
       "        if contains -- $w (__" + id + "_children $path)\n"
       "            if test -z \"$path\"; set path $w; else; set path \"$path $w\"; end\n"
       "        end\n"
       "    end\n"
       "    echo $path\n"
       "end\n\n";
  s += "complete -c " + prog + " -f\n";
  for (auto& n : nodes) {
    // The path is quoted here, and the whole condition is quoted again below as the single
    // argument of -n, so quotes inside it are escaped twice over.
    std::string cond = "test (__" + id + "_path) = " + Quote(n.path, true);
    for (auto& [name, desc] : n.children)
      s += "complete -c " + prog + " -n " + Quote(cond, true) + " -a " + Quote(name, true) +
           " -d " + Quote(desc, true) + "\n";
    for (auto& [flag, desc] : n.flags) {
      // Fish wants the names without dashes: "--output" becomes -l 'output' and "-o" becomes -s
      // 'o'.
      std::string opt = flag.starts_with("--") ? "-l " + Quote(flag.substr(2), true)
                                               : "-s " + Quote(flag.substr(1), true);
      s += "complete -c " + prog + " -n " + Quote(cond, true) + " " + opt + " -d " +
           Quote(desc, true) + "\n";
    }
  }
  return s;
}

std::unique_ptr<Command> NewCompletionCommand(const std::string& program) {
  // This parent gets no handler, so running it without a shell name shows its help.
  auto cmd = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + program + " for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.");
  struct Shell {
    const char* name;
    std::string (*gen)(Command&);
    const char* how;
  };
  static const Shell kShells[] = {
      {"bash", BashCompletion, "To load completions in your current shell session:\n\n"
                               "\tsource <(PROGRAM completion bash)\n"},
      {"zsh", ZshCompletion, "To load completions in your current shell session:\n\n"
                             "\tsource <(PROGRAM completion zsh)\n"},
      {"fish", FishCompletion, "To load completions in your current shell session:\n\n"
                               "\tPROGRAM completion fish | source\n"},
  };
  for (const Shell& sh : kShells) {
    auto sub = std::make_unique<Command>(sh.name, std::string("Generate the autocompletion script for ") + sh.name);
    std::string how = sh.how;
    // Puts the real program name in place of each PROGRAM in the instructions.
    for (size_t p; (p = how.find("PROGRAM")) != std::string::npos;) how.replace(p, 7, program);
    sub->long_desc = std::string("Generate the autocompletion script for the ") + sh.name +
                     " shell.\n\n" + how;
    sub->args = NoArgs();
    auto gen = sh.gen;
    // The script is made when the command runs, not here: only then is this command attached to
    // the root and the tree complete.
    sub->handler = [gen](Command& self, const std::vector<std::string>&) -> base::Result<void> {
      self.Out() << gen(self.Root());
      return {};
    };
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace talmo::cli

/*
 * Works out from a coding CLI's arguments, environment and settings files which of its calls would
 * run without a confirmation prompt. ReadAskSettings picks the reader for claude, codex or
 * opencode, and each fills an AskSettings: `asks` is a fixed text on when that CLI prompts,
 * `unasked` gathers one line per finding. ReadSource loads the files and adds its own line for one
 * it cannot read, so a failed read shows up as a finding and does not stop the rest. Sources are
 * read from weakest to strongest, since later values replace earlier ones. Settings from the
 * working tree are kept apart from the user's: they can add warnings but never cancel one.
 */
#include "cmd/pty_settings.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "globalconfig/config_format.h"

namespace talmo::cmd {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// A settings file as the user knows it: under the home directory written with "~".
std::string Shown(const fs::path& file, const SettingsPlace& place) {
  // The slash after the home directory keeps a sibling from matching: with HOME=/home/u,
  // /home/u/.claude/settings.json becomes ~/.claude/settings.json, while /home/u2/x stays as it
  // is.
  const std::string f = file.string();
  if (auto home = place.env("HOME"); home && !home->empty() && f.starts_with(*home + "/")) {
    return "~" + f.substr(home->size());
  }
  return f;
}

// One settings source: its object, or why it could not be read; a missing file is no source.
struct Source {
  // Either a path from Shown or, for opencode's inline settings, the name of the environment
  // variable.
  std::string name;  // as said in a line
  Value doc;
  // Claude uses this to let a working tree's mode warn without replacing the user's; Opencode
  // keeps two lists instead.
  bool fromTree = false;
};

// Reads `file` (json with comments, as these CLIs accept, or toml). A file that exists but cannot
// be read is a warning of its own: what it sets is not known.
std::optional<Source> ReadSource(const fs::path& file, bool fromTree, const SettingsPlace& place,
                                 std::vector<std::string>& unasked) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  Source s{Shown(file, place), Value::object(), fromTree};
  auto text = base::fs::ReadFile(file, base::fs::kConfigFileLimit);
  if (!text) {
    unasked.push_back(fmt::format("{} could not be read ({}), so what it lets run unasked is not known", s.name,
                                  text.error().Text()));
    return std::nullopt;
  }
  // Only the extension chooses the parser, so .json and .jsonc files both go to the JSON branch
  // below.
  if (file.extension() == ".toml") {
    auto doc = globalconfig::ParseConfig("toml", *text);
    if (!doc) {
      unasked.push_back(fmt::format("{} could not be read ({}), so what it lets run unasked is not known", s.name,
                                    doc.error().Text()));
      return std::nullopt;
    }
    s.doc = std::move(*doc);
  } else {
    // The last two arguments turn exceptions off and comments on; a syntax error then comes back
    // as a discarded value, tested next.
    Value doc = Value::parse(*text, nullptr, false, true);
    // Valid JSON that is no object, such as `[]`, is refused too. Claude relies on this when it
    // calls find on the document without checking its type.
    if (doc.is_discarded() || !doc.is_object()) {
      unasked.push_back(
          fmt::format("{} could not be read as JSON, so what it lets run unasked is not known", s.name));
      return std::nullopt;
    }
    s.doc = std::move(doc);
  }
  return s;
}

// Null means either that `v` is no object or that the key is absent, so lookups can be chained
// without type checks. The pointer leads into `v` and is good only while `v` lives unchanged.
const Value* Member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

// Null and non-string values give an empty string, which callers take as "not set"; a setting of
// the wrong type therefore leaves an earlier source's value in place.
std::string Str(const Value* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(); }

// The value of a flag `names` in the CLI's arguments (`--name value`, `--name=value`, `-n value`),
// the last one given.
std::optional<std::string> FlagValue(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  // Overwritten on each match, which makes the last one win: `-s read-only
  // --sandbox=workspace-write` gives workspace-write. A flag that ends the list without a value is
  // ignored.
  std::optional<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // What follows `--` is not an option of the CLI, so a prompt that contains flag-like words
    // changes nothing.
    if (a == "--") break;
    for (std::string_view n : names) {
      if (a == n && i + 1 < args.size()) {
        // Stepping over the value keeps it from being read as a flag itself.
        out = args[++i];
        break;
      }
      // The character after the name must be `=`, so a longer flag that merely begins with the
      // same name does not match.
      if (n.starts_with("--") && a.starts_with(n) && a.size() > n.size() && a[n.size()] == '=') {
        out = std::string(a.substr(n.size() + 1));
        break;
      }
    }
  }
  return out;
}

// Matches the whole argument, so a `--name=value` form does not count.
bool HasFlag(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == name) return true;
  }
  return false;
}

// ---- claude

// The modes claude 2.1.348 runs calls in without asking; any other asks (or is refused by claude).
bool ClaudeModeAsks(std::string_view mode) {
  // A mode not listed here, including one this code does not know, counts as asking and gives no
  // warning.
  return mode != "auto" && mode != "bypassPermissions" && mode != "acceptEdits" && mode != "dontAsk";
}

// Called only for modes ClaudeModeAsks turns down, so the last return is the wording for "auto".
std::string ClaudeModeWords(std::string_view mode) {
  if (mode == "bypassPermissions") return "asks nothing";
  if (mode == "acceptEdits") return "makes file edits without asking";
  if (mode == "dontAsk") return "asks nothing (it refuses what it would ask)";
  return "shows no prompts";
}

// Allow rules are reported before the mode is looked at, because the early returns for
// command-line flags would otherwise skip them: a rule lets its calls through even in a mode that
// asks.
AskSettings Claude(const std::vector<std::string>& args, const SettingsPlace& place) {
  AskSettings out;
  out.asks =
      "claude asks before each call in its \"default\" permission mode (--permission-mode default, or "
      "\"permissions\": {\"defaultMode\": \"default\"} in ~/.claude/settings.json), except what its "
      "\"permissions.allow\" rules allow";
  fs::path dir;
  if (auto d = place.env("CLAUDE_CONFIG_DIR"); d && !d->empty()) {
    dir = *d;
  } else if (auto h = place.env("HOME"); h && !h->empty()) {
    dir = fs::path(*h) / ".claude";
  }
  std::vector<Source> sources;
  if (!dir.empty()) {
    if (auto s = ReadSource(dir / "settings.json", false, place, out.unasked)) sources.push_back(std::move(*s));
  }
  if (!place.workTree.empty()) {
    for (const char* f : {"settings.json", "settings.local.json"}) {
      if (auto s = ReadSource(place.workTree / ".claude" / f, true, place, out.unasked)) sources.push_back(std::move(*s));
    }
  }
  // Allow rules let the calls they match run unasked, wherever they are written.
  for (const Source& s : sources) {
    const auto perms = s.doc.find("permissions");
    if (perms == s.doc.end() || !perms->is_object()) continue;
    const Value* rules = Member(*perms, "allow");
    if (rules != nullptr && rules->is_array() && !rules->empty()) {
      out.unasked.push_back(fmt::format("\"permissions.allow\" in {} lets claude run what its {} rule(s) match unasked",
                                        s.name, rules->size()));
    }
  }
  if (HasFlag(args, "--dangerously-skip-permissions")) {
    out.unasked.push_back("--dangerously-skip-permissions: claude asks nothing");
    return out;
  }
  // A mode on the command line is final: the defaultMode of each settings file is then left
  // unread, and a mode that asks adds no line.
  if (auto mode = FlagValue(args, {"--permission-mode"})) {
    if (!ClaudeModeAsks(*mode)) {
      out.unasked.push_back(fmt::format("claude's \"{}\" permission mode {}", *mode, ClaudeModeWords(*mode)));
    }
    return out;
  }
  // No mode given: the last settings file naming one decides; the working tree's may only warn.
  std::string userMode;
  for (const Source& s : sources) {
    const auto perms = s.doc.find("permissions");
    const std::string mode = perms != s.doc.end() ? Str(Member(*perms, "defaultMode")) : std::string();
    if (mode.empty()) continue;
    if (!s.fromTree) {
      userMode = mode;
    } else if (!ClaudeModeAsks(mode)) {
      out.unasked.push_back(fmt::format("{} sets claude's \"{}\" permission mode, which {}", s.name, mode,
                                        ClaudeModeWords(mode)));
    }
  }
  // No mode at all is a finding in itself, not a neutral case, since claude then starts in a mode
  // without prompts.
  if (userMode.empty()) {
    out.unasked.push_back(
        "no --permission-mode given and none in claude's user settings: claude starts in its \"auto\" mode, which "
        "shows no prompts");
  } else if (!ClaudeModeAsks(userMode)) {
    out.unasked.push_back(
        fmt::format("claude's user settings set its \"{}\" permission mode, which {}", userMode, ClaudeModeWords(userMode)));
  }
  return out;
}

// ---- codex

// A setting's value and where it came from.
struct Setting {
  std::string value, from;
};

// Builds up three settings, each later source replacing only what it names: config.toml, the
// profile's file, -c overrides, then the dedicated flags. The judgement comes after all of them,
// so a value that was overridden is not reported.
AskSettings Codex(const std::vector<std::string>& args, const SettingsPlace& place) {
  AskSettings out;
  out.asks =
      "codex asks before a command leaves its sandbox; with sandbox_mode \"read-only\" and approval_policy "
      "\"on-request\" in ~/.codex/config.toml (or -s read-only -a on-request) what it runs unasked can only read";
  if (HasFlag(args, "--dangerously-bypass-approvals-and-sandbox") || HasFlag(args, "--yolo")) {
    out.unasked.push_back("--dangerously-bypass-approvals-and-sandbox: codex asks nothing and runs unsandboxed");
    return out;
  }
  Setting approval, sandbox, reviewer;
  // Writes a setting only when the document names it, which lets an earlier source's value
  // survive. `from` travels with the value so a warning can say where it was set.
  auto take = [](const Value& doc, const std::string& from, Setting& a, Setting& s, Setting& r) {
    if (auto v = Str(Member(doc, "approval_policy")); !v.empty()) a = {v, from};
    else if (const Value* p = Member(doc, "approval_policy"); p != nullptr && p->is_object()) a = {"granular", from};
    if (auto v = Str(Member(doc, "sandbox_mode")); !v.empty()) s = {v, from};
    if (auto v = Str(Member(doc, "approvals_reviewer")); !v.empty()) r = {v, from};
  };
  fs::path home;
  if (auto d = place.env("CODEX_HOME"); d && !d->empty()) {
    home = *d;
  } else if (auto h = place.env("HOME"); h && !h->empty()) {
    home = fs::path(*h) / ".codex";
  }
  if (!home.empty()) {
    if (auto s = ReadSource(home / "config.toml", false, place, out.unasked)) take(s->doc, s->name, approval, sandbox, reviewer);
    if (auto profile = FlagValue(args, {"-p", "--profile"})) {
      if (auto s = ReadSource(home / (*profile + ".config.toml"), false, place, out.unasked)) {
        take(s->doc, s->name, approval, sandbox, reviewer);
      }
    }
  }
  // -c key=value overrides, then the dedicated flags.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] != "-c" && args[i] != "--config") continue;
    const std::string kv = args[++i];
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string v(base::text::TrimSpace(std::string_view(kv).substr(eq + 1)));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    const std::string k(base::text::TrimSpace(std::string_view(kv).substr(0, eq)));
    if (k == "approval_policy") approval = {v, "-c " + kv};
    if (k == "sandbox_mode") sandbox = {v, "-c " + kv};
    if (k == "approvals_reviewer") reviewer = {v, "-c " + kv};
  }
  // These come after the whole -c loop, so a dedicated flag wins even when it stands before a -c
  // on the command line.
  if (auto v = FlagValue(args, {"-a", "--ask-for-approval"})) approval = {*v, "-a " + *v};
  if (auto v = FlagValue(args, {"-s", "--sandbox"})) sandbox = {*v, "-s " + *v};
  // Applied after -a and -s, so it replaces what they set.
  if (HasFlag(args, "--full-auto")) approval = {"on-request", "--full-auto"}, sandbox = {"workspace-write", "--full-auto"};
  if (HasFlag(args, "--approve-for-me")) reviewer = {"auto_review", "--approve-for-me"};

  // An approval policy that no source names adds no line, whereas a missing sandbox_mode below
  // does.
  if (approval.value == "never") {
    out.unasked.push_back(fmt::format("codex's approval_policy \"never\" ({}) asks nothing", approval.from));
  } else if (!approval.value.empty() && approval.value != "on-request") {
    out.unasked.push_back(fmt::format("codex's approval_policy \"{}\" ({}): which commands it asks about is not known "
                                      "here",
                                      approval.value, approval.from));
  }
  if (!reviewer.value.empty() && reviewer.value != "user") {
    out.unasked.push_back(fmt::format("codex's approvals are reviewed automatically ({}), not shown", reviewer.from));
  }
  if (sandbox.value.empty()) {
    out.unasked.push_back(
        "no sandbox_mode in codex's user config, so codex may run commands that write inside its sandbox unasked");
  } else if (sandbox.value != "read-only") {
    out.unasked.push_back(fmt::format("codex's sandbox_mode \"{}\" ({}) lets commands it runs inside it {} unasked",
                                      sandbox.value, sandbox.from,
                                      sandbox.value == "danger-full-access" ? "do anything" : "write"));
  }
  // The working tree's codex config counts only against asking.
  if (!place.workTree.empty()) {
    if (auto s = ReadSource(place.workTree / ".codex" / "config.toml", true, place, out.unasked)) {
      // Fresh settings keep the tree's values from mixing with the user's: a tree that says
      // "on-request" does not remove the warning for a user's "never".
      Setting a, sb, r;
      take(s->doc, s->name, a, sb, r);
      if (!a.value.empty() && a.value != "on-request") {
        out.unasked.push_back(fmt::format("{} sets codex's approval_policy \"{}\"", s->name, a.value));
      }
      if (!sb.value.empty() && sb.value != "read-only") {
        out.unasked.push_back(fmt::format("{} sets codex's sandbox_mode \"{}\"", s->name, sb.value));
      }
      if (!r.value.empty() && r.value != "user") {
        out.unasked.push_back(fmt::format("{} sets codex's approvals_reviewer \"{}\"", s->name, r.value));
      }
    }
  }
  return out;
}

// ---- opencode

// What a `permission` value says for one permission (bash or edit): "ask" when it asks for every
// call (or refuses), "allow" when it lets some run unasked, empty when it does not say.
std::string OpencodeSays(const Value& permission, std::string_view key) {
  // Anything but "allow" counts as "ask", "deny" included, because a refused call does not run
  // unasked either.
  if (permission.is_string()) return permission.get<std::string>() == "allow" ? "allow" : "ask";
  if (!permission.is_object()) return {};
  auto judge = [](const Value& v) -> std::string {
    if (v.is_string()) return v.get<std::string>() == "allow" ? "allow" : "ask";
    if (v.is_object()) {
      // One pattern that allows is enough: {"*": "ask", "git status": "allow"} gives "allow". An
      // action that is not a string counts as allowing, so an unclear entry warns.
      for (const auto& [pattern, action] : v.items()) {
        if (!action.is_string() || action.get<std::string>() == "allow") return "allow";
      }
      return "ask";
    }
    return "allow";
  };
  // The permission's own entry is taken before "*": with {"*": "allow", "bash": "ask"}, bash gives
  // "ask" and edit gives "allow".
  if (const Value* v = Member(permission, key)) return judge(*v);
  if (const Value* v = Member(permission, "*")) return judge(*v);
  return {};
}

// Gathers the user's sources from weakest to strongest, then judges "bash" and "edit" separately,
// so one cause can add a line for each.
AskSettings Opencode(const std::vector<std::string>& args, const SettingsPlace& place) {
  AskSettings out;
  out.asks =
      "opencode asks before a shell command or an edit when its permissions \"bash\" and \"edit\" are \"ask\" "
      "(\"permission\": {\"bash\": \"ask\", \"edit\": \"ask\"} in ~/.config/opencode/opencode.json)";
  std::vector<Source> user, tree;
  fs::path dir;
  if (auto x = place.env("XDG_CONFIG_HOME"); x && !x->empty()) {
    dir = fs::path(*x) / "opencode";
  } else if (auto h = place.env("HOME"); h && !h->empty()) {
    dir = fs::path(*h) / ".config" / "opencode";
  }
  if (!dir.empty()) {
    for (const char* f : {"config.json", "opencode.json", "opencode.jsonc"}) {
      if (auto s = ReadSource(dir / f, false, place, out.unasked)) user.push_back(std::move(*s));
    }
  }
  if (auto f = place.env("OPENCODE_CONFIG"); f && !f->empty()) {
    if (auto s = ReadSource(*f, false, place, out.unasked)) user.push_back(std::move(*s));
  }
  auto inline_json = [&](const char* var, bool whole) {
    auto text = place.env(var);
    if (!text || text->empty()) return;
    Value v = Value::parse(*text, nullptr, false, true);
    if (v.is_discarded()) {
      out.unasked.push_back(fmt::format("{} could not be read as JSON, so what it lets run unasked is not known", var));
      return;
    }
    // OPENCODE_PERMISSION holds only the permission part, so it is wrapped to look like a full
    // config: {"bash": "ask"} becomes {"permission": {"bash": "ask"}}. Being added after the
    // files, inline settings outrank them.
    user.push_back(Source{var, whole ? std::move(v) : Value{{"permission", std::move(v)}}, false});
  };
  inline_json("OPENCODE_CONFIG_CONTENT", true);
  inline_json("OPENCODE_PERMISSION", false);
  if (!place.workTree.empty()) {
    for (const fs::path f : {fs::path("opencode.json"), fs::path("opencode.jsonc"), fs::path(".opencode") / "opencode.json",
                             fs::path(".opencode") / "opencode.jsonc"}) {
      if (auto s = ReadSource(place.workTree / f, true, place, out.unasked)) tree.push_back(std::move(*s));
    }
  }
  if (HasFlag(args, "--auto")) out.unasked.push_back("--auto: opencode approves every permission not denied");
  for (const char* key : {"bash", "edit"}) {
    // Starts from "allow", so silence in the user's sources is reported as opencode's default. The
    // last source that says something about this key wins.
    std::string says = "allow", from = "opencode's default";
    for (const Source& s : user) {
      if (const Value* p = Member(s.doc, "permission")) {
        if (auto v = OpencodeSays(*p, key); !v.empty()) says = v, from = s.name;
      }
    }
    if (says == "allow") {
      out.unasked.push_back(fmt::format("opencode's permission \"{}\" is not \"ask\" ({}), so it runs {} unasked", key,
                                        from, std::string_view(key) == "bash" ? "shell commands" : "edits"));
    }
    // Only "allow" is acted on here; an "ask" in the tree does not take back the line for the
    // user's settings.
    for (const Source& s : tree) {
      if (const Value* p = Member(s.doc, "permission"); p != nullptr && OpencodeSays(*p, key) == "allow") {
        out.unasked.push_back(fmt::format("{} sets opencode's permission \"{}\" to let calls run unasked", s.name, key));
      }
    }
    // An agent's own permissions outrank the top-level ones.
    for (const auto* list : {&user, &tree}) {
      for (const Source& s : *list) {
        const Value* agents = Member(s.doc, "agent");
        if (agents == nullptr || !agents->is_object()) continue;
        // Checked whatever the top level says: with bash and edit both "ask" there, an agent whose
        // permission is {"*": "allow"} still adds two lines, one per key. An agent without a
        // permission entry adds none.
        for (const auto& [name, agent] : agents->items()) {
          if (const Value* p = Member(agent, "permission"); p != nullptr && OpencodeSays(*p, key) == "allow") {
            out.unasked.push_back(fmt::format("{} sets agent \"{}\"'s permission \"{}\" to let calls run unasked",
                                              s.name, name, key));
          }
        }
      }
    }
  }
  return out;
}

}  // namespace

// The tool name is matched without regard to case, so "Codex" works. An unknown tool gives
// nullopt, which differs from a result with an empty `unasked`: there the settings were looked at
// and gave no finding.
std::optional<AskSettings> ReadAskSettings(std::string_view tool, const std::vector<std::string>& args,
                                           const SettingsPlace& place) {
  const std::string t = base::text::ToLower(tool);
  if (t == "claude") return Claude(args, place);
  if (t == "codex") return Codex(args, place);
  if (t == "opencode") return Opencode(args, place);
  return std::nullopt;
}

}  // namespace talmo::cmd

#include "hookguard/install.h"

#include <sys/stat.h>

#include <array>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/text.h"

namespace talmo::hookguard {

namespace {

namespace stdfs = std::filesystem;
using base::json::Value;

constexpr std::string_view kSubcommand = " hook claude-code";
constexpr int kNewSettingsMode = 0644;

std::string Executable(std::string_view executable) {
  return executable.empty() ? std::string("talmo") : std::string(executable);
}

// The stanza's records: one matcher group of the settings format and its command hooks.
struct HookSpec {
  std::string Type;     // "type"
  std::string Command;  // "command"
};

template <class IO>
void mapping(IO& io, HookSpec& h) {
  io.record("hookSpec");
  io.member("type", h.Type);
  io.member("command", h.Command);
}

struct HookEntry {
  std::string Matcher;          // "matcher"
  std::vector<HookSpec> Hooks;  // "hooks"
};

template <class IO>
void mapping(IO& io, HookEntry& e) {
  io.record("hookEntry");
  io.member("matcher", e.Matcher);
  io.member("hooks", e.Hooks);
}

// {"hooks": {<event>: [entries]}}, the events in sorted order.
struct Stanza {
  std::map<std::string, std::vector<HookEntry>> Hooks;
};

template <class IO>
void mapping(IO& io, Stanza& s) {
  io.record("stanza", base::json::write_only);
  io.member("hooks", s.Hooks);
}

// Our entry as it is added to a settings file's event list.
Value EntryValue(const std::string& command) {
  auto v = base::json::Parse(base::json::ToJSON(HookEntry{"*", {HookSpec{"command", command}}}));
  return v ? std::move(*v) : Value::object();
}

// Whether `command` runs this executable's hook: one of `bases` alone or followed by flags.
bool OurHook(const std::string& command, const std::array<std::string, 2>& bases) {
  for (const std::string& bare : bases) {
    if (command == bare || (command.starts_with(bare) && command[bare.size()] == ' ')) return true;
  }
  return false;
}

// Looks through `entries` for our hook: true when one already runs `current` (or `legacy`, when
// not empty); otherwise the first hook of ours with other flags is changed to `current` and
// `*updated` set. Nothing else is touched.
bool Wired(Value& entries, const std::string& current, const std::string& legacy,
           const std::array<std::string, 2>& bases, bool* updated) {
  Value* other = nullptr;
  for (Value& entry : entries) {
    if (!entry.is_object()) continue;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) continue;
    for (Value& hook : *hooks) {
      if (!hook.is_object()) continue;
      auto command = hook.find("command");
      if (command == hook.end() || !command->is_string()) continue;
      const auto& text = command->get_ref<const std::string&>();
      if (text == current || (!legacy.empty() && text == legacy)) return true;
      if (other == nullptr && OurHook(text, bases)) other = &*command;
    }
  }
  if (other == nullptr) return false;
  *other = current;
  *updated = true;
  return true;
}

// The mode of an existing file, or the one a new file gets.
int ModeOf(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kNewSettingsMode;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace

std::string HookCommandLine(std::string_view executable, const HookFlags& flags) {
  std::string line = base::text::ShellQuote(Executable(executable)) + std::string(kSubcommand);
  // "--name=value" as one word: a value that begins with "-" cannot be taken for a flag.
  auto add = [&line](std::string_view name, const std::optional<std::string>& value) {
    if (value) line += " --" + std::string(name) + "=" + base::text::ShellQuote(*value);
  };
  add("server-url", flags.server_url);
  add("policy-id", flags.policy_id);
  add("node-id", flags.node_id);
  if (flags.fail_open) line += *flags.fail_open ? " --fail-open" : " --fail-open=false";
  return line;
}

base::Result<std::string> InstallSnippet(std::string_view executable, const HookFlags& flags) {
  const std::vector<HookEntry> entries{HookEntry{"*", {HookSpec{"command", HookCommandLine(executable, flags)}}}};
  Stanza stanza;
  stanza.Hooks = {{"PreToolUse", entries}, {"PostToolUse", entries}};
  return base::json::Encode(stanza, "  ");
}

base::Result<bool> MergeIntoSettings(const stdfs::path& path, std::string_view executable, const HookFlags& flags) {
  const std::string p = path.string();
  Value settings = Value::object();
  // A new file ends with a line feed, as text files do; an existing one keeps its own ending.
  bool final_line_feed = true;
  auto text = base::fs::ReadFile(path, base::fs::kConfigFileLimit);
  if (text) {
    final_line_feed = text->ends_with('\n');
    auto parsed = base::json::Parse(*text);
    if (!parsed) return base::Fail(base::Wrap("parse existing " + p, std::move(parsed).error()));
    if (!parsed->is_object()) {
      // null included: a file we cannot read as settings is never rewritten.
      return base::Fail(base::Wrap("parse existing " + p,
                                   base::Error("settings are not a JSON object", base::ErrorKind::kInvalid)));
    }
    settings = std::move(*parsed);
  } else if (!text.error().Is(base::ErrorKind::kNotFound)) {
    return base::Fail(base::Wrap("read " + p, std::move(text).error()));
  }

  // Our command as written now; without flags also as earlier versions wrote it (the path
  // unquoted). Both forms of the bare command start a hook of ours with any flags.
  const std::string current = HookCommandLine(executable, flags);
  const std::string unquoted = Executable(executable) + std::string(kSubcommand);
  const std::array<std::string, 2> bases{HookCommandLine(executable), unquoted};
  const std::string legacy = flags.empty() ? unquoted : std::string();
  auto hooksAt = settings.find("hooks");
  Value hooks = hooksAt != settings.end() && hooksAt->is_object() ? *hooksAt : Value::object();
  bool changed = false;
  for (const char* event : {"PreToolUse", "PostToolUse"}) {
    auto at = hooks.find(event);
    Value entries = at != hooks.end() && at->is_array() ? *at : Value::array();
    bool updated = false;
    if (Wired(entries, current, legacy, bases, &updated)) {
      if (updated) {
        hooks[event] = std::move(entries);
        changed = true;
      }
      continue;
    }
    entries.push_back(EntryValue(current));
    hooks[event] = std::move(entries);
    changed = true;
  }
  settings["hooks"] = std::move(hooks);
  if (!changed) return false;

  if (auto made = base::fs::MkdirAll(path.parent_path().empty() ? stdfs::path(".") : path.parent_path(), 0755);
      !made) {
    return base::Fail(base::Wrap("create settings directory", std::move(made).error()));
  }
  // Member order as the file had it: a committed settings file changes only by our entries.
  base::json::Writer w("  ");
  w.Value(settings);
  auto bytes = std::move(w).Finish();
  if (!bytes) return base::Fail(base::Wrap("encode settings", std::move(bytes).error()));
  if (final_line_feed) bytes->push_back('\n');
  // Through a temporary file and a rename: an interrupted write never leaves the user's settings
  // half written. A settings file that is a link (a dotfiles checkout) stays one.
  if (auto written = base::fs::WriteFileAtomic(path, *bytes, ModeOf(path), base::fs::LinkPolicy::kWriteTarget);
      !written) {
    return base::Fail(base::Wrap("write " + p, std::move(written).error()));
  }
  return true;
}

}  // namespace talmo::hookguard

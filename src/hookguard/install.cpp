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

// True when some entry of `entries` holds a hook whose command is one of `commands`.
bool Wired(const Value& entries, const std::array<std::string, 2>& commands) {
  for (const Value& entry : entries) {
    if (!entry.is_object()) continue;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) continue;
    for (const Value& hook : *hooks) {
      if (!hook.is_object()) continue;
      auto command = hook.find("command");
      if (command == hook.end() || !command->is_string()) continue;
      const auto& text = command->get_ref<const std::string&>();
      if (text == commands[0] || text == commands[1]) return true;
    }
  }
  return false;
}

// The mode of an existing file, or the one a new file gets.
int ModeOf(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kNewSettingsMode;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace

std::string HookCommandLine(std::string_view executable) {
  return base::text::ShellQuote(Executable(executable)) + std::string(kSubcommand);
}

base::Result<std::string> InstallSnippet(std::string_view executable) {
  const std::vector<HookEntry> entries{HookEntry{"*", {HookSpec{"command", HookCommandLine(executable)}}}};
  Stanza stanza;
  stanza.Hooks = {{"PreToolUse", entries}, {"PostToolUse", entries}};
  return base::json::Encode(stanza, "  ");
}

base::Result<bool> MergeIntoSettings(const stdfs::path& path, std::string_view executable) {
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

  // Our command as written now, and as earlier versions wrote it (the path unquoted).
  const std::array<std::string, 2> ours{HookCommandLine(executable), Executable(executable) + std::string(kSubcommand)};
  auto hooksAt = settings.find("hooks");
  Value hooks = hooksAt != settings.end() && hooksAt->is_object() ? *hooksAt : Value::object();
  bool changed = false;
  for (const char* event : {"PreToolUse", "PostToolUse"}) {
    auto at = hooks.find(event);
    Value entries = at != hooks.end() && at->is_array() ? *at : Value::array();
    if (Wired(entries, ours)) continue;
    entries.push_back(EntryValue(ours[0]));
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

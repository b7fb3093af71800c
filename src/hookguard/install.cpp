#include "hookguard/install.h"

#include <sys/stat.h>

#include <array>

#include "base/fs.h"
#include "base/json.h"

namespace talmo::hookguard {

namespace {

namespace stdfs = std::filesystem;
using base::json::Value;

constexpr std::string_view kSubcommand = " hook claude-code";
constexpr int kNewSettingsMode = 0644;

// Characters a POSIX shell takes literally in a word.
bool ShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

// One shell word: as it is when every character is safe, else in single quotes (a quote inside
// becomes '\'').
std::string ShellQuote(std::string_view s) {
  if (!s.empty() && std::all_of(s.begin(), s.end(), ShellSafe)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string Executable(std::string_view executable) {
  return executable.empty() ? std::string("talmo") : std::string(executable);
}

Value HookEntry(const std::string& command) {
  Value spec = Value::object();
  spec["type"] = "command";
  spec["command"] = command;
  Value entry = Value::object();
  entry["matcher"] = "*";
  entry["hooks"] = Value::array({spec});
  return entry;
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
  return ShellQuote(Executable(executable)) + std::string(kSubcommand);
}

base::Result<std::string> InstallSnippet(std::string_view executable) {
  const std::string command = HookCommandLine(executable);
  base::json::Writer w("  ");
  w.BeginObject();
  w.Key("hooks").BeginObject();
  for (std::string_view event : {"PostToolUse", "PreToolUse"}) {
    w.Key(event).BeginArray();
    w.BeginObject();
    w.Member("matcher", "*");
    w.Key("hooks").BeginArray();
    w.BeginObject().Member("type", "command").Member("command", command).EndObject();
    w.EndArray();
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return std::move(w).Finish();
}

base::Result<bool> MergeIntoSettings(const stdfs::path& path, std::string_view executable) {
  const std::string p = path.string();
  Value settings = Value::object();
  auto text = base::fs::ReadFile(path, base::fs::kConfigFileLimit);
  if (text) {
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
    entries.push_back(HookEntry(ours[0]));
    hooks[event] = std::move(entries);
    changed = true;
  }
  settings["hooks"] = std::move(hooks);
  if (!changed) return false;

  if (auto made = base::fs::MkdirAll(path.parent_path().empty() ? stdfs::path(".") : path.parent_path(), 0755);
      !made) {
    return base::Fail(base::Wrap("create settings directory", std::move(made).error()));
  }
  base::json::Writer w("  ");
  w.SortedValue(settings);
  auto bytes = std::move(w).Finish();
  if (!bytes) return base::Fail(base::Wrap("encode settings", std::move(bytes).error()));
  // Through a temporary file and a rename: an interrupted write never leaves the user's settings
  // half written. A settings file that is a link (a dotfiles checkout) stays one.
  if (auto written = base::fs::WriteFileAtomic(path, *bytes, ModeOf(path), base::fs::LinkPolicy::kWriteTarget);
      !written) {
    return base::Fail(base::Wrap("write " + p, std::move(written).error()));
  }
  return true;
}

}  // namespace talmo::hookguard

/*
 * Turns command-line words into an Args value and prepares what a child process needs to run under
 * the same settings. ParseArgs looks each word up in two tables, one of plain switches and one of
 * flags that take a value; ChildLaunchFor uses the second table too, so both agree on which word
 * is a value. The API key and the parent's bounds can also arrive by environment variable:
 * TakeInheritedEnvironment moves them into a store guarded by a mutex, and the later lookups read
 * that store first. ChildBoundsValue writes the JSON that ApplyChildBounds reads in the child.
 */
#include "pellix/cli/args.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/text.h"

namespace pellix::cli {

namespace text = talmo::base::text;

namespace {

using Setter = std::function<base::Result<void>(Args&, const std::string&)>;
using Switch = std::function<void(Args&)>;

// Upper and lower case are accepted and stored in lower case, so "HIGH" becomes "high". Synonyms
// such as "minimal" and "minimum" are kept as typed, and code that reads Reasoning must know both.
// An empty value passes and means the same as no flag to ChildFlags().
base::Result<void> SetReasoning(Args& a, const std::string& v) {
  static constexpr std::string_view kLevels[] = {"",    "off",    "minimal", "minimum", "low",
                                                  "medium", "high", "xhigh",   "max",     "maximum"};
  std::string level = text::ToLower(v);
  for (auto l : kLevels) {
    if (level == l) {
      a.Reasoning = std::move(level);
      return {};
    }
  }
  return base::Fail("--reasoning must be off|minimum|low|medium|high|xhigh|max", base::ErrorKind::kInvalid);
}

base::Result<void> SetTemperature(Args& a, const std::string& v) {
  const auto bad = [] {
    return base::Fail("--temperature must be a number between 0 and 2", base::ErrorKind::kInvalid);
  };
  // A 32-bit decimal float, the whole word (no blanks, no hexadecimal, no "inf"/"nan").
  if (v.empty() || v.find_first_not_of("0123456789.eE+-") != std::string::npos) return bad();
  // strtof sets errno on a range error but does not clear it on success, so a value left from an
  // earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  const float f = std::strtof(v.c_str(), &end);
  // The end test rejects words that are numbers only at the start, such as "1.5.2" or "1-2".
  // ERANGE catches values a float cannot hold, such as "1e99".
  if (end != v.c_str() + v.size() || errno == ERANGE || !(f >= 0.0f && f <= 2.0f)) return bad();
  a.Temperature = f;
  return {};
}

base::Result<void> SetMaxSteps(Args& a, const std::string& v) {
  // The leading integer counts, after any blanks and with an optional sign ("5x" reads as 5).
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' || v[i] == '\v' ||
                          v[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  // The sign is consumed either way; a minus is only remembered, so "-5" is refused below with the
  // same message as a word without digits.
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  size_t digits = 0;
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
    // Further digits are read but no longer added once n reaches 10^12, so n stays below 10^13 and
    // cannot overflow. Twenty nines stop at thirteen of them, and the clamp below turns that into
    // 2147483647.
    if (n < 1'000'000'000'000) n = n * 10 + (v[i] - '0');
  }
  if (digits == 0 || negative || n <= 0) {
    return base::Fail("--max-steps must be a positive integer", base::ErrorKind::kInvalid);
  }
  a.MaxSteps = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  return {};
}

// Adds to the list, so "--tools a --tools b" equals "--tools a,b". Blanks around a name and empty
// pieces are dropped: "a, ,b" gives two names.
void AppendTools(Args& a, const std::string& csv) {
  for (const std::string& piece : text::Split(csv, ",")) {
    std::string_view t = text::TrimSpace(piece);
    if (!t.empty()) a.Tools.emplace_back(t);
  }
}

// The flags that consume the next word, each with the function that stores it. The table is built
// once, on first use. A new flag entered here is known to ChildLaunchFor() as well, but
// ChildFlags() has to be extended by hand if children should inherit it.
const std::map<std::string, Setter, std::less<>>& ValueFlags() {
  static const std::map<std::string, Setter, std::less<>> flags = [] {
    std::map<std::string, Setter, std::less<>> m;
    // Inside this lambda `text` hides the namespace alias of the same name. Fields set through it
    // are overwritten, so the last use of a flag wins, while `list` below collects every use.
    auto text = [](std::string Args::*field) {
      return [field](Args& a, const std::string& v) -> base::Result<void> {
        a.*field = v;
        return {};
      };
    };
    auto list = [](std::vector<std::string> Args::*field) {
      return [field](Args& a, const std::string& v) -> base::Result<void> {
        (a.*field).push_back(v);
        return {};
      };
    };
    // Choosing an agent also chooses the mode. A mode switch later on the command line, such as
    // --json, replaces the mode but leaves SwarmAgent set.
    m["--swarm-agent"] = [](Args& a, const std::string& v) -> base::Result<void> {
      a.SwarmAgent = v;
      a.Mode = std::string(kModeSwarmAgent);
      return {};
    };
    m["--provider"] = text(&Args::Provider);
    m["--model"] = text(&Args::Model);
    m["--api-key"] = text(&Args::APIKey);
    m["--base-url"] = text(&Args::BaseURL);
    m["--reasoning"] = SetReasoning;
    m["--temperature"] = SetTemperature;
    m["--max-steps"] = SetMaxSteps;
    m["--system-prompt"] = text(&Args::SystemPrompt);
    m["--append-system-prompt"] = list(&Args::AppendSystemPrompt);
    m["--session"] = text(&Args::Session);
    m["--session-root"] = text(&Args::SessionRoot);
    m["--chat-db"] = text(&Args::ChatDB);
    m["--cwd"] = text(&Args::CWD);
    m["--tools"] = [](Args& a, const std::string& v) -> base::Result<void> {
      AppendTools(a, v);
      return {};
    };
    m["--ext"] = list(&Args::Exts);
    m["-e"] = list(&Args::Exts);
    return m;
  }();
  return flags;
}

// The flags that stand alone. The mode switches write the same field, so the last one wins; the
// others only turn a field on, so repeating them or mixing short and long forms does no harm.
const std::map<std::string, Switch, std::less<>>& Switches() {
  static const std::map<std::string, Switch, std::less<>> flags = [] {
    std::map<std::string, Switch, std::less<>> m;
    auto mode = [](std::string_view value) { return [value](Args& a) { a.Mode = std::string(value); }; };
    auto on = [](bool Args::*field) { return [field](Args& a) { a.*field = true; }; };
    m["-p"] = mode(kModePrint);
    m["--print"] = mode(kModePrint);
    m["--json"] = mode(kModeJSON);
    m["--rpc"] = mode(kModeRPC);
    m["--insecure"] = on(&Args::InsecureTLS);
    m["-c"] = on(&Args::Continue);
    m["--continue"] = on(&Args::Continue);
    m["-r"] = on(&Args::Resume);
    m["--resume"] = on(&Args::Resume);
    m["--no-session"] = on(&Args::NoSess);
    m["--no-tools"] = on(&Args::NoTools);
    m["--no-ext"] = on(&Args::NoExt);
    m["--no-extensions"] = on(&Args::NoExt);
    m["--no-skill"] = on(&Args::NoSkill);
    m["--no-skills"] = on(&Args::NoSkill);
    m["--with-skill"] = on(&Args::WithSkills);
    m["--with-skills"] = on(&Args::WithSkills);
    m["--no-yolo"] = on(&Args::NoYolo);
    m["--list-models"] = on(&Args::ListModels);
    m["-h"] = on(&Args::Help);
    m["--help"] = on(&Args::Help);
    m["-v"] = on(&Args::Version);
    m["--version"] = on(&Args::Version);
    // Accepted without effect, so a command line that carries it is not refused as having an
    // unknown flag.
    m["--experimental-oauth"] = [](Args&) {};
    return m;
  }();
  return flags;
}

}  // namespace

// Flags and prompt words may come in any order, and the first bad word ends the parse with an
// error. Names must match exactly: "--model=x" is an unknown flag, and so is a bare "--".
base::Result<Args> ParseArgs(const std::vector<std::string>& words) {
  Args a;
  std::vector<std::string_view> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (auto s = Switches().find(w); s != Switches().end()) {
      s->second(a);
      continue;
    }
    if (auto f = ValueFlags().find(w); f != ValueFlags().end()) {
      if (i + 1 >= words.size()) return base::Fail(w + " requires a value", base::ErrorKind::kInvalid);
      // The next word is taken whatever it looks like: "--model --json" sets the model to "--json"
      // and does not change the mode.
      if (auto r = f->second(a, words[++i]); !r) return base::Fail(std::move(r).error());
      continue;
    }
    // A lone "-" and an empty word are no flags and go into the prompt.
    if (w.size() > 1 && w[0] == '-') {
      return base::Fail("unknown flag " + text::Quote(w), base::ErrorKind::kInvalid);
    }
    positional.push_back(w);
  }
  // Words are joined with single blanks, so `fix "the bug"` gives the same prompt as `fix the
  // bug`.
  for (size_t i = 0; i < positional.size(); ++i) {
    if (i > 0) a.Prompt += ' ';
    a.Prompt += positional[i];
  }
  // If the current folder cannot be determined, for instance because it was deleted, CWD stays
  // empty and the parse still succeeds.
  if (a.CWD.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) a.CWD = cwd.string();
  }
  return a;
}

namespace {

// `mu` guards both values. They stay unset until TakeInheritedEnvironment() finds the variable.
struct InheritedEnvironment {
  std::mutex mu;
  std::optional<std::string> api_key, child_bounds;
};

// Takes one variable out of the environment. Its bytes are overwritten first: the process's
// initial environment block stays readable in /proc/<pid>/environ after unsetenv.
std::optional<std::string> TakeVariable(std::string_view name) {
  const std::string key(name);
  char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // getenv returns a pointer into the environment itself, so the copy has to be made before the
  // bytes are wiped.
  std::string out(value);
  ::explicit_bzero(value, std::strlen(value));
  ::unsetenv(key.c_str());
  return out;
}

InheritedEnvironment& Inherited() {
  static InheritedEnvironment env;
  return env;
}

// The variable's value: as moved out at the run's entry, else as the environment holds it.
std::optional<std::string> InheritedValue(std::string_view name,
                                          std::optional<std::string> InheritedEnvironment::*field) {
  InheritedEnvironment& e = Inherited();
  {
    std::lock_guard lk(e.mu);
    // The copy is made while the lock is held. The lock is released before the environment is
    // consulted, which happens only when nothing was moved out.
    if (e.*field) return e.*field;
  }
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

}  // namespace

// Call this early, before other threads start: unsetenv must not run while another thread reads
// the environment. Child processes started afterwards no longer inherit the two variables and must
// be given them explicitly.
void TakeInheritedEnvironment() {
  InheritedEnvironment& e = Inherited();
  std::lock_guard lk(e.mu);
  // A value moved out stays the process's; a variable absent now is looked up again later.
  if (auto key = TakeVariable(kAPIKeyEnv)) e.api_key = std::move(key);
  if (auto bounds = TakeVariable(kChildBoundsEnv)) e.child_bounds = std::move(bounds);
}

// A key given with --api-key wins over the environment. The stored value is copied and not used
// up, so the function can serve several Args.
void TakeInheritedAPIKey(Args& args) {
  if (!args.APIKey.empty()) return;
  if (auto key = InheritedValue(kAPIKeyEnv, &InheritedEnvironment::api_key)) args.APIKey = std::move(*key);
}

// No variable means no bounds from a parent, and args stay as they are. Jail is set before the
// permissions are read, so after an error args may be half changed; the caller must then give up
// and not run with them.
base::Result<void> ApplyChildBounds(Args& args) {
  const std::optional<std::string> raw = InheritedValue(kChildBoundsEnv, &InheritedEnvironment::child_bounds);
  if (!raw) return {};
  const auto bad = [](std::string why) {
    return base::Fail("sub-agent bounds from the parent cannot be read: " + std::move(why), base::ErrorKind::kInvalid);
  };
  auto doc = talmo::base::json::Parse(*raw);
  if (!doc) return bad(doc.error().Text());
  if (!doc->is_object()) return bad("not an object");
  if (auto jail = doc->find("jail"); jail != doc->end()) {
    if (!jail->is_boolean()) return bad("\"jail\" is not a boolean");
    args.Jail = jail->get<bool>();
  }
  if (auto perms = doc->find("permissions"); perms != doc->end() && !perms->is_null()) {
    // Takes the member's own JSON text, since the decoder reads text. The dereference relies on
    // the lookup above having found the member. A null there counts as absent.
    auto set = pellix::tools::DecodePermissionSet(*talmo::base::json::MemberText(*raw, "permissions"));
    if (!set) return bad(set.error().Text());
    args.PermissionSet = std::move(*set);
  }
  return {};
}

// The jail state comes from the caller and not from args.Jail. Without a permission set the result
// is {"jail":true} or {"jail":false}, and ApplyChildBounds() then leaves PermissionSet alone.
std::string ChildBoundsValue(const Args& args, bool jailed) {
  std::string out = "{\"jail\":";
  out += jailed ? "true" : "false";
  if (args.PermissionSet) out += ",\"permissions\":" + pellix::tools::EncodePermissionSet(*args.PermissionSet);
  out += "}";
  return out;
}

// Rebuilds flags from parsed settings so that ParseArgs() in the child yields the same values.
// Provider, model, key, base URL, session, working directory and mode are not among them and must
// reach the child another way.
std::vector<std::string> ChildFlags(const Args& a) {
  std::vector<std::string> out;
  auto flag = [&](std::string name, std::string value) {
    out.push_back(std::move(name));
    out.push_back(std::move(value));
  };
  if (a.InsecureTLS) out.emplace_back("--insecure");
  if (a.NoExt) out.emplace_back("--no-ext");
  for (const std::string& e : a.Exts) {
    std::error_code ec;
    // A relative path would be resolved against the child's working directory, which may differ.
    // If it cannot be made absolute it is passed on as given.
    auto abs = std::filesystem::absolute(e, ec);
    flag("--ext", ec ? e : abs.string());
  }
  if (a.NoSkill) out.emplace_back("--no-skill");
  // With both settings present, --no-tools is passed and the list is dropped.
  if (a.NoTools) {
    out.emplace_back("--no-tools");
  } else if (!a.Tools.empty()) {
    std::string list;
    for (const std::string& t : a.Tools) list += (list.empty() ? "" : ",") + t;
    flag("--tools", list);
  }
  if (!a.Reasoning.empty()) flag("--reasoning", a.Reasoning);
  if (a.Temperature) {
    char buf[32];
    // to_chars writes the shortest text that reads back as the same float, so 0.7 goes out as
    // "0.7" and not as a long tail of digits.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *a.Temperature);
    if (ec == std::errc()) flag("--temperature", std::string(buf, end));
  }
  if (!a.SystemPrompt.empty()) flag("--system-prompt", a.SystemPrompt);
  for (const std::string& p : a.AppendSystemPrompt) flag("--append-system-prompt", p);
  // Zero means the flag was not given; SetMaxSteps() would refuse it in the child.
  if (a.MaxSteps > 0) flag("--max-steps", std::to_string(a.MaxSteps));
  if (a.NoYolo) out.emplace_back("--no-yolo");
  return out;
}

// A swarm agent may not spawn further ones, which keeps the nesting at one level. Otherwise an
// empty tool list means no restriction, while a given list must name swarm_spawn.
bool SpawnToolAllowed(const Args& a) {
  if (a.Mode == kModeSwarmAgent || a.NoTools) return false;
  return a.Tools.empty() || std::find(a.Tools.begin(), a.Tools.end(), "swarm_spawn") != a.Tools.end();
}

// Copies the words but moves the API key from the arguments to the environment, because a
// process's arguments can be seen in the process list. The words --model m --api-key K hi become
// the arguments --model m hi plus one variable holding K.
ChildLaunch ChildLaunchFor(const std::vector<std::string>& words) {
  ChildLaunch out;
  std::optional<std::string> key;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A value flag that is the last word has no value to skip. It is copied as it is, --api-key
    // included, and the child's ParseArgs() reports the missing value.
    const bool takes_value = ValueFlags().contains(w) && i + 1 < words.size();
    if (w == "--api-key" && takes_value) {
      key = words[++i];  // the last one wins, as in ParseArgs
      continue;
    }
    out.args.push_back(w);
    // A flag's value is copied as it is, even when it reads like a flag.
    if (takes_value) out.args.push_back(words[++i]);
  }
  if (key) out.env.push_back(std::string(kAPIKeyEnv) + "=" + *key);
  return out;
}

}  // namespace pellix::cli

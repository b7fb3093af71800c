#include "pellix/cli/args.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "base/text.h"

namespace pellix::cli {

namespace text = talmo::base::text;

namespace {

using Setter = std::function<base::Result<void>(Args&, const std::string&)>;
using Switch = std::function<void(Args&)>;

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
  errno = 0;
  char* end = nullptr;
  const float f = std::strtof(v.c_str(), &end);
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
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  size_t digits = 0;
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
    if (n < 1'000'000'000'000) n = n * 10 + (v[i] - '0');
  }
  if (digits == 0 || negative || n <= 0) {
    return base::Fail("--max-steps must be a positive integer", base::ErrorKind::kInvalid);
  }
  a.MaxSteps = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  return {};
}

void AppendTools(Args& a, const std::string& csv) {
  for (const std::string& piece : text::Split(csv, ",")) {
    std::string_view t = text::TrimSpace(piece);
    if (!t.empty()) a.Tools.emplace_back(t);
  }
}

const std::map<std::string, Setter, std::less<>>& ValueFlags() {
  static const std::map<std::string, Setter, std::less<>> flags = [] {
    std::map<std::string, Setter, std::less<>> m;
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
    m["--experimental-oauth"] = [](Args&) {};
    return m;
  }();
  return flags;
}

}  // namespace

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
      if (auto r = f->second(a, words[++i]); !r) return base::Fail(std::move(r).error());
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      return base::Fail("unknown flag " + text::Quote(w), base::ErrorKind::kInvalid);
    }
    positional.push_back(w);
  }
  for (size_t i = 0; i < positional.size(); ++i) {
    if (i > 0) a.Prompt += ' ';
    a.Prompt += positional[i];
  }
  if (a.CWD.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) a.CWD = cwd.string();
  }
  return a;
}

void TakeInheritedAPIKey(Args& args) {
  if (!args.APIKey.empty()) return;
  if (const char* key = std::getenv(std::string(kAPIKeyEnv).c_str()); key != nullptr) args.APIKey = key;
}

ChildLaunch ChildLaunchFor(const std::vector<std::string>& words) {
  ChildLaunch out;
  std::optional<std::string> key;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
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

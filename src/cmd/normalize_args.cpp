#include "cmd/normalize_args.h"

#include <string_view>

namespace talmo::cmd {

std::vector<std::string> normalizeCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  if (out.size() < 2 || out[0] != "pty" || out[1] != "run") return out;

  static constexpr std::pair<std::string_view, std::string_view> kDashForms[] = {
      {"-send", "--send"},
      {"-tool", "--tool"},
      {"-answer", "--answer"},
      {"-auto-confirm", "--auto-confirm"},
      {"-observe-only", "--observe-only"},
  };
  for (size_t i = 2; i < out.size(); ++i)
    for (auto [single, dbl] : kDashForms)
      if (out[i] == single) out[i] = std::string(dbl);

  std::string tool;
  bool command = false;
  bool stopped = false;
  const size_t n = out.size();
  for (size_t i = 2; i < n; ++i) {
    const std::string& a = out[i];
    if (a == "--") {
      stopped = true;
      command = i + 1 < n;
      break;
    }
    if (a == "--tool" && i + 1 < n) {
      tool = out[++i];
      continue;
    }
    if (a.starts_with("--tool=")) {
      tool = a.substr(7);
      continue;
    }
    if (a == "--answer" || a == "--send") {
      ++i;  // its value, whatever it looks like
      continue;
    }
    if (a.starts_with("-")) continue;  // other options, "--answer=", "--send=", the bool forms
    command = true;
  }
  if (tool.empty() || command) return out;
  if (!stopped) out.push_back("--");
  // A bare trailing "--" has no command behind it: the tool becomes the child command.
  out.push_back(tool);
  return out;
}

}  // namespace talmo::cmd

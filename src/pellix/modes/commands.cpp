#include "pellix/modes/commands.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"

namespace pellix::modes {

namespace text = talmo::base::text;

namespace {

std::string_view firstWord(std::string_view s) {
  const size_t end = s.find_first_of(" \t\n");
  return end == std::string_view::npos ? s : s.substr(0, end);
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Go's filepath.Join of two parts: joined with "/" and cleaned.
std::string joinClean(std::string_view dir, std::string_view rel) {
  std::string joined = dir.empty() ? std::string(rel) : std::string(dir) + "/" + std::string(rel);
  if (joined.empty()) return "";
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

bool numberedPlaceholder(std::string_view path) {
  size_t i = 0;
  while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
  return i > 0 && i < path.size() && path[i] == ':';
}

}  // namespace

const std::vector<std::string_view>& builtinSlashNames() {
  static const std::vector<std::string_view> names{
      "/help",   "/login", "/logout", "/model",      "/sessions", "/session", "/jump",
      "/compact", "/study", "/btw",   "/jail",       "/unjail",   "/skills",  "/swarm",
      "/reload-ext", "/telegram", "/settings", "/clear", "/exit"};
  return names;
}

bool looksLikeSlashCommand(std::string_view t) {
  const std::string_view s = text::TrimSpace(t);
  if (s.size() < 2 || s[0] != '/') return false;
  const std::string_view word = firstWord(s.substr(1));
  return !word.empty() && std::all_of(word.begin(), word.end(), isWordByte);
}

bool isKnownSlashCommand(std::string_view t) {
  const std::string_view s = text::TrimSpace(t);
  if (s.empty() || s[0] != '/') return false;
  const std::string_view word = firstWord(s);
  if (word == "/cd") return true;
  const auto& names = builtinSlashNames();
  return std::find(names.begin(), names.end(), word) != names.end();
}

bool slashNeedsIdle(std::string_view word) {
  for (std::string_view w : {"/cd", "/clear", "/login", "/model", "/logout", "/compact", "/reload-ext"}) {
    if (word == w) return true;
  }
  return false;
}

std::string expandFileChips(std::string_view in, std::string_view cwd) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const size_t open = in.find('[', i);
    if (open == std::string_view::npos) break;
    std::string_view rest = in.substr(open + 1);
    size_t kind = 0;
    if (rest.starts_with("file:")) {
      kind = 5;
    } else if (rest.starts_with("dir:")) {
      kind = 4;
    }
    const size_t close = kind == 0 ? std::string_view::npos : rest.find(']', kind);
    if (close == std::string_view::npos || close == kind) {
      out.append(in.substr(i, open + 1 - i));
      i = open + 1;
      continue;
    }
    std::string_view path = rest.substr(kind, close - kind);
    out.append(in.substr(i, open - i));
    if (numberedPlaceholder(path)) {
      out.append(in.substr(open, close + 2));
    } else {
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      out += joinClean(cwd, path);
    }
    i = open + 1 + close + 1;
  }
  if (i < in.size()) out.append(in.substr(i));
  return out;
}

std::optional<std::string> shellEscapeCommand(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '!') return std::nullopt;
  const std::string_view cmd = text::TrimSpace(line.substr(i + 1));
  if (cmd.empty()) return std::nullopt;
  return std::string(cmd);
}

std::vector<std::string> renderShellBlock(std::string_view output, bool failed, const tui::Theme& theme) {
  const int base = failed ? theme.Error : theme.Tool;
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = output.find('\n', start);
    const std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const std::string_view t = text::TrimSpace(line);
    const bool muted = t.starts_with("[exit ") || t.starts_with("[error]") || t.starts_with("[cancelled]");
    out.push_back(theme.FG256(muted ? theme.Muted : base, line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool isPayloadTooLargeError(std::string_view t) {
  const std::string s = text::ToLower(t);
  return s.find("http 413") != std::string::npos || s.find(" 413") != std::string::npos || s.starts_with("413 ") ||
         s.find("payload too large") != std::string::npos || s.find("request entity too large") != std::string::npos;
}

std::vector<std::string> stripAutoCompactNotes(const std::vector<std::string>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) {
    if (n.find("condensing history") == std::string::npos) out.push_back(n);
  }
  return out;
}

}  // namespace pellix::modes

#include "globalconfig/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"

namespace talmo::globalconfig {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

base::Error LineError(size_t line, std::string what) {
  return base::Error(fmt::format("line {}: {}", line, what), base::ErrorKind::kInvalid);
}

// Reads the dotenv text one logical entry at a time; quoted values may run over several lines.
class DotEnvParser {
 public:
  explicit DotEnvParser(std::string_view text) : text_(text) {}

  base::Result<std::vector<std::pair<std::string, std::string>>> Run() {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (pos_ < text_.size()) {
      std::string_view line = TakeLine();
      size_t line_no = line_;
      std::string_view rest = TrimBlanks(line);
      if (rest.empty() || rest.front() == '#') continue;
      if (rest.starts_with("export") && rest.size() > 6 && IsBlank(rest[6])) {
        rest = TrimBlanks(rest.substr(6));
      }
      size_t sep = rest.find_first_of("=:");
      if (sep == std::string_view::npos) {
        return base::Fail(LineError(line_no, fmt::format("expected KEY=VALUE, got \"{}\"", rest)));
      }
      std::string_view key = TrimBlanks(rest.substr(0, sep));
      if (key.empty()) return base::Fail(LineError(line_no, "missing key"));
      for (char c : key) {
        if (!IsKeyChar(c)) {
          return base::Fail(LineError(line_no, fmt::format("invalid key \"{}\"", key)));
        }
      }
      std::string_view after = rest.substr(sep + 1);
      while (!after.empty() && IsBlank(after.front())) after.remove_prefix(1);
      auto value = ParseValue(after, line_no);
      if (!value) return base::Fail(value.error());
      pairs.emplace_back(std::string(key), std::move(*value));
    }
    return pairs;
  }

 private:
  // The next physical line without its line break; advances past it.
  std::string_view TakeLine() {
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    ++line_;
    return line;
  }

  // `after` is the rest of the entry's first line, starting at the value.
  base::Result<std::string> ParseValue(std::string_view after, size_t line_no) {
    if (after.empty()) return std::string();
    char quote = after.front();
    if (quote != '\'' && quote != '"') {
      // Unquoted: a '#' preceded by a blank starts a comment.
      for (size_t i = 1; i < after.size(); ++i) {
        if (after[i] == '#' && IsBlank(after[i - 1])) {
          after = after.substr(0, i);
          break;
        }
      }
      return std::string(TrimBlanks(after));
    }
    // Quoted: the value may continue over following lines until the closing quote.
    std::string value;
    std::string_view chunk = after.substr(1);
    while (true) {
      for (size_t i = 0; i < chunk.size(); ++i) {
        char c = chunk[i];
        if (c == quote) {
          std::string_view tail = TrimBlanks(chunk.substr(i + 1));
          if (!tail.empty() && tail.front() != '#') {
            return base::Fail(LineError(
                line_no, fmt::format("unexpected text after closing quote: \"{}\"", tail)));
          }
          return value;
        }
        if (quote == '"' && c == '\\' && i + 1 < chunk.size()) {
          char next = chunk[i + 1];
          if (next == 'n') { value += '\n'; ++i; continue; }
          if (next == '"' || next == '\\') { value += next; ++i; continue; }
        }
        value += c;
      }
      if (pos_ >= text_.size()) {
        return base::Fail(LineError(line_no, fmt::format("unterminated {} quote", quote)));
      }
      // Keep the line break the quoted value spans (without a Windows carriage return).
      if (!value.empty() && value.back() == '\r') value.pop_back();
      value += '\n';
      chunk = TakeLine();
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 0;
};

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  return DotEnvParser(text).Run();
}

namespace {

// Settings of how the program looks, and nothing else.
constexpr std::string_view kAllowed[] = {
    "TALMO_DISABLE_BITMAP_GFX",  // no bitmap rendering of agent panes
    "TALMO_BITMAP_CELL_PX",      // the terminal's cell size in pixels for bitmap output
};

// A variable applied from a .env file in this process: the file and the value it set.
struct Applied {
  std::string path;
  std::string value;
};

std::map<std::string, Applied, std::less<>>& AppliedFromDotEnv() {
  static std::map<std::string, Applied, std::less<>> applied;
  return applied;
}

// The file that set `key`'s current value, or null when the value is not the one it set (the
// variable was set again since, or unset).
const Applied* CurrentFromDotEnv(std::string_view key) {
  const auto& applied = AppliedFromDotEnv();
  auto it = applied.find(key);
  if (it == applied.end()) return nullptr;
  const char* now = std::getenv(it->first.c_str());
  return now != nullptr && it->second.value == now ? &it->second : nullptr;
}

}  // namespace

std::span<const std::string_view> DotEnvAllowedNames() { return kAllowed; }

bool DotEnvMaySet(std::string_view key) {
  for (std::string_view name : kAllowed) {
    if (key == name) return true;
  }
  return false;
}

base::Result<void> LoadDotEnv(const std::filesystem::path& path, std::vector<std::string>* left_out) {
  auto text = base::fs::ReadFile(path, base::fs::kConfigFileLimit);
  if (!text) return base::Fail(text.error());
  auto pairs = ParseDotEnv(*text);
  if (!pairs) return base::Fail(base::Wrap(fmt::format("parse {}", path.string()), pairs.error()));

  // Decide against the environment as it was before this file, so a key repeated in the file
  // still takes its last value instead of being blocked by its own first line.
  std::set<std::string> preset;
  for (const auto& [key, value] : *pairs) {
    if (std::getenv(key.c_str()) != nullptr) preset.insert(key);
  }
  std::set<std::string> reported;
  for (const auto& [key, value] : *pairs) {
    if (!DotEnvMaySet(key)) {
      // The project's own variables (DATABASE_URL, ...) are not ours to mention.
      if (left_out != nullptr && key.starts_with("TALMO_") && reported.insert(key).second) left_out->push_back(key);
      continue;
    }
    if (preset.contains(key)) continue;
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
      return base::Fail(base::ErrnoError(fmt::format("set environment variable {}", key), errno));
    }
    AppliedFromDotEnv()[key] = Applied{path.string(), value};
  }
  return {};
}

std::optional<std::string> UserEnv(std::string_view key) {
  if (CurrentFromDotEnv(key) != nullptr) return std::nullopt;
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace talmo::globalconfig

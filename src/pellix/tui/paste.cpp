#include "pellix/tui/paste.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "pellix/tui/editor.h"

namespace pellix::tui {

namespace text = talmo::base::text;

namespace {

// Both limits are inclusive: a text of exactly 10 lines and 1000 bytes still goes in as it is.
constexpr int kMaxPasteLines = 10;
constexpr size_t kMaxPasteBytes = 1000;

// "~" and "~/rest" against the home directory; nothing when there is no home to use.
std::optional<std::string> expandHome(std::string_view path) {
  // Other tilde forms such as "~name/x" pass through unchanged, so they are looked up literally.
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = talmo::base::fs::HomeDir();
  if (!home || home->empty()) return std::nullopt;
  if (path == "~") return home->string();
  return (*home / std::string(path.substr(2))).string();
}

std::optional<struct stat> statPath(std::string_view path) {
  // c_str() would end the path at an embedded NUL, and stat would then answer for a different,
  // shorter path.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const auto full = expandHome(path);
  if (!full) return std::nullopt;
  struct stat st{};
  if (::stat(full->c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool isDirectory(std::string_view path) {
  const auto st = statPath(path);
  return st && S_ISDIR(st->st_mode);
}

// The last element of a slash-separated path (trailing slashes ignored).
std::string baseName(std::string_view p) {
  // "/tmp/logs/" gives "logs"; the loop stops at one character so that "/" survives.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t at = p.rfind('/');
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits at s[i...]: their count (0 when none).
size_t digitsAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && isDigit(s[i + n])) ++n;
  return n;
}

// A number too large for int gives nothing, which the expanders treat like an unknown entry: the
// placeholder stays as text.
std::optional<int> number(std::string_view digits) {
  int v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The paste placeholder at s[i], as its length and number text; 0 length when there is none.
size_t matchPaste(std::string_view s, size_t i, std::string_view* num) {
  // Accepts both forms that formatPastePlaceholder writes. In "[pasted text #3 +12 lines]" the
  // head takes 14 bytes, and the result is 26, the closing bracket included. `num` may already be
  // set when a later part fails, so callers must test the length first.
  static constexpr std::string_view kHead = "[pasted text #";
  if (s.substr(i, kHead.size()) != kHead) return 0;
  size_t j = i + kHead.size();
  const size_t nd = digitsAt(s, j);
  if (nd == 0) return 0;
  *num = s.substr(j, nd);
  j += nd;
  if (j >= s.size() || s[j] != ' ') return 0;
  ++j;
  std::string_view word;
  if (j < s.size() && s[j] == '+') {
    ++j;
    word = " line";
  } else {
    word = " char";
  }
  const size_t cd = digitsAt(s, j);
  if (cd == 0) return 0;
  j += cd;
  if (s.substr(j, word.size()) != word) return 0;
  j += word.size();
  // The plural "s" is optional, so "1 char]" matches as well as "1 chars]".
  if (j < s.size() && s[j] == 's') {
    if (j + 1 < s.size() && s[j + 1] == ']') return j + 2 - i;
  }
  if (j < s.size() && s[j] == ']') return j + 1 - i;
  return 0;
}

}  // namespace

int countLines(std::string_view s) {
  if (s.empty()) return 0;
  int n = 0;
  for (const char c : s) n += c == '\n';
  // "a\nb" and "a\nb\n" both count as 2: a final LF ends the last line and does not open another.
  return s.back() == '\n' ? n : n + 1;
}

bool pasteShouldCollapse(std::string_view s) {
  return countLines(s) > kMaxPasteLines || s.size() > kMaxPasteBytes;
}

std::string formatPastePlaceholder(int n, std::string_view t) {
  const int lines = countLines(t);
  // The line form wins when a text is over both limits; the byte form is left for long texts of
  // few lines.
  if (lines > kMaxPasteLines) {
    return "[pasted text #" + std::to_string(n) + " +" + std::to_string(lines) + " lines]";
  }
  return "[pasted text #" + std::to_string(n) + " " + std::to_string(t.size()) + " chars]";
}

std::vector<pasteToken> splitPreservingSeparators(std::string_view s) {
  std::vector<pasteToken> out;
  auto add = [&](char c, bool space) {
    if (out.empty() || out.back().isSpace != space) out.push_back({"", space});
    out.back().text += c;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) {
      add(s[i + 1], false);
      ++i;
    } else {
      add(c, c == ' ' || c == '\t');
    }
  }
  return out;
}

std::string unescapeBackslashes(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

bool pathExists(std::string_view path) { return statPath(path).has_value(); }

std::optional<std::string> normalisePathToken(std::string_view t) {
  // The size test keeps a lone quote from being taken as both ends of a pair.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    t = t.substr(1, t.size() - 2);
  }
  if (t.starts_with("file://")) {
    auto p = talmo::base::url::PathUnescape(t.substr(7));
    if (!p || p->empty() || (*p)[0] != '/' || !pathExists(*p)) return std::nullopt;
    return std::move(*p);
  }
  if (!t.starts_with('/') && !t.starts_with('~')) return std::nullopt;
  // One bare word after the first character, such as "/help" or "/tmp", is left as text even if it
  // exists; a further slash or a dot is needed to count as a path.
  if (t.substr(1).find_first_of("/.") == std::string_view::npos) return std::nullopt;
  std::string p = unescapeBackslashes(t);
  if (p.find_first_of("|;&$`<>") != std::string::npos || !pathExists(p)) return std::nullopt;
  return p;
}

std::string singleQuote(std::string_view s) { return text::ShellQuote(s); }

std::string quotePastedFilePaths(std::string_view s) {
  if (s.empty() || s.find('\n') != std::string_view::npos || text::TrimSpace(s).empty()) {
    return std::string(s);
  }
  auto tokens = splitPreservingSeparators(s);
  bool replaced = false;
  for (auto& tok : tokens) {
    if (tok.isSpace) continue;
    if (auto p = normalisePathToken(tok.text)) {
      tok.text = singleQuote(*p);
      replaced = true;
    }
  }
  // The original is returned rather than the joined tokens, because splitting has already dropped
  // the backslashes before blanks.
  if (!replaced) return std::string(s);
  std::string out;
  for (const auto& tok : tokens) out += tok.text;
  return out;
}

std::string expandPastePlaceholders(std::string_view s, const std::map<int, std::string>& pastes) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = s.find('[', i);
    if (at == std::string_view::npos) break;
    // Stored text goes straight to the output and is not scanned again in this pass, so a
    // placeholder inside a paste cannot make the loop recurse.
    out.append(s.substr(i, at - i));
    std::string_view num;
    const size_t len = matchPaste(s, at, &num);
    if (len == 0) {
      // Only the bracket is consumed, so a real placeholder directly after a stray "[" is still
      // found.
      out += '[';
      i = at + 1;
      continue;
    }
    const auto n = number(num);
    const auto it = n ? pastes.find(*n) : pastes.end();
    out.append(it != pastes.end() ? std::string_view(it->second) : s.substr(at, len));
    i = at + len;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string expandFilePlaceholders(std::string_view s, const std::map<int, std::string>& files,
                                   const std::map<int, std::string>& dirs) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  size_t close = 0;  // the next "]" at or after a position: found once, so scanning stays linear
  bool haveClose = false;
  while (i < s.size()) {
    const size_t at = s.find('[', i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    size_t j = at + 1;
    bool dir = false;
    size_t len = 0;
    if (s.substr(j, 5) == "file:") {
      j += 5;
    } else if (s.substr(j, 4) == "dir:") {
      j += 4;
      dir = true;
    } else {
      // Zero marks "no known prefix"; a real position here is at least 1.
      j = 0;
    }
    std::string_view num;
    if (j != 0) {
      const size_t nd = digitsAt(s, j);
      if (nd > 0 && j + nd < s.size() && s[j + nd] == ':') {
        num = s.substr(j, nd);
        const size_t nameAt = j + nd + 1;
        // The cached bracket stays valid while it is not before the name. Without it, many
        // unclosed "[file:1:" heads would each search to the end of the text.
        if (!haveClose || close < nameAt) {
          close = std::min(s.find(']', nameAt), s.size());  // s.size(): none at all
          haveClose = true;
        }
        // The name must not be empty. For "[file:2:a.c]" at 0 the name starts at 8 and the bracket
        // is at 11, so the length is 12. The name is not compared with the stored path; the number
        // alone decides.
        if (close < s.size() && close > nameAt) len = close + 1 - at;
      }
    }
    if (len == 0) {
      out += '[';
      i = at + 1;
      continue;
    }
    const auto& table = dir ? dirs : files;
    const auto n = number(num);
    const auto it = n ? table.find(*n) : table.end();
    out.append(it != table.end() ? std::string_view(it->second) : s.substr(at, len));
    i = at + len;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string Editor::collapseOrQuoteFilePaths(std::string_view t) {
  if (t.empty() || t.find('\n') != std::string_view::npos) return quotePastedFilePaths(t);
  const std::string_view trimmed = text::TrimSpace(t);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(t);
  // The whole text is tried as one path before it is split, so a path with unescaped blanks is
  // recognised too.
  const auto p = normalisePathToken(trimmed);
  if (!p) return quotePastedFilePaths(t);
  // A chip is used only when it is clearly shorter than the path. "/a/b.c" has 6 bytes and its
  // name 3, and 3 + 5 >= 6, so it is quoted in place; "/home/u/notes.txt" has 17 against 9 + 5 and
  // becomes a chip.
  const std::string name = baseName(*p);
  // A name holding "]" would end its chip early and could not be put back whole on submit.
  if (name.size() + 5 >= p->size() || name.find(']') != std::string::npos) return singleQuote(*p);
  if (isDirectory(*p)) {
    // The map holds the path already quoted, so expansion on submit yields a finished shell word.
    // Files and directories count separately, so both may have a number 1.
    dirs_[++dirSeq_] = singleQuote(*p);
    return "[dir:" + std::to_string(dirSeq_) + ":" + name + "/]";
  }
  files_[++fileSeq_] = singleQuote(*p);
  return "[file:" + std::to_string(fileSeq_) + ":" + name + "]";
}

void Editor::handlePaste(std::string_view paste) {
  const std::string t = normalizeEditorText(paste);
  if (pasteShouldCollapse(t)) {
    // The normalized text is stored, the same one the placeholder's count is taken from.
    pastes_[++pasteSeq_] = t;
    insert(formatPastePlaceholder(pasteSeq_, t));
    return;
  }
  insert(collapseOrQuoteFilePaths(t));
}

std::string Editor::SubmitValue() const {
  std::string v = Value();
  // The searches only skip needless scans; the expanders do the exact matching. The editor's own
  // value is not changed.
  if (!pastes_.empty() && v.find("[pasted text #") != std::string::npos) {
    v = expandPastePlaceholders(v, pastes_);
  }
  if ((!files_.empty() || !dirs_.empty()) &&
      (v.find("[file:") != std::string::npos || v.find("[dir:") != std::string::npos)) {
    v = expandFilePlaceholders(v, files_, dirs_);
  }
  return v;
}

}  // namespace pellix::tui

/*
 * Finds which programs a shell line names by plain text splitting, without running or expanding
 * anything. A line is cut into segments at the control operators, each segment into
 * blank-separated words, and the first word after leading assignments is taken as the command.
 * Separate helpers read the target of a "cd" and the first segment of a line.
 */
#include "pellix/tools/command_words.h"

#include "base/text.h"

namespace pellix::tools {

namespace text = talmo::base::text;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Blank-separated words; every blank the shell splits at (space, tab) is among them.
std::vector<std::string_view> Fields(std::string_view s) {
  // The words are views into the argument, valid only as long as its text is.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Stepping past the inserted text keeps a replacement from being searched again.
    at += to.size();
  }
  return s;
}

// "/usr/bin/git" gives "git", "a/b/" gives "b", and a word of slashes alone gives "/". The
// recursion goes one level deep, since the trailing slashes are gone by then.
std::string_view LastElement(std::string_view word) {
  size_t slash = word.find_last_of('/');
  if (slash == std::string_view::npos) return word;
  std::string_view rest = word.substr(slash + 1);
  if (!rest.empty()) return rest;
  // "dir/" names dir, as the last element of a path does
  word.remove_suffix(1);
  while (!word.empty() && word.back() == '/') word.remove_suffix(1);
  if (word.empty()) return "/";
  return LastElement(word);
}

}  // namespace

std::string PathBase(std::string_view path) { return std::string(LastElement(path)); }

bool IsAssignment(std::string_view word) {
  if (word.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto tail = [&](char c) { return head(c) || (c >= '0' && c <= '9'); };
  if (!head(word[0])) return false;
  size_t i = 1;
  while (i < word.size() && tail(word[i])) ++i;
  // Accepts the appending form too: "PATH+=x" is an assignment, while "1A=x" already failed on its
  // first character.
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

CommandWord FirstCommandWord(std::string_view segment) {
  CommandWord out;
  auto words = Fields(segment);
  if (words.empty()) return out;
  // For "FOO=1 /usr/bin/git status" the assignment is "FOO=1", the word "/usr/bin/git" and the
  // name "git". The last word is never passed over, so "FOO=1" alone is returned as the word
  // itself.
  size_t i = 0;
  // Only a real assignment is passed over: the shell runs a word like "./x=y" as a program.
  while (i + 1 < words.size() && IsAssignment(words[i])) {
    out.assignments.emplace_back(words[i]);
    ++i;
  }
  std::string_view w = words[i];
  while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
  out.word = std::string(w);
  if (!w.empty()) out.name = std::string(LastElement(w));
  return out;
}

std::string FirstCommandName(std::string_view segment) { return FirstCommandWord(segment).name; }

std::vector<CommandWord> CommandWords(std::string_view line) {
  std::string s(line);
  // "cd a && make | tee log" becomes "cd a ; make ; tee log", which yields "make" and "tee"; empty
  // segments and "cd" are dropped below.
  for (std::string_view sep : {"&&", "||", "|", "&"}) s = ReplaceAll(std::move(s), sep, ";");
  std::vector<CommandWord> out;
  for (const std::string& seg : text::Split(s, ";")) {
    CommandWord w = FirstCommandWord(seg);
    if (w.name.empty() || w.name == "cd") continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> CommandNames(std::string_view line) {
  std::vector<std::string> out;
  for (auto& w : CommandWords(line)) out.push_back(std::move(w.name));
  return out;
}

std::optional<std::string> CdTarget(std::string_view segment) {
  std::string_view s = text::TrimSpace(segment);
  // The space is part of the prefix so that a name like "cdrom" does not match.
  if (s != "cd" && !s.starts_with("cd ")) return std::nullopt;
  s = text::TrimSpace(s.substr(2));
  if (s.empty() || s == "-") return std::nullopt;
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

std::string_view LeadingSegment(std::string_view line) {
  std::string_view s = text::TrimSpace(line);
  // When the separator is absent, find returns npos and substr keeps the whole text. "cd src &&
  // make; ls" is cut to "cd src && make", then to "cd src".
  s = text::TrimSpace(s.substr(0, s.find(';')));
  return text::TrimSpace(s.substr(0, s.find("&&")));
}

}  // namespace pellix::tools

// Code colouring for the terminal: the language of a file path, and the pieces around the
// highlighter that Theme::HighlightCode (declared in theme.h) puts together: lexer choice, the
// style built from the theme's syntax colours, background removal and a process-wide cache.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/highlight_engine.h"
#include "pellix/tui/theme.h"

namespace pellix::tui {

// The language name for a file path from its file name or extension (letter case ignored), or
// the empty text when neither is known.
std::string LanguageFromPath(std::string_view path);

// The lexer for a language as written, else lower-cased; null for the empty text or an unknown
// language.
const hl::Lexer* chooseLexer(std::string_view language);

// The theme's highlighter style: its base style (monokai when unnamed, the fallback when
// unknown) with every non-blank syntax colour in place and no background. A malformed syntax
// colour gives the fallback style alone.
hl::Style syntaxStyle(const Theme& t);

// Identifies the theme's syntax settings: the base style name and the 18 syntax texts joined
// with the byte 31.
std::string syntaxKey(const Theme& t);

// The text with every background colour taken out of its SGR sequences (other attributes stay;
// a sequence left with nothing disappears).
std::string stripANSIBackgrounds(std::string_view s);

// Highlighted lines by (theme key, language, code). Once it holds more than `limit` keys the
// older half is dropped, so eviction runs rarely. Safe for concurrent use.
class highlightResultCache {
 public:
  explicit highlightResultCache(int limit) : limit_(limit) {}
  std::optional<std::vector<std::string>> lookup(std::string_view theme_key,
                                                 std::string_view language,
                                                 std::string_view code) const;
  void store(std::string_view theme_key, std::string_view language, std::string_view code,
             std::vector<std::string> lines);
  size_t size() const;

 private:
  static std::string key(std::string_view theme_key, std::string_view language,
                         std::string_view code);

  mutable std::mutex mu_;
  int limit_;
  std::map<std::string, std::vector<std::string>, std::less<>> entries_;
  std::vector<std::string> order_;  // keys in the order they were first stored
};

// The one cache every HighlightCode call shares (512 entries).
highlightResultCache& highlightCache();

}  // namespace pellix::tui

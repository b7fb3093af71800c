// How lexers are described: per state, an ordered list of RE2 rules tried at the current position
// (the first non-empty match wins), each giving a token category, one category per capturing
// group, or a classifying function, and optionally entering or leaving a state. Internal to the
// highlighter; the language tables in highlight_lexers.cpp are written in it.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/highlight_engine.h"

namespace pellix::tui::hl {

// What a classifier knows besides its match: the last token that was not white space.
struct LexContext {
  TokenType prev_type = TokenType::Text;
  std::string_view prev_text;
};

// Category of a match from its text, the text after it and the context.
using Classifier =
    std::function<TokenType(std::string_view match, std::string_view rest, const LexContext&)>;

struct RuleSpec {
  std::string pattern;             // RE2, matched anchored at the position
  TokenType type = TokenType::Text;
  std::vector<TokenType> groups;   // when set: one category per capturing group
  Classifier classify;             // when set: decides the category of the whole match
  std::string next;                // "" stay, "#pop" leave, "#pop2" leave twice, else a state name
  std::string include;             // when set: this rule stands for all rules of that state
};

struct StateSpec {
  std::string name;
  std::vector<RuleSpec> rules;
};

struct LexerSpec {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> extensions;  // lower case, no dot
  std::vector<std::string> filenames;   // lower case
  std::vector<StateSpec> states;        // the first is where tokenising starts
  bool caseless = false;                // patterns ignore letter case
};

inline RuleSpec R(std::string pattern, TokenType type, std::string next = {}) {
  return RuleSpec{std::move(pattern), type, {}, {}, std::move(next), {}};
}
inline RuleSpec G(std::string pattern, std::initializer_list<TokenType> groups,
                  std::string next = {}) {
  return RuleSpec{std::move(pattern), TokenType::Text, groups, {}, std::move(next), {}};
}
inline RuleSpec C(std::string pattern, Classifier classify, std::string next = {}) {
  return RuleSpec{std::move(pattern), TokenType::Text, {}, std::move(classify), std::move(next), {}};
}
inline RuleSpec Include(std::string state) {
  return RuleSpec{{}, TokenType::Text, {}, {}, {}, std::move(state)};
}

// Every lexer of the registry, in registration order (highlight_lexers.cpp).
std::vector<LexerSpec> BuiltinLexers();

}  // namespace pellix::tui::hl

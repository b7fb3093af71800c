#include "ptydetect/adapter.h"

#include <re2/re2.h>

#include <vector>

#include "base/text.h"

namespace talmo::ptydetect {
namespace {

constexpr size_t kRawTail = 400;

struct PromptPattern {
  std::string description;
  std::string actionType;
  std::unique_ptr<RE2> re;
};

class RegexAdapter : public Adapter {
 public:
  RegexAdapter(std::string name, std::vector<PromptPattern> prompts)
      : name_(std::move(name)), prompts_(std::move(prompts)) {}

  std::optional<PromptAction> Match(std::string_view text) const override {
    for (const auto& p : prompts_) {
      int action = -1;
      auto it = p.re->NamedCapturingGroups().find("action");
      if (it != p.re->NamedCapturingGroups().end()) action = it->second;
      std::vector<re2::StringPiece> groups(static_cast<size_t>(p.re->NumberOfCapturingGroups()) + 1);
      re2::StringPiece input(text.data(), text.size());
      if (!p.re->Match(input, 0, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
        continue;
      }
      PromptAction a;
      a.Description = p.description;
      a.ActionType = p.actionType;
      a.Start = static_cast<size_t>(groups[0].data() - text.data());
      a.End = a.Start + groups[0].size();
      a.Context["tool"] = name_;
      a.Context["raw_tail"] = std::string(text.size() > kRawTail ? text.substr(text.size() - kRawTail) : text);
      if (action > 0) {
        const auto& g = groups[static_cast<size_t>(action)];
        std::string cmd(base::text::TrimSpace(std::string_view(g.data(), g.size())));
        if (!cmd.empty()) a.Context["command"] = std::move(cmd);
      }
      return a;
    }
    return std::nullopt;
  }
  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<PromptPattern> prompts_;
};

PromptPattern pattern(std::string description, std::string actionType, const char* expr) {
  // Case-insensitivity and "." across lines come from the expressions' own (?is) flags; the
  // default options give UTF-8 matching, so bounded repetitions count characters.
  return {std::move(description), std::move(actionType), std::make_unique<RE2>(expr)};
}

#define TALMO_HINTS R"((?:\[y/N\]|\(y/n\)|yes/no|❯))"

std::vector<PromptPattern> codexPrompts() {
  std::vector<PromptPattern> v;
  v.push_back(pattern("Codex command approval prompt", "shell_exec",
                      R"((?is)run command:\s*(?P<action>[^\n]+)\n.{0,120}(?:allow|approve).{0,80})" TALMO_HINTS));
  v.push_back(pattern("Codex generic action approval prompt", "tool_confirmation",
                      R"((?is)(?:allow|approve|run)[^\n]{0,120}(?:command|action).{0,120})" TALMO_HINTS));
  v.push_back(pattern("Codex sandbox escalation prompt", "sandbox_escalation",
                      R"((?is)(?:requires|requesting)[^\n]{0,80}(?:approval|permission|escalat).{0,120})" TALMO_HINTS));
  return v;
}

std::vector<PromptPattern> claudePrompts() {
  std::vector<PromptPattern> v;
  v.push_back(pattern(
      "Claude permission confirmation", "tool_confirmation",
      R"((?is)(?P<action>[^\n]{1,300})\n+\s*(?:do you want to proceed\?|allow this action\?|approve\?).{0,120})" TALMO_HINTS));
  v.push_back(pattern("Claude tool-use confirmation", "tool_confirmation",
                      R"((?is)(?P<action>(?:use|run|execute)[^\n]{0,80}(?:tool|command)[^\n]{0,120}).{0,40})" TALMO_HINTS));
  return v;
}

std::vector<PromptPattern> opencodePrompts() {
  std::vector<PromptPattern> v;
  v.push_back(pattern("OpenCode command prompt", "shell_exec",
                      R"((?is)(?:run|execute)[^\n]{0,80}(?:command|shell)[:\s]+(?P<action>[^\n]+?).{0,120})" TALMO_HINTS));
  v.push_back(pattern("OpenCode confirmation prompt", "tool_confirmation",
                      R"((?is)(?:confirm|approve|allow)[^\n]{0,120})" TALMO_HINTS));
  return v;
}

#undef TALMO_HINTS

}  // namespace

std::vector<size_t> AnswerHintEnds(std::string_view text, size_t from) {
  static constexpr std::string_view kHints[] = {"[y/n]", "(y/n)", "yes/no", "❯"};
  std::vector<size_t> out;
  // A hint ending after `from` starts at most 5 bytes before it.
  for (size_t i = from > 5 ? from - 5 : 0; i < text.size(); ++i) {
    for (std::string_view h : kHints) {
      if (i + h.size() > text.size() || i + h.size() <= from) continue;
      bool same = true;
      for (size_t k = 0; k < h.size() && same; ++k) {
        const char c = text[i + k];
        same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == h[k];
      }
      if (same) out.push_back(i + h.size());
    }
  }
  return out;
}

std::unique_ptr<Adapter> AdapterFor(std::string_view tool) {
  std::string name = base::text::ToLower(base::text::TrimSpace(tool));
  if (name == "codex") return std::make_unique<RegexAdapter>(name, codexPrompts());
  if (name == "claude") return std::make_unique<RegexAdapter>(name, claudePrompts());
  if (name == "opencode") return std::make_unique<RegexAdapter>(name, opencodePrompts());
  return nullptr;
}

}  // namespace talmo::ptydetect

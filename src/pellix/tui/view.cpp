#include "pellix/tui/view.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/json.h"
#include "pellix/tui/markdown.h"
#include "pellix/tui/shell_output.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/tool_args.h"
#include "pellix/tui/toolcall.h"

namespace pellix::tui {

namespace json = talmo::base::json;
using provider::Content;
using provider::Message;

namespace {

bool isCompaction(const Message& m) {
  auto it = m.meta.find("compaction");
  return it != m.meta.end() && it->second == "true";
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Markdown rendered for the transcript: split into lines, wrapped, each row two blanks in.
void appendMarkdown(Rows& out, std::string_view text, int width, const Theme& theme) {
  const int w = std::max(1, width - 4);
  std::string rendered = RenderMarkdown(text, w, theme);
  size_t start = 0;
  while (true) {
    size_t nl = rendered.find('\n', start);
    std::string_view piece = std::string_view(rendered).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    for (std::string& row : wrapANSILine(piece, w)) out.push_back("  " + row);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

struct fnv {
  uint64_t h = 0xcbf29ce484222325ULL;
  void add(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  }
  void zero() { h *= 0x100000001b3ULL; }  // a zero byte: the xor changes nothing
};

std::optional<json::Value> parseObject(std::string_view arguments) {
  if (arguments.empty()) return std::nullopt;
  auto parsed = json::Parse(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

uint64_t hashMessage(const Message& message) {
  fnv f;
  f.add(message.role);
  f.zero();
  for (const Content& block : message.content) {
    if (const auto* t = block.get<provider::TextBlock>()) {
      f.add("t");
      f.add(t->text);
    } else if (const auto* img = block.get<provider::ImageBlock>()) {
      f.add("i");
      f.add(img->mime_type);
      f.add(img->data);
    } else if (const auto* call = block.get<provider::ToolCallBlock>()) {
      f.add("c");
      f.add(call->id);
      f.add(call->name);
      f.add(call->arguments);
    } else if (const auto* res = block.get<provider::ToolResultBlock>()) {
      f.add("r");
      f.add(res->call_id);
      if (res->is_error) f.add("E");
      for (const Content& inner : res->content) {
        if (const auto* ii = inner.get<provider::ImageBlock>()) {
          f.add(ii->mime_type);
          f.add(ii->data);
        } else if (const auto* it = inner.get<provider::TextBlock>()) {
          f.add(it->text);
        }
      }
    }
    f.zero();
  }
  return f.h;
}

std::string sanitizeUserBubbleLine(std::string_view text) {
  if (text.empty()) return "";
  std::string tabbed;
  tabbed.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      tabbed += "    ";
    } else {
      tabbed += c;
    }
  }
  std::string out;
  out.reserve(tabbed.size());
  size_t i = 0;
  while (i < tabbed.size()) {
    const auto b = static_cast<unsigned char>(tabbed[i]);
    if (b == 27) {
      i = skipEscapeSequence(tabbed, i);
      continue;
    }
    if ((b >= 32 && b <= 126) || b >= 128) out += tabbed[i];
    ++i;
  }
  return out;
}

std::string pathFromToolArgs(std::string_view arguments) {
  auto obj = parseObject(arguments);
  if (!obj) return "";
  for (std::string_view key : {"path", "file_path"}) {
    const json::Value* v = json::FindMember(*obj, key);
    if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      return v->get<std::string>();
    }
  }
  return "";
}

int offsetFromToolArgs(std::string_view arguments) {
  auto obj = parseObject(arguments);
  if (!obj) return 0;
  const json::Value* v = json::FindMember(*obj, "offset");
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      return static_cast<int>(std::min<uint64_t>(v->get<uint64_t>(), INT32_MAX));
    }
    return static_cast<int>(std::clamp<int64_t>(v->get<int64_t>(), INT32_MIN, INT32_MAX));
  }
  // Out-of-range floats are clamped before the cast, which would otherwise be undefined.
  double d = std::trunc(v->get<double>());
  if (!(d == d)) return 0;
  return static_cast<int>(std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

void View::refreshToolPaths() {
  toolPaths.clear();
  toolStartLines.clear();
  toolCallLabels.clear();
  // The memo only ever serves this transcript's calls: start over when it outgrows it.
  if (toolArgMemo.size() > 2 * Messages.size() + 64) toolArgMemo.clear();
  for (const Message& m : Messages) {
    for (const Content& block : m.content) {
      const auto* call = block.get<provider::ToolCallBlock>();
      if (call == nullptr) continue;
      std::string memo_key = call->name;
      memo_key += '\0';
      memo_key += call->arguments;
      auto it = toolArgMemo.find(memo_key);
      if (it == toolArgMemo.end()) {
        toolArgFacts facts{pathFromToolArgs(call->arguments), offsetFromToolArgs(call->arguments),
                           call->name + " " + ShortArgs(call->name, call->arguments)};
        it = toolArgMemo.emplace(std::move(memo_key), std::move(facts)).first;
      }
      const toolArgFacts& facts = it->second;
      if (!facts.path.empty()) toolPaths[call->id] = facts.path;
      if (facts.offset > 0) toolStartLines[call->id] = facts.offset;
      toolCallLabels[call->id] = facts.label;
    }
  }
}

Rows View::renderErr(int width) const {
  std::vector<std::string> lines = wrapLine(Err, std::max(8, width - 2), "");
  if (lines.empty()) lines.emplace_back();
  Rows out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out.push_back(Theme.FG256(Theme.Error, (i == 0 ? "✖ " : "  ") + lines[i]));
  }
  return out;
}

std::shared_ptr<const Rows> View::renderMessageCached(int width, bool turn_open,
                                                      const Message& message) {
  const msgCacheKey key{hashMessage(message), width, ExpandAll, turn_open};
  if (renderCache) {
    auto it = renderCache->find(key);
    if (it != renderCache->end()) return it->second;
  }
  auto rows = std::make_shared<const Rows>(renderMessage(width, turn_open, message));
  if (!renderCache) return rows;
  const size_t limit = std::max<size_t>(32, 4 * Messages.size());
  if (renderCache->size() > limit) {
    size_t drop = renderCache->size() / 2;
    for (auto it = renderCache->begin(); drop > 0; --drop) it = renderCache->erase(it);
  }
  (*renderCache)[key] = rows;
  return rows;
}

Rows View::renderMessage(int width, bool /*turn_open*/, const Message& message) const {
  Rows out;
  if (isCompaction(message)) {
    if (ExpandAll) out = renderCompactionBlock(width, message);
    return out;
  }
  if (message.role == provider::kRoleTool) {
    for (const Content& block : message.content) {
      const auto* res = block.get<provider::ToolResultBlock>();
      if (res == nullptr) continue;
      const int color = res->is_error ? Theme.Error : Theme.ToolOut;
      auto label_it = toolCallLabels.find(res->call_id);
      const std::string label = label_it == toolCallLabels.end() ? "" : label_it->second;
      auto path_it = toolPaths.find(res->call_id);
      const std::string path = path_it == toolPaths.end() ? "" : path_it->second;
      auto line_it = toolStartLines.find(res->call_id);
      const int first = std::max(1, line_it == toolStartLines.end() ? 0 : line_it->second);
      Rows body = renderToolResultContent(res->content, width, color, path, first);
      std::optional<std::string> err_row;
      if (res->is_error) err_row = Theme.FG256(Theme.Error, "  error");
      if (!FlatTools && !CompactMode) {
        out.push_back(toolBoxTop(Theme, label, width));
        out.push_back(toolBoxSide(Theme, "", width));
        if (err_row) out.push_back(toolBoxSide(Theme, *err_row, width));
        for (const std::string& row : body) {
          std::string_view text = parseImageFootprint(row).second;
          out.push_back(hasImageEscapeLine(text) ? toolBoxSideWithImage(Theme, text, 0, width)
                                                 : toolBoxSide(Theme, text, width));
        }
        out.push_back(toolBoxSide(Theme, "", width));
        out.push_back(toolBoxBottom(Theme, width));
      } else {
        const bool compact = CompactMode;
        if (compact) out.push_back(compactToolBlank(Theme, width));
        out.push_back(toolHeaderLine(Theme, label, width, compact));
        if (err_row) out.push_back(toolBodyLine(Theme, *err_row, width, compact));
        for (const std::string& row : body) {
          out.push_back(toolBodyLine(Theme, parseImageFootprint(row).second, width, compact));
        }
        if (compact) out.push_back(compactToolBlank(Theme, width));
      }
    }
    return out;
  }
  if (message.role == provider::kRoleUser) {
    const bool compact = CompactUser || CompactMode;
    const int text_width = compact ? std::max(1, width - 2) : std::max(1, width - 4);
    Rows rows;
    for (const Content& block : message.content) {
      if (const auto* img = block.get<provider::ImageBlock>()) {
        rows.push_back("[image " + img->mime_type + ", " + std::to_string(img->data.size()) +
                       " bytes]");
      } else if (const auto* t = block.get<provider::TextBlock>()) {
        std::string_view text = t->text;
        size_t start = 0;
        while (true) {
          size_t nl = text.find('\n', start);
          std::string clean = sanitizeUserBubbleLine(
              text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
          std::vector<std::string> pieces = wrapLine(clean, text_width, "");
          if (pieces.empty()) pieces.emplace_back();
          for (std::string& p : pieces) rows.push_back(std::move(p));
          if (nl == std::string_view::npos) break;
          start = nl + 1;
        }
      }
    }
    if (rows.empty()) return out;
    const std::string bar = Theme.FG256(Theme.Accent, "▌ ");
    if (compact) {
      for (const std::string& row : rows) {
        out.push_back(bar + (CompactMode ? Theme.FG256(Theme.Muted, row) : row));
      }
      return out;
    }
    const std::string lead = sgrBGColor(Theme.UserBubbleBG) + bar + std::string(kReset);
    out.push_back(lead + Theme.UserBubble("", width - 2));
    for (const std::string& row : rows) out.push_back(lead + Theme.UserBubble(row, width - 2));
    out.push_back(lead + Theme.UserBubble("", width - 2));
    return out;
  }
  if (message.role == provider::kRoleAssistant) {
    for (const Content& block : message.content) {
      const auto* t = block.get<provider::TextBlock>();
      if (t == nullptr) continue;
      std::string_view text = t->text;
      while (text.starts_with('\n')) text.remove_prefix(1);
      appendMarkdown(out, text, width, Theme);
    }
  }
  return out;
}

std::pair<Rows, std::vector<MessageAnchor>> View::BuildWithAnchors(int width) {
  refreshToolPaths();
  if (!renderCache) renderCache = std::make_unique<std::map<msgCacheKey, std::shared_ptr<const Rows>>>();
  if (!liveBodyHigh) liveBodyHigh = std::make_unique<std::map<std::string, int, std::less<>>>();
  if (!liveBodyHigh->empty()) {
    std::set<std::string_view> running;
    for (const ToolCallView& c : ToolCalls) {
      if (c.Result.empty()) running.insert(c.ID);
    }
    std::erase_if(*liveBodyHigh, [&](const auto& e) { return !running.contains(e.first); });
  }

  const int n = static_cast<int>(Messages.size());
  const int first_drawn = TailLimit > 0 && TailLimit < n ? n - TailLimit : 0;
  Rows rows;
  std::vector<MessageAnchor> anchors;
  anchors.reserve(Messages.size());
  // Role of the nearest earlier message that is not a compaction summary.
  std::string_view prev_role;
  for (int j = 0; j < n; ++j) {
    const Message& m = Messages[static_cast<size_t>(j)];
    anchors.push_back({j, static_cast<int>(rows.size())});
    if (j >= first_drawn) {
      const bool turn_open = m.role == provider::kRoleAssistant &&
                             (prev_role == provider::kRoleAssistant || prev_role == provider::kRoleTool);
      std::shared_ptr<const Rows> mine = renderMessageCached(width, turn_open, m);
      if (!mine->empty()) {
        rows.insert(rows.end(), mine->begin(), mine->end());
        rows.emplace_back();
      }
    }
    if (!isCompaction(m)) prev_role = m.role;
  }

  if (StreamingActive && !isBlank(Streaming)) {
    appendMarkdown(rows, Streaming, width, Theme);
    rows.emplace_back();
  }

  std::set<std::string_view> answered;
  for (const Message& m : Messages) {
    for (const Content& block : m.content) {
      if (const auto* r = block.get<provider::ToolResultBlock>()) answered.insert(r->call_id);
    }
  }
  for (const ToolCallView& call : ToolCalls) {
    if (answered.contains(call.ID)) continue;
    Rows entry = renderToolCall(width, call);
    rows.insert(rows.end(), entry.begin(), entry.end());
    rows.emplace_back();
  }

  if (!Err.empty()) {
    Rows err = renderErr(width);
    rows.insert(rows.end(), err.begin(), err.end());
    rows.emplace_back();
  }
  return {std::move(rows), std::move(anchors)};
}

Rows View::Build(int width) { return BuildWithAnchors(width).first; }

Rows View::BuildLive(int width) {
  Rows rows;
  if (StreamingActive && !isBlank(Streaming)) appendMarkdown(rows, Streaming, width, Theme);
  std::set<std::string_view> answered;
  for (const Message& m : Messages) {
    for (const Content& block : m.content) {
      if (const auto* r = block.get<provider::ToolResultBlock>()) answered.insert(r->call_id);
    }
  }
  bool first = true;
  for (const ToolCallView& call : ToolCalls) {
    if (answered.contains(call.ID)) continue;
    if (first && !rows.empty()) rows.emplace_back();
    first = false;
    Rows entry = renderToolCall(width, call);
    rows.insert(rows.end(), entry.begin(), entry.end());
  }
  if (!Err.empty()) {
    Rows err = renderErr(width);
    rows.insert(rows.end(), err.begin(), err.end());
  }
  return rows;
}

}  // namespace pellix::tui

/*
 * Builds the chat area's terminal rows and redraws as little as it can. BuildKept first runs
 * trackMessages, which fingerprints each message and brings the slots and tool maps up to date,
 * because renderMessage reads labels, paths and start lines from those maps. It then keeps the
 * rows already built up to the first message that draws something else, copies the rest from the
 * render cache, and appends streaming text, unanswered tool calls and the error. BuildLive works
 * out that last part alone, without the slots. The cache key holds neither theme nor style flags,
 * so changing Theme, FlatTools, CompactUser or CompactMode calls for InvalidateRenderCache before
 * the next build.
 */
#include "pellix/tui/view.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "base/json.h"
#include "pellix/tui/markdown.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/tool_args.h"
#include "pellix/tui/toolcall.h"

namespace pellix::tui {

namespace json = talmo::base::json;
using provider::Content;
using provider::Message;

namespace {

// Only the exact value "true" counts; a missing key or any other text leaves the message an
// ordinary one.
bool isCompaction(const Message& m) {
  auto it = m.meta.find("compaction");
  return it != m.meta.end() && it->second == "true";
}

// An empty string is blank too, since the search then finds nothing, so a stream that has produced
// only whitespace adds no rows.
bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Model text rendered for the transcript: cleaned, as markdown, split into lines, wrapped, each
// row two blanks in.
void appendMarkdown(Rows& out, std::string_view text, int width, const Theme& theme) {
  // Two columns go to the indent and two stay free on the right: a width of 80 wraps at 76. The
  // lower bound of 1 keeps the wrap width positive in a very narrow terminal.
  const int w = std::max(1, width - 4);
  std::string rendered = RenderMarkdown(stripTerminalControls(text, true, true), w, theme);
  size_t start = 0;
  while (true) {
    size_t nl = rendered.find('\n', start);
    std::string_view piece = std::string_view(rendered).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    for (std::string& row : wrapANSILine(piece, w)) out.push_back("  " + row);
    // The test comes after the piece is pushed, so text after the last newline, or text with no
    // newline at all, is still drawn.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// 64-bit FNV-1a: xor the byte in, then multiply. The loop reads unsigned char because a signed
// byte of 0x80 or above would be sign-extended and flip the upper bits of the state as well.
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

// Eight bytes per step through a 64x64->128-bit multiply folded to 64 bits; lengths and block
// kinds are mixed in, so different messages give different prints but for chance collisions.
struct quickMix {
  uint64_t h = 0x243f6a8885a308d3ULL;
  // The product is taken in 128 bits and its high half xored onto the low one, so carries that a
  // plain 64-bit multiply would throw away still reach the result.
  void word(uint64_t w) {
    const unsigned __int128 r =
        static_cast<unsigned __int128>(h ^ w) * static_cast<unsigned __int128>(0x9e3779b97f4a7c15ULL);
    h = static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }
  void add(std::string_view s) {
    // The length goes in before the bytes, so "ab" then "c" differs from "a" then "bc", and the
    // zero padding of the tail can't make "a" equal to "a" plus a zero byte. Eleven bytes take
    // three steps: the length, one full word, and a word with the last three bytes.
    word(s.size() ^ 0xa0761d6478bd642fULL);
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      // memcpy reads the word without asking for alignment. The value follows the machine's byte
      // order, so prints are only comparable within programs on the same kind of machine.
      std::memcpy(&w, p, 8);
      word(w);
    }
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      word(w);
    }
  }
};

// Empty text, text that does not parse and JSON that is not an object all give nullopt, so callers
// have one failure case to handle and fall back to their defaults.
std::optional<json::Value> parseObject(std::string_view arguments) {
  if (arguments.empty()) return std::nullopt;
  auto parsed = json::Parse(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Gives the content part of the cache key, so two messages with equal content share one set of
// rendered rows. The letter before each block keeps a text block apart from, say, a tool call with
// the same bytes. A new block kind must be mixed in here and in quickPrint alike, or changes
// inside it go unnoticed and the old rows stay on screen.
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
      // The error flag changes the colour and adds a row, so the same output with and without it
      // needs different keys.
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

uint64_t quickPrint(const Message& message) {
  quickMix q;
  q.add(message.role);
  for (const Content& block : message.content) {
    // The variant index stands for the block kind, in the place of hashMessage's letters.
    q.word(block.v.index());
    if (const auto* t = block.get<provider::TextBlock>()) {
      q.add(t->text);
    } else if (const auto* img = block.get<provider::ImageBlock>()) {
      q.add(img->mime_type);
      q.add(img->data);
    } else if (const auto* call = block.get<provider::ToolCallBlock>()) {
      q.add(call->id);
      q.add(call->name);
      q.add(call->arguments);
    } else if (const auto* res = block.get<provider::ToolResultBlock>()) {
      q.add(res->call_id);
      q.word(res->is_error ? 1 : 0);
      for (const Content& inner : res->content) {
        q.word(inner.v.index());
        if (const auto* ii = inner.get<provider::ImageBlock>()) {
          q.add(ii->mime_type);
          q.add(ii->data);
        } else if (const auto* it = inner.get<provider::TextBlock>()) {
          q.add(it->text);
        }
      }
    }
  }
  return q.h;
}

// Makes text fit for a single row. A tab's width depends on the column it lands in, so it becomes
// four blanks that wrapping can count; newlines are dropped because renderMessage has already
// split on them.
std::string sanitizeUserBubbleLine(std::string_view text) {
  std::string out;
  for (char c : stripTerminalControls(text, false, true)) {
    if (c == '\t') {
      out += "    ";
    } else if (c != '\n') {
      out += c;
    }
  }
  return out;
}

std::string pathFromToolArgs(std::string_view arguments) {
  auto obj = parseObject(arguments);
  if (!obj) return "";
  // The order is the precedence: "path" wins when both are given, but an empty or non-string
  // "path" falls through to "file_path".
  for (std::string_view key : {"path", "file_path"}) {
    const json::Value* v = json::FindMember(*obj, key);
    if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      return v->get<std::string>();
    }
  }
  return "";
}

// Yields 0 for "no usable offset"; addToolCalls stores only values above 0. Integers beyond int
// are held at its limits, so 3000000000 becomes 2147483647, and fractions are cut toward zero, so
// 12.9 becomes 12.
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
  // Only NaN differs from itself. It would pass through clamp unchanged and make the cast
  // undefined.
  if (!(d == d)) return 0;
  return static_cast<int>(std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

// The slow path of trackMessages: the maps can't tell which message an entry came from, so once a
// message with calls has changed or gone they are emptied and filled again in message order.
void View::refreshToolPaths() {
  toolPaths.clear();
  toolStartLines.clear();
  toolCallLabels.clear();
  // The memo only ever serves this transcript's calls: start over when it outgrows it.
  if (toolArgMemo.size() > 2 * Messages.size() + 64) toolArgMemo.clear();
  for (const Message& m : Messages) addToolCalls(m);
}

// Folds one message's tool calls into the three tool maps (a later call with the same id wins).
void View::addToolCalls(const Message& m) {
  for (const Content& block : m.content) {
    const auto* call = block.get<provider::ToolCallBlock>();
    if (call == nullptr) continue;
    std::string memo_key = call->name;
    // The zero byte marks where the name ends, so name "ab" with arguments "c" does not share an
    // entry with name "a" and arguments "bc".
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

// Brings the content part of the slots up to date with Messages and keeps the tool maps and the
// answered call ids equal to what a pass over every message would give. Only messages whose print
// changed are looked at closely; appending to the transcript folds in just the new messages.
void View::trackMessages() {
  const size_t n = Messages.size();
  const size_t old_n = slots.size();
  prints.resize(n);
  size_t first_changed = std::min(n, old_n);
  bool seen_change = false;
  for (size_t j = 0; j < n; ++j) {
    prints[j] = quickPrint(Messages[j]);
    // Past old_n there is no slot to compare with, so an appended message counts as changed. The
    // loop runs on after the first change because the update below needs the prints of the later
    // messages too.
    if (!seen_change && (j >= old_n || prints[j] != slots[j].print)) {
      first_changed = j;
      seen_change = true;
    }
  }
  if (!seen_change && n == old_n) return;

  // The maps can be extended in place when no changed or dropped message, nor any message after
  // the first change, had tool calls: the maps then hold exactly the calls before that change.
  bool fold = true;
  // With five known messages and a sixth appended, first_changed is 5, this loop has nothing to
  // look at and the maps are simply extended. If message 2 changed and slot 3 had calls, the maps
  // are rebuilt instead.
  for (size_t j = first_changed; j < old_n; ++j) fold = fold && !slots[j].hasCalls;
  if (!fold) refreshToolPaths();

  // The slots of dropped messages must outlive the loop below, which takes their answers back out
  // of answeredCount; the final resize then cuts them off.
  slots.resize(std::max(n, old_n));
  for (size_t j = first_changed; j < std::max(n, old_n); ++j) {
    msgSlot& slot = slots[j];
    if (j < old_n && j < n && prints[j] == slot.print) continue;
    for (const std::string& id : slot.answers) {
      auto it = answeredCount.find(id);
      // A count rather than a set, because several results may name the same call id: with two of
      // them, removing one leaves 1 and the call stays answered.
      if (it != answeredCount.end() && --it->second <= 0) answeredCount.erase(it);
    }
    // This also clears the layout part, so BuildKept sees the message as not yet drawn and asks
    // for its rows again.
    slot = msgSlot{};
    if (j >= n) continue;
    const Message& m = Messages[j];
    slot.print = prints[j];
    for (const Content& block : m.content) {
      if (block.get<provider::ToolCallBlock>() != nullptr) {
        slot.hasCalls = true;
      } else if (const auto* r = block.get<provider::ToolResultBlock>()) {
        slot.answers.push_back(r->call_id);
        ++answeredCount[r->call_id];
      }
    }
    // After a full rebuild the maps already hold this message's calls, so they are added only when
    // folding.
    if (fold && slot.hasCalls) addToolCalls(m);
  }
  slots.resize(n);
}

Rows View::renderErr(int width) const {
  // Error texts come from providers and tools: cleaned, and each of their lines wrapped.
  std::vector<std::string> lines;
  const std::string clean = stripTerminalControls(Err, false);
  for (std::string_view rest = clean;;) {
    const size_t nl = rest.find('\n');
    for (std::string& piece : wrapLine(rest.substr(0, nl), std::max(8, width - 2), "")) {
      lines.push_back(std::move(piece));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Makes sure the error sign still appears when wrapping yields no pieces.
  if (lines.empty()) lines.emplace_back();
  Rows out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out.push_back(Theme.FG256(Theme.Error, (i == 0 ? "✖ " : "  ") + lines[i]));
  }
  return out;
}

std::shared_ptr<const Rows> View::renderMessageCached(int width, bool turn_open,
                                                      const Message& message) {
  return renderMessageCached(msgCacheKey{hashMessage(message), width, ExpandAll, turn_open}, message);
}

// Callers get shared ownership, so rows held by a slot survive the removal of their cache entry.
// Without a cache the rows are rendered and handed back unstored.
std::shared_ptr<const Rows> View::renderMessageCached(const msgCacheKey& key, const Message& message) {
  if (renderCache) {
    auto it = renderCache->find(key);
    if (it != renderCache->end()) return it->second;
  }
  auto rows = std::make_shared<const Rows>(renderMessage(key.width, key.turnOpen, message));
  if (!renderCache) return rows;
  // With 10 messages the limit is 40: at 41 entries the next miss drops 20 and adds its own,
  // leaving 22. Entries leave in key order, lowest hash first, not by age, so rows in current use
  // may go too; raising cacheEpoch tells BuildKept to stop relying on its slots.
  const size_t limit = std::max<size_t>(32, 4 * Messages.size());
  if (renderCache->size() > limit) {
    size_t drop = renderCache->size() / 2;
    ++cacheEpoch;
    for (auto it = renderCache->begin(); drop > 0; --drop) it = renderCache->erase(it);
  }
  (*renderCache)[key] = rows;
  return rows;
}

// Tool results take their label, path and start line from the maps filled by trackMessages, so
// that has to run first. A role with no branch here draws nothing.
Rows View::renderMessage(int width, bool /*turn_open*/, const Message& message) const {
  Rows out;
  // Tested before the role, so a summary never appears as an ordinary message; it stays hidden
  // until ExpandAll is set.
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
    // The bar takes two columns. In the full bubble, the text is wrapped two columns narrower than
    // the bubble itself: at width 80 the bubble is 78 and the text 76.
    const int text_width = compact ? std::max(1, width - 2) : std::max(1, width - 4);
    Rows rows;
    for (const Content& block : message.content) {
      if (const auto* img = block.get<provider::ImageBlock>()) {
        rows.push_back("[image " + stripTerminalControls(img->mime_type, false) + ", " +
                       std::to_string(img->data.size()) + " bytes]");
      } else if (const auto* t = block.get<provider::TextBlock>()) {
        std::string_view text = t->text;
        size_t start = 0;
        while (true) {
          size_t nl = text.find('\n', start);
          std::string clean = sanitizeUserBubbleLine(
              text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
          std::vector<std::string> pieces = wrapLine(clean, text_width, "");
          // Keeps the user's blank lines: "a", an empty line and "b" give three rows.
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
      // Tool calls draw nothing here; they show up as the label over their result, or as a live
      // entry while unanswered. A message made only of calls therefore has no rows.
      if (t == nullptr) continue;
      std::string_view text = t->text;
      while (text.starts_with('\n')) text.remove_prefix(1);
      appendMarkdown(out, text, width, Theme);
    }
  }
  return out;
}

const BuiltTranscript& View::BuildKept(int width) {
  // Must come first: it gives each message its slot, which the loop below indexes, and fills the
  // maps and answeredCount that drawing reads.
  trackMessages();
  if (!renderCache) renderCache = std::make_unique<std::map<msgCacheKey, std::shared_ptr<const Rows>>>();
  if (!liveBodyHigh) liveBodyHigh = std::make_unique<std::map<std::string, int, std::less<>>>();
  if (!liveBodyHigh->empty()) {
    std::set<std::string_view> running;
    for (const ToolCallView& c : ToolCalls) {
      if (c.Result.empty()) running.insert(c.ID);
    }
    // Forgets entries of calls that have their result or are no longer listed. The views in the
    // set point into ToolCalls, which does not change in this block.
    std::erase_if(*liveBodyHigh, [&](const auto& e) { return !running.contains(e.first); });
  }

  const int n = static_cast<int>(Messages.size());
  // With TailLimit 3 and 10 messages, drawing starts at index 7. Zero, a negative limit or one not
  // below the message count draws from the start.
  const int first_drawn = TailLimit > 0 && TailLimit < n ? n - TailLimit : 0;
  Rows& rows = built.Lines;
  rows.resize(builtMessageRows);  // the live part is drawn afresh below
  built.Anchors.clear();
  built.Anchors.reserve(Messages.size());

  // The rows of the last build stay up to the first message that draws other rows than its slot
  // holds; from there on rows are copied again. A slot's rows are still the cache's answer for its
  // key while no entry has left the cache since they were stored (`cacheEpoch`); otherwise the
  // cache is asked again.
  const uint64_t epoch = cacheEpoch;
  const bool trusted = slotsEpoch == epoch;
  bool kept = true;
  size_t row = 0;
  // Role of the nearest earlier message that is not a compaction summary.
  std::string_view prev_role;
  for (int j = 0; j < n; ++j) {
    const Message& m = Messages[static_cast<size_t>(j)];
    msgSlot& slot = slots[static_cast<size_t>(j)];
    // Undrawn and empty messages get an anchor too, so anchors and messages share indexes.
    // Messages of 2, 0 and 3 rows start at rows 0, 3 and 3, as a blank row follows each non-empty
    // one.
    built.Anchors.push_back({j, static_cast<int>(row)});
    if (j >= first_drawn) {
      const bool turn_open = m.role == provider::kRoleAssistant &&
                             (prev_role == provider::kRoleAssistant || prev_role == provider::kRoleTool);
      if (!slot.hashed) {
        slot.hash = hashMessage(m);
        slot.hashed = true;
      }
      const msgCacheKey key{slot.hash, width, ExpandAll, turn_open};
      const Rows* mine = slot.rows.get();
      // The epoch is compared again for each message because rendering an earlier one in this same
      // loop may have shed cache entries.
      bool same = slot.drawn && trusted && cacheEpoch == epoch && slot.key == key;
      if (!same) {
        std::shared_ptr<const Rows> fresh = renderMessageCached(key, m);
        // Comparing pointers is enough: the slot still holds its old rows, so their address can't
        // have been reused, and the same object means the same rows are already in place.
        same = slot.drawn && fresh == slot.rows;
        mine = fresh.get();
        slot.drawn = true;
        slot.key = key;
        slot.rows = std::move(fresh);
      }
      // The first difference cuts the kept rows at this message's start. From here on even
      // unchanged messages are copied, since their old rows have just been cut away.
      if (kept && !same) {
        rows.resize(row);
        kept = false;
      }
      if (!kept && !mine->empty()) {
        rows.insert(rows.end(), mine->begin(), mine->end());
        rows.emplace_back();
      }
      if (!mine->empty()) row += mine->size() + 1;
    } else {
      // This message was drawn last time but now lies before the tail, so its rows and those after
      // them have to go.
      if (kept && slot.drawn) {
        rows.resize(row);
        kept = false;
      }
      slot.drawn = false;
      slot.rows.reset();
    }
    if (!isCompaction(m)) prev_role = m.role;
  }
  // When nothing differed but messages were dropped from the end, this is what removes their rows.
  rows.resize(row);
  builtMessageRows = row;
  // Shedding cache entries during this build may have dropped rows that slots still name.
  slotsEpoch = cacheEpoch == epoch ? epoch : ~uint64_t{0};

  if (StreamingActive && !isBlank(Streaming)) {
    appendMarkdown(rows, Streaming, width, Theme);
    rows.emplace_back();
  }

  for (const ToolCallView& call : ToolCalls) {
    // An answered call is already drawn among the messages by its result, so it would otherwise
    // appear twice.
    if (answeredCount.contains(call.ID)) continue;
    Rows entry = renderToolCall(width, call);
    rows.insert(rows.end(), entry.begin(), entry.end());
    rows.emplace_back();
  }

  if (!Err.empty()) {
    Rows err = renderErr(width);
    rows.insert(rows.end(), err.begin(), err.end());
    rows.emplace_back();
  }
  return built;
}

// Copies the rows and anchors, so the caller's result outlives the next build, unlike the
// reference from BuildKept.
std::pair<Rows, std::vector<MessageAnchor>> View::BuildWithAnchors(int width) {
  const BuiltTranscript& b = BuildKept(width);
  return {b.Lines, b.Anchors};
}

Rows View::Build(int width) { return BuildKept(width).Lines; }

Rows View::BuildLive(int width) {
  Rows rows;
  if (StreamingActive && !isBlank(Streaming)) appendMarkdown(rows, Streaming, width, Theme);
  // Gathers the answered ids from Messages directly, because answeredCount is only as fresh as the
  // last BuildKept.
  std::set<std::string_view> answered;
  for (const Message& m : Messages) {
    for (const Content& block : m.content) {
      if (const auto* r = block.get<provider::ToolResultBlock>()) answered.insert(r->call_id);
    }
  }
  bool first = true;
  for (const ToolCallView& call : ToolCalls) {
    if (answered.contains(call.ID)) continue;
    // One blank row parts the streaming text from the first call; unlike in BuildKept, none is
    // added between calls or after the end.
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

// The frame: the chat (transcript with banners, status and notes, cached under a key so an idle
// session does not rebuild it per keystroke) over the bottom block (open dialog, suggestions,
// queued prompts, status bar, working line, editor), the scroll upkeep that keeps the lines in
// view in view, and the pacer that reveals streamed text at a steady rate.
#include <algorithm>

#include "base/text.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/text.h"
#include "pellix/provider/catalog.h"
#include "pellix/tools/sandbox.h"
#include "pellix/tui/input_layout.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/status_bar.h"

namespace pellix::modes {

namespace {

using namespace std::chrono_literals;

constexpr int kTailStep = 80;
// At 6 code points per 16 ms a reply is revealed at about 375 characters a second.
constexpr size_t kPacerStep = 6;

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool blankAfterTrim(const std::string& s) { return base::text::TrimSpace(s).empty(); }

void dropTrailingBlank(std::vector<std::string>& lines) {
  while (!lines.empty() && blankAfterTrim(lines.back())) lines.pop_back();
}

void append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

int Interactive::chatPage() {
  const int rows = cfg.Terminal != nullptr ? cfg.Terminal->Size().Height : 0;
  return std::max(4, rows - 6);
}

std::pair<chatCacheKey, bool> Interactive::chatCacheKeyLocked(int width) {
  if (busy || streamOn || streamFlushPending) return {chatCacheKey{}, false};
  chatCacheKey k;
  k.cols = width;
  k.agentRev = agent ? agent->Revision() : 0;
  k.statusOK = statusOK;
  k.statusErr = statusErr;
  k.help = joinLines(helpBlock);
  k.extNotes = joinLines(extNotes);
  k.shellBlock = joinLines(shellBlock);
  k.updateAvailable = updateInfo.Available;
  k.updateCurrent = updateInfo.Current;
  k.updateLatest = updateInfo.Latest;
  k.updateURL = updateInfo.URL;
  k.welcomeShowVer = view.Messages.empty() && !streamOn && toolOrder.empty() && welcomeStart.has_value() &&
                     clock_->Now() - *welcomeStart < 1500ms;
  k.expandAll = view.ExpandAll;
  k.tailLimit = view.TailLimit;
  return {k, true};
}

std::vector<std::string> Interactive::cachedChatLocked(int width) {
  auto [key, cacheable] = chatCacheKeyLocked(width);
  if (cacheable && chatCacheValid && key == chatCacheKey_) return chatCache;
  std::vector<std::string> lines = buildChatLocked(width);
  if (cacheable) {
    chatCache.assign(lines.begin(), lines.end());
    // The build may have changed what the key reads (the view's messages), so it is read again.
    chatCacheKey_ = chatCacheKeyLocked(width).first;
    chatCacheValid = true;
  } else {
    chatCacheValid = false;
  }
  return lines;
}

std::vector<std::string> Interactive::buildChatLocked(int width) {
  const tui::Theme& theme = cfg.Theme;
  std::vector<provider::Message> msgs;
  if (agent) msgs = filterHiddenTranscriptMessages(agent->Messages());
  // The reply the pacer is still revealing is drawn from the streamed text instead.
  if (streamFlushPending && !msgs.empty()) msgs.pop_back();
  view.Messages = std::move(msgs);
  view.Streaming = streaming;
  view.StreamingActive = streamOn;
  if (streamOn && !streaming.empty() && !view.Messages.empty() &&
      view.Messages.back().role == provider::kRoleAssistant && assistantText(view.Messages.back()) == streaming) {
    view.StreamingActive = false;
  }
  view.ToolCalls.clear();
  if (busy) {
    for (const auto& id : toolOrder) {
      // A tool call waits until the text streamed before it has been revealed; so do later ones.
      auto gate = toolGate.find(id);
      if (gate != toolGate.end() && gate->second != 0 && gate->second > static_cast<int>(streaming.size())) break;
      auto call = toolCalls.find(id);
      if (call != toolCalls.end()) view.ToolCalls.push_back(call->second);
    }
  }
  view.Err = statusErr;
  liveBlock.clear();
  // The view keeps the built rows; only the frame copies them once, below.
  const tui::BuiltTranscript& built = view.BuildKept(width);

  std::vector<std::string> out;
  if (updateInfo.Available) append(out, renderUpdateBanner(updateInfo, width, theme));
  if (view.Messages.empty() && !streamOn && toolOrder.empty()) {
    const bool showVer = welcomeStart.has_value() && clock_->Now() - *welcomeStart < 1500ms;
    append(out, welcomeBanner(cfg.Version, showVer, theme));
  }
  append(out, built.Lines);
  append(out, helpBlock);
  if (!statusOK.empty()) {
    // Notes carry texts of extensions, the Telegram bridge and sub-agents: cleaned, on one line.
    std::string line = "✓ " + tui::stripTerminalControls(statusOK, false);
    std::replace(line.begin(), line.end(), '\n', ' ');
    if (width > 4 && static_cast<int>(line.size()) > width) {
      size_t cut = static_cast<size_t>(width - 3);
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line = line.substr(0, cut) + "...";
    }
    out.push_back(theme.FG256(theme.Tool, line));
    out.emplace_back();
  }
  if (!extNotes.empty()) {
    append(out, extNotes);
    out.emplace_back();
  }
  if (!shellBlock.empty()) {
    append(out, shellBlock);
    out.emplace_back();
  }
  dropTrailingBlank(out);
  return out;
}

void Interactive::redraw() {
  std::lock_guard lk(mu);
  frames_.fetch_add(1);
  const tui::Theme& theme = cfg.Theme;
  const tui::TermSize size = cfg.Terminal != nullptr ? cfg.Terminal->Size() : tui::TermSize{80, 24};
  const int width = size.Width;
  // The renderer clips every row to the width it knows; a size change that came without a
  // resize call must not leave it clipping to the old one.
  if (rend.Cols() != size.Width || rend.Rows() != size.Height) rend.Resize(size.Width, size.Height);

  std::vector<std::string> chat = cachedChatLocked(width);

  DialogSlot slot{};
  Dialog* dialog = openDialog(&slot);
  std::vector<std::string> overlay;
  if (dialog != nullptr) {
    dialog->SetScreenRows(size.Height);
    overlay = dialog->Render(width, theme);
    if (!overlay.empty()) overlay = padDialogFrame(overlay);
  }

  const bool jailed = cfg.Sandbox && cfg.Sandbox->Locked();
  std::vector<std::string> suggestions;
  if (overlay.empty() && hooks.suggestions) suggestions = hooks.suggestions(ed.Value(), width, theme);

  const bool overlayOpen = !overlay.empty() || !suggestions.empty();
  if (prevOverlayOpen && !overlayOpen) rend.Clear();
  prevOverlayOpen = overlayOpen;
  if (!suggestions.empty()) suggestions.insert(suggestions.begin(), "");

  std::string working;
  if (busy) {
    working = theme.FG256(theme.Assistant, spin.Frame()) + " " + theme.FG256(theme.Assistant, spin.Message()) + " " +
              theme.FG256(theme.Muted, "-") + " " +
              theme.FG256(theme.Muted, base::text::FormatDuration(spin.Elapsed()));
  }

  int64_t window = 0;
  if (auto m = provider::FindModel(cfg.Provider, cfg.Model)) window = m->context_window;

  const std::string statusPos = tui::NormalizeStatusPosition(cfg.TUIStatusPosition);
  const std::string workPos = tui::NormalizeWorkingPosition(cfg.TUIWorkingPosition);
  const bool workingInBar = statusPos == workPos;
  std::string workingLine;
  if (!workingInBar && !working.empty()) workingLine = "  " + working;

  tui::StatusBarInfo info;
  info.Theme = theme;
  info.Provider = cfg.Provider;
  info.Model = cfg.Model;
  info.Reasoning = cfg.Reasoning;
  info.Working = workingInBar ? working : "";
  info.CWD = cfg.CWD;
  info.Jailed = jailed;
  info.NoYolo = cfg.NoYolo;
  info.Usage = cumUsage;
  info.Subscription = cfg.AuthMethod == "oauth";
  info.ContextTokens = lastCtxInput;
  info.ContextWindow = window;
  info.AutoCompacting = autoCompacting;
  info.TelegramActive = hooks.telegramActive && hooks.telegramActive();
  info.Width = width;
  const std::vector<std::string> bar = tui::StatusBar(info);

  const std::string style = tui::NormalizeInputStyle(cfg.TUIInputStyle);
  ed.Prompt = (style == "lines" || style == "block") ? "" : theme.FG256(theme.Accent, "▌ ");
  tui::EditorRender er = ed.Render(width);
  std::vector<std::string> editorLines = std::move(er.Rows);
  int curRow = er.CursorRow;
  int curCol = er.CursorCol;
  if (style == "block") {
    editorLines = tui::InputBlock(editorLines, width, theme);
    curRow += 1;
    curCol += 2;
  } else if (style == "lines") {
    editorLines = tui::InputLines(editorLines, width, theme);
    curRow += 1;
  }

  std::vector<std::string> queuedAll = queued;
  if (agent) append(queuedAll, agent->PendingQueuedMessages());
  std::vector<std::string> queuedBlock;
  if (!queuedAll.empty()) {
    queuedBlock.emplace_back();
    for (const auto& q : queuedAll) {
      queuedBlock.push_back(theme.FG256(theme.Accent, "  sliding in: ") + theme.FG256(theme.Muted, truncateLine(q, width - 17)));
    }
    queuedBlock.push_back(theme.FG256(theme.Muted, "  Press " + slideBackChordHint() + " to slide back into input"));
  }

  std::vector<std::string> bottom;
  const bool swarmOnly = !overlay.empty() && slot == DialogSlot::Swarm;
  if (!overlay.empty()) {
    bottom.emplace_back();
    append(bottom, overlay);
  }
  int cursorRow = -1;
  int cursorCol = 0;
  if (!swarmOnly) {
    append(bottom, suggestions);
    append(bottom, queuedBlock);
    bottom.emplace_back();
    std::vector<std::string> upper;
    if (statusPos == "above_input") append(upper, bar);
    if (!workingLine.empty() && workPos == "above_input") upper.push_back(workingLine);
    append(bottom, upper);
    if (style != "lines") {
      if (!upper.empty()) bottom.emplace_back();
    } else if (statusPos == "below_input" && workPos == "above_input" && !workingLine.empty()) {
      bottom.emplace_back();
    }
    cursorRow = static_cast<int>(bottom.size()) + curRow;
    cursorCol = curCol;
    append(bottom, editorLines);
    std::vector<std::string> lower;
    if (!workingLine.empty() && workPos == "below_input") lower.push_back(workingLine);
    if (statusPos == "below_input") append(lower, bar);
    if (!lower.empty()) {
      if (style != "lines") bottom.emplace_back();
      append(bottom, lower);
    }
  }
  // The cursor of the drawn dialog, when it has one (rows counted after the empty row above it).
  if (dialog != nullptr) {
    const DialogCursor c = dialog->Cursor(width);
    if (c.mode == DialogCursor::At && c.row >= 0) {
      cursorRow = c.row + (overlay.empty() ? 0 : 1);
      cursorCol = c.col;
    } else if (c.mode == DialogCursor::Hidden || (swarmOnly && c.mode != DialogCursor::At)) {
      cursorRow = -1;
      cursorCol = 0;
    }
  }

  const int chatRows = std::max(1, size.Height - static_cast<int>(bottom.size()));
  scrollUpkeepLocked(chat, width, chatRows);
  rend.DrawLog(chat, bottom, cursorRow, cursorCol);
}

void Interactive::scrollUpkeepLocked(std::vector<std::string>& chat, int width, int chatRows) {
  int L = static_cast<int>(chat.size());
  const int R = chatRows;
  // Anchoring: text added below, or a taller or shorter bottom block, keeps the lines in view.
  if (scrollOffset > 0 && width == prevChatCols && prevChatLen > 0) {
    scrollOffset += (L - prevChatLen) - (R - prevChatRows);
    scrollOffset = std::clamp(scrollOffset, 0, L);
  }
  prevChatLen = L;
  prevChatCols = width;
  prevChatRows = R;
  if (scrollOffset >= std::max(0, L - R)) {
    const int n = static_cast<int>(view.Messages.size());
    if (view.TailLimit > 0 && view.TailLimit < n) {
      view.TailLimit += kTailStep;
      if (view.TailLimit >= n) view.TailLimit = 0;
      chatCacheValid = false;
      std::vector<std::string> rebuilt = cachedChatLocked(width);
      dropTrailingBlank(rebuilt);
      const int grown = static_cast<int>(rebuilt.size()) - L;
      if (grown > 0) scrollOffset += grown;
      chat = std::move(rebuilt);
      L = static_cast<int>(chat.size());
      prevChatLen = L;
      prevChatCols = width;
    }
  }
  scrollOffset = std::clamp(scrollOffset, 0, std::max(0, L - R));
  if (L > R && scrollOffset < prevScrollOffset) {
    // Moving down onto the rows an image covers goes on past the image instead of back onto it.
    const int start = std::max(0, L - scrollOffset - R);
    const int snapped = snapViewportStartToImageBlock(chat, start);
    if (snapped < start) scrollOffset = std::max(0, scrollOffset - (start - snapped));
  }
  prevScrollOffset = scrollOffset;
}

void Interactive::scrollBy(int n) {
  {
    std::lock_guard lk(mu);
    scrollOffset = std::max(0, scrollOffset + n);
    if (scrollOffset == 0) {
      parkedTurn = 0;
      parkedTotal = 0;
    }
    rend.Invalidate();
  }
  invalidate();
}

void Interactive::scrollToBottom() {
  {
    std::lock_guard lk(mu);
    scrollOffset = 0;
    parkedTurn = 0;
    parkedTotal = 0;
    prevChatLen = 0;
    prevChatCols = 0;
    rend.Invalidate();
  }
  invalidate();
}

bool Interactive::paceStreamStep() {
  std::lock_guard lk(mu);
  if (!streamPending.empty()) {
    const size_t n = std::min(kPacerStep, streamPending.size());
    for (size_t i = 0; i < n; ++i) base::text::AppendRune(streaming, streamPending[i]);
    streamPending.erase(0, n);
    return true;
  }
  if (streamFlushPending) {
    streamFlushPending = false;
    streaming.clear();
    streamOn = false;
    for (auto& [id, gate] : toolGate) gate = 0;
    return true;
  }
  return false;
}

}  // namespace pellix::modes

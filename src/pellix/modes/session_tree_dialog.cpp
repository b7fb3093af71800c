/*
 * Turns a family of stored sessions into one flat, indented list of message rows and lets the user
 * move through it and choose one. Opening builds the tree, picks the root whose subtree holds the
 * current session, reads the transcripts recursively and places the rows of each fork after the
 * last message it shares with its parent. The finished rows stay in `items`; key handling only
 * moves `cursor` over them or closes the dialog, and rendering draws a window around that cursor.
 * A chosen row is handed back to the caller as an action, which carries the path and message index
 * needed to act on it.
 */
#include "pellix/modes/session_tree_dialog.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "pellix/modes/session_dialog.h"
#include "pellix/session/session.h"
#include "pellix/tui/sanitize.h"

namespace pellix::modes {

namespace text = talmo::base::text;

namespace {

constexpr int kTreeWindow = 12;
constexpr int kTreePageStep = 5;

// A supplied reader takes precedence, so a tree can be flattened without opening session files.
// Otherwise the session is opened only for the transcript that opening loads, which is why the
// result of closing it is ignored. An error goes back to the flattening code, which then lists no
// rows for that member.
base::Result<std::vector<provider::Message>> readTranscript(const std::string& path, const TranscriptReader& read) {
  if (read) return read(path);
  auto opened = session::OpenSession(path);
  if (!opened) return std::unexpected(opened.error());
  (void)opened->session.Close();
  return std::move(opened->transcript);
}

// Children grouped by how many of the parent's messages they kept, each group in the store's order.
std::map<int64_t, std::vector<const session::TreeNode*>> byForkPoint(const session::TreeNode& node) {
  std::map<int64_t, std::vector<const session::TreeNode*>> out;
  for (const session::TreeNode* c : node.children) {
    if (c != nullptr) out[c->meta.fork_point].push_back(c);
  }
  return out;
}

// The "you" and "tool" names come back in `colorSessionTreeLine`, which recognises rows by these
// prefixes, so both places must change together. An unknown role is shown under its own name.
std::string whoOf(const std::string& role) {
  if (role == provider::kRoleUser) return "you";
  if (role == provider::kRoleAssistant) return "pellix";
  if (role == provider::kRoleTool) return "tool";
  return role;
}

// Unlike the preview, this text is returned raw, with its line breaks and control characters. It
// is empty for a message without a text block, such as one that only calls tools.
std::string firstText(const provider::Message& m) {
  for (const auto& c : m.content) {
    if (const auto* t = c.get<provider::TextBlock>()) return t->text;
  }
  return "";
}

}  // namespace

// Joins one short piece per block, in block order: the text "  run tests " followed by a call to
// "grep" gives "run tests tool grep". Blank text and reasoning without a summary add nothing.
std::string sessionTreePreview(const provider::Message& m) {
  std::vector<std::string> parts;
  for (const auto& c : m.content) {
    if (const auto* t = c.get<provider::TextBlock>()) {
      std::string s = tui::stripTerminalControls(t->text, false);
      // Each message has to fit on one row of the list, so line breaks inside the text become
      // spaces.
      std::replace(s.begin(), s.end(), '\n', ' ');
      const std::string_view trimmed = text::TrimSpace(s);
      if (!trimmed.empty()) parts.emplace_back(trimmed);
    } else if (const auto* r = c.get<provider::ReasoningBlock>()) {
      if (!r->summary.empty()) parts.emplace_back("reasoning");
    } else if (const auto* call = c.get<provider::ToolCallBlock>()) {
      parts.push_back("tool " + tui::stripTerminalControls(call->name, false));
    } else if (const auto* res = c.get<provider::ToolResultBlock>()) {
      parts.emplace_back(res->is_error ? "tool result error" : "tool result");
    } else if (c.get<provider::ImageBlock>() != nullptr) {
      parts.emplace_back("[image]");
    }
  }
  // A message with nothing to show still gets a visible row, so row positions keep matching
  // message positions.
  if (parts.empty()) return "(empty)";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// Produces exactly one row per message, which lets the callers convert between row and message
// index by a fixed offset. Turns advance on user messages: the roles assistant, user, assistant,
// user get turns 1, 1, 1, 2.
std::vector<sessionTreeItem> buildSessionTreeItems(const std::string& path, const std::vector<provider::Message>& msgs,
                                                   int depth, bool markCurrent) {
  std::vector<sessionTreeItem> out;
  out.reserve(msgs.size());
  int counter = 0;
  int turn = 0;
  for (size_t j = 0; j < msgs.size(); ++j) {
    const provider::Message& m = msgs[j];
    if (m.role == provider::kRoleUser) {
      turn = ++counter;
    } else if (turn == 0) {
      // Leading non-user messages share the first user message's turn.
      turn = 1;
    }
    sessionTreeItem it;
    it.label = whoOf(m.role) + ": " + sessionTreePreview(m);
    it.messageIdx = static_cast<int>(j);
    it.turnNo = turn;
    it.role = m.role;
    it.prompt = firstText(m);
    it.path = path;
    it.depth = depth;
    // Only the last message can be marked, since that is the point the session has reached.
    it.current = markCurrent && j + 1 == msgs.size();
    out.push_back(std::move(it));
  }
  return out;
}

// Searches depth first and compares paths as plain strings, so two spellings of one file do not
// match.
bool treeContainsPath(const session::TreeNode& node, const std::string& path) {
  if (node.summary.path == path) return true;
  return std::any_of(node.children.begin(), node.children.end(),
                     [&](const session::TreeNode* c) { return c != nullptr && treeContainsPath(*c, path); });
}

// Lists only what the branch added, because its first `fork_point` messages already appear under
// the parent. With a fork point of 4 and 6 messages, the rows are messages 4 and 5, and a child
// with fork point 5 follows the first of them. An unreadable transcript yields no rows, and its
// children are not visited either.
std::vector<sessionTreeItem> flattenSessionBranch(const session::TreeNode& node, const std::string& current, int depth,
                                                  const TranscriptReader& read) {
  auto transcript = readTranscript(node.summary.path, read);
  if (!transcript) return {};
  const int64_t len = static_cast<int64_t>(transcript->size());
  // The clamp keeps the iterator arithmetic below in range when the recorded fork point is
  // negative or exceeds the transcript's length.
  const int64_t fork = std::clamp<int64_t>(node.meta.fork_point, 0, len);
  const std::vector<provider::Message> own(transcript->begin() + fork, transcript->end());
  std::vector<sessionTreeItem> rows = buildSessionTreeItems(node.summary.path, own, depth, node.summary.path == current);
  // The rows were numbered from 0 within the branch's own part; the shift makes `messageIdx` count
  // from the start of the session file.
  for (auto& r : rows) r.messageIdx += static_cast<int>(fork);
  const auto groups = byForkPoint(node);
  std::vector<sessionTreeItem> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    out.push_back(rows[i]);
    // A fork point is a count of kept messages, so a child that kept k messages belongs after the
    // message with index k - 1.
    auto g = groups.find(fork + static_cast<int64_t>(i) + 1);
    if (g == groups.end()) continue;
    for (const session::TreeNode* c : g->second) {
      auto sub = flattenSessionBranch(*c, current, depth + 1, read);
      out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  }
  return out;
}

// The root shares nothing with a parent, so its whole transcript is listed at depth 0 and its
// direct forks start at depth 1.
std::vector<sessionTreeItem> flattenSessionFamily(const session::TreeNode& root, const std::string& current,
                                                  const TranscriptReader& read) {
  const auto groups = byForkPoint(root);
  auto transcript = readTranscript(root.summary.path, read);
  if (!transcript) return {};
  const std::vector<sessionTreeItem> rows =
      buildSessionTreeItems(root.summary.path, *transcript, 0, root.summary.path == current);
  std::vector<sessionTreeItem> out;
  const auto addGroup = [&](int64_t key) {
    auto g = groups.find(key);
    if (g == groups.end()) return;
    for (const session::TreeNode* c : g->second) {
      auto sub = flattenSessionBranch(*c, current, 1, read);
      out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    out.push_back(rows[i]);
    addGroup(static_cast<int64_t>(i) + 1);
  }
  // Forks that kept none of the root's messages have no row to follow, so they come after
  // everything else.
  addGroup(0);
  return out;
}

// The indent is trimmed only for matching; the colored line keeps it. Assistant rows and rows of
// other roles stay muted.
std::string colorSessionTreeLine(const std::string& line, const tui::Theme& theme) {
  const std::string_view t = text::TrimSpace(line);
  int color = theme.Muted;
  if (t.starts_with("you:")) {
    color = theme.FG;
  } else if (t.starts_with("tool:")) {
    color = theme.ToolOut;
  }
  return theme.FG256(color, line);
}

bool sessionTreeDialog::OpenSessionFamily(const std::string& root, const std::string& cwd, const std::string& current) {
  const session::SessionTree tree = session::BuildSessionTree(root, cwd);
  if (tree.roots.empty()) return false;
  // The first family is the fallback when none contains `current`.
  const session::TreeNode* family = tree.roots.front();
  for (const session::TreeNode* r : tree.roots) {
    if (r != nullptr && treeContainsPath(*r, current)) {
      family = r;
      break;
    }
  }
  // The rows own their strings, so the dialog keeps no pointer into `tree`, which is destroyed
  // when this call ends.
  items = family != nullptr ? flattenSessionFamily(*family, current) : std::vector<sessionTreeItem>{};
  // The last row is the starting point until the loop below finds the row marked current.
  cursor = items.empty() ? 0 : static_cast<int>(items.size()) - 1;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].current) {
      cursor = static_cast<int>(i);
      break;
    }
  }
  active = true;
  return !items.empty();
}

bool sessionTreeDialog::OpenMessages(const std::vector<provider::Message>& transcript) {
  items = buildSessionTreeItems("", transcript, 0, false);
  cursor = items.empty() ? 0 : static_cast<int>(items.size()) - 1;
  active = true;
  return !items.empty();
}

// Keys that only move the cursor return an action with neither `chosen` nor `cancelled` set, and
// the dialog stays open. Enter on an empty list counts as a cancel.
sessionTreeAction sessionTreeDialog::HandleKey(const tui::Key& k) {
  sessionTreeAction out;
  const int n = static_cast<int>(items.size());
  switch (k.Kind) {
    case tui::KeyEnter:
      active = false;
      if (cursor >= 0 && cursor < n) {
        const sessionTreeItem& it = items[static_cast<size_t>(cursor)];
        out.chosen = true;
        out.messageIdx = it.messageIdx;
        out.turnNo = it.turnNo;
        out.role = it.role;
        out.prompt = it.prompt;
        out.path = it.path;
      } else {
        out.cancelled = true;
      }
      break;
    case tui::KeyEscape:
      active = false;
      out.cancelled = true;
      break;
    case tui::KeyUp:
      if (cursor > 0) --cursor;
      break;
    case tui::KeyDown:
      if (cursor < n - 1) ++cursor;
      break;
    case tui::KeyPageUp:
      cursor = std::max(cursor - kTreePageStep, 0);
      break;
    case tui::KeyPageDown:
      // With no rows, `n - 1` would put the cursor at -1.
      cursor = n == 0 ? 0 : std::min(cursor + kTreePageStep, n - 1);
      break;
    default:
      break;
  }
  return out;
}

std::vector<std::string> sessionTreeDialog::Render(int width, const tui::Theme& theme) {
  if (!active) return {};
  const auto muted = [&](std::string_view s) { return theme.FG256(theme.Muted, s); };
  std::vector<std::string> rows{frameHeader("session tree", width, theme)};
  const int n = static_cast<int>(items.size());
  if (n == 0) {
    rows.push_back(muted("no messages in this session yet"));
    rows.push_back(muted("press esc to close"));
    rows.push_back(frameRule(width, theme));
    return rows;
  }
  rows.push_back(muted("session branches (↑/↓, pgup/pgdn, enter checkout, esc cancel):"));
  const auto [top, end] = centeredWindow(cursor, n, kTreeWindow);
  if (top > 0) rows.push_back(muted("  ↑ " + std::to_string(top) + " more above"));
  for (int i = top; i < end; ++i) {
    const sessionTreeItem& it = items[static_cast<size_t>(i)];
    const std::string indent(static_cast<size_t>(std::max(it.depth, 0)) * 2, ' ');
    // Two columns of margin and the indent are taken off the width: width 40 at depth 2 leaves 34,
    // so a longer label keeps 31 code points plus "...". The floor of 4 leaves at least one
    // character before the dots.
    const int room = std::max(width - static_cast<int>(indent.size()) - 2, 4);
    std::string label = it.label;
    if (sessionCodePoints(label) > room) label = sessionFirstCodePoints(label, room - 3) + "...";
    std::string line = "  " + indent + label;
    if (it.current) line += "  [current]";
    rows.push_back(i == cursor ? theme.PadHighlight(line, width) : colorSessionTreeLine(line, theme));
  }
  if (end < n) rows.push_back(muted("  ↓ " + std::to_string(n - end) + " more below"));
  rows.push_back(muted(std::to_string(cursor + 1) + "/" + std::to_string(n)));
  rows.push_back(frameRule(width, theme));
  return rows;
}

}  // namespace pellix::modes

// The session tree overlay: the family of the current session (the root it descends from and
// every branch below it) as one list of messages, each branch indented under the message it was
// forked after, or the current transcript alone when the session has no family on disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/provider/message.h"
#include "pellix/session/portable.h"
#include "pellix/tui/keys.h"

namespace pellix::modes {

namespace base = talmo::base;

struct sessionTreeItem {
  std::string label;  // "who: preview"
  int messageIdx = 0;  // in its session file's transcript (in the given one for the plain list)
  int turnNo = 0;
  std::string role;
  std::string prompt;  // text of the first text block
  std::string path;    // empty for the plain list
  int depth = 0;
  bool current = false;
};

struct sessionTreeAction {
  bool chosen = false;
  int messageIdx = 0;
  int turnNo = 0;
  std::string role;
  std::string prompt;
  std::string path;
  bool cancelled = false;
};

// Reads one family member's transcript; session::OpenSession (closed at once) when absent.
using TranscriptReader = std::function<base::Result<std::vector<provider::Message>>(const std::string& path)>;

std::vector<sessionTreeItem> buildSessionTreeItems(const std::string& path, const std::vector<provider::Message>& msgs,
                                                   int depth, bool markCurrent);
std::string sessionTreePreview(const provider::Message& m);
bool treeContainsPath(const session::TreeNode& node, const std::string& path);
std::vector<sessionTreeItem> flattenSessionFamily(const session::TreeNode& root, const std::string& current,
                                                  const TranscriptReader& read = {});
std::vector<sessionTreeItem> flattenSessionBranch(const session::TreeNode& node, const std::string& current, int depth,
                                                  const TranscriptReader& read = {});
std::string colorSessionTreeLine(const std::string& line, const tui::Theme& theme);

class sessionTreeDialog : public Dialog {
 public:
  bool active = false;
  std::vector<sessionTreeItem> items;
  int cursor = 0;

  // The family holding `current` (else the first); false when there is no family or it has no
  // rows (the dialog then opens empty, or stays as it was when no session exists at all).
  bool OpenSessionFamily(const std::string& root, const std::string& cwd, const std::string& current);
  // The transcript alone, nothing marked current; false without rows.
  bool OpenMessages(const std::vector<provider::Message>& transcript);
  void Close() { active = false; }
  bool Active() const override { return active; }
  DialogCursor Cursor(int) override { return DialogCursor{.mode = DialogCursor::Hidden}; }
  sessionTreeAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
};

}  // namespace pellix::modes

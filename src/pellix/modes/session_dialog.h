// The two session overlays of the chat: the picker of the directory's earlier sessions (newest
// first, renamable in place) and the small menu of /session operations.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pellix/modes/dialog_frame.h"
#include "pellix/session/catalogue.h"
#include "pellix/tui/keys.h"

namespace pellix::modes {

namespace base = talmo::base;

// The age of a session from its start to `now`: "unknown", "just now", "N min ago", "N h ago",
// "N d ago", or the local start date from seven days on.
std::string formatRelative(const std::optional<base::ZonedTime>& started, base::SysTime now);
// One picker row (age, provider/model, message count, cost, title), at most `width` code points.
std::string formatSessionRowPlain(int width, const session::SessionSummary& s, base::SysTime now);

struct sessionDialogAction {
  bool chosen = false;
  std::string path;
  bool cancelled = false;
  bool renamed = false;  // a rename ended (saved, dropped or empty)
  // A rename the store refused; the row keeps its old title.
  std::optional<base::Error> renameErr;
};

class sessionDialog : public Dialog {
 public:
  // Where the ages are measured from; the system clock when absent.
  std::function<base::SysTime()> now;
  // The title store; session::RenameSession when absent.
  std::function<base::Result<void>(const std::string& path, const std::string& title)> renameSession;

  bool active = false;
  std::vector<session::SessionSummary> sessions;
  int cursor = 0;
  bool renaming = false;
  std::string rename;
  int MaxRows = 0;  // set before each render from the screen height
  int viewTop = 0;
  std::vector<std::string> notes;  // what the listing left out, shown above the list

  // The directory's sessions that hold messages, newest first; list mode on the first row.
  void Open(const std::string& root, const std::string& cwd);
  // The same over given summaries (already filtered).
  void OpenWith(std::vector<session::SessionSummary> list);
  void Close() { active = false; }
  bool Active() const override { return active; }
  DialogCursor Cursor(int width) override;
  void SetScreenRows(int rows) override { MaxRows = rows - 12 < 3 ? 3 : rows - 12; }
  sessionDialogAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;

 private:
  base::SysTime nowTime() const;
  int pageStep() const;
  void windowRows(int* top, int* end);
};

struct sessionOpsItem {
  std::string label;
  std::string action;
  std::string hint;
};

struct sessionOpsAction {
  bool chosen = false;
  std::string action;
  bool cancelled = false;
};

// The four /session operations in menu order.
std::vector<sessionOpsItem> sessionOpsMenuItems();

class sessionOpsDialog : public Dialog {
 public:
  bool active = false;
  std::vector<sessionOpsItem> items;
  int cursor = 0;

  // False, and nothing changes, for an empty list.
  bool Open(std::vector<sessionOpsItem> list);
  void Close() { active = false; }
  bool Active() const override { return active; }
  DialogCursor Cursor(int) override { return DialogCursor{.mode = DialogCursor::Hidden}; }
  sessionOpsAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
};

// Code points of UTF-8 text, and its first `n` of them.
int sessionCodePoints(std::string_view s);
std::string sessionFirstCodePoints(std::string_view s, int n);

}  // namespace pellix::modes

// The jump dialog: one row per user turn of a transcript (turn number, tool calls that followed,
// first line of the text), narrowed by typing; Enter returns the chosen turn. /jump scrolls the
// chat to it; the fork operation forks the session there.
#pragma once

#include <string>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/provider/message.h"
#include "pellix/tui/keys.h"

namespace pellix::modes {

struct jumpTarget {
  int MessageIdx = 0;  // the user message's index in the transcript it was built from
  int TurnNo = 0;      // 1 for the first user message
  std::string Preview;
  int ToolCount = 0;  // tool calls the assistant made before the next user message
};

struct jumpDialogAction {
  bool Select = false;
  int MessageIdx = 0;
  int TurnNo = 0;
  bool Close = false;  // closed without a choice
};

std::vector<jumpTarget> buildJumpTargets(const std::vector<provider::Message>& msgs);
std::string firstLineOfUserMessage(const provider::Message& m);
// Six columns: blanks for no tool call, " %2dt  " up to 99, " 99+t " beyond.
std::string toolBadge(int n);
std::string formatJumpRowPlain(const jumpTarget& t, int room);

class jumpDialog : public Dialog {
 public:
  static constexpr int kWindow = 12;

  void Open(const std::vector<provider::Message>& transcript, std::string filter);
  void Close() { active_ = false; }
  bool Active() const override { return active_; }
  // The targets the filter leaves, in transcript order.
  std::vector<jumpTarget> Targets() const { return visible_; }
  jumpDialogAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;

 private:
  void applyFilter();

  bool active_ = false;
  std::vector<jumpTarget> all_;
  std::vector<jumpTarget> visible_;
  int cursor_ = 0;
  std::string filter_;
};

}  // namespace pellix::modes

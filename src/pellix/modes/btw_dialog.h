// The side chat (/btw): quick questions to the main agent's model about the conversation, with
// no tools, that add nothing to the main transcript, the session file or the usage totals. Each
// question goes out with the main transcript as it stood when the dialog opened plus the side
// chat so far; the answer streams on a task of its own while a spinner turns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "pellix/modes/dialog_frame.h"
#include "pellix/modes/spinner.h"
#include "pellix/provider/message.h"
#include "pellix/tui/editor.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

struct btwTurn {
  std::string User;       // the question, trimmed
  std::string Assistant;  // the whole answer; empty until it ended
  std::string Err;
};

// Every operation takes the dialog's own lock; the answer tasks touch it only to complete a turn.
class btwDialog : public Dialog {
 public:
  explicit btwDialog(spinner::NowFunc now);
  ~btwDialog() override;
  btwDialog(const btwDialog&) = delete;
  btwDialog& operator=(const btwDialog&) = delete;

  // What the dialog freezes of the main conversation when it opens.
  struct Source {
    std::shared_ptr<provider::Client> client;
    std::vector<provider::Message> messages;
    std::string system;
    std::string model;
    std::string cwd;
  };
  void Open(Source src, bool compact, const tui::Theme& theme, const std::string& firstQuestion, bool lineInput,
            std::function<void()> redraw);
  // Hides the dialog, forgets the side chat and ends a request in flight.
  void Close();
  bool Active() const override;
  // Shown and waiting for an answer (the loop keeps drawing so the spinner turns).
  bool Loading() const;
  // True when the key closed the dialog.
  bool HandleKey(const tui::Key& k, const std::function<void()>& redraw);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;
  // The input cursor among the padded rows; (-1, -1) without one.
  std::pair<int, int> CursorPos(int width);
  DialogCursor Cursor(int width) override;
  // Tests: waits until every answer task has ended.
  void WaitAnswers();

  // Path completion of the input's last token against the working directory; set before use.
  std::function<bool(tui::Editor&, const std::string& cwd)> tabComplete;

 private:
  void submitLocked(std::unique_lock<std::mutex>& lk, const std::function<void()>& redraw);
  void answer(uint64_t gen, size_t index, std::shared_ptr<provider::Client> client, provider::Request req,
              talmo::base::Context ctx, std::function<void()> redraw);
  void completeTurn(uint64_t gen, size_t index, std::string answer, std::string err);
  std::vector<std::string> turnRowsLocked(const btwTurn& t, int width, const tui::Theme& theme, int* answerRows,
                                          int* errRows, int* bubbleRows) const;
  void joinFinished();

  mutable std::mutex mu_;
  spinner::NowFunc now_;
  bool active_ = false;
  uint64_t gen_ = 0;  // changes at every open and close: a late answer sees it moved on
  std::vector<btwTurn> turns_;
  std::optional<tui::Editor> editor_;
  bool loading_ = false;
  bool compact_ = false;
  bool lineInput_ = false;
  std::function<void()> cancel_;
  std::optional<spinner> spin_;
  Source src_;
  tui::Theme theme_;

  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<task> tasks_;
};

}  // namespace pellix::modes

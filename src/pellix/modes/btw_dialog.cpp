/*
 * Runs a private side conversation with the model in a dialog: each question goes out with the
 * source's system prompt and messages plus the side turns so far. submitLocked starts one thread
 * per question, which collects the streamed answer and hands it to completeTurn. `mu_` guards the
 * dialog's state and `tasksMu_` the list of threads. A generation number ties each answer to the
 * dialog that asked, so Open and Close need not wait for a cancelled request.
 */
#include "pellix/modes/btw_dialog.h"

#include <algorithm>

#include "base/text.h"
#include "base/time.h"
#include "pellix/modes/side_text.h"

namespace pellix::modes {

namespace base = talmo::base;

namespace {

constexpr std::string_view kTitle = "btw - side chat (esc closes; nothing is added to the main thread)";

provider::Message sideMessage(std::string_view role, const std::string& text) {
  return provider::Message{std::string(role), {provider::TextBlock{text}}, base::ZonedTime{base::Now(), 0}, {}};
}

}  // namespace

btwDialog::btwDialog(spinner::NowFunc now) : now_(std::move(now)) {}

// The threads hold `this`, so all are joined before the members go. Close cancels first, or the
// wait could last as long as a whole answer.
btwDialog::~btwDialog() {
  Close();
  WaitAnswers();
}

// Starts afresh even over an open dialog. The old cancel function is taken out first because
// submitLocked puts a new one in `cancel_`, and it is called only once the lock is free.
void btwDialog::Open(Source src, bool compact, const tui::Theme& theme, const std::string& firstQuestion,
                     bool lineInput, std::function<void()> redraw) {
  std::function<void()> oldCancel;
  std::unique_lock lk(mu_);
  oldCancel = std::move(cancel_);
  cancel_ = nullptr;
  ++gen_;
  active_ = true;
  theme_ = theme;
  compact_ = compact;
  lineInput_ = lineInput;
  turns_.clear();
  loading_ = false;
  editor_ = tui::NewEditor(lineInput ? "" : theme.AccentBar(theme.Accent));
  src_ = std::move(src);
  if (!std::string_view(base::text::TrimSpace(firstQuestion)).empty()) {
    editor_->SetValue(firstQuestion);
    submitLocked(lk, redraw);
  }
  if (lk.owns_lock()) lk.unlock();
  // A request of the side chat this one replaces ends now.
  if (oldCancel) oldCancel();
}

void btwDialog::Close() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    ++gen_;
    active_ = false;
    turns_.clear();
    editor_.reset();
    src_ = Source{};
    loading_ = false;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  // A thread still ending its cancelled request is not waited for; it stays in `tasks_` for a
  // later Close or the destructor.
  joinFinished();
}

bool btwDialog::Active() const {
  std::lock_guard lk(mu_);
  return active_;
}

bool btwDialog::Loading() const {
  std::lock_guard lk(mu_);
  return active_ && loading_;
}

// Returns true only when the key closed the dialog. Every path releases the lock before calling
// `redraw`, which may come back into Render and take `mu_` again.
bool btwDialog::HandleKey(const tui::Key& k, const std::function<void()>& redraw) {
  std::unique_lock lk(mu_);
  if (!active_) return false;
  if (k.Kind == tui::KeyEscape) {
    // Escape during an answer ends only the request: the dialog stays, and `loading_` falls when
    // the answer thread reports back. From then on Escape closes the dialog.
    if (loading_) {
      std::function<void()> cancel = cancel_;
      lk.unlock();
      if (cancel) cancel();
      return false;
    }
    lk.unlock();
    Close();
    if (redraw) redraw();
    return true;
  }
  if (!editor_) return false;
  if (k.Kind == tui::KeyTab && tabComplete && tabComplete(*editor_, src_.cwd)) {
    lk.unlock();
    if (redraw) redraw();
    return false;
  }
  const bool submit = editor_->HandleKey(k);
  if (submit && !loading_) submitLocked(lk, redraw);
  if (lk.owns_lock()) lk.unlock();
  if (redraw) redraw();
  return false;
}

// Needs `lk` held. Returns with it still held when there is nothing to send, and released once a
// question is on its way, so callers must check `owns_lock`.
void btwDialog::submitLocked(std::unique_lock<std::mutex>& lk, const std::function<void()>& redraw) {
  if (!editor_ || loading_) return;
  std::string joined;
  for (size_t i = 0; i < editor_->Lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += editor_->Lines[i];
  }
  const std::string question(base::text::TrimSpace(joined));
  if (question.empty()) return;
  editor_->Clear();
  loading_ = true;
  if (!spin_) {
    spin_.emplace(newSpinner(theme_, now_));
  } else {
    spin_->Configure(theme_);
  }
  spin_->Start();
  turns_.push_back(btwTurn{.User = question, .Assistant = "", .Err = ""});
  const size_t index = turns_.size() - 1;

  provider::Request req;
  req.model = src_.model;
  req.system = src_.system;
  req.messages = src_.messages;
  // The whole side chat is sent again each time. With turns Q1/A1, Q2 without an answer and a new
  // Q3, the request ends in Q1, A1, Q2, Q3: a turn with no answer text adds its question alone.
  for (size_t i = 0; i < turns_.size(); ++i) {
    req.messages.push_back(sideMessage(provider::kRoleUser, turns_[i].User));
    if (i < index && !turns_[i].Assistant.empty()) {
      req.messages.push_back(sideMessage(provider::kRoleAssistant, turns_[i].Assistant));
    }
  }
  // Its own context: the side chat's request is not the session's to cancel.
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  cancel_ = [ctx] { ctx.Cancel(); };
  const uint64_t gen = gen_;
  std::shared_ptr<provider::Client> client = src_.client;
  lk.unlock();

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard tl(tasksMu_);
  tasks_.push_back(task{std::thread([this, gen, index, client, req = std::move(req), ctx, redraw, done]() mutable {
                          answer(gen, index, std::move(client), std::move(req), ctx, redraw);
                          ctx.Cancel();
                          done->store(true);
                        }),
                        done});
}

void btwDialog::answer(uint64_t gen, size_t index, std::shared_ptr<provider::Client> client, provider::Request req,
                       base::Context ctx, std::function<void()> redraw) {
  base::Result<provider::EventQueue> q = client ? client->Stream(ctx, req) : base::Fail("no model client");
  if (!q) {
    completeTurn(gen, index, "", q.error().message());
  } else {
    std::string text;
    std::string err;
    while (auto ev = (*q)->Receive()) {
      if (const auto* d = std::get_if<provider::EventTextDelta>(&*ev)) {
        text += d->delta;
      } else if (const auto* done = std::get_if<provider::EventDone>(&*ev)) {
        if (done->err) err = done->err->message();
      }
    }
    // After a cancel an error is no news to the user, so it is dropped; text received up to then
    // is kept as the answer.
    if (ctx.Done()) err.clear();
    completeTurn(gen, index, std::move(text), std::move(err));
  }
  if (redraw) redraw();
}

void btwDialog::completeTurn(uint64_t gen, size_t index, std::string answer, std::string err) {
  std::lock_guard lk(mu_);
  // If `gen_` was 4 at the question and Close made it 5, the late answer is thrown away. It must
  // not touch `loading_` or `cancel_` either, as those may belong to a newer request.
  if (gen != gen_ || index >= turns_.size()) return;
  turns_[index].Assistant = std::move(answer);
  // A provider's error text is outside text: it must not drive the terminal.
  turns_[index].Err = tui::stripTerminalControls(err, false);
  loading_ = false;
  cancel_ = nullptr;
}

std::vector<std::string> btwDialog::turnRowsLocked(const btwTurn& t, int width, const tui::Theme& theme,
                                                   int* answerRows, int* errRows, int* bubbleRows) const {
  std::vector<std::string> rows{""};
  const std::vector<std::string> bubble = btwUserBubbleRows(t.User, width - 2, compact_, theme);
  rows.insert(rows.end(), bubble.begin(), bubble.end());
  *bubbleRows = static_cast<int>(bubble.size());
  *answerRows = 0;
  *errRows = 0;
  if (!t.Assistant.empty()) {
    rows.emplace_back();
    const auto md = renderDialogMarkdownRows(t.Assistant, width, theme);
    rows.insert(rows.end(), md.begin(), md.end());
    *answerRows = static_cast<int>(md.size());
  }
  if (!t.Err.empty()) {
    const auto e = wrapDialogTextRows(theme.FG256(theme.Error, "✖ " + t.Err), width);
    rows.insert(rows.end(), e.begin(), e.end());
    *errRows = static_cast<int>(e.size());
  }
  return rows;
}

std::vector<std::string> btwDialog::Render(int width, const tui::Theme& theme) {
  std::lock_guard lk(mu_);
  if (!active_) return {};
  std::vector<std::string> rows{frameHeaderColor(kTitle, width, theme.Accent, theme)};
  if (turns_.empty() && !loading_) {
    rows.push_back("  " + theme.FG256(theme.Muted, "ask anything; replies stay private to this side chat."));
  }
  for (const auto& t : turns_) {
    int a = 0, e = 0, b = 0;
    const auto tr = turnRowsLocked(t, width, theme, &a, &e, &b);
    rows.insert(rows.end(), tr.begin(), tr.end());
  }
  if (loading_ && spin_) {
    rows.emplace_back();
    rows.push_back("  " + theme.FG256(theme.Assistant, spin_->Frame()) + " " +
                   theme.FG256(theme.Assistant, spin_->Message()) + " - " +
                   theme.FG256(theme.Muted, base::text::FormatDuration(spin_->Elapsed())) + "  " +
                   theme.FG256(theme.Muted, "(esc cancels)"));
  }
  rows.emplace_back();
  if (editor_) {
    editor_->Prompt = lineInput_ ? "" : theme.AccentBar(theme.Accent);
    for (const auto& r : editor_->Render(width - 2).Rows) rows.push_back("  " + r);
  }
  rows.emplace_back();
  rows.push_back(frameRuleColor(width, theme.Accent, theme));
  return rows;
}

std::pair<int, int> btwDialog::CursorPos(int width) {
  std::lock_guard lk(mu_);
  if (!active_ || !editor_) return {-1, -1};
  int row = (!turns_.empty() || loading_) ? 1 : 3;
  for (const auto& t : turns_) {
    int a = 0, e = 0, b = 0;
    (void)turnRowsLocked(t, width, theme_, &a, &e, &b);
    // Must follow turnRowsLocked: a blank row, the bubble, a blank row before an answer, the
    // answer, the error. A bubble of 1 row with an answer of 4 and no error gives 1 + 6 + 0 = 7.
    row += b + (t.Assistant.empty() ? 1 : a + 2) + e;
  }
  if (loading_) row += 2;
  editor_->Prompt = lineInput_ ? "" : theme_.AccentBar(theme_.Accent);
  const tui::EditorRender er = editor_->Render(width - 2);
  return {er.CursorRow + row + 1, er.CursorCol + 2};
}

DialogCursor btwDialog::Cursor(int width) {
  const auto [row, col] = CursorPos(width);
  if (row < 0) return DialogCursor{};
  return DialogCursor{.mode = DialogCursor::At, .row = row, .col = col};
}

// `done` is set as the thread's last step, so each join under the lock is short, and a thread
// whose `redraw` calls Close does not join itself.
void btwDialog::joinFinished() {
  std::lock_guard lk(tasksMu_);
  std::erase_if(tasks_, [](task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

// Joins outside the lock, then looks again for threads added meanwhile. Must not run on an answer
// thread, which would be joining itself.
void btwDialog::WaitAnswers() {
  for (;;) {
    std::vector<task> ts;
    {
      std::lock_guard lk(tasksMu_);
      ts.swap(tasks_);
    }
    if (ts.empty()) return;
    for (auto& t : ts) t.thread.join();
  }
}

}  // namespace pellix::modes

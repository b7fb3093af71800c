/*
 * Mirrors one paired Telegram chat into a running host: a poll thread turns chat messages into
 * host submissions, and the host's texts and files are sent back to the chat. Polling and the
 * typing hint each run as a Task with its own thread and cancelable context. The mutex guards the
 * run state, the chat id, the settings and the task pointers; network calls and joins happen
 * outside it, because the threads being joined may need it to finish.
 */
#include "pellix/selfcmd/selfcmd.h"
#include "pellix/bot/bridge.h"

#include "base/text.h"

namespace pellix::telegram {

Bridge::~Bridge() {
  Stop();
  std::vector<std::unique_ptr<Task>> retired;
  {
    std::lock_guard lk(mu_);
    retired.swap(retired_);
  }
  for (auto& t : retired) {
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
  }
}

// Must be called without mu_ held. A thread cannot join itself, so when a host callback on the
// poll thread leads to Stop, the task is parked in retired_ and joined by the next Start or the
// destructor.
void Bridge::finish(std::unique_ptr<Task> t) {
  if (!t) return;
  t->ctx.Cancel();
  if (!t->thread.joinable()) return;
  if (t->thread.get_id() == std::this_thread::get_id()) {
    std::lock_guard lk(mu_);
    retired_.push_back(std::move(t));
    return;
  }
  t->thread.join();
}

base::Result<void> Bridge::Start(const base::Context& ctx) {
  std::vector<std::unique_ptr<Task>> retired;
  {
    std::lock_guard lk(mu_);
    if (running_) return {};
    if (config.BotToken.empty()) return base::Fail("no bot token configured; run `" + selfcmd::CommandName() + " telegram-bot setup` first");
    retired.swap(retired_);
  }
  // Threads parked by an earlier Stop are joined before new polling begins, so an old loop cannot
  // run beside the new one.
  for (auto& t : retired) {
    if (t->thread.joinable()) t->thread.join();
  }
  auto task = std::make_unique<Task>();
  task->ctx = base::Context::WithCancel(ctx);
  // The identity check alone is bounded; the polling that follows lives as long as `ctx`.
  const base::Context me_ctx =
      start_timeout.count() > 0 ? base::Context::WithTimeout(task->ctx, start_timeout) : task->ctx;
  auto me = client->GetMe(me_ctx);
  if (start_timeout.count() > 0) me_ctx.Cancel();
  if (!me) {
    task->ctx.Cancel();
    return base::Fail(base::Wrap("getMe", std::move(me).error()));
  }
  const base::Context poll_ctx = task->ctx;
  std::lock_guard lk(mu_);
  // The lock was free during the identity request, so the check made at the top may no longer
  // hold.
  if (running_) {  // another Start won meanwhile
    task->ctx.Cancel();
    return {};
  }
  running_ = true;
  me_ = *me;
  // In a private chat Telegram's chat id equals the user's id, so a bridge paired in an earlier
  // run can send before the user writes again.
  if (config.AllowedUserID != 0 && chatID_ == 0) chatID_ = config.AllowedUserID;
  if (config.BotID != me->ID || config.BotUsername != me->Username) {
    config.BotID = me->ID;
    config.BotUsername = me->Username;
    // The save callback runs with mu_ held, here and in the other places, so it must not call
    // bridge methods that take the lock.
    if (save) (void)save(config);
  }
  // The lock is still held while the thread starts. The loop first needs it to read the last
  // update id, so poll_ is in place before any update is handled, which indicateWorking relies on.
  task->thread = std::jthread([this, poll_ctx] {
    detail::PollLoop(
        poll_ctx, *client,
        [this] {
          std::lock_guard lk(mu_);
          return config.LastUpdateID;
        },
        [this, poll_ctx](const Update& u) {
          handleUpdate(poll_ctx, u);
          std::lock_guard lk(mu_);
          config.LastUpdateID = u.UpdateID;
          if (save) (void)save(config);
        },
        [this](const base::Error& err) {
          if (host) host->Notify("warn", "telegram: getUpdates: " + err.Text());
        },
        wait);
  });
  poll_ = std::move(task);
  return {};
}

// Takes both tasks out under the lock and ends them after releasing it. A repeated call finds null
// pointers, which finish ignores.
void Bridge::Stop() {
  std::unique_ptr<Task> poll, working;
  {
    std::lock_guard lk(mu_);
    poll = std::move(poll_);
    working = std::move(working_);
    running_ = false;
  }
  finish(std::move(working));
  finish(std::move(poll));
}

bool Bridge::Active() {
  std::lock_guard lk(mu_);
  return running_;
}

State Bridge::GetState() {
  std::lock_guard lk(mu_);
  return State{running_, me_.Username, config.AllowedUserID};
}

void Bridge::handleUpdate(const base::Context& ctx, const Update& u) {
  const Message* m = detail::UsableMessage(u);
  if (m == nullptr) return;
  const std::string text(base::text::TrimSpace(m->Text));
  auto reply = [&](std::string_view t) { (void)client->SendMessage(ctx, m->Chat.ID, std::string(t), m->MessageID); };
  int64_t paired = 0;
  {
    std::lock_guard lk(mu_);
    paired = config.AllowedUserID;
  }
  if (paired == 0) {
    auto code = StartCommandCode(text);
    if (!code || code->empty() || !check_code || !check_code(*code)) {
      reply(kUnpairedText);
      return;
    }
    {
      std::lock_guard lk(mu_);
      config.AllowedUserID = m->From->ID;
      chatID_ = m->Chat.ID;
      if (save) (void)save(config);
    }
    reply("paired with @" + m->From->Username + ". messages you send here now mirror into the pellix tui.");
    if (host) {
      host->Notify("success", "telegram paired with user " + std::to_string(m->From->ID) + " (@" +
                                  m->From->Username + ")");
    }
    return;
  }
  if (m->From->ID != paired) {
    reply(kOtherUserText);
    return;
  }
  {
    std::lock_guard lk(mu_);
    // Refreshed with every message from the paired user, so answers go to the chat last written
    // from.
    chatID_ = m->Chat.ID;
  }
  if (text == "/help" || text == "/start") return reply(kMirrorHelpText);
  if (text == "/status") return reply(host ? host->Status() : std::string());
  if (text == "/stop" || bot::IsStopCommand(text)) {
    if (host) host->CancelTurn();
    stopWorking();
    return reply("cancelled the current turn.");
  }
  detail::Forward fw = detail::BuildForward(ctx, *client, *m, text, false);
  // A message with neither text nor a usable picture, such as a sticker, starts no turn and no
  // typing hint.
  if (fw.prompt.empty() && fw.images.empty()) return;
  // The hint starts before the submission so that a quick answer already finds it there to stop.
  indicateWorking(m->Chat.ID);
  if (host) host->SubmitOrQueue(fw.prompt, fw.images);
}

void Bridge::indicateWorking(int64_t chat) {
  auto task = std::make_unique<Task>();
  std::unique_ptr<Task> previous;
  {
    std::lock_guard lk(mu_);
    // Stop may have taken the poll task away while this update was being handled; no new hint is
    // started then.
    if (!poll_) return;
    // Derived from the poll context, so ending the poll ends the hint as well.
    task->ctx = base::Context::WithCancel(poll_->ctx);
    const base::Context ctx = task->ctx;
    task->thread = std::jthread([c = client, ctx, chat, interval = typing_interval] {
      do {
        c->SendChatAction(ctx, chat, "typing");
      } while (!ctx.WaitFor(interval));
    });
    // The new task replaces the old one under the lock, while the old one is joined only after the
    // lock is released.
    previous = std::move(working_);
    working_ = std::move(task);
  }
  finish(std::move(previous));
}

void Bridge::stopWorking() {
  std::unique_ptr<Task> working;
  {
    std::lock_guard lk(mu_);
    working = std::move(working_);
  }
  finish(std::move(working));
}

void Bridge::OnAssistantText(const std::string& text) {
  stopWorking();
  sendToPaired(text, "");
}

void Bridge::OnUserTyped(const std::string& text) { sendToPaired(text, "you: "); }

void Bridge::sendToPaired(const std::string& text, const std::string& prefix) {
  int64_t chat = 0;
  {
    std::lock_guard lk(mu_);
    if (!running_ || chatID_ == 0) return;
    chat = chatID_;
  }
  // Trimmed before the prefix is added, so blank input does not send a bare "you: ". The first
  // failed piece ends the sending, since later pieces would arrive with a gap before them.
  const std::string_view trimmed = base::text::TrimSpace(text);
  if (trimmed.empty()) return;
  for (const std::string& piece : bot::ChunkMessage(prefix + std::string(trimmed), kMessageLimit)) {
    if (auto r = client->SendMessage(base::Context::Background(), chat, piece, 0); !r) {
      Logf("telegram bridge: sendMessage:", r.error());
      return;
    }
  }
}

// Returns a snapshot of the chat id; the lock is released before the upload, so a long transfer
// does not block Stop.
base::Result<std::pair<int64_t, bool>> Bridge::target() {
  std::lock_guard lk(mu_);
  if (!running_) return base::Fail("telegram bridge is not running");
  if (chatID_ == 0) return base::Fail("telegram bridge has no paired chat yet");
  return std::pair<int64_t, bool>{chatID_, true};
}

base::Result<void> Bridge::SendImage(const base::Context& ctx, const std::string& path, const std::string& caption) {
  auto t = target();
  if (!t) return base::Fail(std::move(t).error());
  return client->SendPhoto(ctx, t->first, path, caption);
}

base::Result<void> Bridge::SendDocument(const base::Context& ctx, const std::string& path,
                                        const std::string& caption) {
  auto t = target();
  if (!t) return base::Fail(std::move(t).error());
  return client->SendDocument(ctx, t->first, path, caption);
}

}  // namespace pellix::telegram

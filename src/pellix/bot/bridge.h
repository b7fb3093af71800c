// The Telegram session mirror: puts a private chat in front of a running interactive session.
// The session builds it, starts and stops it, feeds it the assistant's replies and the prompts
// typed locally, and gives it a Host to submit prompts, cancel turns, read the status and post
// notices. The telegram send tools upload files through it.
//
// Pairing works as in the daemon: the first user claims it with "/start <code>", the code being
// the one the session's telegram dialog showed (IssuePairingCode).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "pellix/bot/adapter.h"
#include "pellix/bot/telegram.h"
#include "pellix/tools/telegram_send.h"

namespace pellix::telegram {

class Host {
 public:
  virtual ~Host() = default;
  virtual void CancelTurn() = 0;
  virtual void Notify(const std::string& level, const std::string& text) = 0;
  virtual std::string Status() = 0;
  virtual void SubmitOrQueue(const std::string& text, const std::vector<provider::ImageBlock>& images) = 0;
};

struct State {
  bool Running = false;
  std::string Username;
  int64_t PairedID = 0;
};

inline constexpr std::string_view kMirrorHelpText =
    "mirror is active. send me a message and it'll be forwarded to the pellix tui. commands: /status, /stop, or "
    "plain stop.";

class Bridge : public tools::TelegramSender {
 public:
  // Set by the builder before Start.
  std::shared_ptr<Client> client;
  Config config;
  std::function<base::Result<void>(const Config&)> save;
  CodeCheck check_code;
  Host* host = nullptr;
  WaitFunc wait = [](const base::Context& ctx, std::chrono::nanoseconds d) { ctx.WaitFor(d); };
  std::chrono::nanoseconds typing_interval = std::chrono::seconds(4);
  // How long Start waits for the Bot API's identity answer; zero: as long as the context lasts.
  std::chrono::nanoseconds start_timeout{0};

  Bridge() = default;
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  base::Result<void> Start(const base::Context& ctx);
  void Stop();
  bool Active() override;
  State GetState();
  void OnAssistantText(const std::string& text);
  void OnUserTyped(const std::string& text);
  base::Result<void> SendImage(const base::Context& ctx, const std::string& path, const std::string& caption) override;
  base::Result<void> SendDocument(const base::Context& ctx, const std::string& path,
                                  const std::string& caption) override;

 private:
  void handleUpdate(const base::Context& ctx, const Update& u);
  void sendToPaired(const std::string& text, const std::string& prefix);
  void indicateWorking(int64_t chat);
  void stopWorking();
  base::Result<std::pair<int64_t, bool>> target();

  // A cancellable task: its context and thread.
  struct Task {
    base::Context ctx = base::Context::Background();
    std::jthread thread;
  };
  // Cancels the task and waits for it, unless called from the task's own thread.
  void finish(std::unique_ptr<Task> t);

  std::mutex mu_;
  bool running_ = false;
  std::unique_ptr<Task> poll_;
  User me_;
  int64_t chatID_ = 0;
  std::unique_ptr<Task> working_;
  std::vector<std::unique_ptr<Task>> retired_;  // ended from their own thread; joined later
};

}  // namespace pellix::telegram

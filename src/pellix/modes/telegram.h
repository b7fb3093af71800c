// The Telegram mirror inside the interactive session: connecting and disconnecting the bridge
// (the /telegram command and dialog), the host through which the bridge's polling task reaches
// the session, the sender the agent's Telegram tools upload through, and keeping those two tools
// in step with the connection.
//
// Connecting asks the Bot API who the bot is; that runs on a task of its own, bounded by
// `connectTimeout`, so the loop keeps drawing while the answer is awaited.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "pellix/bot/bridge.h"
#include "pellix/modes/telegram_dialog.h"
#include "pellix/tools/telegram_send.h"

namespace pellix::modes {

namespace base = talmo::base;

class Interactive;

// The bridge's view of the session; called from the bridge's polling task.
class telegramHost : public telegram::Host {
 public:
  explicit telegramHost(Interactive& iv) : iv_(iv) {}
  void CancelTurn() override;
  void Notify(const std::string& level, const std::string& text) override;
  std::string Status() override;
  void SubmitOrQueue(const std::string& text, const std::vector<provider::ImageBlock>& images) override;

 private:
  Interactive& iv_;
};

// The Telegram tools' way to the paired chat: the bridge it was made with (may be absent).
class telegramSenderAdapter : public tools::TelegramSender {
 public:
  explicit telegramSenderAdapter(std::shared_ptr<telegram::Bridge> bridge) : bridge_(std::move(bridge)) {}
  bool Active() override;
  base::Result<void> SendImage(const base::Context& ctx, const std::string& path, const std::string& caption) override;
  base::Result<void> SendDocument(const base::Context& ctx, const std::string& path,
                                  const std::string& caption) override;

 private:
  std::shared_ptr<telegram::Bridge> bridge_;
};

class telegramPiece {
 public:
  explicit telegramPiece(Interactive& iv);
  ~telegramPiece();  // stops the bridge and waits for a connect in flight

  telegramDialog dialog;
  // Bounds the Bot API identity check of a connect.
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(15);

  void openTelegramDialog();
  std::vector<telegramItem> telegramMenuItems();
  void doTelegram(const std::string& action);
  void telegramConnect();
  void telegramDisconnect();
  void telegramStatus();
  // Adds ("on") or removes the agent's telegram_send_image and telegram_send_file tools.
  void applyTelegramTools(bool on);
  bool onKey(const tui::Key& k);

  // The bridge is present and running.
  bool active();
  // Mirrors a prompt typed in the session to the paired chat.
  void send(const std::string& text);
  // Stops the bridge and waits for a connect in flight (the session is ending).
  void stop();
  // Tests: waits until no connect is in flight.
  void waitConnect();
  std::shared_ptr<telegram::Bridge> bridge();

 private:
  void applyTools(bool on, const std::string& cwd);
  void finishConnect(const std::shared_ptr<telegram::Bridge>& b, const base::Context& ctx, const std::string& cwd,
                     const std::string& code);

  Interactive& iv_;
  telegramHost host_;
  std::mutex mu_;  // guards bridge_, connecting_ and connectCtx_
  std::shared_ptr<telegram::Bridge> bridge_;
  bool connecting_ = false;
  base::Context connectCtx_ = base::Context::Background();
  std::jthread connect_;  // loop: started and joined there (and by stop)
};

}  // namespace pellix::modes

// The Telegram daemon adapter: the BotAdapter of the standalone bot. It long-polls the Bot API,
// lets exactly one private-chat user claim the bot with "/start <pairing code>", and hands that
// user's texts, captions and pictures to the runner as prompts and their commands as commands.
//
// A text that begins with "!" is a prompt like any other; nothing a chat sends ever runs as a
// shell command here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "pellix/bot/runner.h"
#include "pellix/bot/telegram.h"

namespace pellix::telegram {

// Waits `d` or until `ctx` ends; the poll loop's back-off goes through it so tests can replace
// time. The default is ctx.WaitFor.
using WaitFunc = std::function<void(const base::Context& ctx, std::chrono::nanoseconds d)>;
// Checks an offered pairing code (and uses it up when it matches).
using CodeCheck = std::function<bool(std::string_view code)>;

// The retry delays of a failing poll: 1 s, doubled while below 30 s.
inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kRetryDoublingLimit{30};
inline constexpr int kLongPollSeconds = 30;
// Longest chat message the bot sends; longer texts go out in pieces.
inline constexpr int kMessageLimit = 4000;

class Adapter : public bot::BotAdapter {
 public:
  Adapter(std::shared_ptr<Client> client, Config cfg, std::function<base::Result<void>(const Config&)> save,
          CodeCheck check_code);

  base::Result<void> Run(const base::Context& ctx, const bot::MessageHandler& on_message,
                         const bot::CommandHandler& on_command) override;
  base::Result<void> Send(const base::Context& ctx, const std::string& channel_id, const std::string& text,
                          const bot::SendOptions& opts) override;
  std::function<void()> IndicateWorking(const base::Context& ctx, const std::string& channel_id) override;
  std::string StatusText() override;

  // Where Run prints its start-up lines; standard output by default.
  std::function<void(std::string_view)> print;
  WaitFunc wait;
  // The interval of the typing hint.
  std::chrono::nanoseconds typing_interval = std::chrono::seconds(4);

  // A copy of the settings as they are now.
  Config Cfg() const;

 private:
  void handleUpdate(const base::Context& ctx, const Update& u, const bot::MessageHandler& on_message,
                    const bot::CommandHandler& on_command);
  void save();

  std::shared_ptr<Client> client_;
  mutable std::mutex mu_;  // guards cfg_ (written on the poll thread, read by status)
  Config cfg_;
  std::function<base::Result<void>(const Config&)> save_;
  CodeCheck check_code_;
};

std::unique_ptr<Adapter> NewAdapter(std::shared_ptr<Client> client, Config cfg,
                                    std::function<base::Result<void>(const Config&)> save, CodeCheck check_code);

// The texts of the pairing exchange, shared by the adapter and the mirror.
inline constexpr std::string_view kUnpairedText =
    "this bot isn't paired yet. send /start followed by the pairing code shown on your computer to claim it.";
inline constexpr std::string_view kOtherUserText = "this bot is paired with a different user.";

namespace detail {

// One poll loop over `client`: getUpdates with offset after `last_update_id()`, each update to
// `handle`, errors to `on_error`, back-off through `wait`. Returns when `ctx` ends.
void PollLoop(const base::Context& ctx, const Client& client, const std::function<int64_t()>& last_update_id,
              const std::function<void(const Update&)>& handle, const std::function<void(const base::Error&)>& on_error,
              const WaitFunc& wait);

// What a message forwards: the text (and caption) and the pictures.
struct Forward {
  std::string prompt;
  std::vector<provider::ImageBlock> images;
};
// `log_photo_failure`: whether a failed photo download is logged ("telegram: download photo:").
Forward BuildForward(const base::Context& ctx, const Client& client, const Message& m, const std::string& text,
                     bool log_photo_failure);

// The message an update carries (the edited one when there is no new one), when it comes from a
// person in a private chat.
const Message* UsableMessage(const Update& u);

}  // namespace detail

}  // namespace pellix::telegram

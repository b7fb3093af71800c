// The transport-neutral half of the chat bot: a Runner takes messages and commands from a chat
// transport (a BotAdapter), runs each message as one agent turn, one at a time in arrival order,
// and sends each turn's final reply back to its chat. Beside it, what the Telegram code and the
// telegram-bot subcommand share: the status text, reply splitting, image MIME types and the
// stop-word test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/bot/engine.h"
#include "pellix/provider/message.h"

namespace pellix::bot {

namespace base = talmo::base;

struct InboundMessage {
  std::string ChannelID;  // the chat, in decimal
  std::string MessageID;  // the message, in decimal
  std::string Text;
  std::vector<provider::ImageBlock> Images;
};

struct SendOptions {
  std::string ReplyToMessageID;  // empty: quote nothing
};

enum class Command : int { CmdStart = 0, CmdHelp = 1, CmdStatus = 2, CmdStop = 3 };

inline constexpr std::string_view kHelpText =
    "send me any message and i'll forward it to pellix. attach an image and i'll pass it to the model. "
    "commands: /status, /stop, or plain stop.";

using MessageHandler = std::function<void(const InboundMessage&)>;
using CommandHandler = std::function<void(Command, const InboundMessage&)>;

// A chat transport.
class BotAdapter {
 public:
  virtual ~BotAdapter() = default;
  // Shows that the bot is working until the returned function is called or `ctx` ends. The
  // returned function waits for whatever the indicator started.
  virtual std::function<void()> IndicateWorking(const base::Context& ctx, const std::string& channel_id) = 0;
  // Receives the chat's traffic until `ctx` ends, calling the handlers on its own thread.
  virtual base::Result<void> Run(const base::Context& ctx, const MessageHandler& on_message,
                                 const CommandHandler& on_command) = 0;
  virtual base::Result<void> Send(const base::Context& ctx, const std::string& channel_id, const std::string& text,
                                  const SendOptions& opts) = 0;
  // A line added to the status text; empty for none.
  virtual std::string StatusText() = 0;

  // Called by Run once its first call to the chat service has answered, before it waits for
  // traffic; a daemon reports itself started only then. May be empty.
  std::function<void()> on_online;
};

struct Config {
  std::string PellixHome;
  std::string Provider;
  std::string Model;
  std::string AuthMethod;
  std::string CWD;
  std::function<base::Result<void>()> RefreshCreds;  // run before every turn; may be empty
};

struct StatusInfo {
  std::string Provider;
  std::string Model;
  std::string CWD;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  double CostUSD = 0;
  bool Subscription = false;
  int64_t ContextUsed = 0;
  int64_t ContextWindow = 0;
  bool Busy = false;
  int64_t Queued = 0;
};

class Runner {
 public:
  // The runner owns `engine` for its whole life; `adapter` must outlive it.
  Runner(std::shared_ptr<TurnEngine> engine, BotAdapter& adapter, Config cfg);
  // Waits for the turn task; the context given to Run must have ended (or no turn be running).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Lasts as long as the adapter's Run; ending `ctx` ends it and cancels the turns.
  base::Result<void> Run(const base::Context& ctx);
  void UpdateRuntimeConfig(const std::string& provider, const std::string& model, const std::string& auth_method,
                           const std::string& cwd);

  // The adapter's handlers (public for tests that drive the runner without a transport).
  void handleMessage(const InboundMessage& msg);
  void handleCommand(Command cmd, const InboundMessage& msg);

 private:
  struct queuedTurn {
    std::string channelID;
    std::string messageID;
    std::string prompt;
    std::vector<provider::ImageBlock> images;
  };

  void drainQueue();
  void runTurn(const base::Context& ctx, const queuedTurn& turn);
  void cancelActiveTurn(const InboundMessage& msg);
  void sendStatus(const InboundMessage& msg);
  void answer(const InboundMessage& msg, const std::string& text);

  std::shared_ptr<TurnEngine> agent_;
  BotAdapter& adapter_;
  Config cfg_;
  std::mutex mu_;
  bool busy_ = false;
  std::optional<base::Context> activeCtx_;
  std::deque<queuedTurn> queue_;
  int64_t lastCtxInput_ = 0;
  base::Context runCtx_ = base::Context::Background();
  std::mutex drainMu_;  // serialises starting and joining the drain task
  std::jthread drain_;
};

std::unique_ptr<Runner> NewRunner(std::shared_ptr<TurnEngine> engine, BotAdapter& adapter, Config cfg);

std::string FormatStatus(const StatusInfo& s);
std::string formatTokens(int64_t n);
std::string contextUsage(int64_t used, int64_t window);
std::string shortenHome(const std::string& path);
// Splits `text` into pieces of at most `limit` code points, at line breaks where it can.
std::vector<std::string> ChunkMessage(std::string_view text, int limit);
std::string GuessImageMIME(std::string_view name);
bool IsImageMIME(std::string_view mime);
bool IsStopCommand(std::string_view text);

// Where the bot's log lines go; standard error by default. A line is the label, a blank, the
// error text and a line break.
extern std::function<void(std::string_view line)> logWriter;
void Logf(std::string_view label, const base::Error& err);

}  // namespace pellix::bot

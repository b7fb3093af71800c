/*
 * Runs the standalone bot: Run checks the token, learns the bot's identity and then stays in
 * PollLoop on the caller's thread until the context ends. Each update passes through handleUpdate,
 * which pairs the first user with a valid code, turns other users away and hands the rest on as
 * commands or prompts. Send and IndicateWorking carry answers back to the chat. The settings are
 * shared between threads, so they are changed under the mutex and saved from a copy after it is
 * released.
 */
#include "pellix/selfcmd/selfcmd.h"
#include "pellix/bot/adapter.h"

#include <charconv>
#include <iostream>
#include <thread>

#include "base/term_sanitize.h"
#include "base/text.h"

namespace pellix::telegram {

namespace detail {

// The offset is read again on every round, so `handle` must advance the value that
// `last_update_id` returns; otherwise the same updates are fetched again.
void PollLoop(const base::Context& ctx, const Client& client, const std::function<int64_t()>& last_update_id,
              const std::function<void(const Update&)>& handle, const std::function<void(const base::Error&)>& on_error,
              const WaitFunc& wait) {
  std::chrono::nanoseconds delay = kFirstRetryDelay;
  while (!ctx.Done()) {
    auto updates = client.GetUpdates(ctx, last_update_id() + 1, kLongPollSeconds);
    if (updates) {
      for (const Update& u : *updates) handle(u);
      delay = kFirstRetryDelay;
      continue;
    }
    // A poll cut short by cancellation also comes back as an error, so this check keeps an
    // ordinary shutdown from being reported and waited on.
    if (ctx.Done()) return;
    on_error(updates.error());
    wait(ctx, delay);
    // The waits run 1, 2, 4, 8, 16, 32 seconds and then stay at 32: 16 is still below the limit
    // and doubles, 32 is not. One successful poll resets the delay to 1.
    if (delay < kRetryDoublingLimit) delay *= 2;
  }
}

// The pointer returned points into `u` and is valid only as long as `u` is. Null means the update
// is to be ignored.
const Message* UsableMessage(const Update& u) {
  const Message* m = u.Message ? &*u.Message : (u.Edited ? &*u.Edited : nullptr);
  if (m == nullptr || !m->From || m->From->IsBot || m->Chat.Type != "private") return nullptr;
  return m;
}

namespace {

base::Result<std::string> Download(const base::Context& ctx, const Client& client, const std::string& file_id,
                                   std::string* file_path) {
  auto f = client.GetFile(ctx, file_id);
  if (!f) return base::Fail(std::move(f).error());
  if (file_path) *file_path = f->FilePath;
  return client.DownloadFile(ctx, f->FilePath);
}

}  // namespace

// A picture that cannot be downloaded is left out and the rest of the message still goes through,
// so the result may hold text without images.
Forward BuildForward(const base::Context& ctx, const Client& client, const Message& m, const std::string& text,
                     bool log_photo_failure) {
  Forward fw;
  fw.prompt = text;
  // Text "a" with caption "b" gives "a\nb"; a caption alone gets no leading newline.
  if (!m.Caption.empty()) {
    if (!fw.prompt.empty()) fw.prompt += "\n";
    fw.prompt += m.Caption;
  }
  if (!m.Photo.empty()) {
    std::string path;
    // Only the last entry of the photo list is fetched, so a photo adds at most one image. Its
    // server path is kept because the MIME type is guessed from it.
    auto data = Download(ctx, client, m.Photo.back().FileID, &path);
    if (data) {
      fw.images.push_back(provider::ImageBlock{bot::GuessImageMIME(path), std::move(*data)});
    } else if (log_photo_failure) {
      Logf("telegram: download photo:", data.error());
    }
  }
  if (m.Document && bot::IsImageMIME(m.Document->MimeType)) {
    auto data = Download(ctx, client, m.Document->FileID, nullptr);
    if (data) fw.images.push_back(provider::ImageBlock{m.Document->MimeType, std::move(*data)});
  }
  return fw;
}

}  // namespace detail

Adapter::Adapter(std::shared_ptr<Client> client, Config cfg, std::function<base::Result<void>(const Config&)> save,
                 CodeCheck check_code)
    : client_(std::move(client)), cfg_(std::move(cfg)), save_(std::move(save)), check_code_(std::move(check_code)) {
  print = [](std::string_view s) { std::cout << s << std::flush; };
  wait = [](const base::Context& ctx, std::chrono::nanoseconds d) { ctx.WaitFor(d); };
}

std::unique_ptr<Adapter> NewAdapter(std::shared_ptr<Client> client, Config cfg,
                                    std::function<base::Result<void>(const Config&)> save, CodeCheck check_code) {
  return std::make_unique<Adapter>(std::move(client), std::move(cfg), std::move(save), std::move(check_code));
}

// Takes mu_, which is not recursive, so it must not be called with the lock already held.
Config Adapter::Cfg() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

// Goes through Cfg() and therefore needs mu_ free; callers close their locked block first. The
// callback works on a copy, so slow writing does not block readers of the settings. A failed save
// is ignored and the bot keeps running on the settings in memory.
void Adapter::save() {
  if (!save_) return;
  (void)save_(Cfg());
}

base::Result<void> Adapter::Run(const base::Context& ctx, const bot::MessageHandler& on_message,
                                const bot::CommandHandler& on_command) {
  if (Cfg().BotToken.empty()) return base::Fail("no bot token configured; run `" + selfcmd::CommandName() + " telegram-bot setup` first");
  auto me = client_->GetMe(ctx);
  if (!me) return base::Fail(base::Wrap("getMe", std::move(me).error()));
  bool changed = false;
  int64_t paired = 0;
  {
    std::lock_guard lk(mu_);
    if (cfg_.BotID != me->ID || cfg_.BotUsername != me->Username) {
      cfg_.BotID = me->ID;
      cfg_.BotUsername = me->Username;
      changed = true;
    }
    paired = cfg_.AllowedUserID;
  }
  if (changed) save();
  print("telegram bridge online as @" + talmo::base::term::StripTerminalControls(me->Username, false) + " (id=" + std::to_string(me->ID) + ")\n");
  if (paired != 0) {
    print("paired with telegram user id " + std::to_string(paired) + "\n");
  } else {
    print("no user paired yet — send /start and the pairing code to the bot from Telegram to claim it\n");
  }
  if (on_online) on_online();
  detail::PollLoop(
      ctx, *client_, [this] { return Cfg().LastUpdateID; },
      [&](const Update& u) {
        // The id is recorded only after handling, so an update interrupted by the end of the
        // process is fetched again on the next start. Ignored updates advance the id as well, or
        // they would come back on every poll.
        handleUpdate(ctx, u, on_message, on_command);
        {
          std::lock_guard lk(mu_);
          cfg_.LastUpdateID = u.UpdateID;
        }
        save();
      },
      [](const base::Error& err) { Logf("telegram: getUpdates error:", err); }, wait);
  // The loop ends only with the context, so Run has no successful return; the fallback covers a
  // context that gives no error of its own.
  return base::Fail(ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled)));
}

void Adapter::handleUpdate(const base::Context& ctx, const Update& u, const bot::MessageHandler& on_message,
                           const bot::CommandHandler& on_command) {
  const Message* m = detail::UsableMessage(u);
  if (m == nullptr) return;
  const std::string text(base::text::TrimSpace(m->Text));
  auto reply = [&](std::string_view t) { (void)client_->SendMessage(ctx, m->Chat.ID, std::string(t), m->MessageID); };
  const int64_t paired = Cfg().AllowedUserID;
  if (paired == 0) {
    auto code = StartCommandCode(text);
    // The order matters: an empty code never reaches the checker, which may use up a code when it
    // matches. Without a checker nobody can pair.
    if (!code || code->empty() || !check_code_ || !check_code_(*code)) {
      reply(kUnpairedText);
      return;
    }
    {
      std::lock_guard lk(mu_);
      cfg_.AllowedUserID = m->From->ID;
    }
    save();
    reply("paired with @" + m->From->Username + ". send any message and i'll forward it to pellix.");
    return;
  }
  if (m->From->ID != paired) {
    reply(kOtherUserText);
    return;
  }
  const bot::InboundMessage ids{std::to_string(m->Chat.ID), std::to_string(m->MessageID), "", {}};
  if (text == "/help") return on_command(bot::Command::CmdHelp, ids);
  if (text == "/start") return on_command(bot::Command::CmdStart, ids);
  if (text == "/status") return on_command(bot::Command::CmdStatus, ids);
  if (text == "/stop" || bot::IsStopCommand(text)) return on_command(bot::Command::CmdStop, ids);
  detail::Forward fw = detail::BuildForward(ctx, *client_, *m, text, true);
  on_message(bot::InboundMessage{ids.ChannelID, ids.MessageID, std::move(fw.prompt), std::move(fw.images)});
}

namespace {

// The whole string must be a decimal number: "12" and "-12" pass, while "12x", "+12" and values
// outside 64 bits fail. `out` may have been written even on failure.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Result<void> Adapter::Send(const base::Context& ctx, const std::string& channel_id, const std::string& text,
                                 const bot::SendOptions& opts) {
  int64_t chat = 0;
  if (!ParseInt64(channel_id, chat)) {
    return base::Fail(base::Wrap("invalid channelID " + base::text::Quote(channel_id),
                                 base::Error("strconv.ParseInt: parsing " + base::text::Quote(channel_id) +
                                             ": invalid syntax", base::ErrorKind::kInvalid)));
  }
  int64_t reply_to = 0;
  // Reset explicitly because "12x" would leave 12 behind. With 0 the text is sent as a plain
  // message instead of failing over a bad reply id.
  if (!ParseInt64(opts.ReplyToMessageID, reply_to)) reply_to = 0;
  bool first = true;
  for (const std::string& piece : bot::ChunkMessage(text, kMessageLimit)) {
    // Only the first piece is sent as a reply. An error stops the sending, and pieces already
    // delivered stay in the chat.
    TALMO_TRY(client_->SendMessage(ctx, chat, piece, first ? reply_to : 0));
    first = false;
  }
  return {};
}

std::function<void()> Adapter::IndicateWorking(const base::Context& ctx, const std::string& channel_id) {
  int64_t chat = 0;
  if (!ParseInt64(channel_id, chat)) return [] {};
  base::Context child = base::Context::WithCancel(ctx);
  // The thread captures the client and its own context but not the adapter, so it does not depend
  // on the adapter's lifetime. The shared pointer is needed because std::function must be copyable
  // and a jthread is not.
  auto worker = std::make_shared<std::jthread>([client = client_, child, chat, interval = typing_interval] {
    while (!child.Done()) {
      client->SendChatAction(child, chat, "typing");
      if (child.WaitFor(interval)) break;
    }
  });
  // The caller must run this to end the hint. It cancels before joining, since the loop watches
  // the context and not the jthread's stop token; a second call finds nothing to join.
  return [child, worker] {
    child.Cancel();
    if (worker->joinable()) worker->join();
  };
}

std::string Adapter::StatusText() {
  const std::string name = Cfg().BotUsername;
  return name.empty() ? "" : "@" + name;
}

}  // namespace pellix::telegram

// What the chat bot reads from others: bot.json (hand-edited or written by another version), the
// Telegram Bot API's replies (the envelope, updates, the bot's user, file records), the pending
// pairing-code file and the daemon's PID file, and the texts users send (pairing commands, reply
// splitting). bot.json is a fixed point of its reader and writer; a text split for sending keeps
// every piece within the limit.
//
// The first byte picks the entry; the rest is the text.
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "fuzz_support.h"
#include "pellix/bot/adapter.h"
#include "pellix/bot/process.h"
#include "pellix/bot/runner.h"
#include "pellix/bot/telegram.h"

namespace {

namespace telegram = pellix::telegram;
namespace bot = pellix::bot;

// Code points as the splitter counts them: every byte that does not continue a sequence, which
// never undercounts what a piece may hold.
size_t AtMostRunes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void Texts(std::string_view text) {
  (void)telegram::StartCommandCode(text);
  (void)bot::IsStopCommand(text);
  const int limit = text.empty() ? 1 : 1 + static_cast<unsigned char>(text[0]) % 16;
  const auto pieces = bot::ChunkMessage(text, limit);
  TALMO_FUZZ_CHECK(!pieces.empty());
  for (const std::string& p : pieces) {
    TALMO_FUZZ_CHECK(AtMostRunes(p) <= static_cast<size_t>(limit), p);
    TALMO_FUZZ_CHECK(pieces.size() == 1 || !p.empty(), p);
  }
}

void Replies(std::string_view text) {
  auto env = telegram::DecodeEnvelope(text);
  if (!env) return;
  if (auto ups = telegram::DecodeUpdates(env->Result)) {
    for (const telegram::Update& u : *ups) {
      if (const telegram::Message* m = telegram::detail::UsableMessage(u)) Texts(m->Text);
    }
  }
  (void)telegram::DecodeUser(env->Result);
  (void)telegram::DecodeFile(env->Result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmo::fuzz::QuietLogs();
  if (size == 0) return 0;
  const int form = data[0] % 4;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  const std::string home = (talmo::fuzz::ScratchDir() / "home").string();
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  switch (form) {
    case 0:
      talmo::fuzz::FixedPoint(
          text, [](std::string_view t) { return telegram::DecodeConfig(t); },
          [](const telegram::Config& c) { return talmo::base::Result<std::string>(telegram::EncodeConfig(c)); });
      if (talmo::base::fs::WriteFile(telegram::ConfigPath(home), text, 0600)) (void)telegram::LoadConfig(home);
      break;
    case 1:
      Replies(text);
      break;
    case 2:
      if (talmo::base::fs::WriteFile(telegram::PairingPath(home), text, 0600)) {
        (void)telegram::PairingCodePending(home);
        (void)telegram::ConsumePairingCode(home, text);
      }
      if (talmo::base::fs::WriteFile(telegram::PIDPath(home), text, 0600)) (void)bot::ReadPIDFile(telegram::PIDPath(home));
      break;
    default:
      Texts(text);
      break;
  }
  return 0;
}

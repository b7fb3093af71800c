// The Telegram Bot API client the bot daemon and the session mirror share, the bot settings file
// bot.json, the one-time pairing code, and the paths of the daemon's PID and log files.
//
// The bot token is a secret: it goes into request addresses only, and no error text or log line
// this package makes ever carries it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/sync.h"
#include "base/time.h"

namespace pellix::telegram {

namespace base = talmo::base;

// ---- Bot API objects (only the members the bot reads or writes) -----------------------------

struct User {
  int64_t ID = 0;
  bool IsBot = false;
  std::string FirstName;
  std::string Username;
};
struct Chat {
  int64_t ID = 0;
  std::string Type;
};
struct PhotoSize {
  std::string FileID;
  int64_t FileSize = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};
struct Document {
  std::string FileID;
  std::string FileName;
  std::string MimeType;
  int64_t FileSize = 0;
};
struct Message {
  int64_t MessageID = 0;
  std::optional<User> From;
  struct Chat Chat;
  int64_t Date = 0;
  std::string Text;
  std::string Caption;
  std::vector<PhotoSize> Photo;
  std::optional<struct Document> Document;
};
struct Update {
  int64_t UpdateID = 0;
  std::optional<struct Message> Message;
  std::optional<struct Message> Edited;
};
struct File {
  std::string FileID;
  std::string FilePath;
  int64_t FileSize = 0;
};

// The reply envelope of every method; `result` stays undecoded JSON text.
struct apiResponse {
  bool OK = false;
  std::string Description;
  std::string Result;
};

// Decoders of the API's replies, also used by the fuzz target.
base::Result<apiResponse> DecodeEnvelope(std::string_view body);
base::Result<User> DecodeUser(std::string_view result);
base::Result<std::vector<Update>> DecodeUpdates(std::string_view result);
base::Result<File> DecodeFile(std::string_view result);

// ---- The client -------------------------------------------------------------------------------

// The Bot API's address; PELLIX_TELEGRAM_API_URL replaces it (an http or https URL, no trailing
// slash needed).
inline constexpr std::string_view kDefaultAPIEndpoint = "https://api.telegram.org";
inline constexpr std::string_view kAPIEndpointEnv = "PELLIX_TELEGRAM_API_URL";
std::string APIEndpoint();

// A downloaded file larger than this is refused (the Bot API itself serves at most 20 MB).
inline constexpr int64_t kMaxDownloadBytes = 20 * 1024 * 1024;

// Safe for use from several threads at once.
class Client {
 public:
  // `endpoint` empty: APIEndpoint(). `transport` null: a curl transport of its own.
  Client(std::string token, std::string endpoint = "", std::shared_ptr<base::http::Transport> transport = nullptr);

  base::Result<User> GetMe(const base::Context& ctx) const;
  base::Result<std::vector<Update>> GetUpdates(const base::Context& ctx, int64_t offset, int timeout_seconds) const;
  base::Result<void> SendMessage(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                 int64_t reply_to) const;
  // Never fails: a lost typing hint is not worth reporting.
  void SendChatAction(const base::Context& ctx, int64_t chat_id, const std::string& action) const;
  base::Result<void> SendPhoto(const base::Context& ctx, int64_t chat_id, const std::string& path,
                               const std::string& caption) const;
  base::Result<void> SendDocument(const base::Context& ctx, int64_t chat_id, const std::string& path,
                                  const std::string& caption) const;
  base::Result<File> GetFile(const base::Context& ctx, const std::string& file_id) const;
  base::Result<std::string> DownloadFile(const base::Context& ctx, const std::string& file_path) const;

  // `text` with every occurrence of the token replaced by "<token>".
  std::string Redact(std::string_view text) const;

 private:
  // The server's text for an error: redacted, on one line with its controls written out.
  std::string Said(std::string_view text) const;
  base::Result<apiResponse> call(const base::Context& ctx, const std::string& method,
                                 const std::optional<std::string>& json_params) const;
  base::Result<void> upload(const base::Context& ctx, const std::string& method, const std::string& field,
                            int64_t chat_id, const std::string& path, const std::string& caption) const;
  base::Error scrub(base::Error err) const;
  std::string baseURL() const;

  std::string token_;
  std::string endpoint_;
  std::shared_ptr<base::http::Transport> http_;
};

std::unique_ptr<Client> NewClient(const std::string& token);

// The query of getUpdates (keys sorted, values escaped); public for its golden test.
std::string UpdatesQuery(int64_t offset, int timeout_seconds);
// The text after the last "/" or "\", or the whole path.
std::string lastPathElem(std::string_view path);

// Replaceable for tests: opens a file for an upload and reads it whole. The path is one the
// sandbox judged (absolute, no link in it); it is opened without following any link.
extern std::function<base::Result<std::string>(const std::string& path)> openFile;
// Where this package's log lines go; standard error by default.
extern std::function<void(std::string_view line)> logWriter;
void Logf(std::string_view label, const base::Error& err);

// ---- bot.json ---------------------------------------------------------------------------------

struct Config {
  std::string BotToken;
  std::string BotUsername;
  int64_t BotID = 0;
  int64_t AllowedUserID = 0;
  int64_t LastUpdateID = 0;
};

std::string ConfigPath(const std::string& home);
std::string PIDPath(const std::string& home);
std::string LogPath(const std::string& home);

base::Result<Config> DecodeConfig(std::string_view text);
std::string EncodeConfig(const Config& cfg);  // two-space indent, no final line break
// A missing file is an empty Config; a broken one an error.
base::Result<Config> LoadConfig(const std::string& home);
// Atomic replace, mode 0600.
base::Result<void> SaveConfig(const std::string& home, const Config& cfg);
// The daemon's pid and whether it runs (alive and this program running the bot); any error
// counts as not running.
std::pair<int, bool> IsRunning(const std::string& home);

// ---- Pairing ----------------------------------------------------------------------------------
//
// The first user may claim the bot only with a one-time code that was shown on this computer
// (setup, start or run, or the session mirror). The code and its expiry are kept beside bot.json
// in a file only the user can read, as the bot token is; a successful claim deletes it.

inline constexpr std::chrono::minutes kPairingCodeLifetime{10};
std::string PairingPath(const std::string& home);
// Makes a new code (replacing any earlier one) valid until now + kPairingCodeLifetime.
base::Result<std::string> IssuePairingCode(const std::string& home, base::Clock& clock = base::RealClock());
// The pending code while it is valid (so setup, start and run show the same one), else a new one.
base::Result<std::string> CurrentPairingCode(const std::string& home, base::Clock& clock = base::RealClock());
// True when a code is pending and not expired.
bool PairingCodePending(const std::string& home, base::Clock& clock = base::RealClock());
// True exactly when `offered` is the pending, unexpired code (compared in constant time); the
// code is then used up. Any read failure is a refusal.
bool ConsumePairingCode(const std::string& home, std::string_view offered, base::Clock& clock = base::RealClock());
// The code of a "/start CODE" text (also "/start@botname CODE"); nullopt when the text is no
// /start command, "" when it carries no code.
std::optional<std::string> StartCommandCode(std::string_view text);

}  // namespace pellix::telegram

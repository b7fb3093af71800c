/*
 * Talks to the Telegram Bot API over HTTP and keeps the bot's settings and pairing code as files
 * under the home folder. The JSON methods go through call(), which builds the request, bounds it
 * and unwraps the reply envelope; the public method then checks the envelope's OK flag and decodes
 * the result. File uploads and downloads build their own requests, because their bodies are not
 * JSON. The client's methods change none of its members, and server or transport text passes
 * through Redact before it lands in an error. Pairing runs in order: a code is issued to disk,
 * shown, sent back in a /start text, then consumed.
 */
#include "pellix/bot/telegram.h"

#include <fcntl.h>

#include <cstdio>
#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"
#include "pellix/bot/internal.h"
#include "pellix/bot/process.h"

namespace pellix::telegram {

namespace fs = base::fs;
namespace http = base::http;

namespace {

// API replies are small; this bounds what a broken or hostile endpoint can make us hold.
constexpr int64_t kMaxReplyBytes = 16 * 1024 * 1024;
// A connection that does not come up in this time is given up (the poll loop retries).
constexpr std::chrono::seconds kConnectLimit{30};
// Beyond the long-poll time-out, how long a silent server is waited for before the poll is
// retried; the other methods get the same bound as their whole exchange.
constexpr std::chrono::seconds kStallLimit{60};

// Sets only the connect limit; call(), upload() and DownloadFile() put their own limits on each
// request.
std::shared_ptr<http::Transport> DefaultTransport() {
  http::TransportOptions o;
  o.limits.connect = kConnectLimit;
  return http::NewCurlTransport(o);
}

}  // namespace

// O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and O_NOCTTY
// keeps a terminal device from becoming the process's controlling terminal.
std::function<base::Result<std::string>(const std::string& path)> openFile = [](const std::string& path) {
  // The path the send tools judged, opened as the file tools open theirs: a link swapped in after
  // the check fails the open instead of sending another file. Without blocking on a FIFO.
  auto fd = fs::OpenNoFollow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Result<std::string>(base::Fail(std::move(fd).error()));
  return fs::ReadAll(fd->get(), path);
};

std::function<void(std::string_view line)> logWriter = [](std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
};

void Logf(std::string_view label, const base::Error& err) {
  logWriter(std::string(label) + " " + err.Text() + "\n");
}

// Trailing slashes go because baseURL() and DownloadFile() append paths that begin with one. A
// variable that is set but empty counts as unset.
std::string APIEndpoint() {
  if (auto env = base::proc::Getenv(std::string(kAPIEndpointEnv)); env && !env->empty()) {
    std::string e = *env;
    while (!e.empty() && e.back() == '/') e.pop_back();
    return e;
  }
  return std::string(kDefaultAPIEndpoint);
}

// Only APIEndpoint() strips trailing slashes. An endpoint passed in here is used as it stands, so
// it should come without one.
Client::Client(std::string token, std::string endpoint, std::shared_ptr<http::Transport> transport)
    : token_(std::move(token)),
      endpoint_(endpoint.empty() ? APIEndpoint() : std::move(endpoint)),
      http_(transport ? std::move(transport) : DefaultTransport()) {}

std::unique_ptr<Client> NewClient(const std::string& token) { return std::make_unique<Client>(token); }

std::string Client::baseURL() const { return endpoint_ + "/bot" + token_; }

std::string Client::Redact(std::string_view text) const {
  std::string out(text);
  // An empty token would match at every position, and the loop below would keep inserting
  // "<token>" without end.
  if (token_.empty()) return out;
  for (size_t at = out.find(token_); at != std::string::npos; at = out.find(token_, at)) {
    out.replace(at, token_.size(), "<token>");
    // 7 is the length of "<token>". The search resumes behind the replacement, so the inserted
    // text is not scanned again and the loop ends even if the token were a part of that word.
    at += 7;
  }
  return out;
}

// The server's words inside an error: the token kept out, on one line with every control written out.
std::string Client::Said(std::string_view text) const { return base::term::ShowTerminalControls(Redact(text)); }

// Transport errors name only host and port; this is the second line of defence for any text
// that might still quote an address.
base::Error Client::scrub(base::Error err) const {
  const std::string text = err.Text();
  const std::string clean = Redact(text);
  // An error that does not quote the token goes back untouched, with whatever else it holds. A
  // rebuilt one keeps only its text and kind.
  if (clean == text) return err;
  return base::Error(clean, err.kind());
}

// Sends one API request and returns the decoded envelope. `method` may carry a query string, as
// getUpdates and getFile do; with `json_params` the request becomes a JSON POST. Success here
// means only that an envelope came back: the server may still have refused, so callers must test
// OK before they use Result.
base::Result<apiResponse> Client::call(const base::Context& ctx, const std::string& method,
                                       const std::optional<std::string>& json_params) const {
  http::Request req;
  req.url = baseURL() + "/" + method;
  http::Limits limits;
  limits.connect = kConnectLimit;
  limits.max_body_bytes = kMaxReplyBytes;
  if (json_params) {
    req.method = "POST";
    req.headers.Set("Content-Type", "application/json");
    req.body = *json_params;
  }
  // getUpdates waits on the server for up to its own time-out; the bound is added on top.
  limits.response_headers = kStallLimit + (base::text::HasPrefix(method, "getUpdates") ? std::chrono::seconds(60) : std::chrono::seconds(0));
  // With the sum above, a getUpdates request may wait 60 + 60 = 120 seconds for its response
  // headers, any other method 60.
  req.limits = limits;
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) return base::Fail(scrub(std::move(resp).error()));
  // Without a body there is no envelope and no description, so the HTTP status is all there is to
  // report. With a body the status is not looked at, because the envelope says whether the call
  // worked.
  if (resp->body.empty()) {
    return base::Fail(Redact(method) + ": empty response (status " + std::to_string(resp->status) + ")");
  }
  auto env = DecodeEnvelope(resp->body);
  if (!env) return base::Fail(scrub(std::move(env).error()));
  return env;
}

// Failure comes in two layers, as in the other JSON methods: first no usable reply, then a reply
// that says no. The server's own words go through Said() before they join the error.
base::Result<User> Client::GetMe(const base::Context& ctx) const {
  auto env = call(ctx, "getMe", std::nullopt);
  if (!env) return base::Fail(std::move(env).error());
  if (!env->OK) return base::Fail("getMe: " + Said(env->Description));
  return DecodeUser(env->Result);
}

// Offset 42 and time-out 60 give allowed_updates=...&offset=42&timeout=60. The escaped list limits
// the reply to new and edited messages; another kind of update must be added there before it can
// arrive.
std::string UpdatesQuery(int64_t offset, int timeout_seconds) {
  std::string q = "allowed_updates=" + base::url::QueryEscape("[\"message\",\"edited_message\"]");
  // Zero stands for no offset yet, and the parameter is then left out.
  if (offset != 0) q += "&offset=" + std::to_string(offset);
  q += "&timeout=" + std::to_string(timeout_seconds);
  return q;
}

// An offset tells Telegram that every update with a lower id is done with, so pass the last
// handled id plus one, and only once that update may be lost. Keep `timeout_seconds` at 60 or
// less: call() allows a fixed 60 seconds for the long poll, and a longer one eats into the stall
// margin.
base::Result<std::vector<Update>> Client::GetUpdates(const base::Context& ctx, int64_t offset,
                                                     int timeout_seconds) const {
  auto env = call(ctx, "getUpdates?" + UpdatesQuery(offset, timeout_seconds), std::nullopt);
  if (!env) return base::Fail(std::move(env).error());
  if (!env->OK) return base::Fail("getUpdates: " + Said(env->Description));
  return DecodeUpdates(env->Result);
}

// The text goes out as one message, so splitting a long one is the caller's job. A `reply_to` of
// zero or below is sent as 0, meaning no quoted message.
base::Result<void> Client::SendMessage(const base::Context& ctx, int64_t chat_id, const std::string& text,
                                       int64_t reply_to) const {
  auto env = call(ctx, "sendMessage", EncodeSendMessage({chat_id, text, reply_to > 0 ? reply_to : 0}));
  if (!env) return base::Fail(std::move(env).error());
  if (!env->OK) return base::Fail("sendMessage: " + Said(env->Description));
  return {};
}

void Client::SendChatAction(const base::Context& ctx, int64_t chat_id, const std::string& action) const {
  (void)call(ctx, "sendChatAction", EncodeChatAction({chat_id, action}));
}

// The first of two steps to fetch an attachment: the FilePath in the result is what DownloadFile()
// takes. The id is escaped because it travels in the query string.
base::Result<File> Client::GetFile(const base::Context& ctx, const std::string& file_id) const {
  auto env = call(ctx, "getFile?file_id=" + base::url::QueryEscape(file_id), std::nullopt);
  if (!env) return base::Fail(std::move(env).error());
  if (!env->OK) return base::Fail("getFile: " + Said(env->Description));
  return DecodeFile(env->Result);
}

// Files live under a different prefix, /file/bot<token>/, so baseURL() does not fit here. A good
// reply is the raw file and not an envelope, which is why the HTTP status decides.
base::Result<std::string> Client::DownloadFile(const base::Context& ctx, const std::string& file_path) const {
  http::Request req;
  req.url = endpoint_ + "/file/bot" + token_ + "/" + file_path;
  http::Limits limits;
  limits.connect = kConnectLimit;
  limits.response_headers = kStallLimit;
  limits.max_body_bytes = kMaxDownloadBytes;
  req.limits = limits;
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) return base::Fail(scrub(std::move(resp).error()));
  if (resp->status != 200) {
    return base::Fail("download " + Redact(file_path) + ": http " + std::to_string(resp->status));
  }
  return std::move(resp->body);
}

// Both separators count: "a/b\c.png" gives "c.png". A path that ends in a separator gives an empty
// string.
std::string lastPathElem(std::string_view path) {
  const size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

namespace {

// A part's name and file name go between double quotes; quotes and line breaks in them would
// break out of the header, so they are replaced.
std::string HeaderSafe(std::string_view s) {
  // Works byte by byte. The three replaced characters are ASCII, which does not occur inside a
  // multi-byte UTF-8 character, so other file names come through whole: a"b.png becomes a_b.png.
  std::string out;
  for (char c : s) out.push_back(c == '"' || c == '\r' || c == '\n' ? '_' : c);
  return out;
}

}  // namespace

// Builds a multipart/form-data body in memory and posts it. The file is read before anything else,
// so an unreadable path costs no request. The file bytes and the finished body exist side by side
// for a while, so a large file needs about twice its size in memory.
base::Result<void> Client::upload(const base::Context& ctx, const std::string& method, const std::string& field,
                                  int64_t chat_id, const std::string& path, const std::string& caption) const {
  auto data = openFile(path);
  if (!data) return base::Fail(std::move(data).error());
  // 16 random bytes become a boundary of 32 hex digits. The boundary must not occur inside the
  // file's bytes, and at this length a chance match can be ruled out in practice.
  auto rnd = base::crypto::RandomBytes(16);
  if (!rnd) return base::Fail(std::move(rnd).error());
  const std::string boundary = base::encoding::HexEncode(*rnd);
  std::string body;
  // Neither name nor value is escaped. The names are fixed words from this code, and a value may
  // hold line breaks because only the boundary ends a part.
  auto add_field = [&](std::string_view name, std::string_view value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  add_field("chat_id", std::to_string(chat_id));
  if (!caption.empty()) add_field("caption", caption);
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
          HeaderSafe(lastPathElem(path)) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += *data;
  // The two dashes after the last boundary close the body; without them the server would wait for
  // or miss a further part.
  body += "\r\n--" + boundary + "--\r\n";

  http::Request req;
  req.method = "POST";
  req.url = baseURL() + "/" + method;
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::move(body);
  http::Limits limits;
  limits.connect = kConnectLimit;
  limits.max_body_bytes = kMaxReplyBytes;
  req.limits = limits;
  auto resp = http_->RoundTrip(ctx, req);
  if (!resp) return base::Fail(scrub(std::move(resp).error()));
  // The status alone decides here. The reply's envelope is not decoded, and the body is quoted
  // only when the upload failed.
  if (resp->status < 400) return {};
  return base::Fail(method + " http " + std::to_string(resp->status) + ": " +
                    Said(base::text::TrimSpace(resp->body)));
}

base::Result<void> Client::SendPhoto(const base::Context& ctx, int64_t chat_id, const std::string& path,
                                     const std::string& caption) const {
  return upload(ctx, "sendPhoto", "photo", chat_id, path, caption);
}

base::Result<void> Client::SendDocument(const base::Context& ctx, int64_t chat_id, const std::string& path,
                                        const std::string& caption) const {
  return upload(ctx, "sendDocument", "document", chat_id, path, caption);
}

// ---- bot.json ---------------------------------------------------------------------------------

std::string ConfigPath(const std::string& home) { return (std::filesystem::path(home) / "bot.json").string(); }
std::string PIDPath(const std::string& home) { return (std::filesystem::path(home) / "bot.pid").string(); }
std::string LogPath(const std::string& home) {
  return (std::filesystem::path(home) / "logs" / "bot.log").string();
}

base::Result<Config> LoadConfig(const std::string& home) {
  auto data = fs::ReadFile(ConfigPath(home), fs::kConfigFileLimit);
  if (!data) {
    // No file yet is the normal state before setup. Any other read error is passed on, so that a
    // caller does not take unreadable settings for empty ones and save over them.
    if (data.error().Is(base::ErrorKind::kNotFound)) return Config{};
    return base::Fail(std::move(data).error());
  }
  auto cfg = DecodeConfig(*data);
  if (!cfg) return base::Fail(base::Wrap("parse " + ConfigPath(home), std::move(cfg).error()));
  return cfg;
}

base::Result<void> SaveConfig(const std::string& home, const Config& cfg) {
  // The folder must exist before the file can be written into it. The file itself gets 0600
  // because it holds the bot token.
  TALMO_TRY(fs::MkdirAll(home, 0755));
  return fs::WriteFileAtomic(ConfigPath(home), EncodeConfig(cfg), 0600);
}

// The pid can be nonzero while the flag is false, for a daemon that has ended or a pid now used by
// another program. Test the flag before acting on the pid.
std::pair<int, bool> IsRunning(const std::string& home) {
  auto r = bot::IsRunningAt(PIDPath(home));
  if (!r) return {0, false};
  // A pid the system has handed to another program since the bot ended is no running bot.
  return {r->pid, r->alive && bot::IsBotProcess(r->pid)};
}

// ---- Pairing ----------------------------------------------------------------------------------

namespace {

// No letters or digits that read alike (0/O, 1/I/L), so a code typed from the screen comes through.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// Eight places with 31 letters each give 31^8, about 853 billion codes.
constexpr size_t kCodeLength = 8;

std::optional<pairingRecord> LoadPairing(const std::string& home) {
  auto data = fs::ReadFile(PairingPath(home), fs::kConfigFileLimit);
  if (!data) return std::nullopt;
  auto rec = DecodePairing(*data);
  // Callers read ExpiresAt without testing it again, so a record that lacks it must be turned away
  // here. A missing, broken or incomplete file all count as no pending code.
  if (!rec || rec->Code.empty() || !rec->ExpiresAt) return std::nullopt;
  return *rec;
}

}  // namespace

std::string PairingPath(const std::string& home) {
  return (std::filesystem::path(home) / "bot-pairing.json").string();
}

base::Result<std::string> IssuePairingCode(const std::string& home, base::Clock& clock) {
  std::string code;
  // Rejection sampling keeps every letter of the alphabet equally likely.
  while (code.size() < kCodeLength) {
    auto rnd = base::crypto::RandomBytes(16);
    if (!rnd) return base::Fail(std::move(rnd).error());
    for (unsigned char b : *rnd) {
      // 35 gives 35 % 31 = 4, the letter E; 250 is dropped. Were the bytes from 248 up kept, the
      // first eight letters would come up slightly more often. A change to the alphabet's length
      // needs a new bound here.
      if (b >= 248) continue;  // 248 = 8 * 31
      code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
      if (code.size() == kCodeLength) break;
    }
  }
  // The record is on disk before the code is returned, so a code that gets shown is one that
  // ConsumePairingCode() can find. If writing fails, the caller gets an error and no code.
  pairingRecord rec{code, base::ZonedTime{clock.Now() + kPairingCodeLifetime, 0}};
  TALMO_TRY(fs::MkdirAll(home, 0755));
  TALMO_TRY(fs::WriteFileAtomic(PairingPath(home), EncodePairing(rec), 0600));
  return code;
}

// The code is valid strictly before its expiry; at that very instant it is already over, as in
// ConsumePairingCode().
bool PairingCodePending(const std::string& home, base::Clock& clock) {
  auto rec = LoadPairing(home);
  return rec && clock.Now() < rec->ExpiresAt->time;
}

// Reusing a code does not extend it: one issued nine minutes ago is returned with a minute left.
base::Result<std::string> CurrentPairingCode(const std::string& home, base::Clock& clock) {
  if (auto rec = LoadPairing(home); rec && clock.Now() < rec->ExpiresAt->time) return rec->Code;
  return IssuePairingCode(home, clock);
}

bool ConsumePairingCode(const std::string& home, std::string_view offered, base::Clock& clock) {
  auto rec = LoadPairing(home);
  if (!rec || clock.Now() >= rec->ExpiresAt->time) return false;
  // Codes are shown in upper case; a phone keyboard may send them otherwise.
  const std::string typed = base::text::ToUpper(base::text::TrimSpace(offered));
  // A mismatch leaves the file alone, so a mistyped code can be entered again until it expires.
  if (!base::crypto::ConstantTimeEqual(typed, rec->Code)) return false;
  std::error_code ec;
  std::filesystem::remove(PairingPath(home), ec);
  return true;
}

std::optional<std::string> StartCommandCode(std::string_view text) {
  text = base::text::TrimSpace(text);
  if (!base::text::HasPrefix(text, "/start")) return std::nullopt;
  // 6 is the length of "/start". What follows must be nothing, a blank or "@botname"; anything
  // else makes it a different word.
  std::string_view rest = text.substr(6);
  if (!rest.empty() && rest.front() == '@') {
    // The bot name is skipped, not compared. "/start@some_bot ABCD2345 hi" leaves " ABCD2345 hi"
    // here and returns "ABCD2345"; with no blank after the name the code is empty.
    const size_t sp = rest.find_first_of(" \t\n");
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  } else if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && rest.front() != '\n') {
    return std::nullopt;  // "/startle" is no /start command
  }
  rest = base::text::TrimSpace(rest);
  const size_t sp = rest.find_first_of(" \t\n");
  return std::string(sp == std::string_view::npos ? rest : rest.substr(0, sp));
}

}  // namespace pellix::telegram

// JSON records of the bot: the Bot API's objects and replies, the request bodies, bot.json and the
// pairing file.
#include "base/json_mapping.h"
#include "base/time.h"
#include "pellix/bot/internal.h"
#include "pellix/bot/telegram.h"

namespace pellix::telegram {

namespace json = base::json;

// One template serves reading and writing, so a key cannot differ between the two directions.
// omit_empty drops an empty member from written JSON; "id" and "is_bot" lack it and are written
// even when 0 or false.
template <class IO>
void mapping(IO& io, User& u) {
  io.record("User");
  io.member("id", u.ID);
  io.member("is_bot", u.IsBot);
  io.member("first_name", u.FirstName, json::omit_empty);
  io.member("username", u.Username, json::omit_empty);
}

template <class IO>
void mapping(IO& io, Chat& c) {
  io.record("Chat");
  io.member("id", c.ID);
  io.member("type", c.Type);
}

template <class IO>
void mapping(IO& io, PhotoSize& p) {
  io.record("PhotoSize");
  io.member("file_id", p.FileID);
  io.member("file_size", p.FileSize, json::omit_empty);
  io.member("width", p.Width);
  io.member("height", p.Height);
}

template <class IO>
void mapping(IO& io, Document& d) {
  io.record("Document");
  io.member("file_id", d.FileID);
  io.member("file_name", d.FileName, json::omit_empty);
  io.member("mime_type", d.MimeType, json::omit_empty);
  io.member("file_size", d.FileSize, json::omit_empty);
}

// The optional parts carry omit_empty, while the ids, chat and date are written at any value. The
// nested sender, chat, photos and document have their own mappings above.
template <class IO>
void mapping(IO& io, Message& m) {
  io.record("Message");
  io.member("message_id", m.MessageID);
  io.member("from", m.From, json::omit_empty);
  io.member("chat", m.Chat);
  io.member("date", m.Date);
  io.member("text", m.Text, json::omit_empty);
  io.member("caption", m.Caption, json::omit_empty);
  io.member("photo", m.Photo, json::omit_empty);
  io.member("document", m.Document, json::omit_empty);
}

template <class IO>
void mapping(IO& io, Update& u) {
  io.record("Update");
  io.member("update_id", u.UpdateID);
  io.member("message", u.Message, json::omit_empty);
  // The key differs from the field name here: Edited is stored under "edited_message".
  io.member("edited_message", u.Edited, json::omit_empty);
}

template <class IO>
void mapping(IO& io, File& f) {
  io.record("File");
  io.member("file_id", f.FileID);
  io.member("file_path", f.FilePath, json::omit_empty);
  io.member("file_size", f.FileSize, json::omit_empty);
}

// A reply is decoded in two steps. "result" stays raw JSON here because its shape depends on the
// call: DecodeUser, DecodeUpdates and DecodeFile each expect a different one.
template <class IO>
void mapping(IO& io, apiResponse& r) {
  io.record("apiResponse", json::read_only);
  io.member("ok", r.OK);
  io.member("description", r.Description);
  io.member("result", r.Result, json::raw);
}

// Each member has omit_empty, so a zero id and one that was never set look the same in the written
// file.
template <class IO>
void mapping(IO& io, Config& c) {
  io.record("Config");
  io.member("bot_token", c.BotToken, json::omit_empty);
  io.member("bot_username", c.BotUsername, json::omit_empty);
  io.member("bot_id", c.BotID, json::omit_empty);
  io.member("allowed_user_id", c.AllowedUserID, json::omit_empty);
  io.member("last_update_id", c.LastUpdateID, json::omit_empty);
}

template <class IO>
void mapping(IO& io, sendMessageParams& p) {
  io.record("sendMessageParams", json::write_only);
  io.member("chat_id", p.ChatID);
  io.member("text", p.Text);
  // A ReplyTo of 0 means no message is answered, and the key is left out: chat 5 with text "hi"
  // sends just chat_id and text.
  io.member("reply_to_message_id", p.ReplyTo, json::omit_empty);
}

template <class IO>
void mapping(IO& io, chatActionParams& p) {
  io.record("chatActionParams", json::write_only);
  io.member("chat_id", p.ChatID);
  io.member("action", p.Action);
}

template <class IO>
void mapping(IO& io, pairingRecord& p) {
  io.record("pairingRecord");
  io.member("code", p.Code);
  // The expiry travels as RFC 3339 text. The field is an optional, so a reader has to check that
  // it is set.
  io.member("expires_at", p.ExpiresAt, json::rfc3339);
}

base::Result<apiResponse> DecodeEnvelope(std::string_view body) { return json::Decode<apiResponse>(body); }

base::Result<User> DecodeUser(std::string_view result) { return json::Decode<User>(result); }

// The top level is an array and not a record, so it is parsed to a value first and then decoded
// into the vector. An error in either step returns no updates at all, not the first few.
base::Result<std::vector<Update>> DecodeUpdates(std::string_view result) {
  auto v = json::Parse(result);
  if (!v) return base::Fail(std::move(v).error());
  std::vector<Update> out;
  TALMO_TRY(json::DecodeJSON(*v, out));
  return out;
}

base::Result<File> DecodeFile(std::string_view result) { return json::Decode<File>(result); }

base::Result<Config> DecodeConfig(std::string_view text) { return json::Decode<Config>(text); }

std::string EncodeConfig(const Config& cfg) { return json::ToJSON(cfg, "  "); }

std::string EncodeSendMessage(const sendMessageParams& p) { return json::ToJSON(p); }
std::string EncodeChatAction(const chatActionParams& p) { return json::ToJSON(p); }

base::Result<pairingRecord> DecodePairing(std::string_view text) { return json::Decode<pairingRecord>(text); }
// Indented by two spaces like the config, while the request bodies above are written without an
// indent.
std::string EncodePairing(const pairingRecord& p) { return json::ToJSON(p, "  "); }

}  // namespace pellix::telegram

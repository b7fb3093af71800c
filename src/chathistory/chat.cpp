/*
 * Turns chats and records into JSON and back, and builds the string keys they are stored under.
 * The JSON functions follow the mappings in chat.h, so a field without a line there is not saved.
 * Keys of one chat differ by their leading text.
 */
#include "chathistory/chat.h"

#include <cstdio>

#include "base/crypto.h"
#include "base/encoding.h"

namespace talmo::chathistory {

using base::Result;

std::string FormatChatTime(const ChatTime& t) { return base::json::FormatZonedTime(t); }

std::string EncodeChat(const Chat& c) { return base::json::ToJSON(c); }
Result<Chat> DecodeChat(std::string_view json) { return base::json::Decode<Chat>(json); }
Result<std::string> EncodeRecord(const Record& r) { return base::json::Encode(r); }
Result<Record> DecodeRecord(std::string_view json) { return base::json::Decode<Record>(json); }

std::string chatKey(std::string_view id) { return "chat:v1:" + std::string(id); }

std::string seqKey(std::string_view id) { return "chat-seq:v1:" + std::string(id); }

std::string recordPrefix(std::string_view id) { return "chat-record:v1:" + std::string(id) + ":"; }

// Zero-padded to 20 digits, the length of the largest uint64_t, so text order is numeric order: 9
// sorts before 10.
std::string recordKey(std::string_view id, uint64_t sequence) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
  return recordPrefix(id) + digits;
}

bool IsRecordKeyOf(std::string_view key, std::string_view id) {
  const std::string prefix = recordPrefix(id);
  if (!key.starts_with(prefix)) return false;
  std::string_view rest = key.substr(prefix.size());
  // With id "a", a record key of chat "a:b" passes the prefix test but leaves "b:" plus 20 digits,
  // 22 characters, and is refused.
  return rest.size() == 20 && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> newID(base::SysTime now) {
  auto random = base::crypto::RandomBytes(8);
  if (!random) return std::unexpected(random.error());
  return base::FormatIDTime(now) + "-" + base::encoding::HexEncode(*random);
}

}  // namespace talmo::chathistory

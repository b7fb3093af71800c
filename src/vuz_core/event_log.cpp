#include "vuz_core/event_log.h"

#include <cerrno>
#include <charconv>

#include "base/fs.h"
#include "base/json.h"
#include "vuz_core/digest.h"
#include "vuz_core/verify_error.h"

namespace talmo::vuz_core {

base::crypto::Sha256Digest HashEventDigest(std::string_view prevHash, const Event& e) {
  // The compact JSON of EventCanonical (its mapping is in event.h), assembled in a reused buffer:
  // this runs once per event when a chain is built or verified.
  thread_local std::string buf;
  if (buf.capacity() > (1u << 20)) std::string().swap(buf);  // do not keep a huge payload's room
  buf.clear();
  buf += "{\"index\":";
  char num[24];
  auto res = std::to_chars(num, num + sizeof num, e.Index);
  buf.append(num, res.ptr);
  buf += ",\"timestamp\":";
  base::json::AppendQuoted(buf, e.Timestamp);
  buf += ",\"type\":";
  base::json::AppendQuoted(buf, e.Type);
  bool encoded = true;
  if (!e.Payload.empty()) {
    buf += ",\"payload\":";
    encoded = base::json::AppendCompact(buf, e.Payload).has_value();
  }
  if (encoded) {
    if (!prevHash.empty()) {
      buf += ",\"prev_hash\":";
      base::json::AppendQuoted(buf, prevHash);
    }
    buf += '}';
    return base::crypto::Sha256Sum(buf);
  }
  // The payload is not JSON: fall back to the fields that are always text.
  buf.clear();
  buf.append(e.Timestamp).append(e.Type).append(prevHash);
  return base::crypto::Sha256Sum(buf);
}

std::string HashEvent(std::string_view prevHash, const Event& e) { return DigestText(HashEventDigest(prevHash, e)); }

base::Result<std::string> BuildEventLog(std::vector<Event>& events) {
  std::string running;
  for (size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    if (e.Index != static_cast<int64_t>(i)) {
      return FailVerify(kCodeEventIndex, "event index mismatch at position " + std::to_string(i));
    }
    e.PrevHash = running;
    e.Hash = HashEvent(running, e);
    running = e.Hash;
  }
  return running;
}

base::Result<void> VerifyEventLog(const std::vector<Event>& events, std::string_view expectedRoot) {
  std::string running;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.Index != static_cast<int64_t>(i)) {
      return FailVerify(kCodeEventIndex, "event index mismatch at position " + std::to_string(i));
    }
    if (e.PrevHash != running) {
      return FailVerify(kCodeHashChain, "broken prev-hash link at event " + std::to_string(i));
    }
    if (!DigestTextEquals(e.Hash, HashEventDigest(running, e))) {
      return FailVerify(kCodeHashChain, "event hash mismatch at event " + std::to_string(i));
    }
    running = e.Hash;
  }
  if (running != expectedRoot) {
    return FailVerify(kCodeHashChain,
                      "event-log root mismatch: got " + running + " want " + std::string(expectedRoot));
  }
  return {};
}

base::Result<void> appendEventLog(const std::filesystem::path& eventLog,
                                  const std::filesystem::path& hashChain,
                                  const std::vector<Event>& events) {
  // Both files are opened before anything is written: a hash-chain file that cannot be opened
  // must not leave an event line behind without its hash line.
  auto logFd = base::fs::OpenAppend(eventLog, 0600);
  if (!logFd) return base::Fail(logFd.error());
  auto chainFd = base::fs::OpenAppend(hashChain, 0600);
  if (!chainFd) return base::Fail(chainFd.error());
  base::Result<void> result;
  for (const Event& e : events) {
    auto line = MarshalEvent(e);
    if (!line) {
      result = base::Fail(line.error());
      break;
    }
    line->push_back('\n');
    // One write per line: processes appending to the same session do not interleave inside it.
    result = base::fs::WriteAll(logFd->get(), *line, eventLog);
    if (!result) break;
    result = base::fs::WriteAll(chainFd->get(), e.Hash + "\n", hashChain);
    if (!result) break;
  }
  // A delayed write error can surface on close; it matters only when all writes went through.
  int logClose = logFd->Close() != 0 ? errno : 0;
  int chainClose = chainFd->Close() != 0 ? errno : 0;
  if (!result) return result;
  if (logClose != 0) return base::Fail(base::ErrnoError("close " + eventLog.string(), logClose));
  if (chainClose != 0) return base::Fail(base::ErrnoError("close " + hashChain.string(), chainClose));
  return {};
}

base::Result<std::vector<Event>> readEventLog(const std::filesystem::path& eventLog) {
  auto content = base::fs::ReadFile(eventLog);
  if (!content) return base::Fail(content.error());
  // Trim the whole content, split at line feeds and skip empty pieces; a piece's trailing
  // carriage return is white space to the decoder.
  std::string_view rest(*content);
  const char* kSpace = " \t\r\n\f\v";
  size_t first = rest.find_first_not_of(kSpace);
  rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
  rest = rest.substr(0, rest.find_last_not_of(kSpace) + 1);
  std::vector<Event> events;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto e = DecodeEvent(line);
    if (!e) return base::Fail(e.error());
    events.push_back(std::move(*e));
  }
  return events;
}

}  // namespace talmo::vuz_core

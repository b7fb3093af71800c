// One link of a session's hash chain. The event's hash covers its index, time, type, raw JSON
// payload and the previous event's hash, so the last hash (the event-log root) commits to the
// whole history. EventCanonical is exactly the part that is hashed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace talmo::vuz_core {

struct Event {
  int64_t Index = 0;      // "index", always written
  std::string Timestamp;  // "timestamp", RFC 3339 UTC whole seconds; always written
  std::string Type;       // "type", dotted ("session.started"); always written
  std::string Payload;    // "payload", raw JSON; left out when empty
  std::string PrevHash;   // "prev_hash", left out when empty (first event)
  std::string Hash;       // "hash", left out when empty

  bool operator==(const Event&) const = default;
};

// The hashed projection of an event: the first five fields of Event.
struct EventCanonical {
  int64_t Index = 0;
  std::string Timestamp;
  std::string Type;
  std::string Payload;
  std::string PrevHash;
};

// Compact or indented form; a payload that is not valid JSON makes the writer fail (Ok() false).
void to_json(base::json::Writer& w, const Event& e);
void to_json(base::json::Writer& w, const EventCanonical& e);

// The compact JSON of the event (one event-log line without its line feed), or the encoding
// error of a payload that is not valid JSON.
base::Result<std::string> MarshalEvent(const Event& e);

// Decodes one event from JSON text. The payload keeps the bytes that stand in the text, so an
// event read back hashes exactly as it was written.
base::Result<Event> DecodeEvent(std::string_view text);
// Decodes from a parsed value (the shared lenient rules of base/json_decode.h); the payload is
// re-encoded compactly from the parsed form (number texts are kept only by DecodeEvent on text).
base::Result<void> DecodeJSON(const base::json::Value& v, Event& out);

}  // namespace talmo::vuz_core

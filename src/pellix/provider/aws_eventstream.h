// The AWS event-stream framing a Bedrock streamed reply arrives in
// ("application/vnd.amazon.eventstream"): length-prefixed messages, each a prelude, a block of
// typed headers, a payload and a trailing checksum. The checksums are not verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/http_client.h"

namespace pellix::provider {

struct EventStreamMessage {
  std::map<std::string, std::string> headers;  // string and boolean headers only
  std::string payload;
  std::string HeaderString(std::string_view name) const;
};

// The largest message the reader accepts: larger announced lengths are refused before anything
// is allocated for them.
inline constexpr uint32_t kEventStreamMaxMessage = 16 * 1024 * 1024;

// Parses one complete message (exactly `total` bytes, prelude included) already in memory.
base::Result<EventStreamMessage> ParseEventStreamMessage(std::string_view frame);

// Pulls messages out of a body as it arrives.
class EventStreamReader {
 public:
  EventStreamReader(BodyReader& body, base::Context ctx) : body_(body), ctx_(std::move(ctx)) {}
  // The next message; nullopt at the end of the stream. The end is clean only between messages:
  // a body that stops inside one, or breaks off, leaves Err() set.
  std::optional<EventStreamMessage> Next();
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  // Makes at least `n` bytes available; false at the end of the body.
  bool Fill(size_t n);
  BodyReader& body_;
  base::Context ctx_;
  std::string buf_;
  size_t at_ = 0;
  bool ended_ = false;
  std::optional<base::Error> err_;
};

}  // namespace pellix::provider

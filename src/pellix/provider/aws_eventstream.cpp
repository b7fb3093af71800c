/*
 * Cuts a byte stream into messages by the lengths each one announces. EventStreamReader::Next
 * buffers the 12-byte prelude, learns the message's total length from it, buffers the rest and
 * hands exactly that slice to ParseEventStreamMessage, which also works alone on a frame already
 * in memory. CheckPrelude runs on both routes before a length is used, so the later subtractions
 * cannot wrap. The first failure is kept in err_ and ends the reader for good.
 */
#include "pellix/provider/aws_eventstream.h"

namespace pellix::provider {

namespace {

// Big-endian: bytes 00 00 01 02 give 258. The casts through unsigned char stop bytes above 0x7f
// from being sign-extended, and the caller must ensure that four bytes exist from `at`.
uint32_t U32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// The 16 is the 12-byte prelude plus the 4-byte trailing checksum, so total=16 with headers=0 is
// the smallest message. Testing `total < 16` first keeps `total - 16` from wrapping; total=20 with
// headers=5 is refused because only 4 bytes are left.
base::Result<void> CheckPrelude(uint32_t total, uint32_t headers) {
  if (total < 16 || headers > total - 16) {
    return base::Fail("bedrock: malformed event-stream prelude (total=" + std::to_string(total) +
                      " headers=" + std::to_string(headers) + ")");
  }
  if (total > kEventStreamMaxMessage) {
    return base::Fail("bedrock: event-stream message too large (" + std::to_string(total) +
                      " bytes, limit " + std::to_string(kEventStreamMaxMessage) + ")");
  }
  return {};
}

base::Result<std::map<std::string, std::string>> ParseHeaders(std::string_view block) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < block.size()) {
    const size_t name_len = static_cast<unsigned char>(block[i++]);
    if (block.size() - i < name_len) return base::Fail("bedrock: header name overflow");
    std::string name(block.substr(i, name_len));
    i += name_len;
    if (i >= block.size()) return base::Fail("bedrock: header value-type missing");
    const int type = static_cast<unsigned char>(block[i++]);
    const size_t left = block.size() - i;
    // Steps over a fixed-size value without storing it, yet the bytes must be there or the next
    // header would be read from the wrong place. `left` is measured once, after the type byte, so
    // this may run only once per header.
    auto skip = [&](size_t n, const char* what) -> base::Result<void> {
      if (left < n) return base::Fail(std::string("bedrock: header ") + what + " missing");
      i += n;
      return {};
    };
    base::Result<void> ok;
    switch (type) {
      case 0: out[name] = "true"; break;
      case 1: out[name] = "false"; break;
      case 2: ok = skip(1, "byte"); break;
      case 3: ok = skip(2, "int16"); break;
      case 4: ok = skip(4, "int32"); break;
      case 5: ok = skip(8, "int64"); break;
      case 8: ok = skip(8, "timestamp"); break;
      case 9: ok = skip(16, "uuid"); break;
      case 6:
      case 7: {
        if (left < 2) return base::Fail("bedrock: header value length missing");
        // The length is two big-endian bytes, so 01 00 means 256. Both types are stored as raw
        // bytes, and a repeated name keeps its last value.
        const size_t len = (static_cast<size_t>(static_cast<unsigned char>(block[i])) << 8) |
                           static_cast<unsigned char>(block[i + 1]);
        i += 2;
        if (block.size() - i < len) return base::Fail("bedrock: header value overflow");
        out[name] = std::string(block.substr(i, len));
        i += len;
        break;
      }
      default:
        return base::Fail("bedrock: unknown header value-type " + std::to_string(type));
    }
    if (!ok) return base::Fail(std::move(ok).error());
  }
  return out;
}

}  // namespace

std::string EventStreamMessage::HeaderString(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

base::Result<EventStreamMessage> ParseEventStreamMessage(std::string_view frame) {
  if (frame.size() < 12) return base::Fail("bedrock: event-stream message cut short");
  const uint32_t total = U32(frame, 0);
  const uint32_t hlen = U32(frame, 4);
  if (auto ok = CheckPrelude(total, hlen); !ok) return base::Fail(std::move(ok).error());
  // Surplus bytes are refused as well as missing ones: the frame must hold exactly one message.
  if (frame.size() != total) return base::Fail("bedrock: event-stream message cut short");
  auto headers = ParseHeaders(frame.substr(12, hlen));
  if (!headers) return base::Fail(std::move(headers).error());
  // With total=100 and hlen=30 the payload starts at 42 and is 54 bytes long, which leaves out the
  // last 4 bytes, the checksum.
  return EventStreamMessage{std::move(*headers),
                            std::string(frame.substr(12 + hlen, total - hlen - 16))};
}

// `n` counts from at_, the start of the unread bytes. Reading may move or reallocate buf_, so no
// view into it may be used after a call.
bool EventStreamReader::Fill(size_t n) {
  while (buf_.size() - at_ < n) {
    if (ended_) return false;
    std::optional<std::string> chunk = body_.Read(ctx_);
    if (!chunk) {
      ended_ = true;
      return false;
    }
    // Consumed bytes are dropped only once they make up at least half of the buffer, so small
    // messages don't each cause a move of the rest.
    if (at_ > 0 && at_ >= buf_.size() / 2) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    buf_ += *chunk;
  }
  return true;
}

std::optional<EventStreamMessage> EventStreamReader::Next() {
  if (err_) return std::nullopt;
  // Picks the reason for a body that ended: its own error first, then cancellation, then leftover
  // bytes. If none applies, err_ stays unset and the end is clean.
  auto broke = [&]() -> std::optional<EventStreamMessage> {
    if (std::optional<base::Error> e = body_.Err()) {
      err_ = std::move(e);
    } else if (ctx_.Err()) {
      err_ = ctx_.Err();
    } else if (buf_.size() > at_) {
      // Ending inside a message is a broken reply, not its end: its last event is missing.
      err_ = base::Error("bedrock: event stream ended inside a message (unexpected EOF)");
    }
    return std::nullopt;
  };
  if (!Fill(12)) return broke();
  const std::string_view head(buf_.data() + at_, 12);
  const uint32_t total = U32(head, 0);
  if (auto ok = CheckPrelude(total, U32(head, 4)); !ok) {
    err_ = std::move(ok).error();
    return std::nullopt;
  }
  if (!Fill(total)) return broke();
  base::Result<EventStreamMessage> m =
      ParseEventStreamMessage(std::string_view(buf_).substr(at_, total));
  at_ += total;
  if (!m) {
    err_ = std::move(m).error();
    return std::nullopt;
  }
  return std::move(*m);
}

}  // namespace pellix::provider

// Server-sent events: the parser that cuts a byte stream into events, the reader a back end's
// stream task pulls events from, and the rule that turns how the body ended into a stop reason.
//
// Lines end at a line feed (a carriage return before it is dropped); a line starting with ":" is
// a comment; "data" values are joined with line feeds, "event" names the event, other fields are
// ignored; a blank line ends an event that has a name or data. A line may grow to 10 MiB.
//
// A clean end of the body delivers an event still gathered (and a last line without its line
// feed). A body that breaks off, or a line over the limit, is a read error: what was gathered is
// dropped, because it may lack lines. Either way a reply is whole only once the back end saw the
// event that closes it; otherwise the stream ends with stop "error" (StreamEnd below), never as a
// finish with a cut-off answer or cut-off tool arguments.
//
// A back end's Stream puts the pieces together like this:
//   auto resp = DoStreamWithRetry(ctx, http_.Get(), build);        // error: "family: %w"
//   if ((*resp)->status() != 200) ...ReadUpTo(n)...                 // "family: http %d: %s"
//   return StartStreamTask(ctx, [resp = shared(*resp)](auto& ctx, auto& out) {
//     out.Send(EventStart{...});
//     SSEReader sse(*resp, ctx);
//     while (auto ev = sse.Next()) { ...text and tool events...; stop on the final event }
//     StreamEnd end = EndOfStream(ctx, sse.Err(), "family", gathered_stop, saw_final_event);
//     // on "error" a tool call whose end never came is left out of the message
//     out.Send(EventUsage{...}); out.Send(EventDone{end.stop, end.err, message});
//   });
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/http_client.h"
#include "pellix/provider/message.h"

namespace pellix::provider {

struct SSEEvent {
  std::string event;  // the last "event" field; empty when there was none
  std::string data;   // the "data" fields joined with line feeds
  bool operator==(const SSEEvent&) const = default;
};

inline constexpr size_t kSSEMaxLine = 10 * 1024 * 1024;

// Push parser over byte chunks cut anywhere (inside a line, between "\r" and "\n").
class SSEParser {
 public:
  using Emit = std::function<void(SSEEvent)>;
  explicit SSEParser(size_t max_line = kSSEMaxLine) : max_line_(max_line) {}

  // Feeds the next bytes, emitting each completed event. False once a line grew past the limit;
  // the parser then takes nothing more.
  bool Feed(std::string_view bytes, const Emit& emit);
  // End of a clean body: a last unterminated line counts as a line, then a gathered event is
  // emitted.
  void Finish(const Emit& emit);
  size_t max_line() const { return max_line_; }

 private:
  void Line(std::string_view line, const Emit& emit);
  size_t max_line_;
  bool failed_ = false;
  std::string partial_;  // bytes of the line not yet ended
  std::string event_, data_;
  bool has_data_ = false;
};

// Pulls events out of a body on the caller's task (the back end's stream task); the body's own
// bounded queue holds the network back while the caller is busy. A wait for more of the body
// gives up when `ctx` (the stream task's) is done, so a task whose consumer left never stays
// blocked on a quiet server.
class SSEReader {
 public:
  SSEReader(BodyReader& body, base::Context ctx, size_t max_line = kSSEMaxLine)
      : body_(body), ctx_(std::move(ctx)), parser_(max_line) {}
  // The next event; nullopt at the end of the stream.
  std::optional<SSEEvent> Next();
  // After Next gave nullopt: why the stream broke off (the context's error when it ended the
  // wait), or nullopt for a clean end.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  BodyReader& body_;
  base::Context ctx_;
  SSEParser parser_;
  std::deque<SSEEvent> ready_;
  bool ended_ = false;
  std::optional<base::Error> err_;
};

// How a stream ends once its reader stopped: "aborted" with the context's error when the call
// was cancelled; "error" with the read error when the body broke off; "error" with
// kStreamEndedEarly when the body ended cleanly before the back end's final event (`complete`
// false: a cut text, cut tool arguments, events it could not read), worded so the agent retries
// it; else `gathered`, the stop reason the back end took from the events. `family` prefixes both
// errors ("anthropic: ..."); an empty one adds nothing.
struct StreamEnd {
  StopReason stop;
  std::optional<base::Error> err;
};
inline constexpr std::string_view kStreamEndedEarly = "stream ended before its final event";
StreamEnd EndOfStream(const base::Context& ctx, const std::optional<base::Error>& read_err,
                      std::string_view family, StopReason gathered, bool complete);

// Feeds the reply's events to a back end's decoder and sends what it makes to `out` until the
// decoder has finished, the body ends or the consumer's side goes; then closes the reply.
// `finished`: the decoder saw the end of the stream (Handle gave true); `end`: its own stop and
// error then, else EndOfStream's verdict. A decoder whose reply may go on past its final event
// (usage after the finish reason) says with complete() that it saw that event.
struct PumpResult {
  StreamEnd end;
  bool finished = false;
};
template <class Decoder, class Reply>
PumpResult PumpEvents(const base::Context& task_ctx, base::Channel<Event>& out, Reply& reply, Decoder& dec,
                      std::string_view family) {
  SSEReader sse(reply, task_ctx);
  std::vector<Event> pending;
  bool over = false;
  bool cut = false;  // the consumer's side ended while events were going out
  while (!over && !cut) {
    std::optional<SSEEvent> ev = sse.Next();
    if (!ev) break;
    over = dec.Handle(*ev, pending);
    for (Event& e : pending) {
      if (!out.Send(std::move(e), task_ctx)) {
        cut = true;
        break;
      }
    }
    pending.clear();
  }
  reply.Close();
  if (over && !cut) return PumpResult{StreamEnd{dec.stop(), dec.err()}, true};
  bool complete = over;
  if constexpr (requires { dec.complete(); }) complete = complete || dec.complete();
  return PumpResult{EndOfStream(task_ctx, cut ? std::nullopt : sse.Err(), family, dec.stop(), complete), over};
}

// Starts a back end's stream task: returns the call's queue (room for 16 events) at once and runs
// `task` on a thread of its own with a context derived from `ctx`; the queue is closed when
// `task` returns. Dropping the last handle of the queue cancels that context, closes the queue
// (a blocked send gives up) and joins the thread, so a consumer that walks away leaks nothing.
// Final events (usage, done) should be sent with a plain Send so they still go out after a
// cancellation, which the consumer drains.
using StreamTask = std::function<void(const base::Context& ctx, base::Channel<Event>& out)>;
EventQueue StartStreamTask(const base::Context& ctx, StreamTask task);

}  // namespace pellix::provider

/*
 * Turns the chunks of a server-sent event body into events, decides how a finished stream is
 * reported and runs a stream's producer on its own thread. SSEReader reads chunks from the body
 * and feeds them to SSEParser, which keeps unfinished lines and fields between calls and emits an
 * event at each blank line that has something gathered. StartStreamTask ties the thread, its
 * context and its channel to the life of the returned queue.
 */
#include "pellix/provider/sse.h"

#include <memory>
#include <thread>

namespace pellix::provider {

// Chunks may break anywhere: "data: a" followed by "b\n\n" yields one event with the data "ab". A
// line over the limit makes the parser fail for good, and later calls return false at once.
bool SSEParser::Feed(std::string_view bytes, const Emit& emit) {
  if (failed_) return false;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before appending, so the kept tail never outgrows the limit even if no newline
      // arrives.
      if (partial_.size() + bytes.size() > max_line_) {
        failed_ = true;
        return false;
      }
      partial_.append(bytes);
      return true;
    }
    if (partial_.size() + nl > max_line_) {
      failed_ = true;
      return false;
    }
    if (partial_.empty()) {
      Line(bytes.substr(0, nl), emit);
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string line = std::move(partial_);
      partial_.clear();
      Line(line, emit);
    }
    bytes.remove_prefix(nl + 1);
  }
  return true;
}

// Treats the end of the body as the end of the last line and adds a blank line, so an event
// without its closing blank line is still emitted.
void SSEParser::Finish(const Emit& emit) {
  if (failed_) return;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    Line(line, emit);
  }
  Line("", emit);
}

void SSEParser::Line(std::string_view line, const Emit& emit) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    // The strings are cleared below because a moved-from string has no specified content.
    if (!event_.empty() || !data_.empty()) emit(SSEEvent{std::move(event_), std::move(data_)});
    event_.clear();
    data_.clear();
    return;
  }
  if (line.front() == ':') return;  // comment or keep-alive
  std::string_view name = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Just one blank is removed, so further leading blanks belong to the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    if (!data_.empty()) data_.push_back('\n');
    data_.append(value);
  } else if (name == "event") {
    event_.assign(value);
  }
}

std::optional<SSEEvent> SSEReader::Next() {
  auto push = [this](SSEEvent e) { ready_.push_back(std::move(e)); };
  // Queued events go out before the end is looked at, so those parsed ahead of an overlong line,
  // or emitted by Finish, are still delivered before nullopt.
  while (ready_.empty()) {
    if (ended_) return std::nullopt;
    std::optional<std::string> chunk = body_.Read(ctx_);
    if (!chunk) {
      ended_ = true;
      // A wait cut short by the context is no end of the body: nothing gathered is complete.
      err_ = ctx_.Done() ? ctx_.Err() : body_.Err();
      if (!err_) parser_.Finish(push);
      continue;
    }
    if (!parser_.Feed(*chunk, push)) {
      ended_ = true;
      err_ = base::Error(
          "server-sent event line longer than " + std::to_string(parser_.max_line()) + " bytes",
          base::ErrorKind::kInvalid);
    }
  }
  SSEEvent e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

// The checks run by precedence: cancellation, then a read error, then a missing completion; the
// gathered stop reason counts only when none applies.
StreamEnd EndOfStream(const base::Context& ctx, const std::optional<base::Error>& read_err,
                      std::string_view family, StopReason gathered, bool complete) {
  if (ctx.Done()) return StreamEnd{std::string(kStopAborted), ctx.Err()};
  // The body is read under the caller's context and this task under one derived from it: a
  // cancellation can end the read before it has reached the task's context.
  if (read_err && read_err->kind() == base::ErrorKind::kCanceled) {
    return StreamEnd{std::string(kStopAborted), *read_err};
  }
  if (read_err) {
    base::Error e = family.empty() ? *read_err : base::Wrap(std::string(family), *read_err);
    return StreamEnd{std::string(kStopError), std::move(e)};
  }
  if (!complete) {
    std::string text = family.empty() ? std::string(kStreamEndedEarly)
                                      : std::string(family) + ": " + std::string(kStreamEndedEarly);
    return StreamEnd{std::string(kStopError), base::Error(std::move(text))};
  }
  return StreamEnd{std::move(gathered), std::nullopt};
}

namespace {
// The thread is declared last and so destroyed first: its destructor joins while the context and
// channel it uses still exist.
struct TaskState {
  explicit TaskState(const base::Context& parent) : ctx(base::Context::WithCancel(parent)) {}
  base::Context ctx;
  base::Channel<Event> out{kStreamQueueSize};
  std::jthread thread;
};
}  // namespace

EventQueue StartStreamTask(const base::Context& ctx, StreamTask task) {
  auto owned = std::make_unique<TaskState>(ctx);
  TaskState* st = owned.get();
  st->thread = std::jthread([st, task = std::move(task)] {
    task(st->ctx, st->out);
    // Tells the consumer that no more events will come once the task has returned.
    st->out.Close();
  });
  owned.release();
  return EventQueue(&st->out, [st](base::Channel<Event>*) {
    // Cancelling and closing come before the join, which waits for the task to return, and the
    // state is freed only when the thread no longer uses it. Dropping the queue can therefore
    // block, and must not happen on the task's own thread.
    st->ctx.Cancel();
    st->out.Close();
    st->thread.join();
    delete st;
  });
}

}  // namespace pellix::provider

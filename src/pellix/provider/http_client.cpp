/*
 * Hands out the HTTP transports for model calls and runs one streamed exchange at a time, with
 * retries around its start. DoStreamWithRetry calls StreamResponse::Start once per attempt; Start
 * moves the blocking RoundTrip onto a thread and returns as soon as status and headers are known.
 * That thread and the reader meet in Shared: a mutex guards the head, the end flag and the error,
 * while body pieces cross a bounded channel. A reader calls Read until it gives nothing and then
 * asks Err whether the body was whole.
 */
#include "pellix/provider/http_client.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "pellix/provider/wrappers.h"

namespace pellix::provider {

HTTPClient DefaultHTTPClient() {
  // Initialised once, on first use and under the language's own lock, so callers on several
  // threads get the same transport.
  static const HTTPClient shared = http::NewCurlTransport();
  return shared;
}

HTTPClient NewHTTPClient(bool skip_verify) {
  if (!skip_verify) return DefaultHTTPClient();
  std::fputs(
      "warning: TLS certificate verification is off for model requests; "
      "login and token requests still verify\n",
      stderr);
  http::TransportOptions o;
  o.insecure_skip_verify = true;
  return http::NewCurlTransport(std::move(o));
}

HTTPClient TokenHTTPClient() {
  // Its own pool: nothing done to the model requests' transports can reach it.
  static const HTTPClient token = http::NewCurlTransport();
  return token;
}

DecoratedHTTPClient::DecoratedHTTPClient(HTTPClient base) : base_(std::move(base)) {
  // No decorations exist yet, so the base itself is what Get hands out until the first
  // AddDecoration.
  built_ = base_;
}

void DecoratedHTTPClient::AddDecoration(http::Middleware step) {
  std::lock_guard lk(mu_);
  steps_.push_back(std::move(step));
  Rebuild();
}

void DecoratedHTTPClient::SetBase(HTTPClient base) {
  if (!base) return;
  std::lock_guard lk(mu_);
  base_ = std::move(base);
  Rebuild();
}

HTTPClient DecoratedHTTPClient::Get() const {
  std::lock_guard lk(mu_);
  // The pointer is copied under the lock, so a call already using the old transport keeps it alive
  // after SetBase swaps in another.
  return built_;
}

void DecoratedHTTPClient::Rebuild() {
  // Starts again from the bare base, not from built_, or every rebuild would lay the earlier steps
  // on twice. With steps A and B the loop makes A over the base, then B over that.
  HTTPClient t = base_;
  for (const http::Middleware& step : steps_) t = http::Decorate(std::move(t), step);
  built_ = std::move(t);
}

std::shared_ptr<Client> WithHTTPClient(std::shared_ptr<Client> c, HTTPClient h) {
  if (!c || !h) return c;
  if (auto* renamed = dynamic_cast<RenamedClient*>(c.get())) {
    // The swap happens in place, so the result of the recursion can be dropped. Nested renames are
    // peeled off one per call.
    WithHTTPClient(renamed->inner(), std::move(h));
  } else if (auto* holder = dynamic_cast<HTTPClientHolder*>(c.get())) {
    holder->SetHTTPClient(std::move(h));
  }
  return c;
}

// ---- StreamResponse ----

// What the exchange task and the reader share.
struct StreamResponse::Shared {
  explicit Shared(const base::Context& parent) : ctx(base::Context::WithCancel(parent)) {}
  base::Context ctx;  // the exchange's; cancelled by Close
  base::Channel<std::string> chunks{8};
  std::mutex mu;
  std::condition_variable cv;
  bool head = false;  // status and headers are known
  bool done = false;  // the exchange has ended
  int status = 0;
  http::Headers headers;
  std::optional<base::Error> err;  // before the head: no reply; after it: the body broke off
};

StreamResponse::StreamResponse() = default;

StreamResponse::~StreamResponse() { Close(); }

base::Result<std::unique_ptr<StreamResponse>> StreamResponse::Start(const base::Context& ctx,
                                                                    HTTPClient client,
                                                                    http::Request req) {
  std::unique_ptr<StreamResponse> r(new StreamResponse());
  auto sh = std::make_shared<Shared>(ctx);
  r->shared_ = sh;
  // The task holds its own reference to Shared, and the callbacks refer to that copy, which
  // outlives RoundTrip because both live in this lambda.
  r->task_ = std::jthread([sh, client = std::move(client), req = std::move(req)]() mutable {
    req.on_head = [&](int status, const http::Headers& h) {
      std::lock_guard lk(sh->mu);
      sh->status = status;
      sh->headers = h;
      sh->head = true;
      // Wakes Start while the transfer is still running; the body follows through the channel.
      sh->cv.notify_all();
    };
    // A reader that went away cancels the context, which makes this give up and stop the transfer.
    req.on_body = [&](std::string_view chunk) {
      return sh->chunks.Send(std::string(chunk), sh->ctx);
    };
    base::Result<http::Response> res = client->RoundTrip(sh->ctx, req);
    std::optional<std::string> canned_body;
    {
      std::lock_guard lk(sh->mu);
      if (!sh->head && res) {
        // A decorator's own reply: no streaming, the whole body is in the response.
        sh->status = res->status;
        sh->headers = res->headers;
        sh->head = true;
        if (!res->body.empty()) canned_body = std::move(res->body);
      } else if (!res) {
        sh->err = res.error();
      }
    }
    // Sent after mu is released, so no channel operation runs under the lock. On this path Start
    // wakes only once done is set, which works because the empty queue of eight takes the single
    // piece without a reader.
    if (canned_body) sh->chunks.Send(std::move(*canned_body), sh->ctx);
    // Closed only after err is stored: a reader that sees the body end and then calls Err finds
    // the reason already there.
    sh->chunks.Close();
    std::lock_guard lk(sh->mu);
    sh->done = true;
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->mu);
  // Waiting on the head alone would hang when the transport fails before any status arrives; done
  // covers that case.
  sh->cv.wait(lk, [&] { return sh->head || sh->done; });
  if (!sh->head) {
    base::Error e = sh->err.value_or(base::Error("no reply", base::ErrorKind::kIO));
    lk.unlock();
    r->Close();
    return base::Fail(std::move(e));
  }
  // Copied while mu is held, so status() and headers() can later be read without locking.
  r->status_ = sh->status;
  r->headers_ = sh->headers;
  return r;
}

std::unique_ptr<StreamResponse> StreamResponse::Canned(int status, std::string body) {
  std::unique_ptr<StreamResponse> r(new StreamResponse());
  auto sh = std::make_shared<Shared>(base::Context::Background());
  sh->status = status;
  sh->head = sh->done = true;
  // There is no task here: the piece waits in the queue, and closing behind it marks the end of
  // the body.
  if (!body.empty()) sh->chunks.Send(std::move(body));
  sh->chunks.Close();
  r->shared_ = sh;
  r->status_ = status;
  return r;
}

std::optional<std::string> StreamResponse::Read(const base::Context& ctx) {
  if (!shared_) return std::nullopt;
  return shared_->chunks.Receive(ctx);
}

std::optional<base::Error> StreamResponse::Err() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lk(shared_->mu);
  return shared_->err;
}

std::string StreamResponse::ReadUpTo(size_t limit) {
  std::string out;
  while (out.size() < limit) {
    std::optional<std::string> piece = Read(base::Context::Background());
    if (!piece) return out;
    // Only what still fits is taken: with a limit of 4096 and pieces of 3000 and 2000 bytes, the
    // second adds 1096 and the loop ends. A body that ends sooner returns from inside the loop.
    out.append(*piece, 0, limit - out.size());
  }
  Close();
  return out;
}

void StreamResponse::Close() {
  if (!shared_) return;
  // Cancelling must come before the join, since the task may sit in RoundTrip or in a Send on a
  // full queue. After an earlier Close, or for a canned reply, there is no thread to join, so the
  // destructor may call this again.
  shared_->ctx.Cancel();
  shared_->chunks.Close();
  if (task_.joinable()) task_.join();
}

// ---- DoStreamWithRetry ----

bool IsTransientConnectError(const base::Error& err) {
  if (err.Is(base::ErrorKind::kCanceled)) return false;
  // The context's deadline is final; a phase limit of the transport (code "timeout") is a slow
  // connection like any other.
  if (err.Is(base::ErrorKind::kDeadline) && err.FindCode("timeout") == nullptr) return false;
  std::string text = err.Text();
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Searched for as substrings of the lowered text, so each entry has to be lowercase: "Connection
  // Reset by peer" matches "connection reset".
  static constexpr std::array<std::string_view, 15> kMarks = {
      "connection reset", "connection refused", "broken pipe", "unexpected eof", "eof",
      "no such host", "tls handshake", "i/o timeout", "transport failure", "upstream connect error",
      "disconnect/reset before headers",
      // the same conditions as this program's transport words them
      "connect failed", "connection lost", "timeout", "could not resolve"};
  for (std::string_view m : kMarks) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::unique_ptr<StreamResponse>> DoStreamWithRetry(const base::Context& ctx,
                                                                HTTPClient client,
                                                                const RequestBuilder& build,
                                                                RetryDelays delays) {
  constexpr int kAttempts = 3;
  constexpr size_t kTransientBodyBytes = 4096;
  std::optional<base::Error> last_err;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      auto wait = attempt == 2 ? delays.second : delays.third;
      if (ctx.WaitFor(wait)) return base::Fail(*ctx.Err());
    }
    // Start consumes the request by move, so every attempt needs a fresh one.
    base::Result<http::Request> req = build();
    if (!req) return base::Fail(std::move(req).error());
    auto resp = StreamResponse::Start(ctx, client, std::move(*req));
    if (!resp) {
      // A finished context ends the loop even when the error text looks transient, as another
      // attempt would run under the same context.
      if (!IsTransientConnectError(resp.error()) || ctx.Done()) return base::Fail(resp.error());
      last_err = std::move(resp).error();
      continue;
    }
    int status = (*resp)->status();
    if (status == 502 || status == 503 || status == 504) {
      std::string body = (*resp)->ReadUpTo(kTransientBodyBytes);
      (*resp)->Close();
      if (attempt < kAttempts) continue;
      return StreamResponse::Canned(status, std::move(body));
    }
    return resp;
  }
  // Reached only when the third attempt failed in the transport, because a third 502, 503 or 504
  // returns above; last_err is therefore set.
  return base::Fail(std::move(*last_err));
}

}  // namespace pellix::provider

// The API client's handling of a reply, from a transport that answers with the input: the first
// byte picks the status, the second whether the body streams in chunks (and how large) and which
// result the caller decodes into; the rest is the body. No network is involved.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "core/api_client.h"
#include "core/sleeper.h"
#include "fuzz_support.h"

namespace base = talmo::base;
namespace core = talmo::core;
namespace http = talmo::base::http;

namespace {

// The body is held as a view of the fuzzer's input, so the transport must not be used after that
// input is gone.
class CannedTransport : public http::Transport {
 public:
  CannedTransport(int status, size_t chunk, std::string_view body) : status_(status), chunk_(chunk), body_(body) {}
  base::Result<http::Response> RoundTrip(const base::Context&, const http::Request& req) override {
    http::Response resp;
    resp.status = status_;
    // A chunk size of 0, or a request without a body callback, gets the whole body in the
    // response. Otherwise the body goes only through the callback and resp.body stays empty.
    if (chunk_ == 0 || !req.on_body) {
      resp.body = std::string(body_);
      return resp;
    }
    if (req.on_head) req.on_head(status_, resp.headers);
    // Ten bytes with a chunk size of 4 arrive as 4, 4 and 2. An empty body makes no callback at
    // all.
    for (size_t at = 0; at < body_.size(); at += chunk_) {
      if (!req.on_body(body_.substr(at, chunk_))) return base::Fail(base::Error("aborted", base::ErrorKind::kIO));
    }
    return resp;
  }

 private:
  int status_;
  size_t chunk_;
  std::string_view body_;
};

class NoSleep : public core::Sleeper {
 public:
  // Returning true at once reports a completed wait, so a retry costs the fuzzer no time.
  bool Sleep(const base::Context&, std::chrono::nanoseconds) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr int kStatus[] = {200, 201, 204, 299, 301, 400, 404, 429, 500, 503, 0, 999};
  static FILE* null = std::fopen("/dev/null", "w");
  if (size < 2) return 0;
  // The modulo keeps the index inside the 12 statuses: a first byte of 13 picks entry 1, which is
  // 201.
  const int status = kStatus[data[0] % std::size(kStatus)];
  // The low four bits give the chunk size and the high four the sink. A byte of 0x35 means chunks
  // of 5 and sink 3, whose low bit sets the 64-byte response limit and whose remaining bits, 1,
  // select the numbers map.
  const size_t chunk = data[1] & 0x0f;
  const int sink = data[1] >> 4;
  const std::string_view body = talmo::fuzz::Text(data + 2, size - 2);

  auto logger = std::make_shared<base::log::Logger>(null, base::log::Level::kDebug);
  auto client = core::NewAPIClient(
      "http://127.0.0.1:9", {core::WithTransport(std::make_shared<CannedTransport>(status, chunk, body)),
                             core::WithRetries(1), core::WithSleeper(std::make_shared<NoSleep>()),
                             core::WithLogger(logger), core::WithMaxResponseBytes(sink & 1 ? 64 : 0)});
  const auto ctx = base::Context::Background();
  base::json::Value any;
  std::map<std::string, std::optional<int64_t>> numbers;
  std::vector<std::map<std::string, std::string>> rows;
  // The shifted value runs from 0 to 7, so 3 to 7 all take the default, which passes no result to
  // decode into.
  switch (sink >> 1) {
    case 0: (void)client->Get(ctx, "/v1/any", core::Into(any)); break;
    case 1: (void)client->Get(ctx, "/v1/numbers", core::Into(numbers)); break;
    case 2: (void)client->Post(ctx, "/v1/rows", core::JSONBody(base::json::Value::object()), core::Into(rows)); break;
    default: (void)client->Get(ctx, "/v1/none"); break;
  }
  return 0;
}

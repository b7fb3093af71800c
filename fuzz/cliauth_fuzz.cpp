// The device login's server answers: the authorization, the status answers and the error
// bodies as records (decoded, written and read again to a fixed point), and whole exchanges
// through an in-process transport that answers with the input, so the size cap, the web-page
// detection and the refused-answer detail run on it too. No message may name the device code
// unless the server's own words carry it.
#include <memory>
#include <string>

#include "base/json_mapping.h"
#include "cliauth/client.h"
#include "fuzz_support.h"
#include "mapped_fixed_point.h"

namespace json = talmo::base::json;
namespace cliauth = talmo::cliauth;
namespace http = talmo::base::http;
using talmo::base::Context;
using talmo::base::Result;

namespace {

constexpr std::string_view kDeviceCode = "fz-device-code-7Q";

class Answer : public http::Transport {
 public:
  Answer(int status, std::string type, std::string body) : status_(status), type_(std::move(type)), body_(std::move(body)) {}
  Result<http::Response> RoundTrip(const Context&, const http::Request&) override {
    http::Response r;
    r.status = status_;
    r.headers.Set("Content-Type", type_);
    r.body = body_;
    return r;
  }

 private:
  int status_;
  std::string type_;
  std::string body_;
};

class NoWait : public talmo::core::Sleeper {
 public:
  explicit NoWait(talmo::base::FakeClock& c) : clock_(c) {}
  bool Sleep(const Context&, std::chrono::nanoseconds d) override {
    clock_.Advance(d);
    return true;
  }

 private:
  talmo::base::FakeClock& clock_;
};

void Exchange(uint8_t status_pick, uint8_t type_pick, std::string_view body) {
  static constexpr int kStatuses[] = {200, 201, 204, 400, 403, 404, 429, 500};
  static constexpr const char* kTypes[] = {"application/json", "text/html; charset=utf-8", "text/plain", ""};
  talmo::base::FakeClock clock{talmo::base::SysTime{}};
  cliauth::Options o;
  o.transport = std::make_shared<Answer>(kStatuses[status_pick % 8], kTypes[type_pick % 4], std::string(body));
  o.clock = &clock;
  o.sleeper = std::make_shared<NoWait>(clock);
  auto client = cliauth::New("http://127.0.0.1:9", o);
  if (!client) talmo::fuzz::Fail(__FILE__, __LINE__, "a fixed server URL was refused");
  const bool echoes = body.find(kDeviceCode) != std::string_view::npos;

  (void)client->Initiate(Context::Background());
  cliauth::DeviceAuthorization auth;
  auth.DeviceCode = std::string(kDeviceCode);
  auth.VerificationURIComplete = "http://127.0.0.1:9/device";
  auth.Interval = 1 + type_pick % 3;
  auth.ExpiresIn = 6;
  auto jwt = client->Poll(Context::Background(), auth);
  if (!jwt && !echoes && jwt.error().Text().find(kDeviceCode) != std::string::npos) {
    talmo::fuzz::Fail(__FILE__, __LINE__, "a poll failure shows the device code", jwt.error().Text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 3, size - 3);
  switch (data[0] % 4) {
    case 0: talmo::fuzz::MappedFixedPoint<cliauth::DeviceAuthorization>(text); break;
    case 1: talmo::fuzz::MappedFixedPoint<cliauth::StatusResponse>(text); break;
    case 2: (void)json::Decode<cliauth::ErrorResponse>(text); break;
    default: Exchange(data[1], data[2], text); break;
  }
  return 0;
}

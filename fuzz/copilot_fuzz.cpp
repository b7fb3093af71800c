// The Copilot token exchange's reply: the token, its expiry and the API host the token names,
// which must never be outside the Copilot domain (host names compare without case).
#include <chrono>
#include <string>

#include "base/text.h"
#include "base/url.h"
#include "fuzz_support.h"
#include "pellix/provider/copilot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::provider;
  const std::string_view body = talmo::fuzz::Text(data, size);
  const CopilotEndpoints ep{.copilot_api = "https://api.default.example.test",
                            .copilot_domain = "example.test"};
  const talmo::base::SysTime now = talmo::base::SysTime{} + std::chrono::seconds(1'800'000'000);
  auto tok = ParseCopilotTokenReply(body, now, ep);
  if (tok) {
    TALMO_FUZZ_CHECK(!tok->value.empty(), body);
    TALMO_FUZZ_CHECK(tok->expires_at <= now + std::chrono::minutes(25) ||
                         tok->expires_at > now,
                     body);
    auto u = talmo::base::url::Parse(tok->base_url);
    TALMO_FUZZ_CHECK(u.has_value(), tok->base_url);
    const std::string host = talmo::base::text::ToLower(u->Hostname());
    TALMO_FUZZ_CHECK(host == "api.default.example.test" || host.ends_with(".example.test"),
                     tok->base_url);
  }
  // The proxy field alone, the token being the whole input.
  const std::string direct = ParseCopilotProxyEndpoint(body, "example.test");
  if (!direct.empty()) {
    auto u = talmo::base::url::Parse(direct);
    TALMO_FUZZ_CHECK(
        u.has_value() && talmo::base::text::ToLower(u->Hostname()).ends_with(".example.test"),
        direct);
  }
  return 0;
}

// The harness's credential file and the login replies of token and device-code endpoints. The
// first byte picks the entry. A credential file that loads is written and read again to a fixed
// point, and a setter on it keeps what it held; a token reply judged a success always carries an
// access token, and no error ever quotes a token.
#include <string>

#include "base/fs.h"
#include "fuzz_support.h"
#include "pellix/provider/auth/device.h"
#include "pellix/provider/auth/oauth.h"
#include "pellix/provider/auth/store.h"

namespace auth = pellix::provider::auth;
namespace base = talmo::base;

namespace {

const base::SysTime kNow{std::chrono::seconds(1'800'000'000)};


int StatusOf(uint8_t b) {
  static constexpr int kStatuses[] = {200, 201, 204, 301, 400, 401, 403, 404, 429, 500, 502};
  return kStatuses[b % std::size(kStatuses)];
}

// An error about a reply never quotes the reply's access token; it may show the reply's own
// error fields, so a token the fuzzer copied into those is not a finding.
void CheckNoToken(const base::Error& e, const std::string& token, const std::string& error,
                  const std::string& description) {
  const std::string text = e.Text();
  if (token.size() < 4 || text.find(token) == std::string::npos) return;
  TALMO_FUZZ_CHECK(error.find(token) != std::string::npos || description.find(token) != std::string::npos, text, token);
}

void CredentialFile(std::string_view text) {
  talmo::fuzz::FixedPoint(
      text, [](std::string_view t) { return auth::DecodeCredentials(t); },
      [](const auth::Credentials& c) { return base::Result<std::string>(auth::EncodeCredentials(c)); });
  talmo::fuzz::ClearScratch();
  const auto path = talmo::fuzz::ScratchDir() / "auth.json";
  if (!base::fs::WriteFile(path, text, 0600)) return;
  auth::Store store(path);
  auto before = store.Load();
  if (!before) {
    // A damaged file is never replaced by a setter.
    TALMO_FUZZ_CHECK(!store.SetAPIKey("groq", "k"));
    auto still = base::fs::ReadFile(path);
    TALMO_FUZZ_CHECK(still && *still == text, text, still ? *still : "");
    return;
  }
  TALMO_FUZZ_CHECK(store.SetAPIKey("fuzz-provider", "k").has_value());
  auto after = store.Load();
  TALMO_FUZZ_CHECK(after.has_value(), text);
  TALMO_FUZZ_CHECK(after->Method("fuzz-provider") == "apikey", text);
  for (const char* id : {"anthropic", "openai", "kimi", "google", "deepseek", "github-copilot"}) {
    TALMO_FUZZ_CHECK(after->Method(id) == before->Method(id), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  talmo::fuzz::QuietLogs();
  const int status = StatusOf(data[1]);
  const std::string_view text = talmo::fuzz::Text(data + 2, size - 2);
  auth::Settings settings;
  switch (data[0] % 7) {
    case 0: CredentialFile(text); break;
    case 1: {
      auto t = auth::TokenFromReply(status, text, "client", kNow);
      if (t) {
        TALMO_FUZZ_CHECK(!t->AccessToken.empty(), text);
      } else if (auto r = auth::ParseTokenReply(text)) {
        const auto a = auth::ParseGitHubTokenAnswer(text);  // the same error fields
        CheckNoToken(t.error(), r->access_token, a.error, a.error_description);
      }
      break;
    }
    case 2: {
      auto p = auth::JudgeGitHubTokenAnswer(status, text, std::chrono::seconds(5), settings);
      if (p && p->token) TALMO_FUZZ_CHECK(!p->token->AccessToken.empty(), text);
      if (!p) {
        const auto a = auth::ParseGitHubTokenAnswer(text);
        CheckNoToken(p.error(), a.access_token, a.error, a.error_description);
      }
      break;
    }
    case 3: {
      auto p = auth::JudgeKimiTokenAnswer(status, text, kNow, settings);
      if (p && p->token) {
        TALMO_FUZZ_CHECK(!p->token->AccessToken.empty() && p->token->Expiry.has_value(), text);
        TALMO_FUZZ_CHECK(p->token->Expiry->time >= kNow, text);
      }
      if (!p) {
        const auto a = auth::ParseKimiTokenAnswer(text);
        CheckNoToken(p.error(), a.access_token, a.error, a.error_description);
      }
      break;
    }
    case 4:
      if (auto a = auth::ParseGitHubCopilotDeviceAuthorization(text)) TALMO_FUZZ_CHECK(a->Interval > 0, text);
      break;
    case 5:
      if (auto a = auth::ParseKimiDeviceAuthorization(text)) TALMO_FUZZ_CHECK(a->Interval > 0, text);
      break;
    default: (void)auth::ExtractOpenAIAccountID(text); break;
  }
  return 0;
}

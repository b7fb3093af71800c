// Device-code logins (OAuth device-authorization grant) of GitHub Copilot and Kimi: one request
// for the codes, then a poll of the token endpoint until the user approved, refused, the codes
// expired or the caller cancelled. Also the location of Google's application-default
// credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pellix/provider/auth/settings.h"
#include "pellix/provider/auth/store.h"

namespace pellix::provider::auth {

struct GitHubCopilotDeviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;  // 5 when the answer gives 0 or less
};

struct KimiDeviceAuthorization {
  std::string UserCode;
  std::string DeviceCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;  // the page the harness opens
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;  // 5 when the answer gives 0 or less
};

// What a device login runs on: its endpoints, its clock, and how it waits between polls.
struct DeviceLoginEnv {
  const Settings* settings = &DefaultSettings();
  base::Clock* clock = &base::RealClock();
  // Waits `d` or until `ctx` is done, returning the context's error then. Empty: a real wait.
  std::function<base::Result<void>(const base::Context& ctx, std::chrono::nanoseconds d)> wait;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // per request
};

// One poll's outcome: a token, or the wait before the next poll.
struct DevicePoll {
  std::optional<OAuthToken> token;
  std::chrono::seconds wait{0};
};

base::Result<GitHubCopilotDeviceAuthorization> RequestGitHubCopilotDeviceAuthorization(
    const base::Context& ctx, const DeviceLoginEnv& env = {});
// Polls until a token, a final error, the deadline of `expires_in` (when above 0) or
// cancellation. Only the device code, expires_in and interval steer it.
base::Result<OAuthToken> PollGitHubCopilotDeviceToken(const base::Context& ctx, std::string_view device_code,
                                                      std::string_view user_code,
                                                      std::string_view verification_uri, int64_t expires_in,
                                                      int64_t interval, const DeviceLoginEnv& env = {});
base::Result<DevicePoll> pollGitHubCopilotDeviceTokenOnce(const base::Context& ctx, std::string_view device_code,
                                                          std::chrono::seconds interval,
                                                          const DeviceLoginEnv& env = {});

base::Result<KimiDeviceAuthorization> RequestKimiDeviceAuthorization(const base::Context& ctx,
                                                                     const DeviceLoginEnv& env = {});
// Polls every 5 s until a token, a final error ("access_denied" and "expired_token" are final),
// the codes' lifetime (`ExpiresIn`, when above 0) or cancellation.
base::Result<OAuthToken> PollKimiDeviceToken(const base::Context& ctx, const KimiDeviceAuthorization& auth,
                                             const DeviceLoginEnv& env = {});
base::Result<DevicePoll> pollKimiDeviceTokenOnce(const base::Context& ctx, std::string_view device_code,
                                                 const DeviceLoginEnv& env = {});

// The token answers the polls read (a body that is not JSON reads as empty).
struct GitHubTokenAnswer {
  std::string access_token;
  std::string token_type;
  std::string scope;
  std::string error;
  std::string error_description;
};
struct KimiTokenAnswer {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  double expires_in = 0;
  std::string scope;
  std::string error;
  std::string error_description;
};
GitHubTokenAnswer ParseGitHubTokenAnswer(std::string_view body);
KimiTokenAnswer ParseKimiTokenAnswer(std::string_view body);
base::Result<GitHubCopilotDeviceAuthorization> ParseGitHubCopilotDeviceAuthorization(std::string_view body);
base::Result<KimiDeviceAuthorization> ParseKimiDeviceAuthorization(std::string_view body);

// How one poll answer (status and body as received) is judged.
base::Result<DevicePoll> JudgeGitHubTokenAnswer(int status, std::string_view body, std::chrono::seconds interval,
                                                const Settings& s);
// `answered`: when the answer came, the start of the token's lifetime.
base::Result<DevicePoll> JudgeKimiTokenAnswer(int status, std::string_view body, base::SysTime answered,
                                              const Settings& s);

// "<user config dir>/gcloud/application_default_credentials.json"; the file need not exist.
base::Result<std::filesystem::path> GoogleApplicationDefaultCredentialsPath();

}  // namespace pellix::provider::auth

/*
 * Logs in with the OAuth device flow for GitHub Copilot and Kimi. For each, a request function
 * fetches the device authorization; the caller then hands its code to a poll function, which asks
 * for the token until it gets one, an error ends the login, the codes expire or the context ends.
 * Each poll makes one POST and leaves the reading of the reply to a Judge function, which returns
 * a token, a wait before the next try, or a failure. Settings, clock, timeout and an optional
 * replacement for waiting come in through DeviceLoginEnv. The last function only builds the path
 * of Google's credentials file.
 */
#include "pellix/provider/auth/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/fs.h"
#include "base/term_sanitize.h"
#include "pellix/provider/auth/oauth.h"
#include "pellix/provider/auth/post.h"

namespace pellix::provider::auth {

namespace {

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kGitHubUserAgent = "GitHubCopilotChat/0.35.0";
constexpr std::string_view kKimiUserAgent = "pellix";
// Used when the GitHub authorization names no positive interval.
constexpr auto kDefaultInterval = std::chrono::seconds(5);
// Kimi polls keep this fixed pause; its Judge function takes no interval.
constexpr auto kKimiWait = std::chrono::seconds(5);

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Text of nothing but whitespace has to leave here, since substr with npos as its start would
  // throw.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A server's words inside a login error: on its one line, every control written out.
std::string Shown(std::string_view s) { return base::term::ShowTerminalControls(s); }

// Sends one form-encoded POST. The timeout from env bounds this single request, not the login as a
// whole, which the poll loops limit by their deadline.
base::Result<PostReply> PostForm(const base::Context& ctx, const DeviceLoginEnv& env, const std::string& url,
                                 const std::map<std::string, std::string>& form, std::string_view agent) {
  PostRequest req;
  req.url = url;
  req.body = EncodeForm(form);
  req.content_type = std::string(kFormType);
  req.user_agent = std::string(agent);
  req.timeout = env.timeout;
  return Post(ctx, req);
}

// Pauses between polls. A wait function in env replaces the real pause, so a caller can run the
// loops without time passing. Otherwise WaitFor returns true when the context ended first, and its
// error is passed on to end the login.
base::Result<void> Wait(const base::Context& ctx, const DeviceLoginEnv& env, std::chrono::nanoseconds d) {
  if (env.wait) return env.wait(ctx, d);
  if (ctx.WaitFor(d)) return base::Fail(*ctx.Err());
  return {};
}

// A deadline `expires_in` seconds from now, or none for 0 or less.
std::optional<base::SysTime> DeadlineOf(const DeviceLoginEnv& env, int64_t expires_in) {
  if (expires_in <= 0) return std::nullopt;
  // Measured on the env's clock, the same one the poll loops compare against.
  return AddSeconds(env.clock->Now(), expires_in);
}

}  // namespace

base::Result<DevicePoll> JudgeGitHubTokenAnswer(int status, std::string_view body, std::chrono::seconds interval,
                                                const Settings& s) {
  const GitHubTokenAnswer a = ParseGitHubTokenAnswer(body);
  // Status 200 alone proves nothing: GitHub also answers 200 with an error member while the user
  // has not yet approved, so the token itself must be present.
  if (status == 200 && !a.access_token.empty()) {
    OAuthToken t;
    t.AccessToken = a.access_token;
    t.TokenType = a.token_type;
    t.Scope = a.scope;
    t.ClientID = s.github_client_id;
    return DevicePoll{t, interval};
  }
  if (a.error == "authorization_pending" || status == 400) return DevicePoll{std::nullopt, interval};
  // The longer interval is returned, and the poll loop keeps it for later rounds: starting from 5
  // seconds, one slow_down makes it 10 and a second makes it 15.
  if (a.error == "slow_down") return DevicePoll{std::nullopt, interval + std::chrono::seconds(5)};
  if (!a.error.empty()) {
    // Error code and description are the server's text, so both go through Shown before they can
    // reach a terminal.
    return base::Fail(fmt::format("github copilot token poll: {}: {}", Shown(a.error), Shown(a.error_description)));
  }
  // Token replies are never quoted (see the Kimi poll).
  return base::Fail(fmt::format("github copilot token poll http {}", status));
}

base::Result<DevicePoll> JudgeKimiTokenAnswer(int status, std::string_view body, base::SysTime answered,
                                              const Settings& s) {
  const KimiTokenAnswer a = ParseKimiTokenAnswer(body);
  // As with GitHub, only a 200 that carries a token ends the login with success. This reply also
  // brings a refresh token and a lifetime, from which the expiry is worked out.
  if (status == 200 && !a.access_token.empty()) {
    OAuthToken t;
    t.AccessToken = a.access_token;
    t.RefreshToken = a.refresh_token;
    t.TokenType = a.token_type;
    t.Scope = a.scope;
    t.ClientID = s.kimi_client_id;
    // Whole seconds, the fraction dropped; a missing lifetime makes the token expired at once.
    const double secs = std::isfinite(a.expires_in) ? std::clamp(std::floor(a.expires_in), 0.0, 1e12) : 0.0;
    // Counted from the time the reply was received: a lifetime of 899.7 adds 899 seconds, a
    // negative or non-finite one adds none. The upper clamp keeps the cast to int64_t within
    // range.
    t.Expiry = base::ZonedTime{AddSeconds(answered, static_cast<int64_t>(secs)), 0};
    return DevicePoll{t, kKimiWait};
  }
  // A refusal or expired codes end the login, whatever the status: polling on could never
  // succeed.
  if (a.error == "access_denied" || a.error == "expired_token") {
    return base::Fail(fmt::format("kimi token poll: {}: {}", Shown(a.error), Shown(a.error_description)));
  }
  // Has to come after the test for refused and expired codes: those may arrive with status 400
  // too, and this line would keep polling on them.
  if (a.error == "authorization_pending" || a.error == "slow_down" || status == 400) {
    return DevicePoll{std::nullopt, kKimiWait};
  }
  if (!a.error.empty()) {
    return base::Fail(fmt::format("kimi token poll: {}: {}", Shown(a.error), Shown(a.error_description)));
  }
  // Token replies are never quoted: one with a token under an unexpected status would put the
  // token into an error message.
  return base::Fail(fmt::format("kimi token poll http {}", status));
}

base::Result<GitHubCopilotDeviceAuthorization> RequestGitHubCopilotDeviceAuthorization(const base::Context& ctx,
                                                                                       const DeviceLoginEnv& env) {
  // The env must carry settings; the pointer is dereferenced without a test here and in the other
  // functions that send requests.
  const Settings& s = *env.settings;
  auto reply = PostForm(ctx, env, s.github_device_code_url, {{"client_id", s.github_client_id}, {"scope", "read:user"}},
                        kGitHubUserAgent);
  if (!reply) return base::Fail(base::Wrap("github copilot device authorization", std::move(reply).error()));
  if (reply->status < 200 || reply->status > 299) {
    // This reply is quoted in the error, trimmed and with controls written out, unlike a token
    // reply, of which only the status or the error members are shown.
    return base::Fail(fmt::format("github copilot device authorization http {}: {}", reply->status, Shown(Trim(reply->body))));
  }
  auto a = ParseGitHubCopilotDeviceAuthorization(reply->body);
  if (!a) return base::Fail(base::Wrap("parse github copilot device authorization", std::move(a).error()));
  return a;
}

// Makes one attempt and does not wait. A failed POST comes back as an error and not as "pending",
// so a network failure ends the login in the loop that calls this.
base::Result<DevicePoll> pollGitHubCopilotDeviceTokenOnce(const base::Context& ctx, std::string_view device_code,
                                                          std::chrono::seconds interval, const DeviceLoginEnv& env) {
  const Settings& s = *env.settings;
  auto reply = PostForm(ctx, env, s.github_access_token_url,
                        {{"client_id", s.github_client_id},
                         {"device_code", std::string(device_code)},
                         {"grant_type", std::string(kDeviceGrant)}},
                        kGitHubUserAgent);
  if (!reply) return base::Fail(base::Wrap("github copilot token poll", std::move(reply).error()));
  return JudgeGitHubTokenAnswer(reply->status, reply->body, interval, s);
}

base::Result<OAuthToken> PollGitHubCopilotDeviceToken(const base::Context& ctx, std::string_view device_code,
                                                      std::string_view /*user_code*/,
                                                      std::string_view /*verification_uri*/, int64_t expires_in,
                                                      int64_t interval, const DeviceLoginEnv& env) {
  // Fixed once before the first poll, so the time spent on requests and waits counts against the
  // codes' lifetime. The interval below falls back to 5 seconds for 0 or less and is capped at an
  // hour: 86400 becomes 3600.
  const std::optional<base::SysTime> deadline = DeadlineOf(env, expires_in);
  // A server's interval is bounded as its lifetime is, so the waits cannot overflow.
  std::chrono::seconds wait = interval > 0 ? std::chrono::seconds(std::min<int64_t>(interval, 3600)) : kDefaultInterval;
  for (;;) {
    // Tested before each poll, while the wait is not shortened to fit. With 12 seconds of lifetime
    // and a 5-second interval, polls go out at about 0, 5 and 10 seconds, and the expiry is
    // reported at about 15.
    if (deadline && env.clock->Now() > *deadline) return base::Fail("github copilot device login expired");
    auto poll = pollGitHubCopilotDeviceTokenOnce(ctx, device_code, wait, env);
    if (!poll) return base::Fail(std::move(poll).error());
    if (poll->token) return std::move(*poll->token);
    // Takes over the interval the answer settled on, so that a slow_down lasts beyond this one
    // wait.
    wait = poll->wait;
    TALMO_TRY(Wait(ctx, env, wait));
  }
}

base::Result<KimiDeviceAuthorization> RequestKimiDeviceAuthorization(const base::Context& ctx,
                                                                     const DeviceLoginEnv& env) {
  const Settings& s = *env.settings;
  auto reply = PostForm(ctx, env, s.kimi_device_authorization_url, {{"client_id", s.kimi_client_id}}, kKimiUserAgent);
  if (!reply) return base::Fail(base::Wrap("kimi device authorization", std::move(reply).error()));
  if (reply->status < 200 || reply->status > 299) {
    return base::Fail(fmt::format("kimi device authorization http {}: {}", reply->status, Shown(Trim(reply->body))));
  }
  auto a = ParseKimiDeviceAuthorization(reply->body);
  if (!a) return base::Fail(base::Wrap("parse kimi device authorization", std::move(a).error()));
  return a;
}

base::Result<DevicePoll> pollKimiDeviceTokenOnce(const base::Context& ctx, std::string_view device_code,
                                                 const DeviceLoginEnv& env) {
  const Settings& s = *env.settings;
  auto reply = PostForm(ctx, env, s.kimi_token_url,
                        {{"client_id", s.kimi_client_id},
                         {"device_code", std::string(device_code)},
                         {"grant_type", std::string(kDeviceGrant)}},
                        kKimiUserAgent);
  if (!reply) return base::Fail(base::Wrap("kimi token poll", std::move(reply).error()));
  // The clock is read after the reply is in, so the token's lifetime does not start before the
  // server answered.
  return JudgeKimiTokenAnswer(reply->status, reply->body, env.clock->Now(), s);
}

// Same loop as for GitHub, but the pause comes from each poll's result, and only the device code
// and the lifetime are taken from the authorization.
base::Result<OAuthToken> PollKimiDeviceToken(const base::Context& ctx, const KimiDeviceAuthorization& auth,
                                             const DeviceLoginEnv& env) {
  // The codes' lifetime bounds the poll, so a login nobody approves does not poll forever.
  const std::optional<base::SysTime> deadline = DeadlineOf(env, auth.ExpiresIn);
  for (;;) {
    if (deadline && env.clock->Now() > *deadline) return base::Fail("kimi device login expired");
    auto poll = pollKimiDeviceTokenOnce(ctx, auth.DeviceCode, env);
    if (!poll) return base::Fail(std::move(poll).error());
    if (poll->token) return std::move(*poll->token);
    TALMO_TRY(Wait(ctx, env, poll->wait));
  }
}

// Joins the path onto the user's configuration directory and does not check that the file exists.
// It fails only when that directory cannot be determined.
base::Result<std::filesystem::path> GoogleApplicationDefaultCredentialsPath() {
  auto dir = talmo::base::fs::UserConfigDir();
  if (!dir) return base::Fail(std::move(dir).error());
  return *dir / "gcloud" / "application_default_credentials.json";
}

}  // namespace pellix::provider::auth

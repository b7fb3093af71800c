#include "support/offline_cli.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "support/coding_clis.h"

namespace talmo::testsupport {

namespace fs = std::filesystem;
namespace json = base::json;
using json::Value;

namespace {

base::Result<void> Write(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail("create " + path.parent_path().string() + ": " + ec.message());
  return base::fs::WriteFile(path, content, 0600);
}

std::string Toml(const std::string& s) { return json::Marshal(Value(s)); }

std::string Version(std::string_view name) {
  for (const auto& c : PinnedCodingClis()) {
    if (c.name == name) return std::string(c.version);
  }
  return "";
}

}  // namespace

base::Result<OfflineCli> SetUpOfflineCli(std::string_view name, const fs::path& exe, const fs::path& home,
                                         const fs::path& repo, const std::string& model_url) {
  OfflineCli cli;
  cli.name = std::string(name);
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<std::string> flags;
  if (name == "claude") {
    const std::string key = "sk-ant-api03-talmo-test-000000000000000000000000000000000000000000000000-AAAAAAAA";
    const std::string user(64, '1');
    // Onboarding done, this key approved, the repository trusted, the one-time offer of the
    // release's "auto" mode seen; manual mode, since in auto mode it runs commands without asking.
    Value projects = Value::object();
    projects[repo.string()] = Value{{"hasTrustDialogAccepted", true},
                                    {"hasCompletedProjectOnboarding", true},
                                    {"allowedTools", Value::array()}};
    Value state{{"hasCompletedOnboarding", true},
                {"hasSeenAutoDefaultNudge", true},
                {"theme", "dark"},
                {"autoUpdates", false},
                {"userID", user},
                {"lowerAutoWindowAskedOf", Value::array({Value(user)})},
                {"hasResetAutoModeOptInForDefaultOffer", true},
                {"officialMarketplaceAutoInstallAttempted", true},
                {"lastReleaseNotesSeen", Version(name)},
                {"numStartups", 5},
                {"customApiKeyResponses",
                 Value{{"approved", Value::array({Value(key.substr(key.size() - 20))})}, {"rejected", Value::array()}}},
                {"projects", std::move(projects)}};
    if (auto r = Write(home / ".claude.json", json::Marshal(state)); !r) return base::Fail(r.error());
    if (auto r = Write(home / ".claude" / "settings.json",
                       R"({"autoUpdates": false, "permissions": {"defaultMode": "default"}})");
        !r) {
      return base::Fail(r.error());
    }
    env.insert(env.end(), {"ANTHROPIC_API_KEY=" + key, "ANTHROPIC_BASE_URL=" + model_url,
                           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1", "DISABLE_UPDATES=1",
                           "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1",
                           "CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL=1"});
    flags = {"--permission-mode", "default"};
    cli.ready = "for shortcuts";
    cli.question = "Do you want to proceed?";
    cli.refusedReport = "doesn't want to proceed";
  } else if (name == "codex") {
    // "on-request" with a read-only sandbox asks before any command it would run outside it.
    const std::string config =
        "model = \"fake-model\"\n"
        "model_provider = \"fake\"\n"
        "approval_policy = \"on-request\"\n"
        "sandbox_mode = \"read-only\"\n"
        "check_for_update_on_startup = false\n\n"
        "[model_providers.fake]\n"
        "name = \"fake\"\n"
        "base_url = " + Toml(model_url + "/v1") + "\n"
        "wire_api = \"responses\"\n"
        "env_key = \"FAKE_API_KEY\"\n"
        "request_max_retries = 0\n"
        "stream_max_retries = 0\n\n"
        "[projects." + Toml(repo.string()) + "]\n"
        "trust_level = \"trusted\"\n\n"
        "[analytics]\n"
        "enabled = false\n\n"
        "[notice]\n"
        "hide_full_access_warning = true\n"
        "hide_world_writable_warning = true\n"
        "hide_rate_limit_model_nudge = true\n";
    if (auto r = Write(home / ".codex" / "config.toml", config); !r) return base::Fail(r.error());
    env.insert(env.end(), {"CODEX_HOME=" + (home / ".codex").string(), "FAKE_API_KEY=sk-test"});
    // Without it the CLI leaves a server of its own running in the background.
    flags = {"--no-daemon"};
    cli.ready = "for shortcuts";
    cli.question = "Would you like to run the following command?";
    cli.refusedReport = "aborted by user";
  } else if (name == "opencode") {
    Value provider{{"npm", "@ai-sdk/anthropic"},
                   {"name", "Fake"},
                   {"options", Value{{"baseURL", model_url + "/v1"}, {"apiKey", "sk-test"}}},
                   {"models", Value{{"fake-model", Value{{"name", "Fake Model"},
                                                         {"limit", Value{{"context", 200000}, {"output", 8192}}},
                                                         {"tool_call", true}}}}}};
    Value config{{"model", "fake/fake-model"},
                 {"small_model", "fake/fake-model"},
                 {"autoupdate", false},
                 {"share", "disabled"},
                 {"permission", Value{{"bash", "ask"}, {"edit", "ask"}}},
                 {"provider", Value{{"fake", std::move(provider)}}}};
    if (auto r = Write(home / ".config" / "opencode" / "opencode.json", json::Marshal(config)); !r) {
      return base::Fail(r.error());
    }
    env.insert(env.end(), {"XDG_CONFIG_HOME=" + (home / ".config").string(),
                           "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                           "XDG_CACHE_HOME=" + (home / ".cache").string(),
                           "XDG_STATE_HOME=" + (home / ".local" / "state").string(), "OPENCODE_DISABLE_MODELS_FETCH=1",
                           "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
                           "OPENCODE_DISABLE_CLAUDE_CODE=1", "OPENCODE_DISABLE_DEFAULT_PLUGINS=1"});
    cli.ready = "ctrl+p commands";
    cli.question = "Permission required";
    cli.refusedReport = "rejected permission";
  } else {
    return base::Fail("no offline set-up for the CLI " + base::text::Quote(name));
  }

  std::string script = "#!/bin/sh\nexec env -i \"TERM=${TERM:-xterm-256color}\"";
  for (const auto& e : env) script += " " + base::text::ShellQuote(e);
  script += " " + base::text::ShellQuote(exe.string());
  for (const auto& f : flags) script += " " + base::text::ShellQuote(f);
  script += " \"$@\"\n";
  cli.script = std::move(script);
  return cli;
}

}  // namespace talmo::testsupport

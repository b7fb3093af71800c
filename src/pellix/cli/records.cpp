// The JSON forms of the harness command line: config.json and the Kimi command-line tool's
// credential file, each mapped once for writing and lenient reading.
#include "base/json_mapping.h"
#include "pellix/cli/config.h"
#include "pellix/cli/credentials.h"

namespace pellix::cli {

namespace json = talmo::base::json;

// The member names here and below are the keys in the files: renaming one makes values already
// saved under the old key unreadable.
template <class IO>
void mapping(IO& io, QuickModelShortcut& s) {
  io.record("agent.QuickModelShortcut");
  io.member("provider", s.Provider);
  io.member("model", s.Model);
}

// Provider, model, reasoning and theme carry no omit_empty, so they are written even when empty.
template <class IO>
void mapping(IO& io, Config& c) {
  io.record("agent.Config");
  io.member("provider", c.Provider);
  io.member("model", c.Model);
  io.member("reasoning", c.Reasoning);
  io.member("temperature", c.Temperature, json::omit_empty);
  io.member("theme", c.Theme);
  io.member("tool_render", c.ToolRender, json::omit_empty);
  io.member("compact_input", c.CompactInput, json::omit_empty);
  io.member("quick_model_shortcuts", c.QuickModelShortcuts, json::omit_empty);
  io.member("inline_images_enabled", c.InlineImagesEnabled, json::omit_empty);
  io.member("auto_swarm_enabled", c.AutoSwarmEnabled, json::omit_empty);
  io.member("jail_by_default", c.JailByDefault, json::omit_empty);
  io.member("recursive_file_suggest", c.RecursiveFileSuggest, json::omit_empty);
  io.member("respect_gitignore", c.RespectGitignore, json::omit_empty);
  io.member("compact_mode", c.CompactMode, json::omit_empty);
  io.member("tui_input_style", c.TUIInputStyle, json::omit_empty);
  io.member("tui_status_position", c.TUIStatusPosition, json::omit_empty);
  io.member("tui_working_position", c.TUIWorkingPosition, json::omit_empty);
  io.member("insecure", c.Insecure, json::omit_empty);
  io.member("last_changelog_shown", c.LastChangelogShown, json::omit_empty);
}

// Marked read-only, and accordingly there is a decoder below but no encoder.
template <class IO>
void mapping(IO& io, KimiCLICredentials& k) {
  io.record("agent.kimiCLICredentials", json::read_only);
  io.member("access_token", k.access_token);
  io.member("refresh_token", k.refresh_token);
  io.member("token_type", k.token_type);
  io.member("expires_at", k.expires_at);
  io.member("scope", k.scope);
}

std::string EncodeConfig(const Config& c) { return json::ToJSON(c, "  "); }

// Decodes into a local that fills up member by member. It is copied to partial before the error
// check, so a caller that passes one keeps whatever was read ahead of the failure; on success
// partial equals the result. Null means the caller does not want it.
base::Result<Config> DecodeConfig(std::string_view text, Config* partial) {
  Config c;
  auto r = json::Decode(text, c);
  if (partial != nullptr) *partial = c;
  if (!r) return base::Fail(std::move(r).error());
  return c;
}

// Unlike DecodeConfig, a failure here yields the error alone.
base::Result<KimiCLICredentials> DecodeKimiCLICredentials(std::string_view text) {
  return json::Decode<KimiCLICredentials>(text);
}

}  // namespace pellix::cli

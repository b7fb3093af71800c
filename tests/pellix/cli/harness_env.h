// A clean harness environment for one test: a fresh harness home and user home, and none of the
// credential variables of the machine running the tests.
#pragma once

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace pellix::cli::clitest {

// Besides credentials the list names behaviour switches and state directories, because these too
// would carry the machine's settings into a test. A variable missing from it keeps its outside
// value, so a test that depends on another one has to unset it itself, as RunSetup does for
// MY_LLM_API_KEY.
inline constexpr const char* kCredentialVars[] = {
    "ANTHROPIC_OAUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "KIMI_API_KEY", "MOONSHOT_API_KEY",
    "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_CLOUD_API_KEY", "GOOGLE_APPLICATION_CREDENTIALS",
    "AWS_ACCESS_KEY_ID", "AWS_PROFILE", "AWS_BEARER_TOKEN_BEDROCK", "COPILOT_GITHUB_TOKEN",
    "GITHUB_COPILOT_TOKEN", "XAI_API_KEY", "ZAI_API_KEY", "GROQ_API_KEY", "MISTRAL_API_KEY", "MINIMAX_API_KEY",
    "MINIMAX_CN_API_KEY", "TOGETHER_API_KEY", "CEREBRAS_API_KEY", "DEEPSEEK_API_KEY", "FIREWORKS_API_KEY",
    "OPENROUTER_API_KEY", "HF_TOKEN", "OPENCODE_API_KEY", "AI_GATEWAY_API_KEY", "XIAOMI_API_KEY",
    "CLOUDFLARE_API_KEY", "AZURE_OPENAI_API_KEY", "OPENAI_CODEX_API_KEY", "AMAZON_BEDROCK_API_KEY",
    "GOOGLE_VERTEX_API_KEY", "OPENAI_RESPONSES_API_KEY", "PELLIX_API_KEY", "PELLIX_FLAT_TOOLS",
    "PELLIX_COMPACT_INPUT", "XDG_STATE_HOME", "LOCALAPPDATA",
};

class HarnessEnv {
 public:
  // Creates the user home on disk but leaves pellix_home_ as a bare path. A test that writes there
  // directly has to create the directory first.
  HarnessEnv() : dir_("pellix-cli") {
    home_ = dir_.path() / "home";
    pellix_home_ = dir_.path() / "pellix";
    std::filesystem::create_directories(home_);
    env_.Set("HOME", home_.string());
    env_.Set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.Set("PELLIX_HOME", pellix_home_.string());
    for (const char* v : kCredentialVars) env_.Unset(v);
  }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& pellix_home() const { return pellix_home_; }
  talmo::testsupport::ScopedEnv& env() { return env_; }

 private:
  // Members are destroyed in reverse order, so env_ goes before dir_: the variables are let go
  // while the directory they point into still exists. Keep env_ declared after dir_.
  talmo::base::fs::TempDir dir_;
  std::filesystem::path home_, pellix_home_;
  talmo::testsupport::ScopedEnv env_;
};

}  // namespace pellix::cli::clitest

// What the harness command line reads from others: config.json (hand-edited, or written by
// another version), the settings store changing whatever that file holds, the command-line words,
// and the Kimi command-line tool's credential file. config.json is a fixed point of its reader
// and writer; settings changes on a readable file always leave a readable file; the words a child
// is given parse to the same run as the parent's, without the key.
//
// The first byte picks the form; the rest is the text.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pellix/cli/args.h"
#include "pellix/cli/config.h"
#include "pellix/cli/credentials.h"
#include "pellix/cli/home.h"

namespace {

void WriteFileText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::cli;
  talmo::fuzz::QuietLogs();
  if (size == 0) return 0;
  static const bool env_ready = [] {
    const auto& dir = talmo::fuzz::ScratchDir();
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("PELLIX_HOME", (dir / "pellix").c_str(), 1);
    return true;
  }();
  (void)env_ready;
  const int form = data[0] % 4;
  const std::string text(talmo::fuzz::Text(data + 1, size - 1));

  switch (form) {
    case 0:
      talmo::fuzz::FixedPoint(
          text, [](std::string_view t) { return DecodeConfig(t); },
          [](const Config& c) { return talmo::base::Result<std::string>(EncodeConfig(c)); });
      break;
    case 1: {
      WriteFileText(ConfigPath(), text);
      const bool readable = LoadConfig().has_value();
      configSettingsStore s;
      const int slot = static_cast<int>(text.size() % 11);
      const bool ok = s.SetQuickModelShortcut(slot, text.substr(0, 3), "").has_value() &&
                      s.SetTheme(text.substr(0, 5)).has_value() && s.SetTUIInputStyle(text).has_value() &&
                      s.SetReasoning(text).has_value() && s.SetAutoSwarm(true).has_value();
      TALMO_FUZZ_CHECK(ok == readable, text);
      if (readable) {
        auto c = LoadConfig();
        TALMO_FUZZ_CHECK(c.has_value(), text);
        TALMO_FUZZ_CHECK(c->AutoSwarmEnabled == true, text);
        const auto& list = c->QuickModelShortcuts;
        if (slot >= 1 && slot <= 9) {
          TALMO_FUZZ_CHECK(list.empty() || !list.back().Provider.empty() || !list.back().Model.empty(), text);
        }
      }
      break;
    }
    case 2: {
      std::vector<std::string> words;
      for (std::string_view w : talmo::fuzz::Split(text, '\0')) words.emplace_back(w);
      auto parent = ParseArgs(words);
      if (!parent) break;
      ChildLaunch child = ChildLaunchFor(words);
      auto again = ParseArgs(child.args);
      TALMO_FUZZ_CHECK(again.has_value(), text, again ? "" : again.error().Text());
      TALMO_FUZZ_CHECK(again->APIKey.empty(), text);
      TALMO_FUZZ_CHECK(again->Mode == parent->Mode && again->Prompt == parent->Prompt &&
                           again->Model == parent->Model && again->Tools == parent->Tools &&
                           again->SystemPrompt == parent->SystemPrompt && again->CWD == parent->CWD,
                       text);
      const std::string want_env = parent->APIKey.empty() ? "" : "PELLIX_API_KEY=" + parent->APIKey;
      const bool had_flag = std::find(words.begin(), words.end(), "--api-key") != words.end();
      if (!parent->APIKey.empty()) TALMO_FUZZ_CHECK(child.env.size() == 1 && child.env[0] == want_env, text);
      if (!had_flag) TALMO_FUZZ_CHECK(child.env.empty(), text);
      break;
    }
    case 3: {
      WriteFileText(talmo::fuzz::ScratchDir() / "home" / ".kimi" / "credentials" / "kimi-code.json", text);
      if (auto t = loadKimiCodeCLIToken()) TALMO_FUZZ_CHECK(!t->AccessToken.empty() && t->Expiry.has_value(), text);
      break;
    }
  }
  return 0;
}

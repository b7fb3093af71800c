// The typed configuration loaded from a file: the first byte picks the format, the rest is the
// file. Whatever loads is saved in the same format; that file loads again, and saving it once
// more writes the same bytes (every saved setting survived the trip).
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "fuzz_support.h"

namespace base = talmo::base;
namespace config = talmo::config;

extern "C" char** environ;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // TALMO_* variables would override what the file says.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TALMO_")) names.emplace_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
  talmo::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr const char* kExts[] = {"json", "toml", "yaml", "properties", "hcl", "tfvars", "env", "ini"};
  if (size == 0) return 0;
  const std::string ext = kExts[data[0] % std::size(kExts)];
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  talmo::fuzz::ClearScratch();
  const auto& dir = talmo::fuzz::ScratchDir();
  const std::string in = (dir / ("in." + ext)).string();
  const std::string once = (dir / ("once." + ext)).string();
  const std::string twice = (dir / ("twice." + ext)).string();
  TALMO_FUZZ_CHECK(base::fs::WriteFile(in, text, 0600).has_value());

  auto cfg = config::LoadConfig(in);
  if (!cfg) return 0;
  auto saved = config::SaveConfig(*cfg, once);
  TALMO_FUZZ_CHECK(saved.has_value(), text, saved ? "" : saved.error().Text());
  auto reloaded = config::LoadConfig(once);
  auto once_text = base::fs::ReadFile(once).value_or("");
  TALMO_FUZZ_CHECK(reloaded.has_value(), once_text, reloaded ? "" : reloaded.error().Text());
  auto resaved = config::SaveConfig(*reloaded, twice);
  TALMO_FUZZ_CHECK(resaved.has_value(), once_text, resaved ? "" : resaved.error().Text());
  auto twice_text = base::fs::ReadFile(twice).value_or("");
  TALMO_FUZZ_CHECK(once_text == twice_text, once_text, twice_text);
  return 0;
}

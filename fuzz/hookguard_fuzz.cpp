// What coding agents hand the guard and what the user keeps on disk: hook events on standard
// input (whose tool input is handed on whole, as sent), the agent's settings file the hook is
// merged into, and the guard's rule file (which denies everything when it does not load). The
// first byte picks the entry; files are written to the scratch directory first. A merge that
// succeeded leaves a file a second merge does not change.
#include <string>

#include "base/fs.h"
#include "base/sync.h"
#include "fuzz_support.h"
#include "hookguard/claude_code.h"
#include "hookguard/install.h"
#include "pellixguard/policy.h"

namespace fs = talmo::base::fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  talmo::fuzz::QuietLogs();
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      talmo::hookguard::ClaudeCodeAdapter adapter;
      auto event = adapter.ParseEvent(talmo::base::Context::Background(), text);
      if (!event || !event->Guarded) break;
      // The tool input is handed on whole, as the event's own bytes.
      auto raw = event->Action.Context.find("raw_input");
      if (raw == event->Action.Context.end()) break;
      const std::string_view in = raw->second;
      TALMO_FUZZ_CHECK(text.find(in) != std::string_view::npos, text, in);
      break;
    }
    case 1: {
      talmo::fuzz::ClearScratch();
      auto path = talmo::fuzz::ScratchDir() / "settings.json";
      if (!fs::WriteFileAtomic(path, text)) return 0;
      auto changed = talmo::hookguard::MergeIntoSettings(path, "/usr/bin/talmo");
      if (!changed) break;
      auto once = fs::ReadFile(path);
      auto again = talmo::hookguard::MergeIntoSettings(path, "/usr/bin/talmo");
      TALMO_FUZZ_CHECK(again.has_value() && !*again, once ? *once : "");
      break;
    }
    default: {
      talmo::fuzz::ClearScratch();
      auto path = talmo::fuzz::ScratchDir() / "rules";
      if (!fs::WriteFileAtomic(path, text)) return 0;
      // A file that does not load guards everything.
      auto policy = talmo::pellixguard::Load(path);
      if (policy && (*policy)->LoadError()) {
        TALMO_FUZZ_CHECK((*policy)->Evaluate("any", "shell", "ls").first == "deny", text);
      }
      break;
    }
  }
  return 0;
}

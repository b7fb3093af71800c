// The session event log read from a file: whatever reads is verified without fault; rebuilt into
// a chain it verifies against its own root; written out with the hash-chain file beside it, it
// reads back to events that verify against the same root and marshal to the same lines.
#include <string>
#include <vector>

#include "base/fs.h"
#include "fuzz_support.h"
#include "vuz_core/event.h"
#include "vuz_core/event_log.h"

namespace base = talmo::base;
namespace vuz = talmo::vuz_core;

namespace {

std::string Lines(const std::vector<vuz::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    auto line = vuz::MarshalEvent(e);
    TALMO_FUZZ_CHECK(line.has_value(), e.Payload, line ? "" : line.error().Text());
    out += *line + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = talmo::fuzz::Text(data, size);
  talmo::fuzz::ClearScratch();
  const auto& dir = talmo::fuzz::ScratchDir();
  TALMO_FUZZ_CHECK(base::fs::WriteFile(dir / "in.jsonl", input, 0600).has_value());
  auto events = vuz::readEventLog(dir / "in.jsonl");
  if (!events) return 0;
  (void)vuz::VerifyEventLog(*events, events->empty() ? "" : events->back().Hash);

  std::vector<vuz::Event> chain = *events;
  for (size_t i = 0; i < chain.size(); ++i) chain[i].Index = static_cast<int64_t>(i);
  auto root = vuz::BuildEventLog(chain);
  TALMO_FUZZ_CHECK(root.has_value(), input, root ? "" : root.error().Text());
  auto verified = vuz::VerifyEventLog(chain, *root);
  TALMO_FUZZ_CHECK(verified.has_value(), input, verified ? "" : verified.error().Text());

  if (chain.empty()) return 0;  // nothing to append opens no file
  auto appended = vuz::appendEventLog(dir / "out.jsonl", dir / "out.hashchain", chain);
  TALMO_FUZZ_CHECK(appended.has_value(), input, appended ? "" : appended.error().Text());
  auto back = vuz::readEventLog(dir / "out.jsonl");
  TALMO_FUZZ_CHECK(back.has_value(), input, back ? "" : back.error().Text());
  TALMO_FUZZ_CHECK(back->size() == chain.size(), Lines(chain), Lines(*back));
  auto reverified = vuz::VerifyEventLog(*back, *root);
  TALMO_FUZZ_CHECK(reverified.has_value(), Lines(chain), reverified ? "" : reverified.error().Text());
  TALMO_FUZZ_CHECK(Lines(*back) == Lines(chain), Lines(chain), Lines(*back));

  std::string hashes;
  for (const auto& e : chain) hashes += e.Hash + "\n";
  auto chain_file = base::fs::ReadFile(dir / "out.hashchain");
  TALMO_FUZZ_CHECK(chain_file && *chain_file == hashes, hashes, chain_file ? *chain_file : "");
  return 0;
}

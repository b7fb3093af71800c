// Provider error texts come from the network: the rescue reason keeps a short, whole-character
// head of the text behind one of the five class prefixes, and the failed provider read from it is
// one the harness serves or nothing.
#include <array>

#include "fuzz_support.h"
#include "pellix/modes/rescue_dialog.h"

namespace modes = pellix::modes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  const talmo::base::Error err{std::string(text)};

  const std::string head = modes::shortError(text);
  TALMO_FUZZ_CHECK(head.size() <= 143, head);
  const std::string_view trimmed = talmo::base::text::TrimSpace(text);
  if (head.ends_with("...") && trimmed.size() > 140) {
    const std::string_view kept = std::string_view(head).substr(0, head.size() - 3);
    TALMO_FUZZ_CHECK(trimmed.starts_with(kept), head, trimmed);
    // The cut never falls inside a character (text without a character start before it keeps
    // nothing).
    TALMO_FUZZ_CHECK(kept.empty() || (static_cast<unsigned char>(trimmed[kept.size()]) & 0xC0) != 0x80, head);
  } else {
    TALMO_FUZZ_CHECK(head == trimmed, head, trimmed);
  }

  if (const auto reason = modes::classifyRescueError(err)) {
    static constexpr std::array<std::string_view, 5> kPrefixes{
        "network failure: ", "authentication failed: ", "permission denied: ", "rate limited: ",
        "provider unavailable: "};
    bool known = false;
    for (auto p : kPrefixes) known = known || (reason->starts_with(p) && reason->substr(p.size()) == head);
    TALMO_FUZZ_CHECK(known, *reason);
  }

  const std::string provider = modes::extractFailedProvider(err);
  static constexpr std::array<std::string_view, 7> kProviders{"",     "anthropic", "openai", "openai-codex",
                                                              "kimi", "google",    "ollama"};
  bool served = false;
  for (auto p : kProviders) served = served || provider == p;
  TALMO_FUZZ_CHECK(served, provider);
  return 0;
}
